// The capture flow collector end to end: the real helper in a private namespace captures one
// end of a veth pair, and the peer namespace sends UDP, TCP and ICMP to it.
#include "../corenet/CorenetTestEnv.h"
#include "FlowCollector.h"
#include "HelperProcess.h"
#include "MainThread.h"
#include "PathlarkHelper.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
struct Lab {
    testnet::ScopedNetns ns{"fcol"};
    testnet::ScopedNetns peer{"fcop"};
    std::unique_ptr<helpertest::HelperProcess> helper;
    QString intf = QStringLiteral("fc0");
    MACAddress mac;

    Lab()
    {
        ns.ip("link add fc0 type veth peer name fc1");
        ns.ip("link set fc1 netns " + peer.name());
        ns.ip("addr add 10.99.231.1/24 dev fc0");
        ns.ip("link set fc0 up");
        peer.ip("addr add 10.99.231.2/24 dev fc1");
        peer.ip("link set fc1 up");
        testnet::run(ns.exec() + "sysctl -qw net.ipv6.conf.fc0.disable_ipv6=1");
        testnet::run(peer.exec() + "sysctl -qw net.ipv6.conf.fc1.disable_ipv6=1");
        std::string text;
        testnet::run(ns.exec() + "cat /sys/class/net/fc0/address", &text);
        mac = MACAddress(MACAddress::macFromString(QString::fromStdString(text)).value());
        helper = std::make_unique<helpertest::HelperProcess>(ns.name());
        if (!PathlarkHelper::shared().start(QString::fromStdString(helper->socket())))
            throw std::runtime_error("cannot reach the helper");
    }
};

corenettest::SharedLab<Lab> lab([] {
    EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
    PathlarkHelper::shared().shutdown();
});

class Collect : public FlowCollectorDelegate
{
public:
    void addFlow(const Flow &flow) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_flows.push_back(flow);
    }
    // The flows of one key seen so far, summed.
    std::optional<flow_t> find(int prot, const char *src, const char *dst, int dport = -1)
    {
        nadr s{}, d{};
        string_to_address(src, &s);
        string_to_address(dst, &d);
        std::lock_guard<std::mutex> hold(m_mutex);
        std::optional<Flow> sum;
        for (const Flow &f : m_flows) {
            const flow_header &h = f.m_flow.hdr;
            if (h.prot == prot && ip_compare(h.src_ip, s) == 0 && ip_compare(h.dst_ip, d) == 0 &&
                (dport < 0 || h.dst_port == dport))
                sum = sum ? sum->combine(f) : f;
        }
        return sum ? std::optional<flow_t>(sum->m_flow) : std::nullopt;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_flows.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Flow> m_flows;
};

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s)
{
    return corenettest::waitFor(cond, limit);
}

void udpFromPeer(int port, int n = 3)
{
    testnet::sendUdpFrom(lab().peer.name(), "10.99.231.1", port, "flow", n);
}

// A TCP connection from the peer to a listener on the captured side.
void tcpFromPeer(int port)
{
    int listener;
    {
        testnet::Enter in(lab().ns.name());
        listener = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "10.99.231.1", &a.sin_addr);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        listen(listener, 4);
    }
    testnet::Enter in(lab().peer.name());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "10.99.231.1", &to.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    close(fd);
    close(listener);
}

// An Ethernet frame between two hardware addresses that are neither end of the pair, written
// by the peer onto the link.
void foreignFrame()
{
    testnet::Enter in(lab().peer.name());
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex("fc1"));
    to.sll_halen = 6;
    uint8_t frame[14 + 28] = {0x02, 0, 0, 0, 0x99, 0x01, 0x02, 0, 0, 0, 0x99, 0x02, 0x08, 0x00};
    uint8_t *ip = frame + 14;
    ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
    inet_pton(AF_INET, "10.99.231.50", ip + 12);
    inet_pton(AF_INET, "10.99.231.51", ip + 16);
    ip[21] = 7, ip[23] = 7, ip[25] = 8;
    memcpy(to.sll_addr, frame, 6);
    for (int i = 0; i < 3; ++i)
        sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

class FlowCollectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lab();
        collector->delegate = flows;
    }
    void TearDown() override
    {
        collector->stop();
        EXPECT_TRUE(waitFor([&] { return collector->completed(); }));
    }
    // Started and registered (its capture sees the link).
    void startCollector(bool promiscuous = false)
    {
        ASSERT_EQ(collector->start(lab().intf, lab().mac, promiscuous), 0);
        ASSERT_TRUE(waitFor([&] {
            const auto m = NetworkMonitor::shared().monitor(lab().intf);
            return m && m->running() && m->contextCount() == 1;
        }));
        // A first datagram through, so the capture is surely reading.
        ASSERT_TRUE(waitFor([&] {
            udpFromPeer(9, 1);
            return flows->find(17, "10.99.231.2", "10.99.231.1", 9).has_value();
        }));
        flows->clear();
    }

    std::shared_ptr<Collect> flows = std::make_shared<Collect>();
    std::shared_ptr<FlowCollector> collector = std::make_shared<FlowCollector>();
};
} // namespace

TEST_F(FlowCollectorTest, TurnsThePeersTrafficIntoFlowsWithDirections)
{
    startCollector();
    EXPECT_TRUE(collector->lastError().isEmpty());
    udpFromPeer(9999);
    tcpFromPeer(8080);
    testnet::run(lab().peer.exec() + "ping -c 2 -i 0.2 -W 2 10.99.231.1 > /dev/null");

    std::optional<flow_t> udp, syn, synack, request, reply;
    EXPECT_TRUE(waitFor([&] {
        udp = flows->find(17, "10.99.231.2", "10.99.231.1", 9999);
        syn = flows->find(6, "10.99.231.2", "10.99.231.1", 8080);
        synack = flows->find(6, "10.99.231.1", "10.99.231.2");
        request = flows->find(1, "10.99.231.2", "10.99.231.1");
        reply = flows->find(1, "10.99.231.1", "10.99.231.2");
        return udp && udp->packets_in >= 3 && syn && synack && request && reply &&
               request->packets_in >= 2 && reply->packets_out >= 2;
    }));
    ASSERT_TRUE(udp && syn && synack && request && reply);
    // Sent to this interface's address: incoming; its answers: outgoing.
    EXPECT_EQ(udp->packets_out, 0u);
    EXPECT_EQ(udp->bytes_in, 3u * 32); // IP length of each datagram
    EXPECT_EQ(MACAddress(udp->dst_mac), lab().mac);
    EXPECT_EQ(syn->packets_out, 0u);
    EXPECT_EQ(synack->packets_in, 0u);
    EXPECT_EQ(synack->hdr.src_port, 8080);
    EXPECT_EQ(synack->hdr.dst_port, syn->hdr.src_port);
    EXPECT_EQ(request->packets_out, 0u);
    EXPECT_EQ(reply->packets_in, 0u);
    EXPECT_EQ(reply->hdr.src_port + reply->hdr.dst_port, 0);
    EXPECT_GT(collector->GetStats().received, 0u);
}

TEST_F(FlowCollectorTest, SuspendDropsPacketsUntilResumed)
{
    startCollector();
    collector->suspend(true);
    udpFromPeer(7001, 5);
    testnet::run(lab().peer.exec() + "ping -c 1 -W 2 10.99.231.1 > /dev/null");
    std::this_thread::sleep_for(300ms);
    // Only the suspended traffic is looked for: a late datagram of the start's probing may
    // still come through before the suspension.
    EXPECT_FALSE(flows->find(17, "10.99.231.2", "10.99.231.1", 7001).has_value());
    EXPECT_FALSE(flows->find(1, "10.99.231.2", "10.99.231.1").has_value());
    collector->suspend(false);
    udpFromPeer(7002, 1);
    EXPECT_TRUE(waitFor([&] { return flows->find(17, "10.99.231.2", "10.99.231.1", 7002).has_value(); }));
    EXPECT_FALSE(flows->find(17, "10.99.231.2", "10.99.231.1", 7001).has_value());
}

TEST_F(FlowCollectorTest, ForeignFramesCountOnlyWhenPromiscuous)
{
    startCollector();
    foreignFrame();
    udpFromPeer(7003, 1); // a later packet that does count: the frame was seen before it
    ASSERT_TRUE(waitFor([&] { return flows->find(17, "10.99.231.2", "10.99.231.1", 7003).has_value(); }));
    EXPECT_FALSE(flows->find(17, "10.99.231.50", "10.99.231.51").has_value());

    collector->promiscuous(true);
    foreignFrame();
    std::optional<flow_t> foreign;
    EXPECT_TRUE(waitFor([&] {
        foreign = flows->find(17, "10.99.231.50", "10.99.231.51");
        return foreign.has_value();
    }));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->packets_in, 0u);
    EXPECT_GE(foreign->packets_out, 1u);
}

