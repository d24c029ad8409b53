// The interface table and the static route, neighbour and sweep operations in a private
// namespace whose veth names share prefixes (v1, v10), with fe80::1 present on two links.
#include "CorenetTestEnv.h"
#include "HelperProcess.h"
#include "NetworkDevices.h"
#include "PathlarkHelper.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace
{
using corenettest::mac;
using corenettest::text;

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

// ns: v1 (peer v1p in `peer`), v10 (peer v10p in `peer`), v2 (down, no peer up).
struct Lab {
    testnet::ScopedNetns ns{"ndev"};
    testnet::ScopedNetns peer{"ndvp"};
    std::unique_ptr<helpertest::HelperProcess> helper;

    Lab()
    {
        ns.ip("link add v1 address 02:00:00:00:01:01 type veth peer name v1p");
        ns.ip("link add v10 address 02:00:00:00:10:01 type veth peer name v10p");
        ns.ip("link add v2 type veth peer name v2p");
        ns.ip("link set v1p netns " + peer.name());
        ns.ip("link set v2p netns " + peer.name());
        ns.ip("link set v10p netns " + peer.name());
        testnet::run(ns.exec() + "sysctl -qw net.ipv6.conf.v10.disable_ipv6=1");
        ns.ip("addr add 10.99.240.1/24 dev v1");
        ns.ip("addr add 10.99.241.1/24 dev v1");
        ns.ip("addr add fd99:240::1/64 dev v1 nodad");
        ns.ip("link set v1 up");
        ns.ip("link set v10 up");
        ns.ip("link set lo up");
        // fe80::1 on two links, with different hardware addresses.
        ns.ip("-6 neigh add fe80::1 lladdr 02:00:00:00:01:fe dev v1 nud permanent");
        ns.ip("route add default via 10.99.240.254");
        ns.ip("-6 route add default via fe80::1 dev v1");
        peer.ip("addr add 10.99.240.2/24 dev v1p");
        peer.ip("addr add 10.99.240.3/24 dev v1p");
        peer.ip("addr add 10.99.240.4/24 dev v1p");
        peer.ip("link set v1p up");
        peer.ip("link set v10p up");
        helper = std::make_unique<helpertest::HelperProcess>(ns.name());
        if (!PathlarkHelper::shared().start(QString::fromStdString(helper->socket())))
            throw std::runtime_error("cannot reach the helper");
    }
};

corenettest::SharedLab<Lab> lab([] { PathlarkHelper::shared().shutdown(); });

class NetworkDevicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lab();
        in = std::make_unique<testnet::Enter>(lab().ns.name());
    }
    void TearDown() override { in.reset(); }
    std::unique_ptr<testnet::Enter> in;
};
} // namespace

TEST_F(NetworkDevicesTest, EmptyTableReadsNothing)
{
    NetworkDevices d;
    EXPECT_TRUE(d.getdevicenames(0).isEmpty());
    EXPECT_TRUE(d.getlocaladdresses().isEmpty());
    EXPECT_EQ(d.m_defaultGateway.family, 0);
    EXPECT_EQ(d.getfriendlyname("utun9"), "utun9");
    EXPECT_EQ(d.getmacaddress("utun9"), MACAddress());
    EXPECT_FALSE(d.interface_active("Loopback (lo)"));
}

