// Interface addresses, MAC address, link speed, state and counters, checked on veth pairs in
// private namespaces against what the system itself reports.
#include "linklab.h"
#include "nadr.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using linklab::text;
using testnet::Enter;
using testnet::ScopedNetns;

namespace
{

// "ADDRESS/PREFIX" for each IPv4 and IPv6 address of dev, in the order `ip` lists them.
std::vector<std::string> ip_listing(const ScopedNetns &ns, const std::string &dev)
{
    std::string out;
    testnet::run("ip -n " + ns.name() + " -o addr show dev " + dev, &out);
    std::vector<std::string> result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string index, name, family, addr;
        words >> index >> name >> family >> addr;
        if (family == "inet" || family == "inet6")
            result.push_back(addr);
    }
    return result;
}

std::vector<std::string> listing(const std::string &dev, int room = 16)
{
    std::vector<netmask_t> entries(room);
    const int n = getifaddresses(dev.c_str(), entries.data(), room);
    std::vector<std::string> result;
    for (int i = 0; i < n; ++i)
        result.push_back(text(entries[i].addr) + "/" + std::to_string(entries[i].prefixlen));
    return result;
}

// Two namespaces joined by a veth pair: "a" (10.99.77.1) and "b" (10.99.77.2).
struct VethPair {
    ScopedNetns a{"ifa"}, b{"ifb"};
    std::string ifa = "va" + testnet::uniqueToken(), ifb = "vb" + testnet::uniqueToken();
    VethPair()
    {
        testnet::run("ip link add " + ifa + " netns " + a.name() + " type veth peer " + ifb +
                     " netns " + b.name());
        a.ip("link set " + ifa + " address 02:11:22:33:44:55");
        a.ip("addr add 10.99.77.1/16 dev " + ifa);
        a.ip("-6 addr add fd99:77::1/64 dev " + ifa + " nodad");
        b.ip("addr add 10.99.77.2/16 dev " + ifb);
        a.ip("link set " + ifa + " up");
        b.ip("link set " + ifb + " up");
    }
};

std::map<std::string, interface_stats> all_stats()
{
    std::map<std::string, interface_stats> m;
    getifstats(&m, [](void *ctx, const char *name, const interface_stats *s) {
        (*static_cast<std::map<std::string, interface_stats> *>(ctx))[name] = *s;
    });
    return m;
}

// sysfs shows the namespace of whoever mounted it, so linkspeed is asked in a child that has
// entered the namespace with a fresh sysfs of its own, as a process started there would have.
int64_t linkspeed_in(const ScopedNetns &ns, const std::string &dev)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -100;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int64_t v = -200;
        try {
            Enter in(ns.name());
            if (unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0 &&
                umount2("/sys", MNT_DETACH) == 0 &&
                mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0)
                v = linkspeed(dev.c_str());
        } catch (...) {
        }
        (void)!write(fds[1], &v, sizeof v);
        _exit(0);
    }
    close(fds[1]);
    int64_t v = -300;
    if (read(fds[0], &v, sizeof v) != sizeof v)
        v = -300;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return v;
}

} // namespace

