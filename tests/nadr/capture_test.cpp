// Packet capture on a veth pair and on lo inside a private namespace: delivery through the ring
// and through copied reads, ticks, stopping, statistics (a full ring's drops among them), snap
// length, promiscuous mode, interface removal and the frame writer.
#include "nadr.h"
#include "testnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr uint16_t kTestType = 0x88b5; // IEEE local experimental ethertype

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            bpf_close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The loop with a std::function as its callback.
using Handler = std::function<int(const bpf_packet_data &)>;
int runLoop(int fd, int timeout_ms, int snap, Handler h)
{
    return bpf_packet_loop(fd, timeout_ms, snap, &h, [](void *ctx, const bpf_packet_data *p) {
        return (*static_cast<Handler *>(ctx))(*p);
    });
}

bool isTestFrame(const bpf_packet_data &p)
{
    return p.frame && p.dlt == NADR_DLT_EN10MB && p.len >= 14 && p.frame[12] == (kTestType >> 8) &&
           p.frame[13] == (kTestType & 0xff);
}

uint32_t seqOf(const bpf_packet_data &p)
{
    uint32_t s;
    memcpy(&s, p.frame + 14, 4);
    return s;
}

// Waits (bounded) until the kernel has queued at least n packets on fd: frames written to one
// end of a veth pair reach the other end through the receive backlog, not within the write.
void waitQueued(int fd, uint32_t n)
{
    const auto until = Clock::now() + std::chrono::seconds(5);
    uint32_t received = 0, dropped = 0;
    while (Clock::now() < until && bpf_stats(fd, &received, &dropped) == 0 && received < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class CaptureDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_ns = std::make_unique<testnet::ScopedNetns>("cap");
        // No IPv6 on the veth pair: no router or listener chatter among the test frames.
        testnet::run(m_ns->exec() + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        m_ns->ip("link add va type veth peer name vb");
        m_ns->ip("link set va up");
        m_ns->ip("link set vb up");
        // The kernel activates a link's transmit queue from its link-watch work, a moment after
        // both ends are up (the operational state turns UP then); frames written before that
        // are dropped, so each test starts once both ends are UP (5 s at most).
        const auto carrier = [&](const char *dev) {
            std::string out;
            testnet::run(m_ns->exec() + "ip -o link show " + dev, &out);
            return out.find("state UP") != std::string::npos;
        };
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until && !(carrier("va") && carrier("vb")))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    int open(const char *name, int promisc = 0)
    {
        testnet::Enter in(m_ns->name());
        return bpf_open(name, promisc);
    }

    // Sends count test frames of len bytes through the writer on fd (source filled by it).
    void send(int fd, int count, size_t len = 60, uint32_t first = 0)
    {
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> f(len, 0xab);
            memset(f.data(), 0xff, 6);  // broadcast
            memset(f.data() + 6, 0, 6); // the writer fills the source
            f[12] = kTestType >> 8;
            f[13] = kTestType & 0xff;
            const uint32_t seq = first + static_cast<uint32_t>(i);
            memcpy(f.data() + 14, &seq, 4);
            ASSERT_EQ(bpf_write_frame(fd, f.data(), f.size()), static_cast<int>(len))
                << getlastnetworkerror();
        }
    }

    std::unique_ptr<testnet::ScopedNetns> m_ns;
};

// The copied reads of a descriptor without a ring, as a kernel that refuses the ring leaves it.
void dropTheRing(int fd)
{
    tpacket_req3 none = {};
    ASSERT_EQ(setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none), 0);
    ASSERT_EQ(bpf_ring_size(fd), 0);
}

constexpr int kRingBytes = 4 << 20;