TEST_F(NetworkDevicesTest, NamesFlagsAndFriendlyNames)
{
    NetworkDevices d;
    d.scandevices();
    EXPECT_EQ(d.getdevicenames(0), (QStringList{"lo", "v1", "v10", "v2"}));
    // v10 is up without any address; v2 is down.
    EXPECT_EQ(d.getdevicenames(IFNAMES_FLAG_UP | IFNAMES_FLAG_INET), (QStringList{"lo", "v1"}));
    EXPECT_EQ(d.attributes("v1")->flags, IFNAMES_FLAG_UP | IFNAMES_FLAG_INET);
    EXPECT_EQ(d.attributes("v10")->flags, IFNAMES_FLAG_UP);
    EXPECT_EQ(d.attributes("v2")->flags & IFNAMES_FLAG_UP, 0u);

    EXPECT_EQ(d.getfriendlyname("v1"), "Ethernet (v1)");
    EXPECT_EQ(d.getfriendlyname("v10"), "Ethernet (v10)");
    EXPECT_EQ(d.getfriendlyname("lo"), "Loopback (lo)");
    EXPECT_EQ(d.getfriendlyname("utun9"), "utun9");
    EXPECT_EQ(d.getdevicename(QStringLiteral("Ethernet (v10)")), "v10");
    EXPECT_EQ(d.getdevicename(QStringLiteral("Ethernet (v1)")), "v1");
    EXPECT_FALSE(d.getdevicename(QStringLiteral("v1"))); // v1 has a friendly name
    EXPECT_FALSE(d.getdevicename(QStringLiteral("Ethernet (v")));
    std::set<QString> friendly;
    for (const QString &n : d.getdevicenames(0))
        friendly.insert(d.getfriendlyname(n));
    EXPECT_EQ(friendly.size(), 4u);

    EXPECT_EQ(d.getmacaddress("v1"), mac("02:00:00:00:01:01"));
    EXPECT_EQ(d.getmacaddress("v10"), mac("02:00:00:00:10:01"));
    EXPECT_EQ(d.getdevicename(mac("02:00:00:00:10:01")), "v10");
    EXPECT_FALSE(d.getdevicename(mac("02:00:00:00:99:99")));
    EXPECT_EQ(d.getmacaddress("lo"), MACAddress());

    EXPECT_TRUE(d.interface_active("Loopback (lo)"));
    EXPECT_FALSE(d.interface_active("Ethernet (v2)"));
    EXPECT_FALSE(d.interface_active("nosuch"));
    // The preferred interface is the one of the default route.
    EXPECT_EQ(d.preferredInterface(), "Ethernet (v1)");
    EXPECT_EQ(d.preferredDevice(), "v1");
}

TEST_F(NetworkDevicesTest, AddressesAndGateway)
{
    NetworkDevices d;
    d.scandevices();
    const auto v1 = d.getinterfaceaddresses("v1");
    ASSERT_TRUE(v1);
    QStringList got;
    for (const netmask_t &m : *v1)
        got << text(m.addr) + '/' + QString::number(m.prefixlen);
    EXPECT_TRUE(got.contains("10.99.240.1/24")) << got.join(' ').toStdString();
    EXPECT_TRUE(got.contains("10.99.241.1/24"));
    EXPECT_TRUE(got.contains("fd99:240::1/64"));
    EXPECT_FALSE(d.getinterfaceaddresses("v10"));
    EXPECT_FALSE(d.getinterfaceaddresses("nosuch"));
    // lo's 127.0.0.1 and ::1 come first (sorted names), then v1's.
    const QList<netmask_t> all = d.getlocaladdresses();
    EXPECT_EQ(all.size(), v1->size() + d.getinterfaceaddresses("lo")->size());
    EXPECT_EQ(text(all.first().addr), "127.0.0.1");

    EXPECT_EQ(text(d.m_defaultGateway), "10.99.240.254");
    EXPECT_EQ(text(NetworkDevices::findDefaultGateway()), "10.99.240.254");
    lab().ns.ip("route del default");
    EXPECT_EQ(NetworkDevices::findDefaultGateway().family, 0);
    lab().ns.ip("route add default via 10.99.240.254");
}

TEST_F(NetworkDevicesTest, SourceInterface)
{
    EXPECT_EQ(NetworkDevices::getsourceinterface(addr("10.99.240.7")), "v1");
    EXPECT_EQ(NetworkDevices::getsourceinterface(addr("10.99.241.7")), "v1");
}