TEST(Interfaces, AddressesComeInTheSystemsOrderWithPrefixes)
{
    VethPair net;
    net.a.ip("addr add 10.99.200.5/24 dev " + net.ifa);
    Enter in(net.a.name());
    const auto got = listing(net.ifa);
    const auto want = ip_listing(net.a, net.ifa);
    ASSERT_GE(want.size(), 3u); // two IPv4 addresses, fd99:77::1 and (once up) a link-local one
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[0], "10.99.77.1/16");
    EXPECT_EQ(got[1], "10.99.200.5/24");
    EXPECT_NE(std::find(got.begin(), got.end(), "fd99:77::1/64"), got.end());

    // Room for one entry fills exactly one.
    const auto one = listing(net.ifa, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], want[0]);
    EXPECT_EQ(getifaddresses(net.ifa.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(listing("nosuchif0").empty());
    EXPECT_EQ(getifaddresses(nullptr, nullptr, 4), -1);
    EXPECT_STRNE(getlastnetworkerror(), "");
}

TEST(Interfaces, PointToPointAddressHasPrefix32)
{
    ScopedNetns ns("ifp");
    const std::string tun = "tn" + testnet::uniqueToken();
    ns.ip("tuntap add dev " + tun + " mode tun");
    ns.ip("addr add 10.99.78.1/24 dev " + tun);
    Enter in(ns.name());
    EXPECT_EQ(listing(tun), std::vector<std::string>{"10.99.78.1/32"});
}

TEST(Interfaces, MacAddressOfTheLink)
{
    VethPair net;
    Enter in(net.a.name());
    uint8_t mac[6] = {};
    ASSERT_EQ(getmacaddr(net.ifa.c_str(), mac), 1);
    const uint8_t want[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, memcmp(mac, want, 6));
    EXPECT_EQ(getmacaddr("nosuchif0", mac), 0);
    // The name must match exactly, not as a prefix.
    EXPECT_EQ(getmacaddr(net.ifa.substr(0, 3).c_str(), mac), 0);
    EXPECT_EQ(getmacaddr(nullptr, mac), 0);
}

TEST(Interfaces, LinkSpeed)
{
    VethPair net;
    // veth reports 10 Gbit/s, which needs more than 32 bits.
    EXPECT_EQ(linkspeed_in(net.a, net.ifa), int64_t{10000000000});
    EXPECT_EQ(linkspeed_in(net.a, "lo"), 0);
    Enter in(net.a.name());
    EXPECT_EQ(linkspeed("nosuchif0"), -1);
    EXPECT_STRNE(getlastnetworkerror(), "");
    for (const char *bad : {"", "../../etc", "a/b", "..", "0123456789abcdefg"}) {
        EXPECT_EQ(linkspeed(bad), -1) << bad;
        EXPECT_STREQ(getlastnetworkerror(), "Invalid interface name") << bad;
    }
    EXPECT_EQ(linkspeed(nullptr), -1);
}

TEST(Interfaces, ActiveMeansUpWithCarrierAndAnAddress)
{
    VethPair net;
    Enter in(net.a.name());
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(net_interfaceactive(s, net.ifa.c_str()), 1);
    EXPECT_EQ(net_interfaceactive(s, "lo"), 1);
    EXPECT_EQ(net_interfaceactive(-1, net.ifa.c_str()), 0);
    EXPECT_EQ(net_interfaceactive(s, "nosuchif0"), 0);
    EXPECT_EQ(net_interfaceactive(s, nullptr), 0);

    // The peer going down takes the carrier away; the link itself down is inactive too. The
    // kernel publishes carrier changes a moment later, so each state is awaited (2 s at most).
    const auto settles_to = [&](int want) {
        for (int i = 0; i < 200; ++i) {
            if (net_interfaceactive(s, net.ifa.c_str()) == want)
                return true;
            usleep(10000);
        }
        return false;
    };
    net.b.ip("link set " + net.ifb + " down");
    EXPECT_TRUE(settles_to(0));
    net.b.ip("link set " + net.ifb + " up");
    EXPECT_TRUE(settles_to(1));
    net.a.ip("link set " + net.ifa + " down");
    EXPECT_EQ(net_interfaceactive(s, net.ifa.c_str()), 0);

    // Up with carrier but no address is not active (IPv6 off, so no link-local address returns).
    testnet::run(net.a.exec() + "sysctl -qw net.ipv6.conf." + net.ifa + ".disable_ipv6=1");
    net.a.ip("link set " + net.ifa + " up");
    net.a.ip("addr flush dev " + net.ifa);
    EXPECT_TRUE(settles_to(0));
    close(s);
}

TEST(Interfaces, NamesWithFlags)
{
    VethPair net;
    Enter in(net.a.name());
    std::multimap<std::string, uint32_t> seen;
    const int calls = getifnames(&seen, [](void *ctx, const char *name, uint32_t flags) {
        static_cast<std::multimap<std::string, uint32_t> *>(ctx)->emplace(name, flags);
    });
    EXPECT_EQ(calls, static_cast<int>(seen.size()));
    // The link entry (up, no IP address) and one entry per IP address (up, address).
    const auto [lo, hi] = seen.equal_range(net.ifa);
    int link = 0, addrs = 0;
    for (auto it = lo; it != hi; ++it) {
        if (it->second == IFNAMES_FLAG_UP)
            ++link;
        else if (it->second == (IFNAMES_FLAG_UP | IFNAMES_FLAG_INET))
            ++addrs;
        else
            ADD_FAILURE() << "flags " << it->second;
    }
    EXPECT_EQ(link, 1);
    EXPECT_EQ(addrs, static_cast<int>(listing(net.ifa).size()));
}

TEST(Interfaces, CountersGrowByTheBytesSentAcross)
{
    VethPair net;
    int rx = -1;
    {
        Enter in(net.b.name());
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "10.99.77.2", &sin.sin_addr);
        sin.sin_port = htons(40123);
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    }
    const auto before_b = [&] {
        Enter in(net.b.name());
        return all_stats();
    }();
    Enter in(net.a.name());
    const auto before = all_stats();
    ASSERT_EQ(before.count(net.ifa), 1u);
    EXPECT_EQ(before.count("lo"), 1u);

    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    inet_pton(AF_INET, "10.99.77.2", &dst.sin_addr);
    dst.sin_port = htons(40123);
    std::vector<char> payload(1000, 'x');
    constexpr int count = 200;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&dst),
                         sizeof dst),
                  static_cast<ssize_t>(payload.size()));
    close(tx);
    const auto after = all_stats();
    const uint64_t sent = count * payload.size();
    EXPECT_GE(after.at(net.ifa).bytes_out - before.at(net.ifa).bytes_out, sent);
    EXPECT_GE(after.at(net.ifa).packets_out - before.at(net.ifa).packets_out, uint64_t{count});

    {
        Enter inb(net.b.name());
        const auto after_b = all_stats();
        EXPECT_GE(after_b.at(net.ifb).bytes_in - before_b.at(net.ifb).bytes_in, sent);
        EXPECT_GE(after_b.at(net.ifb).packets_in - before_b.at(net.ifb).packets_in,
                  uint64_t{count});
    }
    close(rx);

    // A link that is down is not reported.
    net.a.ip("link set " + net.ifa + " down");
    EXPECT_EQ(all_stats().count(net.ifa), 0u);
}
