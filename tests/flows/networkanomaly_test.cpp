// The packet-timing anomaly detector: crafted frames of every kind it meets, and a registration
// on a real capture of a veth in a test namespace with the real helper.
#include "../corenet/CorenetTestEnv.h"
#include "HelperProcess.h"
#include "NetworkAnomaly.h"
#include "PathlarkHelper.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>

using namespace std::chrono_literals;

namespace
{
NNRandom seeded(uint32_t seed)
{
    auto gen = std::make_shared<std::mt19937>(seed);
    return [gen] { return std::uniform_int_distribution<uint32_t>(0, 4294967294U)(*gen); };
}

enum class Kind { EtherV4, EtherV6, LoopV4, LoopV6, Arp };

struct Frame {
    Kind kind;
    std::vector<uint8_t> bytes;
    bpf_packet_data packet{};
    bool ip() const { return kind != Kind::Arp; }
};

// Frames of every kind with random header bytes and growing capture times, from a fixed seed.
std::vector<Frame> makeFrames(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255), kind(0, 19), gap(50, 20000);
    timeval t{1700000000, 0};
    std::vector<Frame> frames(n);
    for (Frame &f : frames) {
        const int k = kind(gen);
        // One frame in twenty is ARP.
        f.kind = k < 6 ? Kind::EtherV4 : k < 11 ? Kind::EtherV6 : k < 15 ? Kind::LoopV4
                 : k < 19                   ? Kind::LoopV6
                                            : Kind::Arp;
        const bool ether = f.kind == Kind::EtherV4 || f.kind == Kind::EtherV6 || f.kind == Kind::Arp;
        const bool v6 = f.kind == Kind::EtherV6 || f.kind == Kind::LoopV6;
        const size_t link = ether ? 14 : 4;
        f.bytes.resize(link + (v6 ? 48 : 28));
        for (uint8_t &b : f.bytes)
            b = uint8_t(byte(gen));
        if (ether) {
            const uint16_t type = f.kind == Kind::Arp ? 0x0806 : v6 ? 0x86DD : 0x0800;
            f.bytes[12] = uint8_t(type >> 8), f.bytes[13] = uint8_t(type);
        } else {
            const uint32_t family = v6 ? AF_INET6 : AF_INET;
            memcpy(f.bytes.data(), &family, 4);
        }
        t.tv_usec += gap(gen);
        t.tv_sec += t.tv_usec / 1000000;
        t.tv_usec %= 1000000;
        f.packet.frame = f.bytes.data();
        f.packet.len = int32_t(f.bytes.size());
        f.packet.dlt = ether ? NADR_DLT_EN10MB : NADR_DLT_NULL;
        f.packet.pid = -1;
        f.packet.rx = t;
    }
    return frames;
}

std::vector<std::string> lines(const std::ostringstream &out)
{
    std::vector<std::string> result;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

timeval fixedNow()
{
    return timeval{1700000000, 0};
}

class NetworkAnomalyTest : public ::testing::Test
{
protected:
    // The interval clock starts at creation: a fixed clock makes two detectors alike.
    void SetUp() override { Timeval::setClock(fixedNow); }
    void TearDown() override { Timeval::resetClock(); }
};
} // namespace

TEST_F(NetworkAnomalyTest, TrainsOnTheFirstIpFramesThenOnlyScores)
{
    const std::vector<Frame> frames = makeFrames(1300, 42);
    std::ostringstream out;
    NetworkAnomaly detector({41, 16, 1}, 11, seeded(5), &out);
    EXPECT_EQ(NetworkAnomaly::trainingPackets(), 1200);
    detector.setRunning(true);
    size_t ip = 0;
    for (const Frame &f : frames) {
        EXPECT_EQ(detector.action(&f.packet), 0);
        ip += f.ip() ? 1 : 0;
    }
    ASSERT_GT(ip, 1200u);
    ASSERT_LT(ip, 1300u); // some ARP among them
    const std::vector<std::string> written = lines(out);
    ASSERT_EQ(written.size(), ip);
    int64_t counted = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        // "training: true anomaly: 0.012 distr_class_index: 5": single blanks between items.
        std::istringstream items(written[i]);
        std::string training, flag, anomaly, score, label, index, rest;
        items >> training >> flag >> anomaly >> score >> label >> index;
        EXPECT_FALSE(items >> rest);
        EXPECT_EQ(training + " " + flag + " " + anomaly + " " + score + " " + label + " " + index,
                  written[i]);
        EXPECT_EQ(training, "training:");
        EXPECT_EQ(flag, i < 1200 ? "true" : "false") << "line " << i;
        EXPECT_EQ(anomaly, "anomaly:");
        EXPECT_EQ(label, "distr_class_index:");
        const double value = std::stod(score);
        EXPECT_GE(value, 0.0);
        EXPECT_LE(value, 1.0);
        EXPECT_EQ(std::stoi(index), *NetworkAnomaly::distributionClass(value, 11));
    }
    EXPECT_EQ(detector.count(), 1200);
    for (int64_t n : detector.distribution())
        counted += n;
    EXPECT_EQ(counted, int64_t(ip));

    // Non-IP frames change nothing, the interval clock included: a detector fed only the IP
    // frames writes the very same lines.
    std::ostringstream ipOnly;
    NetworkAnomaly twin({41, 16, 1}, 11, seeded(5), &ipOnly);
    twin.setRunning(true);
    for (const Frame &f : frames)
        if (f.ip())
            twin.action(&f.packet);
    EXPECT_EQ(ipOnly.str(), out.str());
    EXPECT_EQ(twin.distribution(), detector.distribution());

    // Always training when asked to.
    std::ostringstream always;
    NetworkAnomaly trainer({41, 4, 1}, 11, seeded(5), &always);
    trainer.m_training = true;
    trainer.m_count = 5000;
    trainer.setRunning(true);
    trainer.action(&frames[0].packet);
    EXPECT_EQ(lines(always).at(0).rfind("training: true ", 0), 0u);
}

