// Probe packets on a real wire: every probe kind is sent from the client namespace of the shared
// topology the way the tools send it, through both routers, and read back at the target by
// tcpdump -vvv, which must decode each one and find no bad checksum.
#include "linklab.h"
#include "nadr_packet.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace
{

using namespace std::chrono_literals;
using testnet::Topology;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// tcpdump in a namespace, writing its decoded packets to a file until it has seen `count`.
class Tcpdump
{
public:
    Tcpdump(const std::string &ns, const std::string &ifname, int count, const std::string &filter)
    {
        char tmpl[] = "/tmp/pl-packet-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_dir = tmpl;
        const std::string cnt = std::to_string(count);
        std::vector<std::string> args = {"ip",   "netns", "exec", ns,   "tcpdump",
                                         "-vvv", "-n",    "-l",   "-Q", "in",
                                         "-i",   ifname,  "-c",   cnt,  filter};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (m_dir + "/out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (m_dir + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawnp(&m_pid, "ip", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            throw std::runtime_error("cannot start tcpdump");
        // It captures only once it says so.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (slurp(m_dir + "/err").find("listening on") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || exited(0))
                throw std::runtime_error("tcpdump did not start: " + slurp(m_dir + "/err"));
            std::this_thread::sleep_for(20ms);
        }
    }

    ~Tcpdump()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        testnet::run("rm -rf " + m_dir);
    }

    // Waits for tcpdump to have its packets (bounded), then returns what it printed.
    std::string finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!exited(0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (m_pid > 0) { // not all packets came: stop it and show what did
            kill(m_pid, SIGINT);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        return slurp(m_dir + "/out") + slurp(m_dir + "/err");
    }

private:
    bool exited(int)
    {
        if (m_pid <= 0)
            return true;
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }

    pid_t m_pid = -1;
    std::string m_dir;
};

using linklab::addr;

sockaddr_in sin4(const nadr &a)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    memcpy(&s.sin_addr, a.addr, 4);
    return s;
}

sockaddr_in6 sin6(const nadr &a, uint16_t port = 0)
{
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    memcpy(&s.sin6_addr, a.addr, 16);
    return s;
}

bool parse_mac(const std::string &text, uint8_t mac[6])
{
    unsigned m[6];
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(m[i]);
    return true;
}

// The hardware address of an interface in a namespace, from "ip -br link".
bool link_mac(const std::string &ns, const std::string &ifname, uint8_t mac[6])
{
    std::string out;
    testnet::run("ip -n " + ns + " -br link show " + ifname, &out);
    std::istringstream in(out);
    std::string name, state, text;
    in >> name >> state >> text;
    return parse_mac(text, mac);
}

// Counts lines of the capture that contain needle.
int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Turns the transmit checksum offload of an interface of this thread's namespace on or off and
// gives its former state (-1 on failure). A veth with offload hands UDP over IPv6 on with only
// a partial checksum, which a capture anywhere along the path shows as bad; without it the
// kernel completes the checksum before sending.
int set_tx_checksum(const char *ifname, int on)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    ethtool_value ev{};
    ev.cmd = ETHTOOL_GTXCSUM;
    ifr.ifr_data = reinterpret_cast<char *>(&ev);
    int old = ioctl(fd, SIOCETHTOOL, &ifr) == 0 ? static_cast<int>(ev.data) : -1;
    ev.cmd = ETHTOOL_STXCSUM;
    ev.data = static_cast<uint32_t>(on);
    if (old >= 0 && ioctl(fd, SIOCETHTOOL, &ifr) != 0)
        old = -1;
    close(fd);
    return old;
}

} // namespace