// Through the ring the opener set up, through copied reads where there is none, and through
// the copies a descriptor made immediate reads.
TEST_F(CaptureDevice, FramesArriveOnceEachAsEthernetWithNoProcess)
{
    enum class Read { Ring, Copies, Immediate };
    for (const Read read : {Read::Ring, Read::Copies, Read::Immediate}) {
        SCOPED_TRACE(read == Read::Ring     ? "the ring"
                     : read == Read::Copies ? "copied reads"
                                            : "immediate");
        Fd tx(open("va")), rx(open("vb"));
        ASSERT_GE(tx.fd, 0) << getlastnetworkerror();
        ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
        EXPECT_EQ(bpf_dlt(rx.fd), NADR_DLT_EN10MB);
        EXPECT_EQ(bpf_ring_size(rx.fd), kRingBytes);
        if (read == Read::Copies)
            dropTheRing(rx.fd);
        if (read == Read::Immediate) {
            ASSERT_EQ(bpf_immediate(rx.fd), 0) << getlastnetworkerror();
            EXPECT_EQ(bpf_ring_size(rx.fd), 0);
        }

        sockaddr_ll va = {};
        socklen_t sl = sizeof va;
        ASSERT_EQ(getsockname(tx.fd, reinterpret_cast<sockaddr *>(&va), &sl), 0);
        ASSERT_EQ(va.sll_halen, 6);

        constexpr int kCount = 40;
        send(tx.fd, kCount);
        waitQueued(rx.fd, kCount);
        std::vector<uint32_t> seen;
        int ticks = 0;
        timeval now;
        gettimeofday(&now, nullptr);
        const int rc = runLoop(rx.fd, 100, 2048, [&](const bpf_packet_data &p) {
            if (!p.frame)
                return ++ticks >= 2 ? 1 : 0; // all queued frames were read before the first tick
            EXPECT_EQ(p.pid, -1);
            if (!isTestFrame(p))
                return 0;
            EXPECT_EQ(p.len, 60);
            EXPECT_EQ(memcmp(p.frame + 6, va.sll_addr, 6), 0) << "source filled by the writer";
            EXPECT_LE(std::abs(p.rx.tv_sec - now.tv_sec), 5);
            seen.push_back(seqOf(p));
            return 0;
        });
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(seen[i], static_cast<uint32_t>(i));
    }
}

// Frames written while nobody reads fill the ring; the kernel drops the rest and counts them.
// What the ring kept comes out in order, every frame counted once as delivered or dropped, and
// once its blocks are given back the ring takes frames again.
TEST_F(CaptureDevice, AFullRingDropsAndCountsAndTakesFramesAgainOnceRead)
{
    Fd tx(open("va")), rx(open("vb"));
    ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
    ASSERT_EQ(bpf_ring_size(rx.fd), kRingBytes);
    // About 29,000 60-byte frames fill the ring.
    constexpr int kCount = 50000;
    send(tx.fd, kCount);
    waitQueued(rx.fd, kCount);
    uint32_t received = 0, dropped = 0;
    ASSERT_EQ(bpf_stats(rx.fd, &received, &dropped), 0);
    EXPECT_GE(received, uint32_t(kCount));
    EXPECT_GT(dropped, 0u);

    uint32_t frames = 0, tests = 0, last = 0;
    bool ordered = true;
    const auto drain = [&] {
        return runLoop(rx.fd, 100, 128, [&](const bpf_packet_data &p) {
            if (!p.frame)
                return 1;
            ++frames;
            if (isTestFrame(p)) {
                ordered = ordered && (tests == 0 || seqOf(p) > last);
                last = seqOf(p);
                ++tests;
            }
            return 0;
        });
    };
    EXPECT_EQ(drain(), 0);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(frames + dropped, received);
    EXPECT_GT(tests, 1000u);
    EXPECT_LT(tests, uint32_t(kCount));

    send(tx.fd, 10, 60, kCount);
    waitQueued(rx.fd, received + 10);
    frames = tests = 0;
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(tests, 10u);
    EXPECT_EQ(last, uint32_t(kCount + 9));
    uint32_t later = 0;
    ASSERT_EQ(bpf_stats(rx.fd, &later, &dropped), 0);
    EXPECT_EQ(later, received + frames);
}

