// Test support for the port scan: a client and a target namespace joined by a veth pair (ICMP
// rate limits off), TCP listeners and UDP echo services in the target, nftables rules there
// that drop chosen ports, nmap's verdicts on the same ports, and one run of the scan engine with
// the window's lock, condition, run flags and output stood in by plain members.
#pragma once

#include "../tools/EngineStandIn.h"
#include "PortScan.h"
#include "testnet.h"

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace scanlab
{

constexpr const char *CLIENT4 = "10.99.121.1";
constexpr const char *TARGET4 = "10.99.121.2";
constexpr const char *CLIENT6 = "fd99:121::1";
constexpr const char *TARGET6 = "fd99:121::2";

inline nadr address(const char *text)
{
    nadr a{};
    string_to_address(text, &a);
    return a;
}

// A dual-stack socket of `type` bound to `port` on every address of the calling thread's
// namespace; TCP sockets listen. -1 when the port cannot be had.
inline int boundSocket(int type, uint16_t port)
{
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    const int off = 0, on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Services in one namespace: listeners, UDP echoes (each datagram sent back as it came) and
// silent UDP sockets, made from the calling thread's namespace unless one is named.
class Services
{
public:
    Services(const std::string &ns, const std::vector<uint16_t> &tcp,
             const std::vector<uint16_t> &udpEcho, const std::vector<uint16_t> &udpSilent = {})
    {
        std::unique_ptr<testnet::Enter> in;
        if (!ns.empty()) {
            in = std::make_unique<testnet::Enter>(ns);
        }
        for (uint16_t p : tcp) {
            keep(boundSocket(SOCK_STREAM, p), p);
        }
        for (uint16_t p : udpEcho) {
            m_echo.push_back(keep(boundSocket(SOCK_DGRAM, p), p));
        }
        for (uint16_t p : udpSilent) {
            keep(boundSocket(SOCK_DGRAM, p), p);
        }
        m_thread = std::thread([this] { echo(); });
    }
    ~Services()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds) {
            ::close(fd);
        }
    }
    Services(const Services &) = delete;
    Services &operator=(const Services &) = delete;

private:
    int keep(int fd, uint16_t port)
    {
        if (fd < 0) {
            throw std::runtime_error("cannot bind port " + std::to_string(port));
        }
        m_fds.push_back(fd);
        return fd;
    }
    void echo()
    {
        std::vector<pollfd> fds;
        for (int fd : m_echo) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        while (!m_stop) {
            if (fds.empty() || ::poll(fds.data(), fds.size(), 50) <= 0) {
                if (fds.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            for (const pollfd &p : fds) {
                if (p.revents & POLLIN) {
                    char buf[2048];
                    sockaddr_storage from{};
                    socklen_t len = sizeof from;
                    const ssize_t n = recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr *>(&from), &len);
                    if (n >= 0) {
                        sendto(p.fd, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
                    }
                }
            }
        }
    }

    std::vector<int> m_fds;
    std::vector<int> m_echo;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The client and target namespaces; the target drops the TCP and UDP ports asked for, and what
// further nftables rules say.
class Lab
{
public:
    Lab(const std::vector<uint16_t> &tcpDropped, const std::vector<uint16_t> &udpDropped,
        const std::string &moreRules = {})
        : client("psc"), target("pst")
    {
        const testnet::VethEnds ends =
            testnet::joinNamespaces(client, "psc", std::string(CLIENT4) + "/24", target, "pst",
                                    std::string(TARGET4) + "/24");
        client.ip("-6 addr add " + std::string(CLIENT6) + "/64 dev " + ends.a + " nodad");
        target.ip("-6 addr add " + std::string(TARGET6) + "/64 dev " + ends.b + " nodad");
        const std::string c = client.exec(), t = target.exec();
        // Every closed port must be able to answer at once.
        for (const std::string &ns : {c, t}) {
            testnet::run(ns + "sysctl -qw net.ipv4.icmp_msgs_per_sec=1000000 "
                              "net.ipv4.icmp_msgs_burst=1000000 2>/dev/null");
        }
        std::string rules = "table inet portscanlab {\n chain in {\n"
                            "  type filter hook input priority 0; policy accept;\n";
        for (uint16_t p : tcpDropped) {
            rules += "  tcp dport " + std::to_string(p) + " drop\n";
        }
        for (uint16_t p : udpDropped) {
            rules += "  udp dport " + std::to_string(p) + " drop\n";
        }
        rules += moreRules + " }\n}\n";
        if (testnet::run(t + "nft -f - <<'EOF'\n" + rules + "EOF\n") != 0) {
            throw std::runtime_error("cannot load the nftables rules");
        }
    }

    testnet::ScopedNetns client;
    testnet::ScopedNetns target;
};

// nmap's verdict on each port of [first, last] from the calling process's namespace: "open",
// "closed" or "filtered" ("open|filtered" counts as filtered). args: the scan kind and timing.
inline std::map<uint16_t, std::string> nmapStates(const std::string &args, const char *target,
                                                  uint16_t first, uint16_t last)
{
    std::string out;
    const std::string ip6 = std::string(target).find(':') != std::string::npos ? "-6 " : "";
    testnet::run("nmap -n -Pn " + ip6 + args + " -p " + std::to_string(first) + "-" +
                     std::to_string(last) + " -oG - " + target + " 2>&1",
                 &out);
    std::map<uint16_t, std::string> states;
    std::string ignored = "closed";
    const auto norm = [](std::string s) {
        return s == "open|filtered" ? std::string("filtered") : s;
    };
    const size_t ig = out.find("Ignored State: ");
    if (ig != std::string::npos) {
        std::istringstream in(out.substr(ig + 15));
        in >> ignored;
        ignored = norm(ignored);
    }
    for (uint32_t p = first; p <= last; ++p) {
        states[uint16_t(p)] = ignored;
    }
    const size_t at = out.find("Ports: ");
    if (at != std::string::npos) {
        std::string list = out.substr(at + 7);
        list = list.substr(0, list.find_first_of("\t\n"));
        std::istringstream in(list);
        std::string entry;
        while (std::getline(in, entry, ',')) {
            const size_t s1 = entry.find('/');
            const size_t s2 = entry.find('/', s1 + 1);
            if (s1 == std::string::npos || s2 == std::string::npos) {
                continue;
            }
            const std::string state = entry.substr(s1 + 1, s2 - s1 - 1);
            states[uint16_t(std::stoi(entry.substr(0, s1)))] = norm(state);
        }
    }
    return states;
}

// The engine's verdicts in the same form: unanswered ports are filtered.
inline std::map<uint16_t, std::string> scanStates(const port_dict &results,
                                                  const QString &protocol, uint16_t first,
                                                  uint16_t last)
{
    std::map<uint16_t, std::string> states;
    for (uint32_t p = first; p <= last; ++p) {
        const std::optional<port_rec> r = results.find(protocol, uint16_t(p));
        states[uint16_t(p)] = r ? r->text().toStdString() : std::string("filtered");
    }
    return states;
}

// One scan with everything it would take from its window.
class ScanRun : public EngineStandIn
{
public:
    ScanRun(const char *target, uint16_t first, uint16_t last, bool tcp)
    {
        opts->hostName = QString::fromLatin1(target);
        opts->start_port = first;
        opts->end_port = last;
        opts->scan_tcp = tcp;
        opts->scan_udp = !tcp;
        opts->scan_timeout = 1;
        opts->scan_max_retry = 2;
        opts->probe_delay = 50;
        dst = address(target);
    }

    // Runs the scan to its end on this thread.
    void run()
    {
        PortScan::Hooks hooks;
        hooks.progress = [this](double v, bool) {
            std::lock_guard<std::mutex> lock(m_progress_mutex);
            progress.push_back(v);
        };
        hooks.status = onStatus;
        m_scan = std::make_unique<PortScan>(context(dst), opts, std::move(hooks));
        m_scan->doPortScan(dst);
        m_end = std::chrono::steady_clock::now();
    }

    const PortScan &scan() const { return *m_scan; }
    std::chrono::steady_clock::time_point end() const { return m_end; }

    std::shared_ptr<portscan_opts> opts = std::make_shared<portscan_opts>();
    nadr dst{};
    std::vector<double> progress;
    std::function<void(const QString &)> onStatus; // on the scan's threads

private:
    std::mutex m_progress_mutex; // the scan's threads report progress
    std::unique_ptr<PortScan> m_scan;
    std::chrono::steady_clock::time_point m_end;
};

} // namespace scanlab
