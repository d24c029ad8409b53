// Test support for the network scan: a client namespace and a LAN namespace joined by a veth
// pair (ICMP rate limits off), with addresses added on either end; a scan engine run with the
// window's lock, condition, run flags and output stood in by plain members; and fping in the
// client namespace for the expected responders; echo replies held back by a fixed delay.
#pragma once

#include "../nadr/linklab.h"
#include "../tools/EngineStandIn.h"
#include "NetScan.h"
#include "testnet.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace netscantest
{

using linklab::addr;

inline QString text(const nadr &a)
{
    char buf[64];
    return QString::fromLatin1(address_to_string(buf, sizeof buf, a));
}

class Lab
{
public:
    Lab() : m_ends(testnet::joinNamespaces(client, "nc", "", lan, "nl", "")) {}

    // Adds an address (CIDR) on the client's or the LAN's end of the pair.
    void addClient(const std::string &cidr) { add(client, m_ends.a, cidr); }
    void addLan(const std::string &cidr) { add(lan, m_ends.b, cidr); }
    const std::string &clientInterface() const { return m_ends.a; }

    // The hosts `fping -a` finds alive from the client (one per line).
    QSet<QString> fping(const std::string &args) const
    {
        std::string out;
        testnet::run(client.exec() + "fping -a -r 1 -t 500 " + args + " 2>/dev/null", &out);
        QSet<QString> alive;
        for (const QString &line : QString::fromStdString(out).split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty()) {
                alive.insert(line.trimmed());
            }
        }
        return alive;
    }

    testnet::ScopedNetns client{"nscl"};
    testnet::ScopedNetns lan{"nslan"};

private:
    static void add(const testnet::ScopedNetns &ns, const std::string &dev, const std::string &cidr)
    {
        const bool v6 = cidr.find(':') != std::string::npos;
        ns.ip(std::string(v6 ? "-6 " : "") + "addr add " + cidr + " dev " + dev +
              (v6 ? " nodad" : ""));
    }

    testnet::VethEnds m_ends;
};

// One scan with everything it would take from its window.
class ScanRun : public EngineStandIn
{
public:
    explicit ScanRun(int64_t prefix)
    {
        opts->prefix_length = prefix;
        opts->pingsleep = 2;
        opts->timeout = 500;
        opts->payload = 56;
        opts->continuous = false;
        opts->maxpings = 1;
    }

    // Runs the whole scan on this thread (which must be in the client namespace).
    void run(const char *target, NetScanHooks hooks = {}, TraceLookups lookups = {})
    {
        m_scan = std::make_unique<NetScan>(context(), opts, std::move(hooks), std::move(lookups));
        m_scan->doNetScan(addr(target));
    }

    const NetScan &scan() const { return *m_scan; }
    QSet<QString> responders() const
    {
        QSet<QString> s;
        for (const trace_result_t &r : m_scan->results()) {
            s.insert(netscantest::text(r.from_ip));
        }
        return s;
    }

    std::shared_ptr<netscan_opts> opts = std::make_shared<netscan_opts>();

private:
    std::unique_ptr<NetScan> m_scan;
};

// Hosts that answer echo requests after a fixed delay each, in a namespace whose kernel answers
// none itself (this kernel has no netem to delay them). Each host's replies come from a raw
// socket bound to its address, on a thread of their own. A host may carry back a send time
// moved by `shift` instead of the one its request carried. A loaded machine may send a reply
// later than its delay: how long after its probe's send each one really left is kept.
class DelayedEchoes
{
public:
    struct Host {
        std::string address; // IPv4, already on an interface of the namespace
        int delayMs = 0;
        std::chrono::microseconds shift{0};
    };

    DelayedEchoes(const testnet::ScopedNetns &ns, std::vector<Host> hosts)
        : m_hosts(std::move(hosts))
    {
        if (testnet::run(ns.exec() + "sysctl -qw net.ipv4.icmp_echo_ignore_all=1") != 0) {
            throw std::runtime_error("cannot silence the kernel's echo replies in " + ns.name());
        }
        {
            const testnet::Enter in(ns.name());
            for (const Host &h : m_hosts) {
                const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                if (fd < 0 || inet_pton(AF_INET, h.address.c_str(), &at.sin_addr) != 1 ||
                    ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    closeAll();
                    throw std::runtime_error("cannot answer for " + h.address);
                }
                m_fds.push_back(fd);
            }
        }
        m_stop = eventfd(0, EFD_CLOEXEC);
        if (m_stop < 0) {
            closeAll();
            throw std::runtime_error("no eventfd");
        }
        m_thread = std::thread([this] { serve(); });
    }

    ~DelayedEchoes()
    {
        const uint64_t one = 1;
        if (write(m_stop, &one, sizeof one) < 0) {
        }
        m_thread.join();
        closeAll();
    }

    DelayedEchoes(const DelayedEchoes &) = delete;
    DelayedEchoes &operator=(const DelayedEchoes &) = delete;

