// The shared capture monitor end to end: the real helper in a private namespace hands out
// AF_PACKET descriptors on one end of a veth pair; traffic is sent from the namespace to a peer
// namespace, so it leaves through the captured interface.
#include "CorenetTestEnv.h"
#include "HelperProcess.h"
#include "NetworkMonitor.h"
#include "PathlarkHelper.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// The namespace pair and the helper, shared by every test of this executable.
struct Lab {
    testnet::ScopedNetns ns{"nmon"};
    testnet::ScopedNetns peer{"nmop"};
    std::unique_ptr<helpertest::HelperProcess> helper;
    QString intf = QStringLiteral("nm0");
    QString intf2 = QStringLiteral("nm2");

    Lab()
    {
        ns.ip("link add nm0 type veth peer name nm1");
        ns.ip("link set nm1 netns " + peer.name());
        ns.ip("link add nm2 type veth peer name nm3");
        ns.ip("addr add 10.99.230.1/24 dev nm0");
        ns.ip("link set nm0 up");
        ns.ip("link set nm2 up");
        ns.ip("link set nm3 up");
        peer.ip("addr add 10.99.230.2/24 dev nm1");
        peer.ip("link set nm1 up");
        // Quiet links: no IPv6 chatter, so ticks are not replaced by packets.
        for (const char *dev : {"nm0", "nm2", "nm3"})
            testnet::run(ns.exec() + "sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=1");
        testnet::run(peer.exec() + "sysctl -qw net.ipv6.conf.nm1.disable_ipv6=1");
        // A permanent neighbour: packets leave at once, without waiting for ARP.
        ns.ip("neigh add 10.99.230.2 lladdr 02:00:00:00:23:02 dev nm0 nud permanent");
        helper = std::make_unique<helpertest::HelperProcess>(ns.name());
        if (!PathlarkHelper::shared().start(QString::fromStdString(helper->socket())))
            throw std::runtime_error("cannot reach the helper");
    }
};

// Made at the first test, ended (helper stopped, namespaces deleted) after the last.
corenettest::SharedLab<Lab> lab([] {
    EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
    PathlarkHelper::shared().shutdown();
});

// Sends n UDP datagrams from the namespace out of nm0.
void sendPackets(int n, int port = 9)
{
    testnet::Enter in(lab().ns.name());
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "10.99.230.2", &to.sin_addr);
    const char payload[] = "pathlark";
    for (int i = 0; i < n; ++i)
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

// Counts packets (to UDP port `port` when given) and ticks; answers what answerFn says.
class Counter : public BPFMonitorHandler
{
public:
    intptr_t action(const bpf_packet_data *p) override
    {
        inside.fetch_add(1);
        if (p->frame == nullptr) {
            ticks.fetch_add(1);
        } else {
            packets.fetch_add(1);
            if (p->pid != -1)
                badPid = true;
        }
        const intptr_t answer = answerFn ? answerFn(p) : 0;
        inside.fetch_sub(1);
        return answer;
    }
    std::atomic<int> packets{0}, ticks{0}, inside{0};
    std::atomic<bool> badPid{false};
    std::function<intptr_t(const bpf_packet_data *)> answerFn;
};

// Five seconds unless a test says otherwise.
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit = 5s)
{
    return corenettest::waitFor(cond, limit);
}

// The AF_PACKET sockets open in the namespace on interface nm0 (from /proc/net/packet).
int packetSocketsOn(const std::string &dev)
{
    std::string index, list;
    testnet::run(lab().ns.exec() + "cat /sys/class/net/" + dev + "/ifindex 2>/dev/null || " +
                     "ip -n " + lab().ns.name() + " -o link show " + dev + " | cut -d: -f1",
                 &index);
    testnet::run("ip netns exec " + lab().ns.name() + " awk 'NR>1 {print $5}' /proc/net/packet",
                 &list);
    const int want = std::stoi(index);
    int n = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t end = list.find('\n', pos);
        const std::string line = list.substr(pos, end - pos);
        if (!line.empty() && std::stoi(line) == want)
            ++n;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return n;
}

int promiscuity(const std::string &dev)
{
    std::string out;
    testnet::run("ip -n " + lab().ns.name() + " -d link show " + dev +
                     " | grep -o 'promiscuity [0-9]*' | cut -d' ' -f2",
                 &out);
    return out.empty() ? -1 : std::stoi(out);
}

class NetworkMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override { lab(); }
    NetworkMonitor &nm = NetworkMonitor::shared();
};
} // namespace

TEST_F(NetworkMonitorTest, TwoHandlersShareOneCapture)
{
    Counter a, b;
    auto ma = nm.registerHandler(lab().intf, false, &a);
    auto mb = nm.registerHandler(lab().intf, false, &b);
    ASSERT_TRUE(ma);
    EXPECT_EQ(ma, mb);
    EXPECT_TRUE(ma->running());
    EXPECT_EQ(ma->actualInterface(), lab().intf);
    EXPECT_EQ(ma->queueLabel(), "netmonitor.nm0");
    EXPECT_EQ(ma->contextCount(), 2);
    EXPECT_EQ(ma->ringSize(), 4 << 20) << "the capture reads the helper's ring";
    EXPECT_TRUE(waitFor([&] { return packetSocketsOn("nm0") == 1; })) << packetSocketsOn("nm0");

    sendPackets(20);
    EXPECT_TRUE(waitFor([&] { return a.packets >= 20 && b.packets >= 20; }))
        << a.packets << " " << b.packets;
    EXPECT_FALSE(a.badPid);
    const CaptureStats s = ma->stats();
    EXPECT_GE(s.received, 20u);

    nm.deregister(lab().intf, &a);
    EXPECT_EQ(nm.monitor(lab().intf), ma);
    nm.deregister(lab().intf, &b);
    EXPECT_FALSE(nm.monitor(lab().intf));
    EXPECT_FALSE(ma->running());
    EXPECT_EQ(ma->stats().received, 0u);
    // The loop closes its descriptor within a tick of the stop.
    EXPECT_TRUE(waitFor([&] { return packetSocketsOn("nm0") == 0; }));
}

TEST_F(NetworkMonitorTest, PromiscuousClientUpgradesAndKeepsBoth)
{
    Counter plain, promisc, later;
    auto m = nm.registerHandler(lab().intf, false, &plain);
    EXPECT_FALSE(m->promiscuous());
    EXPECT_EQ(promiscuity("nm0"), 0);
    ASSERT_TRUE(waitFor([&] { return plain.ticks + plain.packets > 0; }));

    EXPECT_EQ(nm.registerHandler(lab().intf, true, &promisc), m);
    EXPECT_TRUE(m->promiscuous());
    EXPECT_TRUE(m->running());
    EXPECT_EQ(m->contextCount(), 2);
    EXPECT_TRUE(waitFor([&] { return promiscuity("nm0") >= 1; }));
    // The old loop ends and closes its descriptor; the new one alone remains.
    EXPECT_TRUE(waitFor([&] { return packetSocketsOn("nm0") == 1; })) << packetSocketsOn("nm0");

    // A later plain client shares the promiscuous capture as it is.
    EXPECT_EQ(nm.registerHandler(lab().intf, false, &later), m);
    EXPECT_TRUE(m->promiscuous());

    // The replacement capture keeps running well past the old loop's end.
    std::this_thread::sleep_for(300ms);
    const int before = plain.packets;
    sendPackets(10);
    EXPECT_TRUE(waitFor([&] {
        return plain.packets >= before + 10 && promisc.packets >= 10 && later.packets >= 10;
    })) << plain.packets
        << " " << promisc.packets << " " << later.packets;
    EXPECT_TRUE(m->running());

    for (Counter *c : {&plain, &promisc, &later})
        nm.deregister(lab().intf, c);
    EXPECT_FALSE(nm.monitor(lab().intf));
    EXPECT_TRUE(waitFor([&] { return promiscuity("nm0") == 0; }));
}