TEST_F(FlowCollectorTest, StopRightAfterStartLeavesTheCaptureMonitor)
{
    for (int i = 0; i < 5; ++i) {
        auto c = std::make_shared<FlowCollector>();
        c->delegate = flows;
        std::atomic<bool> ended{false};
        ASSERT_EQ(c->start(lab().intf, lab().mac, false, [&] { ended = true; }), 0);
        c->stop();
        // Refused at once, whatever the run is doing.
        bpf_packet_data tick{};
        tick.pid = -1;
        EXPECT_EQ(c->action(&tick), -1);
        // The run ends on its own and says so; by then it has left the capture.
        EXPECT_TRUE(waitFor([&] { return ended.load(); })) << i;
        EXPECT_TRUE(c->completed());
        EXPECT_FALSE(NetworkMonitor::shared().monitor(lab().intf)) << i;
        EXPECT_EQ(c->GetStats().received, 0u);
        EXPECT_EQ(c->GetStats().dropped, 0u);
        c->stop(); // again: nothing
    }
    auto never = std::make_shared<FlowCollector>();
    never->stop();
    EXPECT_TRUE(never->completed());
    EXPECT_EQ(never->GetStats().received, 0u);
}

TEST_F(FlowCollectorTest, AMissingInterfaceGivesItsReason)
{
    ASSERT_EQ(collector->start(QStringLiteral("nosuchif0"), lab().mac, false), 0);
    EXPECT_TRUE(waitFor([&] { return !collector->lastError().isEmpty(); }));
    EXPECT_TRUE(collector->lastError().contains("nosuchif0") ||
                collector->lastError().contains("No such device"))
        << collector->lastError().toStdString();
    EXPECT_EQ(collector->GetStats().received, 0u);
    collector->stop();
    EXPECT_FALSE(NetworkMonitor::shared().monitor(QStringLiteral("nosuchif0")));
}

TEST_F(FlowCollectorTest, StopReturnsAtOnceWhileADelegateWaitsForTheGuiThread)
{
    corenettest::qtApp("flowcollector_test");
    // A delegate that hands each flow to the GUI thread and waits for it there.
    class ViaGui : public FlowCollectorDelegate
    {
    public:
        void addFlow(const Flow &) override { main_sync([this] { ++handed; }); }
        std::atomic<int> handed{0};
    };
    auto gui = std::make_shared<ViaGui>();
    auto c = std::make_shared<FlowCollector>();
    c->delegate = gui;
    bool ended = false;
    ASSERT_EQ(c->start(lab().intf, lab().mac, false, [&] { ended = true; }), 0);
    ASSERT_TRUE(waitFor([&] {
        const auto m = NetworkMonitor::shared().monitor(lab().intf);
        return m && m->contextCount() == 1;
    }));
    // A flood keeps the delegate waiting for this thread while it stops the collector.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding)
            udpFromPeer(7004, 20);
    });
    ASSERT_TRUE(waitFor([&] {
        QCoreApplication::processEvents();
        return gui->handed > 0;
    }));
    const auto begin = std::chrono::steady_clock::now();
    c->stop();
    // A stop that waited for the run would wait for ever (the run waits for this thread).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // The end is told on this thread once the run has left the capture.
    EXPECT_TRUE(waitFor([&] {
        QCoreApplication::processEvents();
        return ended;
    }));
    EXPECT_TRUE(c->completed());
    flooding = false;
    flood.join();
}