TEST(PacketOnTheWire, EveryKindDecodesWithGoodChecksums)
{
    const Topology &topo = Topology::get();
    const nadr src4 = addr("10.99.1.2"), dst4 = addr("10.99.3.2");
    const nadr src6 = addr("fd99:1::2"), dst6 = addr("fd99:3::2");
    // Values of our own, so that the filter sees no other test's traffic.
    const uint16_t ident = static_cast<uint16_t>(0x4000 + arc4random() % 0x3000);
    const uint16_t udp_port = static_cast<uint16_t>(40000 + arc4random() % 5000);
    const uint16_t tcp_port = static_cast<uint16_t>(46000 + arc4random() % 5000);
    const uint16_t seq = 0x0102;
    const char *fmt = "(icmp and icmp[0] = 8 and icmp[4:2] = %u) or "
                      "(icmp6 and ip6[40] = 128 and ip6[44:2] = %u) or "
                      "(udp and src port %u) or (tcp and src port %u)";
    char filter[256];
    snprintf(filter, sizeof filter, fmt, ident, ident, udp_port, tcp_port);

    uint8_t router_mac[6];
    ASSERT_TRUE(link_mac(topo.ns("router1"), "r0", router_mac));

    Tcpdump dump(topo.ns("target"), "t0", 6, filter);
    {
        testnet::Enter in(topo.ns("client"));
        uint8_t buf[2048];
        const uint8_t ttl = 64;

        // IPv4: whole IP packets on a raw socket that carries its own header.
        int raw4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        ASSERT_GE(raw4, 0) << strerror(errno);
        sockaddr_in to4 = sin4(dst4);
        int32_t len =
            create_trace(TRACE_PROBE_ICMP, 0, seq, 0, ttl, ident, dst4, 32, buf, sizeof buf);
        ASSERT_EQ(len, 80);
        EXPECT_EQ(sendto(raw4, buf, len, 0, reinterpret_cast<sockaddr *>(&to4), sizeof to4), len)
            << strerror(errno);
        len =
            create_trace(TRACE_PROBE_UDP, 0, seq, 33434, ttl, udp_port, dst4, 12, buf, sizeof buf);
        ASSERT_EQ(len, 68);
        EXPECT_EQ(sendto(raw4, buf, len, 0, reinterpret_cast<sockaddr *>(&to4), sizeof to4), len)
            << strerror(errno);
        uint16_t tcplen = sizeof buf;
        ASSERT_EQ(create_tcp(nullptr, tcp_port, 9, ttl, buf, &tcplen, src4, dst4, 0x02), 64);
        EXPECT_EQ(sendto(raw4, buf, tcplen, 0, reinterpret_cast<sockaddr *>(&to4), sizeof to4),
                  tcplen)
            << strerror(errno);
        close(raw4);

        // ICMPv6: the echo message on a raw ICMPv6 socket; the kernel adds header and checksum.
        int icmp6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        ASSERT_GE(icmp6, 0) << strerror(errno);
        int hops = ttl;
        setsockopt(icmp6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
        sockaddr_in6 to6 = sin6(dst6);
        len = create_trace(TRACE_PROBE_ICMP, 0, seq, 0, ttl, ident, dst6, 32, buf, sizeof buf);
        ASSERT_EQ(len, 40);
        EXPECT_EQ(sendto(icmp6, buf, len, 0, reinterpret_cast<sockaddr *>(&to6), sizeof to6), len)
            << strerror(errno);
        close(icmp6);

        // UDP over IPv6: the payload of a datagram socket bound to the probe's source port. The
        // kernel sums it; make it do so before the packet leaves (see set_tx_checksum).
        const int old_csum = set_tx_checksum("c0", 0);
        ASSERT_GE(old_csum, 0) << strerror(errno);
        int udp6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(udp6, 0);
        sockaddr_in6 from6 = sin6(nadr_anyaddr(AF_INET6), udp_port);
        ASSERT_EQ(bind(udp6, reinterpret_cast<sockaddr *>(&from6), sizeof from6), 0)
            << strerror(errno);
        setsockopt(udp6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
        len =
            create_trace(TRACE_PROBE_UDP, 0, seq, 33434, ttl, udp_port, dst6, 40, buf, sizeof buf);
        ASSERT_EQ(len, 40);
        sockaddr_in6 to6p = sin6(dst6, 33434);
        EXPECT_EQ(sendto(udp6, buf, len, 0, reinterpret_cast<sockaddr *>(&to6p), sizeof to6p), len)
            << strerror(errno);
        close(udp6);
        if (old_csum > 0)
            set_tx_checksum("c0", old_csum);

        // TCP over IPv6: a whole Ethernet frame to the first router, written to a packet socket.
        int pkt = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        ASSERT_GE(pkt, 0) << strerror(errno);
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "c0");
        ASSERT_EQ(ioctl(pkt, SIOCGIFHWADDR, &ifr), 0) << strerror(errno);
        tcplen = sizeof buf;
        ASSERT_EQ(create_tcp(router_mac, tcp_port, 9, ttl, buf, &tcplen, src6, dst6, 0x02), 98);
        memcpy(buf + 6, ifr.ifr_hwaddr.sa_data, 6); // a packet socket sends the frame as written
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IPV6);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("c0"));
        ll.sll_halen = 6;
        memcpy(ll.sll_addr, router_mac, 6);
        EXPECT_EQ(sendto(pkt, buf, tcplen, 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll), tcplen)
            << strerror(errno);
        close(pkt);
    }

    const std::string out = dump.finish();
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("6 packets captured"), std::string::npos);
    // Both routers passed each probe on: the TTL (hop limit) arrives lowered by two.
    EXPECT_EQ(count(out, "ttl 62"), 3);
    EXPECT_EQ(count(out, "hlim 62"), 3);
    char text[128];
    snprintf(text, sizeof text, "ICMP echo request, id %u, seq %u, length 60", ident, seq);
    EXPECT_EQ(count(out, text), 1);
    snprintf(text, sizeof text, "ICMP6, echo request, id %u, seq %u", ident, seq);
    EXPECT_EQ(count(out, text), 1);
    snprintf(text, sizeof text, "10.99.1.2.%u > 10.99.3.2.33434: [no cksum] UDP, length 40",
             udp_port);
    EXPECT_EQ(count(out, text), 1);
    snprintf(text, sizeof text, "fd99:1::2.%u > fd99:3::2.33434: [udp sum ok] UDP, length 40",
             udp_port);
    EXPECT_EQ(count(out, text), 1);
    snprintf(text, sizeof text, "10.99.1.2.%u > 10.99.3.2.9: Flags [S], cksum", tcp_port);
    EXPECT_EQ(count(out, text), 1);
    snprintf(text, sizeof text, "fd99:1::2.%u > fd99:3::2.9: Flags [S], cksum", tcp_port);
    EXPECT_EQ(count(out, text), 1);
    // tcpdump checks every checksum: "bad" for IP, UDP and ICMPv6, "wrong" for ICMP, "incorrect"
    // for TCP. The ICMP and both TCP checksums are the library's own.
    EXPECT_EQ(count(out, "(correct)"), 2);
    EXPECT_EQ(count(out, "[icmp6 sum ok]"), 1);
    EXPECT_EQ(count(out, "options [mss 512,nop,wscale 3,nop,nop,TS val 0 ecr 0,sackOK,eol]"), 1);
    EXPECT_EQ(count(out, "options [mss 1024,nop,wscale 3,nop,nop,TS val 0 ecr 0,sackOK,eol]"), 1);
    for (const char *bad : {"bad", "wrong", "incorrect", "truncated", "malformed", "[|"})
        EXPECT_EQ(out.find(bad), std::string::npos) << bad;
}