TEST_F(NetworkMonitorTest, NegativeAnswerRemovesTheHandler)
{
    // Two handlers, the first leaving at its first record: the second still gets that record
    // and the capture goes on.
    Counter quitter, stayer;
    quitter.answerFn = [](const bpf_packet_data *) { return -1; };
    std::atomic<int> stayerSawFirst{0};
    stayer.answerFn = [&](const bpf_packet_data *) {
        if (stayerSawFirst == 0)
            stayerSawFirst = quitter.inside + quitter.packets + quitter.ticks;
        return 0;
    };
    auto m = nm.registerHandler(lab().intf, false, &quitter);
    nm.registerHandler(lab().intf, false, &stayer);
    ASSERT_TRUE(
        waitFor([&] { return quitter.packets + quitter.ticks >= 1 && m->contextCount() == 1; }));
    // The capture goes on: the stayer gets later records, the quitter none of them.
    EXPECT_TRUE(waitFor([&] { return stayer.ticks + stayer.packets >= 3; }, 20s));
    EXPECT_EQ(quitter.packets + quitter.ticks, 1);
    EXPECT_TRUE(m->running());
    nm.deregister(lab().intf, &stayer);

    // The only handler leaving stops the capture; the monitor stays registered, and a later
    // register starts the same object again.
    Counter only;
    only.answerFn = [](const bpf_packet_data *) { return -5; };
    auto m2 = nm.registerHandler(lab().intf, false, &only);
    ASSERT_TRUE(waitFor([&] { return !m2->running(); }));
    EXPECT_EQ(only.packets + only.ticks, 1);
    EXPECT_EQ(nm.monitor(lab().intf), m2);
    Counter again;
    EXPECT_EQ(nm.registerHandler(lab().intf, false, &again), m2);
    EXPECT_TRUE(m2->running());
    EXPECT_TRUE(waitFor([&] { return again.ticks + again.packets >= 2; }));
    nm.deregister(lab().intf, &again);
    EXPECT_FALSE(nm.monitor(lab().intf));
}

// A handler stalled on a packet holds up the loop; the ring fills and the kernel drops the rest,
// which the capture's statistics count. Once the handler goes on, what the ring kept comes out:
// every packet is either delivered or counted as dropped.
TEST_F(NetworkMonitorTest, AStalledHandlerFillsTheRingAndTheDropsAreCounted)
{
    std::atomic<bool> go{false};
    Counter c;
    c.answerFn = [&](const bpf_packet_data *p) -> intptr_t {
        while (p->frame != nullptr && !go.load())
            std::this_thread::sleep_for(1ms);
        return 0;
    };
    auto m = nm.registerHandler(lab().intf, false, &c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ringSize(), 4 << 20);
    sendPackets(1);
    ASSERT_TRUE(waitFor([&] { return c.inside == 1 && c.packets == 1; }));
    // About 31,000 such frames fill the 4 MiB.
    sendPackets(50000);
    EXPECT_TRUE(waitFor([&] { return m->stats().dropped > 0; })) << m->stats().received;
    go = true;
    CaptureStats s;
    EXPECT_TRUE(waitFor([&] {
        s = m->stats();
        return c.packets + int64_t(s.dropped) == int64_t(s.received);
    })) << c.packets << " delivered, " << s.received << " received, " << s.dropped << " dropped";
    EXPECT_GE(s.received, 50001u);
    nm.deregister(lab().intf, &c);
    EXPECT_FALSE(nm.monitor(lab().intf));
}

TEST_F(NetworkMonitorTest, TicksAboutTenPerSecond)
{
    Counter c;
    auto m = nm.registerHandler(lab().intf2, false, &c); // nm2: no traffic at all
    ASSERT_TRUE(waitFor([&] { return c.ticks >= 1; }));
    // The time twenty ticks take: never faster than about ten a second, and not so slow that it
    // could be a tick a second (a loaded machine may stretch the gaps a little).
    const int start = c.ticks;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return c.ticks >= start + 20; }, 60s));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1600ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(c.packets, 0);
    nm.deregister(lab().intf2, &c);
}

// A handler that waits on answers to its own probes.
class AnswerCounter : public Counter
{
public:
    bool awaitsAnswers() const override { return true; }
};