// A reader keeping up while the writer goes round the ring several times: every frame once, in
// order, as the kernel hands the blocks over (any it dropped are counted).
TEST_F(CaptureDevice, TheRingGoesRoundInOrder)
{
    Fd tx(open("va")), rx(open("vb"));
    ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
    constexpr int kCount = 120000;
    std::atomic<bool> sent{false};
    uint32_t tests = 0, last = 0;
    bool ordered = true;
    auto loop = std::async(std::launch::async, [&] {
        return runLoop(rx.fd, 100, 128, [&](const bpf_packet_data &p) {
            if (!p.frame)
                return sent.load() ? 1 : 0;
            if (isTestFrame(p)) {
                ordered = ordered && (tests == 0 || seqOf(p) > last);
                last = seqOf(p);
                ++tests;
            }
            return 0;
        });
    });
    send(tx.fd, kCount);
    waitQueued(rx.fd, kCount);
    sent = true;
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
    uint32_t received = 0, dropped = 0;
    ASSERT_EQ(bpf_stats(rx.fd, &received, &dropped), 0);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(tests + dropped, uint32_t(kCount));
    EXPECT_EQ(last, uint32_t(kCount - 1)) << "the last frame was dropped? " << dropped;
}

TEST_F(CaptureDevice, TicksComeEveryTimeoutOfSilenceAndCanStopTheLoop)
{
    Fd rx(open("vb"));
    ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
    int ticks = 0;
    const auto start = Clock::now();
    const int rc = runLoop(rx.fd, 100, 128, [&](const bpf_packet_data &p) {
        if (p.frame)
            return 0;
        EXPECT_EQ(p.len, 0);
        EXPECT_EQ(p.pid, -1);
        EXPECT_EQ(p.dlt, NADR_DLT_EN10MB);
        return ++ticks == 4 ? 7 : 0;
    });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ticks, 4);
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 3000);
}

// Each write to the wake descriptor hands the callback one tick at once, long before the idle
// tick (an hour here); the loop reads the wake off, so it goes on reading frames until the next
// one. A wake written before the loop starts is its first record.
TEST_F(CaptureDevice, AWakeHandsTheCallbackATickAtOnce)
{
    for (const bool ring : {true, false}) {
        SCOPED_TRACE(ring ? "the ring" : "immediate");
        Fd tx(open("va")), rx(open("vb"));
        ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
        if (!ring)
            ASSERT_EQ(bpf_immediate(rx.fd), 0);
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(wake, 0);
        ASSERT_EQ(eventfd_write(wake, 1), 0);
        std::atomic<int> ticks{0}, frames{0};
        Handler h = [&](const bpf_packet_data &p) {
            if (p.frame) {
                frames += isTestFrame(p);
                return 0;
            }
            return ++ticks == 2 ? 1 : 0;
        };
        auto loop = std::async(std::launch::async, [&] {
            return bpf_burst_loop_wakeable(
                rx.fd, wake, 3600 * 1000, 128, &h,
                [](void *ctx, const bpf_packet_data *packets, int count) {
                    for (int i = 0; i < count; ++i)
                        if ((*static_cast<Handler *>(ctx))(packets[i]) != 0)
                            return 1;
                    return 0;
                });
        });
        const auto waitFor = [](const std::function<bool()> &done) {
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!done() && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return done();
        };
        EXPECT_TRUE(waitFor([&] { return ticks == 1; }));
        send(tx.fd, 1);
        EXPECT_TRUE(waitFor([&] { return frames == 1; }));
        EXPECT_EQ(ticks, 1);
        EXPECT_EQ(eventfd_write(wake, 1), 0);
        const bool ended = loop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended)
            m_ns->ip("link del vb"); // a loop that missed the wake ends once its link is gone
        EXPECT_TRUE(ended);
        EXPECT_EQ(loop.get(), 0);
        EXPECT_EQ(ticks, 2);
        close(wake);
    }
}