namespace
{
// Keeps each batch the collector hands over, as it came.
class Batches : public FlowCollectorDelegate
{
public:
    void addFlow(const Flow &flow) override { got.push_back({flow}); }
    void addFlows(std::span<const Flow> flows) override
    {
        got.emplace_back(flows.begin(), flows.end());
    }
    std::vector<std::vector<Flow>> got;
};

// A UDP broadcast from the peer (from port `port`; counted out whatever the own address), or a
// frame that gives no flow: ARP, or unicast between two other hosts.
enum class Frame { Broadcast, Arp, Foreign };
std::vector<uint8_t> frameOf(Frame kind, uint16_t port)
{
    std::vector<uint8_t> f(14 + 28, 0);
    const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, peer[6] = {2, 0, 0, 0, 0, 2},
                  other[6] = {2, 0, 0, 0, 0, 3};
    memcpy(f.data(), kind == Frame::Foreign ? other : all, 6);
    memcpy(f.data() + 6, peer, 6);
    f[12] = 0x08;
    f[13] = kind == Frame::Arp ? 0x06 : 0x00;
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
    ip[12] = 10, ip[13] = 99, ip[15] = 2, ip[16] = 10, ip[17] = 99, ip[19] = 1;
    ip[20] = uint8_t(port >> 8), ip[21] = uint8_t(port), ip[23] = 53, ip[25] = 8;
    return f;
}
} // namespace

// The packets of one read go over at once, cut into batches of at most kMaxBatch, in order, and
// nothing waits for a later read: once actionBurst returns, every flow of the burst has been
// handed over. Packets that give no flow are skipped without ending a batch.
TEST(FlowCollectorBursts, EveryFlowOfABurstGoesOverInOrderWithinTheCall)
{
    constexpr size_t cap = FlowCollector::kMaxBatch;
    struct Case {
        const char *name;
        size_t packets;
        std::vector<size_t> noFlow; // positions of frames that give no flow
        std::vector<size_t> batches;
    };
    const Case cases[] = {
        {"one packet", 1, {}, {1}},
        {"a read of the capture", 16, {}, {16}},
        {"exactly the cap", cap, {}, {cap}},
        {"one past the cap ends a batch mid-burst", cap + 1, {}, {cap, 1}},
        {"flowless frames inside", 150, {0, 70, 149}, {cap, cap, 150 - 3 - 2 * cap}},
        {"nothing but flowless frames", 3, {0, 1, 2}, {}},
    };
    auto batches = std::make_shared<Batches>();
    auto collector = std::make_shared<FlowCollector>();
    collector->delegate = batches;
    uint16_t port = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        batches->got.clear();
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint16_t> expected;
        for (size_t i = 0; i < c.packets; ++i, ++port) {
            const bool none = std::find(c.noFlow.begin(), c.noFlow.end(), i) != c.noFlow.end();
            frames.push_back(frameOf(none ? (i % 2 ? Frame::Arp : Frame::Foreign) : Frame::Broadcast,
                                     port));
            if (!none)
                expected.push_back(port);
        }
        std::vector<bpf_packet_data> packets(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            packets[i].frame = frames[i].data();
            packets[i].len = int32_t(frames[i].size());
            packets[i].dlt = NADR_DLT_EN10MB;
            packets[i].pid = -1;
            packets[i].rx = {1000, suseconds_t(i)};
        }
        ASSERT_EQ(collector->actionBurst(packets.data(), packets.size()), 0);
        std::vector<size_t> sizes;
        std::vector<uint16_t> ports;
        for (const std::vector<Flow> &batch : batches->got) {
            sizes.push_back(batch.size());
            for (const Flow &f : batch) {
                ports.push_back(f.m_flow.hdr.src_port);
                EXPECT_EQ(f.m_flow.packets_out, 1u);
                EXPECT_EQ(f.m_flow.bytes_out, 28u);
            }
        }
        EXPECT_EQ(sizes, c.batches);
        EXPECT_EQ(ports, expected);
    }
    // A tick, a suspended collector and a stopping one hand over nothing.
    batches->got.clear();
    bpf_packet_data tick{};
    tick.pid = -1;
    EXPECT_EQ(collector->actionBurst(&tick, 1), 0);
    const std::vector<uint8_t> frame = frameOf(Frame::Broadcast, 7);
    bpf_packet_data one{};
    one.frame = frame.data();
    one.len = int32_t(frame.size());
    one.dlt = NADR_DLT_EN10MB;
    collector->suspend(true);
    EXPECT_EQ(collector->actionBurst(&one, 1), 0);
    collector->suspend(false);
    collector->stop();
    EXPECT_EQ(collector->actionBurst(&one, 1), -1);
    EXPECT_TRUE(batches->got.empty());
}