    // Milliseconds from the send time the last request to `address` carried to its reply's
    // leaving; empty before any.
    std::optional<double> leftAfter(const std::string &address) const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        const auto at = m_leftAfter.find(address);
        return at != m_leftAfter.end() ? std::optional<double>(at->second) : std::nullopt;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Reply {
        size_t host;
        sockaddr_in to;
        std::vector<uint8_t> message;
        int64_t carriedUsec; // the send time the request carried, -1 without one
    };

    static int64_t nowUsec()
    {
        timeval t{};
        gettimeofday(&t, nullptr);
        return int64_t(t.tv_sec) * 1000000 + t.tv_usec;
    }

    static uint16_t checksum(const uint8_t *p, size_t n)
    {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < n; i += 2) {
            sum += uint32_t(p[i]) << 8 | p[i + 1];
        }
        if (n % 2 != 0) {
            sum += uint32_t(p[n - 1]) << 8;
        }
        while (sum >> 16 != 0) {
            sum = (sum & 0xffff) + (sum >> 16);
        }
        return uint16_t(~sum);
    }

    // The echo reply to one request (IPv4 header first), empty when it is none.
    static std::vector<uint8_t> replyTo(const uint8_t *packet, size_t n,
                                        std::chrono::microseconds shift, int64_t *carried)
    {
        const size_t h = n > 0 ? (packet[0] & 0x0f) * 4u : 0;
        if (h < 20 || n < h + 8 || packet[h] != ICMP_ECHO) {
            return {};
        }
        std::vector<uint8_t> m(packet + h, packet + n);
        m[0] = ICMP_ECHOREPLY;
        // The send time a probe carries: seconds (64 bits) and microseconds (32 bits) at 28.
        *carried = -1;
        if (m.size() >= 28 + 12) {
            int64_t sec;
            int32_t usec;
            memcpy(&sec, &m[28], 8);
            memcpy(&usec, &m[36], 4);
            *carried = sec * 1000000 + usec;
        }
        if (shift.count() != 0 && *carried >= 0) {
            int64_t sec;
            int32_t usec;
            const int64_t moved = *carried + shift.count();
            sec = moved / 1000000;
            usec = int32_t(moved % 1000000);
            memcpy(&m[28], &sec, 8);
            memcpy(&m[36], &usec, 4);
        }
        m[2] = m[3] = 0;
        const uint16_t sum = checksum(m.data(), m.size());
        m[2] = uint8_t(sum >> 8);
        m[3] = uint8_t(sum);
        return m;
    }

    void serve()
    {
        std::multimap<Clock::time_point, Reply> due;
        std::vector<pollfd> fds;
        for (const int fd : m_fds) {
            fds.push_back({fd, POLLIN, 0});
        }
        fds.push_back({m_stop, POLLIN, 0});
        for (;;) {
            timespec wait{};
            const timespec *limit = nullptr;
            if (!due.empty()) {
                const auto left = std::max(due.begin()->first - Clock::now(), Clock::duration(0));
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                wait = {time_t(ns / 1000000000), long(ns % 1000000000)};
                limit = &wait;
            }
            if (ppoll(fds.data(), fds.size(), limit, nullptr) < 0 && errno != EINTR) {
                return;
            }
            if ((fds.back().revents & POLLIN) != 0) {
                return;
            }
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(m_fds[i], buf, sizeof buf, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0) {
                    continue;
                }
                int64_t carried = -1;
                std::vector<uint8_t> m = replyTo(buf, size_t(n), m_hosts[i].shift, &carried);
                if (!m.empty()) {
                    due.emplace(Clock::now() + std::chrono::milliseconds(m_hosts[i].delayMs),
                                Reply{i, from, std::move(m), carried});
                }
            }
            while (!due.empty() && due.begin()->first <= Clock::now()) {
                const Reply &r = due.begin()->second;
                if (sendto(m_fds[r.host], r.message.data(), r.message.size(), 0,
                           reinterpret_cast<const sockaddr *>(&r.to), sizeof r.to) > 0 &&
                    r.carriedUsec >= 0) {
                    const double ms = double(nowUsec() - r.carriedUsec) / 1000.0;
                    const std::lock_guard<std::mutex> hold(m_lock);
                    m_leftAfter[m_hosts[r.host].address] = ms;
                }
                due.erase(due.begin());
            }
        }
    }

    void closeAll()
    {
        for (const int fd : m_fds) {
            ::close(fd);
        }
        m_fds.clear();
        if (m_stop >= 0) {
            ::close(m_stop);
        }
        m_stop = -1;
    }

    std::vector<Host> m_hosts;
    mutable std::mutex m_lock; // guards m_leftAfter
    std::map<std::string, double> m_leftAfter;
    std::vector<int> m_fds;
    int m_stop = -1;
    std::thread m_thread;
};

} // namespace netscantest