// A stop in the middle of a read drops the rest of what that read brought. Ten frames written
// at once nearly always come in one read, but the kernel closes a ring block on its own timer
// too, so a loaded machine may split them: then the frames after the split come later, in
// order, and the case is tried again.
TEST_F(CaptureDevice, StopInTheMiddleOfABatchDropsTheRest)
{
    Fd tx(open("va")), rx(open("vb"));
    ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
    bool wholeBatch = false;
    for (int attempt = 0; attempt < 10 && !wholeBatch; ++attempt) {
        std::vector<uint32_t> first, later;
        const uint32_t before = [&] {
            uint32_t received = 0, dropped = 0;
            bpf_stats(rx.fd, &received, &dropped);
            return received;
        }();
        send(tx.fd, 10, 60, static_cast<uint32_t>(attempt) * 10);
        waitQueued(rx.fd, before + 10);
        EXPECT_EQ(runLoop(rx.fd, 200, 128,
                          [&](const bpf_packet_data &p) {
                              if (!p.frame) {
                                  ADD_FAILURE() << "tick before the queued frames";
                                  return 1;
                              }
                              if (isTestFrame(p))
                                  first.push_back(seqOf(p));
                              return first.size() == 3 ? 1 : 0;
                          }),
                  0);
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(runLoop(rx.fd, 100, 128,
                          [&](const bpf_packet_data &p) {
                              if (!p.frame)
                                  return 1;
                              if (isTestFrame(p))
                                  later.push_back(seqOf(p));
                              return 0;
                          }),
                  0);
        // What came later is the end of the ten, in order; none at all when they came in one
        // read.
        ASSERT_LE(later.size(), 7u);
        for (std::size_t i = 0; i < later.size(); ++i)
            EXPECT_EQ(later[i], first.front() + 10 - later.size() + i);
        wholeBatch = later.empty();
    }
    EXPECT_TRUE(wholeBatch);
}

TEST_F(CaptureDevice, StatisticsAccumulateAcrossReads)
{
    Fd tx(open("va")), rx(open("vb"));
    ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
    uint32_t received = 99, dropped = 99;
    ASSERT_EQ(bpf_stats(rx.fd, &received, &dropped), 0);
    EXPECT_EQ(received, 0u);
    send(tx.fd, 5);
    ASSERT_EQ(bpf_stats(rx.fd, &received, &dropped), 0);
    const uint32_t first = received;
    EXPECT_GE(first, 5u);
    send(tx.fd, 5);
    ASSERT_EQ(bpf_stats(rx.fd, &received, &dropped), 0);
    EXPECT_GE(received, first + 5);
    EXPECT_EQ(dropped, 0u);

    uint32_t untouched = 1234;
    EXPECT_EQ(bpf_stats(-1, &untouched, &untouched), -1);
    EXPECT_EQ(untouched, 1234u);
}

TEST_F(CaptureDevice, SnapLengthCutsLargeFrames)
{
    Fd tx(open("va")), rx(open("vb"));
    ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
    send(tx.fd, 3, 1500);
    waitQueued(rx.fd, 3);
    int seen = 0;
    runLoop(rx.fd, 100, 128, [&](const bpf_packet_data &p) {
        if (!p.frame)
            return 1;
        if (isTestFrame(p)) {
            EXPECT_EQ(p.len, 128);
            ++seen;
        }
        return 0;
    });
    EXPECT_EQ(seen, 3);
}