// Handlers waiting on answers share a capture of their own beside the interface's ring
// capture: it reads each packet as it arrives (no ring), both see every packet, and each is
// stopped and forgotten with its last handler.
TEST_F(NetworkMonitorTest, AnswerHandlersShareACaptureOfTheirOwnWithoutARing)
{
    Counter traffic;
    AnswerCounter a, b;
    auto mt = nm.registerHandler(lab().intf, false, &traffic);
    auto ma = nm.registerHandler(lab().intf, false, &a);
    ASSERT_TRUE(mt && ma);
    EXPECT_EQ(nm.registerHandler(lab().intf, false, &b), ma);
    EXPECT_NE(ma, mt);
    EXPECT_EQ(nm.monitor(lab().intf), mt);
    EXPECT_EQ(nm.monitor(lab().intf, true), ma);
    EXPECT_GT(mt->ringSize(), 0);
    EXPECT_EQ(ma->ringSize(), 0);
    EXPECT_EQ(packetSocketsOn("nm0"), 2);

    sendPackets(5, 4243);
    EXPECT_TRUE(waitFor([&] { return traffic.packets >= 5 && a.packets >= 5 && b.packets >= 5; }));
    nm.deregister(lab().intf, &a);
    EXPECT_TRUE(ma->running());
    nm.deregister(lab().intf, &b);
    EXPECT_FALSE(nm.monitor(lab().intf, true));
    EXPECT_TRUE(mt->running());
    nm.deregister(lab().intf, &traffic);
    EXPECT_FALSE(nm.monitor(lab().intf));
}

// A stop wakes its capture's loop, which ends at once instead of at its next idle tick (here an
// hour away).
TEST_F(NetworkMonitorTest, AStopEndsTheLoopWithoutWaitingForItsIdleTick)
{
    class HourTick : public BPFMonitor
    {
    public:
        using BPFMonitor::BPFMonitor;

    protected:
        int idleTickMs() const override { return 3600 * 1000; }
    };
    ASSERT_TRUE(NetworkMonitor::waitForLoops(5000)); // earlier tests' loops are gone
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answers" : "traffic");
        auto m = std::make_shared<HourTick>(lab().intf2, false, answers);
        Counter c;
        ASSERT_TRUE(m->addContext(&c, false));
        EXPECT_FALSE(NetworkMonitor::waitForLoops(0));
        m->removeContext(&c);
        EXPECT_TRUE(NetworkMonitor::waitForLoops(30000));
        EXPECT_EQ(c.ticks, 0);
    }
}

TEST_F(NetworkMonitorTest, SameHandlerTwiceGetsEachRecordTwice)
{
    Counter c, probe;
    c.answerFn = [&](const bpf_packet_data *p) -> intptr_t { return p->frame ? 0 : 0; };
    auto m = nm.registerHandler(lab().intf, false, &c);
    nm.registerHandler(lab().intf, false, &c);
    EXPECT_EQ(m->contextCount(), 2);
    sendPackets(5, 4242);
    ASSERT_TRUE(waitFor([&] { return c.packets >= 10; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.packets % 2, 0);

    nm.deregister(lab().intf, &probe); // not registered: nothing changes
    EXPECT_EQ(m->contextCount(), 2);
    nm.deregister(QStringLiteral("nosuch"), &c);
    nm.deregister(lab().intf, &c);
    EXPECT_EQ(m->contextCount(), 1);
    EXPECT_TRUE(m->running());
    nm.deregister(lab().intf, &c);
    EXPECT_FALSE(nm.monitor(lab().intf));
}

TEST_F(NetworkMonitorTest, NothingDeliveredAfterDeregister)
{
    // A slow handler: deregister from another thread waits for the record in hand, and after
    // it returns the handler is never entered again.
    Counter slow;
    slow.answerFn = [](const bpf_packet_data *) {
        std::this_thread::sleep_for(20ms);
        return 0;
    };
    nm.registerHandler(lab().intf, false, &slow);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding)
            sendPackets(5);
    });
    ASSERT_TRUE(waitFor([&] { return slow.packets >= 3; }));
    nm.deregister(lab().intf, &slow);
    EXPECT_EQ(slow.inside, 0);
    const int after = slow.packets + slow.ticks;
    std::this_thread::sleep_for(300ms);
    flooding = false;
    flood.join();
    EXPECT_EQ(slow.packets + slow.ticks, after);
    EXPECT_EQ(slow.inside, 0);
}

TEST_F(NetworkMonitorTest, HelperRefusesTheDescriptor)
{
    // No capture: the registration fails with the helper's reason and nothing is left behind.
    Counter c;
    QString why;
    auto m = nm.registerHandler(QStringLiteral("nosuchif0"), false, &c, &why);
    EXPECT_FALSE(m);
    EXPECT_FALSE(why.isEmpty());
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(c.packets + c.ticks, 0);
    EXPECT_FALSE(nm.monitor(QStringLiteral("nosuchif0")));
    nm.deregister(QStringLiteral("nosuchif0"), &c); // harmless
}