TEST_F(NetworkDevicesTest, NextHopOnTheGivenInterface)
{
    // Bring v10 up for IPv6 with its own fe80::1 neighbour.
    testnet::run(lab().ns.exec() + "sysctl -qw net.ipv6.conf.v10.disable_ipv6=0");
    lab().ns.ip("-6 neigh replace fe80::1 lladdr 02:00:00:00:10:fe dev v10 nud permanent");

    EXPECT_EQ(NetworkDevices::nextHopMAC("v1", addr("fe80::1")), mac("02:00:00:00:01:fe"));
    EXPECT_EQ(NetworkDevices::nextHopMAC("v10", addr("fe80::1")), mac("02:00:00:00:10:fe"));
    // An address with no neighbour entry goes to the interface's default router.
    EXPECT_EQ(NetworkDevices::nextHopMAC("v1", addr("fd99:77::5")), mac("02:00:00:00:01:fe"));
    EXPECT_EQ(NetworkDevices::ipv6_default_gateway_MAC("v1"), mac("02:00:00:00:01:fe"));
    // v10 has no IPv6 default route.
    EXPECT_FALSE(NetworkDevices::nextHopMAC("v10", addr("fd99:77::5")));
    EXPECT_FALSE(NetworkDevices::ipv6_default_gateway_MAC("v10"));
    EXPECT_FALSE(NetworkDevices::ipv6_default_gateway_MAC("nosuch"));
    // IPv4: absent at once.
    EXPECT_FALSE(NetworkDevices::nextHopMAC("v1", addr("10.99.240.2")));

    testnet::run(lab().ns.exec() + "sysctl -qw net.ipv6.conf.v10.disable_ipv6=1");
}

namespace
{
// Echo requests with identifier 12345 that reach the peer, by their sequence numbers.
class EchoCounter
{
public:
    EchoCounter()
    {
        testnet::Enter in(lab().peer.name());
        m_fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    }
    ~EchoCounter() { close(m_fd); }
    // Echo requests until none came for `quiet` (or `enough` of them arrived).
    std::vector<int> collect(std::chrono::milliseconds quiet = 400ms, size_t enough = SIZE_MAX)
    {
        std::vector<int> seqs;
        char buf[2048];
        pollfd p{m_fd, POLLIN, 0};
        while (seqs.size() < enough && poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n < static_cast<ssize_t>(sizeof(iphdr) + 8))
                continue;
            const auto *ip = reinterpret_cast<const iphdr *>(buf);
            const auto *icmp = reinterpret_cast<const icmphdr *>(buf + ip->ihl * 4);
            if (icmp->type == ICMP_ECHO && ntohs(icmp->un.echo.id) == 12345)
                seqs.push_back(ntohs(icmp->un.echo.sequence));
        }
        return seqs;
    }

private:
    int m_fd = -1;
};
} // namespace

TEST_F(NetworkDevicesTest, NetworkScanSendsOnePerAddress)
{
    EchoCounter peer;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(NetworkDevices::networkscan(addr("10.99.240.2"), addr("10.99.240.4")), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms); // paced 10 ms apart
    std::vector<int> seqs = peer.collect(1s);
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2}));

    // An empty range, IPv6 and a stop asked for before the start send nothing.
    EXPECT_EQ(NetworkDevices::networkscan(addr("10.99.240.5"), addr("10.99.240.4")), 0);
    EXPECT_EQ(NetworkDevices::networkscan(addr("fd99:240::2"), addr("fd99:240::4")), 0);
    std::atomic<bool> stop{true};
    EXPECT_EQ(NetworkDevices::networkscan(addr("10.99.240.2"), addr("10.99.240.4"), &stop), 0);
    EXPECT_TRUE(peer.collect(200ms).empty());
}

TEST_F(NetworkDevicesTest, NetworkScanEndsAtTheEndOfTheAddressSpace)
{
    // The last two addresses: two probes, then the sweep ends instead of wrapping to 0.0.0.0.
    EXPECT_EQ(NetworkDevices::networkscan(addr("255.255.255.254"), addr("255.255.255.255")), 2);
}

TEST_F(NetworkDevicesTest, NetworkScanStopsBetweenProbes)
{
    EchoCounter peer;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{-1};
    std::thread scan([&] {
        testnet::Enter here(lab().ns.name());
        sent = NetworkDevices::networkscan(addr("10.99.240.2"), addr("10.99.240.254"), &stop);
    });
    // Stop once the first probe has arrived (the helper's sockets may be slow under load).
    const bool arrived = !peer.collect(10s, 1).empty();
    stop = true;
    const auto stopped = std::chrono::steady_clock::now();
    scan.join();
    EXPECT_TRUE(arrived);
    // Between two probes, not after a send stalled for the neighbour resolution's seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100);
}