TEST_F(NetworkAnomalyTest, SkipsWhatIsNotAnIpFrameAndDetachesWhenStopped)
{
    std::ostringstream out;
    NetworkAnomaly detector({41, 16, 1}, 11, seeded(6), &out);
    // Not running: the capture is told to drop the handler, and nothing is looked at.
    std::vector<Frame> frames = makeFrames(1, 9);
    EXPECT_EQ(detector.action(&frames[0].packet), -1);
    detector.setRunning(true);
    bpf_packet_data tick{};
    EXPECT_EQ(detector.action(&tick), 0);
    EXPECT_EQ(detector.action(nullptr), 0);
    Frame shortFrame = frames[0];
    shortFrame.packet.len = 10;
    EXPECT_EQ(detector.action(&shortFrame.packet), 0);
    Frame raw = frames[0];
    raw.packet.dlt = NADR_DLT_RAW;
    EXPECT_EQ(detector.action(&raw.packet), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(detector.count(), 0);
}

TEST(NetworkAnomalyClassTest, ScoresFallInTheNearestClass)
{
    struct Case {
        double score;
        int classes;
        std::optional<int> index;
    } cases[] = {
        {0.04, 11, 0}, {0.06, 11, 1}, {0.0, 11, 0},  {1.0, 11, 10},
        {0.5, 2, 1},   {0.49, 2, 0},  {0.3, 1, 0},   {std::nan(""), 11, std::nullopt},
        {INFINITY, 11, std::nullopt}, {-0.2, 11, std::nullopt}, {1.2, 11, std::nullopt},
        {0.5, 0, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NetworkAnomaly::distributionClass(c.score, c.classes), c.index)
            << c.score << " in " << c.classes;
}

namespace
{
struct Lab {
    testnet::ScopedNetns ns{"anom"};
    testnet::ScopedNetns peer{"anop"};
    testnet::VethEnds link = testnet::joinNamespaces(ns, "an", "10.99.233.1/24", peer, "ap",
                                                     "10.99.233.2/24");
    std::unique_ptr<helpertest::HelperProcess> helper;

    Lab()
    {
        helper = std::make_unique<helpertest::HelperProcess>(ns.name());
        if (!PathlarkHelper::shared().start(QString::fromStdString(helper->socket())))
            throw std::runtime_error("cannot reach the helper");
    }
    void udpFromPeer(int n) { testnet::sendUdpFrom(peer.name(), "10.99.233.1", 9, "anomaly", n); }
};

corenettest::SharedLab<Lab> lab([] {
    EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
    PathlarkHelper::shared().shutdown();
});
} // namespace

TEST(NetworkAnomalyCaptureTest, ReceivesPacketsAndDetachesItselfWhenToldToStop)
{
    Lab &l = lab();
    const QString intf = QString::fromStdString(l.link.a);
    std::ostringstream out;
    NetworkAnomaly detector({41, 16, 1}, 11, seeded(8), &out);
    detector.setRunning(true);
    QString error;
    detector.m_bpf_monitor = NetworkMonitor::shared().registerHandler(intf, false, &detector, &error);
    ASSERT_TRUE(detector.m_bpf_monitor) << error.toStdString();
    ASSERT_TRUE(corenettest::waitFor(
        [&] {
            l.udpFromPeer(2);
            return detector.count() >= 4;
        },
        10s));

    detector.setRunning(false);
    ASSERT_TRUE(corenettest::waitFor(
        [&] {
            l.udpFromPeer(1);
            const auto m = NetworkMonitor::shared().monitor(intf);
            return !m || m->contextCount() == 0;
        },
        10s));
    const int64_t counted = detector.count();
    l.udpFromPeer(3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(detector.count(), counted);
    detector.m_bpf_monitor.reset();
}