// A handler that records how its capture ended.
class EndWatcher : public Counter
{
public:
    void captureEnded(const QString &why) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        reasons.push_back(why);
    }
    std::vector<QString> ended()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return reasons;
    }

private:
    std::mutex mutex;
    std::vector<QString> reasons;
};

TEST_F(NetworkMonitorTest, HandlersHearWhyTheirCaptureEnded)
{
    lab().ns.ip("link add nm4 type veth peer name nm5");
    lab().ns.ip("link set nm4 up");
    lab().ns.ip("link set nm5 up");
    const QString intf = QStringLiteral("nm4");
    EndWatcher a, b;
    ASSERT_TRUE(nm.registerHandler(intf, false, &a));
    auto m = nm.registerHandler(intf, false, &b);
    ASSERT_TRUE(m);
    ASSERT_TRUE(waitFor([&] { return a.ticks > 0; }));
    // The interface goes away under the capture: both handlers are told why, once.
    lab().ns.ip("link del nm4");
    ASSERT_TRUE(waitFor([&] { return a.ended().size() == 1 && b.ended().size() == 1; }));
    EXPECT_FALSE(a.ended().front().isEmpty());
    EXPECT_EQ(a.ended(), b.ended());
    EXPECT_FALSE(m->running());
    EXPECT_EQ(m->contextCount(), 0);
    EXPECT_EQ(m->lastError(), a.ended().front());
    const int ticks = a.ticks;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.ticks, ticks);
    nm.deregister(intf, &a); // after the end: harmless
    nm.deregister(intf, &b);
    EXPECT_FALSE(nm.monitor(intf));
}

TEST_F(NetworkMonitorTest, HandlerMayRegisterAndDeregisterOtherInterfaces)
{
    // A handler on nm0 that registers and deregisters a handler on nm2 from inside action,
    // while the main thread registers and deregisters on nm0 at the same time.
    Counter other;
    Counter c;
    std::atomic<int> flips{0};
    c.answerFn = [&](const bpf_packet_data *) {
        if (flips % 2 == 0)
            NetworkMonitor::shared().registerHandler(lab().intf2, false, &other);
        else
            NetworkMonitor::shared().deregister(lab().intf2, &other);
        ++flips;
        return 0;
    };
    nm.registerHandler(lab().intf, false, &c);
    Counter extra;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
        nm.registerHandler(lab().intf, false, &extra);
        nm.deregister(lab().intf, &extra);
    }
    EXPECT_GE(flips, 4);
    nm.deregister(lab().intf, &c);
    if (flips % 2 == 1)
        nm.deregister(lab().intf2, &other);
    EXPECT_FALSE(nm.monitor(lab().intf));
    EXPECT_FALSE(nm.monitor(lab().intf2));
}

TEST_F(NetworkMonitorTest, RegisterDeregisterChurn)
{
    // Threads register and deregister handlers on two interfaces, some promiscuous, some
    // leaving by a negative answer, while traffic flows. Nothing may be lost or race.
    constexpr int kThreads = 4;
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) {
            sendPackets(5);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, this] {
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            Counter handlers[3];
            handlers[2].answerFn = [](const bpf_packet_data *) { return -1; };
            const auto deadline = std::chrono::steady_clock::now() + 1500ms;
            while (std::chrono::steady_clock::now() < deadline) {
                const QString &intf = (rng() % 2) ? lab().intf : lab().intf2;
                Counter &h = handlers[rng() % 3];
                nm.registerHandler(intf, rng() % 4 == 0, &h);
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                nm.deregister(intf, &h);
            }
            for (Counter &h : handlers)
                EXPECT_EQ(h.inside, 0);
        });
    }
    for (auto &t : threads)
        t.join();
    flooding = false;
    flood.join();
    // A handler that left by answering -1 may leave an empty, stopped monitor behind; one
    // deregister of anything forgets it.
    Counter none;
    for (const QString &i : {lab().intf, lab().intf2}) {
        if (auto m = nm.monitor(i)) {
            EXPECT_EQ(m->contextCount(), 0);
            nm.deregister(i, &none);
        }
        EXPECT_FALSE(nm.monitor(i));
    }
    EXPECT_TRUE(
        waitFor([&] { return packetSocketsOn("nm0") == 0 && packetSocketsOn("nm2") == 0; }));
}