TEST_F(CaptureDevice, PromiscuousModeFollowsTheDescriptor)
{
    auto promiscuity = [&] {
        std::string out;
        testnet::run("ip -n " + m_ns->name() + " -d link show vb", &out);
        return out;
    };
    {
        Fd rx(open("vb", 1));
        ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
        EXPECT_NE(promiscuity().find("promiscuity 1"), std::string::npos) << promiscuity();
        EXPECT_EQ(bpf_promisc(rx.fd, 0), 0); // never turned off here
    }
    EXPECT_NE(promiscuity().find("promiscuity 0"), std::string::npos) << promiscuity();
}

TEST_F(CaptureDevice, BadInterfacesAndDescriptorsFail)
{
    EXPECT_EQ(open("nosuchif0"), -1);
    EXPECT_STRNE(getlastnetworkerror(), "");
    EXPECT_EQ(open(""), -1);
    EXPECT_EQ(bpf_close(-1), -1);
    EXPECT_EQ(
        bpf_packet_loop(-1, 10, 128, nullptr, [](void *, const bpf_packet_data *) { return 1; }),
        -1);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_EQ(bpf_packet_loop(pipefd[0], 10, 128, nullptr,
                              [](void *, const bpf_packet_data *) { return 1; }),
              -1);
    EXPECT_EQ(bpf_immediate(pipefd[0]), -1);
    close(pipefd[0]);
    close(pipefd[1]);

    Fd tx(open("va"));
    const uint8_t shortFrame[10] = {};
    EXPECT_EQ(bpf_write_frame(tx.fd, shortFrame, sizeof shortFrame), -1);
}

