// Test-only namespace helpers (see testnet.h).
#include "testnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace testnet {

int run(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out)
            out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const Topology &Topology::get()
{
    static const Topology topo = [] {
        Topology t;
        const char *state = getenv("PATHLARK_TESTNET_STATE");
        if (!state)
            throw std::runtime_error("PATHLARK_TESTNET_STATE is not set: run this test through ctest");
        std::ifstream in(state);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("PREFIX=", 0) == 0)
                t.m_prefix = line.substr(7);
        if (t.m_prefix.empty())
            throw std::runtime_error(std::string("no test network in ") + state);
        return t;
    }();
    return topo;
}

void Topology::setSilent(const std::string &role, bool silent) const
{
    // The script lies beside this file, wherever the build is.
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/') + 1) + "testnet.sh";
    const std::string cmd = "bash " + script + " silent " + getenv("PATHLARK_TESTNET_STATE") + " " +
                            role + (silent ? " on" : " off");
    if (run(cmd) != 0)
        throw std::runtime_error("cannot change " + role);
}

std::string procFile(const std::string &pid, const char *name)
{
    std::string out;
    const int fd = open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

std::string uniqueToken()
{
    static std::atomic<unsigned> counter{0};
    char buf[32];
    snprintf(buf, sizeof buf, "%x%x", static_cast<unsigned>(getpid()) & 0xfffff, counter++ & 0xfff);
    return buf;
}

ScopedNetns::ScopedNetns(const std::string &tag) : m_name("plt" + uniqueToken() + "-" + tag)
{
    if (run("ip netns add " + m_name) != 0)
        throw std::runtime_error("cannot add namespace " + m_name);
    run("ip -n " + m_name + " link set lo up");
    run(exec() + "sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 "
                 "net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
}

ScopedNetns::~ScopedNetns()
{
    // Never this process: a thread of it that entered the namespace would otherwise have the
    // whole process killed before the name is removed.
    run("ip netns pids " + m_name + " 2>/dev/null | grep -vx " + std::to_string(getpid()) +
        " | xargs -r kill -9 2>/dev/null");
    run("ip netns del " + m_name + " 2>/dev/null");
}

void ScopedNetns::ip(const std::string &args) const
{
    if (run("ip -n " + m_name + " " + args) != 0)
        throw std::runtime_error("ip -n " + m_name + " " + args + " failed");
}

void ScopedNetns::vethPair(const std::string &a, const std::string &b) const
{
    ip("link add " + a + " type veth peer name " + b);
    ip("link set " + a + " up");
    ip("link set " + b + " up");
}

Enter::Enter(const std::string &ns)
{
    m_old = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_old < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0)
            close(fd);
        // The destructor does not run for a constructor that throws.
        if (m_old >= 0)
            close(m_old);
        m_old = -1;
        throw std::runtime_error("cannot enter namespace " + ns);
    }
    close(fd);
}

Enter::~Enter()
{
    if (m_old >= 0) {
        setns(m_old, CLONE_NEWNET);
        close(m_old);
    }
}

VethEnds joinNamespaces(const ScopedNetns &a, const std::string &tagA, const std::string &cidrA,
                        const ScopedNetns &b, const std::string &tagB, const std::string &cidrB)
{
    const std::string tok = uniqueToken();
    VethEnds ends{tagA + tok, tagB + tok};
    const std::string cmd = "ip link add " + ends.a + " netns " + a.name() + " type veth peer " +
                            ends.b + " netns " + b.name();
    if (run(cmd) != 0)
        throw std::runtime_error(cmd + " failed");
    a.ip("link set " + ends.a + " up");
    if (!cidrA.empty())
        a.ip("addr add " + cidrA + " dev " + ends.a);
    b.ip("link set " + ends.b + " up");
    if (!cidrB.empty())
        b.ip("addr add " + cidrB + " dev " + ends.b);
    return ends;
}

int freeUdpPort()
{
    // A dual-stack socket: the port it gets is free for IPv4 and IPv6 alike.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin6_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

void sendUdpFrom(const std::string &ns, const char *to, int port, const std::string &payload,
                 int count)
{
    std::thread sender([&] {
        Enter in(ns);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, to, &sin.sin_addr);
        for (int i = 0; fd >= 0 && i < count; ++i)
            ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&sin),
                     sizeof sin);
        if (fd >= 0)
            ::close(fd);
    });
    sender.join();
}

struct LinkTally::State {
    int fd = -1;
    int protocol = 0;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    Counts counts;
    std::thread reader;

    void read()
    {
        uint8_t ip[64];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, ip, sizeof ip, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &len);
            if (from.sll_protocol != htons(ETH_P_IP))
                continue;
            const int ihl = n >= 20 ? (ip[0] & 0x0f) * 4 : 0;
            if (ihl < 20 || n < ihl + 4 || (ip[0] >> 4) != 4 || ip[9] != protocol)
                continue;
            const uint16_t sport = uint16_t(ip[ihl] << 8 | ip[ihl + 1]);
            const uint16_t dport = uint16_t(ip[ihl + 2] << 8 | ip[ihl + 3]);
            if (sport != port && dport != port)
                continue;
            const uint64_t bytes = uint64_t(ip[2] << 8 | ip[3]);
            std::lock_guard<std::mutex> hold(mutex);
            if (from.sll_pkttype == PACKET_OUTGOING) {
                ++counts.packets_out;
                counts.bytes_out += bytes;
            } else {
                ++counts.packets_in;
                counts.bytes_in += bytes;
            }
        }
    }
};

LinkTally::LinkTally(const std::string &ifname, int protocol, int port)
    : m_state(std::make_unique<State>())
{
    m_state->protocol = protocol;
    m_state->port = uint16_t(port);
    // Datagram packet sockets deliver the packet without the link header. Only a socket of
    // every protocol sees what the interface sends.
    m_state->fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = int(if_nametoindex(ifname.c_str()));
    // A burst of large segments must not overflow the queue (the tests run as root).
    const int queue = 16 << 20;
    if (m_state->fd >= 0)
        ::setsockopt(m_state->fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
    if (m_state->fd < 0 || at.sll_ifindex == 0 ||
        ::bind(m_state->fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        if (m_state->fd >= 0)
            ::close(m_state->fd);
        throw std::runtime_error("cannot watch " + ifname);
    }
    m_state->reader = std::thread([s = m_state.get()] { s->read(); });
}

LinkTally::~LinkTally()
{
    m_state->stop = true;
    m_state->reader.join();
    ::close(m_state->fd);
}

LinkTally::Counts LinkTally::counts() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->counts;
}

} // namespace testnet