TEST_F(CaptureDevice, RemovedInterfaceEndsTheLoopWithFailure)
{
    Fd rx(open("vb"));
    ASSERT_GE(rx.fd, 0) << getlastnetworkerror();
    auto loop = std::async(std::launch::async, [&] {
        const int rc = runLoop(rx.fd, 100, 128, [](const bpf_packet_data &) { return 0; });
        return std::make_pair(rc, std::string(getlastnetworkerror()));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    m_ns->ip("link del va");
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [rc, error] = loop.get();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(error.find("removed"), std::string::npos) << error;
}

// lo: every packet once, as a loopback frame; the frame writer sends loopback frames on lo.
TEST_F(CaptureDevice, LoopbackTrafficArrivesOnceAsLoopbackFrames)
{
    // A frame injected on lo is routed afresh, and the kernel refuses a local or 127/8 source
    // then: the written frame comes from another address to one of lo's.
    m_ns->ip("addr add 10.99.77.1/32 dev lo");
    testnet::Enter in(m_ns->name());
    Fd lo(bpf_open("lo", 0));
    ASSERT_GE(lo.fd, 0) << getlastnetworkerror();
    EXPECT_EQ(bpf_dlt(lo.fd), NADR_DLT_NULL);

    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x0a634d01); // 10.99.77.1
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t al = sizeof addr;
    getsockname(server, reinterpret_cast<sockaddr *>(&addr), &al);
    const uint16_t port = ntohs(addr.sin_port);

    const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<char> payload(1000, 'x');
    constexpr int kCount = 5;
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(sendto(client, payload.data(), i == 0 ? 1000 : 20, 0,
                         reinterpret_cast<sockaddr *>(&addr), sizeof addr),
                  i == 0 ? 1000 : 20);

    // The writer: a loopback frame (family word + IPv4/UDP) to the same port.
    std::vector<uint8_t> frame(4 + 20 + 8 + 4, 0);
    const uint32_t fam = AF_INET;
    memcpy(frame.data(), &fam, 4);
    uint8_t *ip = frame.data() + 4;
    ip[0] = 0x45;
    ip[2] = 0;
    ip[3] = 32;
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t from[4] = {10, 99, 77, 2}, to[4] = {10, 99, 77, 1};
    memcpy(ip + 12, from, 4);
    memcpy(ip + 16, to, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    ip[20] = 0x30; // source port 12345
    ip[21] = 0x39;
    ip[22] = static_cast<uint8_t>(port >> 8);
    ip[23] = static_cast<uint8_t>(port);
    ip[25] = 12; // UDP length, checksum 0
    memcpy(ip + 28, "ping", 4);
    ASSERT_EQ(bpf_write_frame(lo.fd, frame.data(), frame.size()), static_cast<int>(frame.size()))
        << getlastnetworkerror();
    char got[16] = {};
    pollfd pfd = {server, POLLIN, 0};
    // Drain the datagrams; the written one arrives last.
    std::string last;
    while (poll(&pfd, 1, 2000) == 1) {
        const ssize_t n = recv(server, got, sizeof got, 0);
        if (n <= 0)
            break;
        last.assign(got, std::min<size_t>(n, 4));
        if (last == "ping")
            break;
    }
    EXPECT_EQ(last, "ping") << "frame written on lo reached the socket";

    int seen = 0, long_seen = 0;
    const int rc = runLoop(lo.fd, 100, 128, [&](const bpf_packet_data &p) {
        if (!p.frame)
            return 1;
        EXPECT_EQ(p.dlt, NADR_DLT_NULL);
        EXPECT_EQ(p.pid, -1);
        if (p.len < 4 + 28)
            return 0;
        uint32_t family;
        memcpy(&family, p.frame, 4);
        const uint8_t *h = p.frame + 4;
        if (family != AF_INET || h[9] != 17 || (h[22] << 8 | h[23]) != port)
            return 0;
        ++seen;
        if ((h[2] << 8 | h[3]) == 1028) {
            ++long_seen;
            EXPECT_EQ(p.len, 128);
        }
        // A flow of it counts once.
        flow_t f;
        EXPECT_EQ(flow_make(0, nullptr, &p, &f), 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, kCount + 1);
    EXPECT_EQ(long_seen, 1);
    close(client);
    close(server);
}

TEST_F(CaptureDevice, LoopbackIPv6CarriesItsFamilyWord)
{
    testnet::Enter in(m_ns->name());
    Fd lo(bpf_open("lo", 0));
    ASSERT_GE(lo.fd, 0) << getlastnetworkerror();
    const int server = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t al = sizeof addr;
    getsockname(server, reinterpret_cast<sockaddr *>(&addr), &al);
    const uint16_t port = ntohs(addr.sin6_port);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendto(server, "v6", 2, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 2);
    waitQueued(lo.fd, 3);

    int seen = 0;
    EXPECT_EQ(runLoop(lo.fd, 100, 0,
                      [&](const bpf_packet_data &p) {
                          if (!p.frame)
                              return 1;
                          uint32_t family = 0;
                          if (p.len >= 4)
                              memcpy(&family, p.frame, 4);
                          if (family != AF_INET6 || p.len < 4 + 44)
                              return 0;
                          const uint8_t *h = p.frame + 4;
                          if (h[6] == 17 && (h[42] << 8 | h[43]) == port) {
                              EXPECT_EQ(p.len, 4 + 40 + 8 + 2);
                              flow_t f;
                              EXPECT_EQ(flow_make(0, nullptr, &p, &f), 0);
                              EXPECT_EQ(f.bytes_out, 10u);
                              ++seen;
                          }
                          return 0;
                      }),
              0);
    EXPECT_EQ(seen, 3);
    close(server);
}

TEST_F(CaptureDevice, TunnelInterfacesGiveRawIpFrames)
{
    if (testnet::run("ip -n " + m_ns->name() + " tuntap add dev tn0 mode tun") != 0)
        GTEST_SKIP() << "no tun devices here";
    Fd tun(open("tn0"));
    ASSERT_GE(tun.fd, 0) << getlastnetworkerror();
    EXPECT_EQ(bpf_dlt(tun.fd), NADR_DLT_RAW);
    const uint8_t notIp[20] = {0x50};
    EXPECT_EQ(bpf_write_frame(tun.fd, notIp, sizeof notIp), -1);
}

} // namespace
