// MACAddress text forms, order, hash and prefix tests; MACdataStats counting and rates,
// including concurrent updates of one address.
#include "CorenetTestEnv.h"
#include "MACAddress.h"
#include "MACdataStats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using corenettest::mac;

TEST(MACAddress, ToString)
{
    EXPECT_EQ(MACAddress(MACAddress::Bytes{0, 27, 99, 170, 2, 255}).toString(),
              "00:1b:63:aa:02:ff");
    EXPECT_EQ(MACAddress().toString(), "00:00:00:00:00:00");
}

TEST(MACAddress, FromStringTable)
{
    struct Case {
        const char *text;
        bool ok;
        MACAddress::Bytes bytes;
    } cases[] = {
        {"0:1b:63:aa:2:ff", true, {0, 0x1b, 0x63, 0xaa, 2, 0xff}},
        {"  00:1B:63:AA:02:FF\n", true, {0, 0x1b, 0x63, 0xaa, 2, 0xff}},
        {"ff:ff:ff:ff:ff:ff", true, {255, 255, 255, 255, 255, 255}},
        {"000ff:0:0:0:0:1", true, {255, 0, 0, 0, 0, 1}}, // leading zeros, value fits
        {"00:1b:63:aa:02", false, {}},                   // five pieces
        {"00:1b:63:aa:02:ff:01", false, {}},             // seven pieces
        {"00:1b:63:aa:02:100", false, {}},               // 256
        {"00:1b:63:aa:02:fg", false, {}},                // not hexadecimal
        {"00:1b:63:aa:02:+f", false, {}},                // sign
        {"00:1b:63:aa:02:-1", false, {}},
        {"00:1b:63:aa:02:0x1", false, {}},                          // C prefix
        {"00:1b:63:aa:02: f", false, {}},                           // blank inside a piece
        {"00:1b:63:aa:02:f ", true, {0, 0x1b, 0x63, 0xaa, 2, 0xf}}, // blanks around the text
        {"", false, {}},
        {":::::", false, {}},
        {"00::1b:63:aa:02:ff", true, {0, 0x1b, 0x63, 0xaa, 2, 0xff}}, // empty pieces dropped
        {"00:1b:63:aa:02:ffffffffff", false, {}},
    };
    for (const Case &c : cases) {
        const auto got = MACAddress::macFromString(QString::fromLatin1(c.text));
        EXPECT_EQ(got.has_value(), c.ok) << '"' << c.text << '"';
        if (got && c.ok) {
            EXPECT_EQ(MACAddress(*got).bytes(), c.bytes) << c.text;
        }
    }
}

TEST(MACAddress, BroadcastAndMulticast)
{
    EXPECT_TRUE(mac("01:00:5e:7f:00:01").isBroadcastOrMulticast());
    EXPECT_TRUE(mac("33:33:00:00:00:fb").isBroadcastOrMulticast());
    EXPECT_TRUE(mac("ff:ff:ff:ff:ff:ff").isBroadcastOrMulticast());
    EXPECT_FALSE(mac("01:00:5f:00:00:01").isBroadcastOrMulticast());
    EXPECT_FALSE(mac("00:1b:63:aa:02:ff").isBroadcastOrMulticast());
    EXPECT_FALSE(MACAddress().isBroadcastOrMulticast());
}

TEST(MACAddress, OrderEqualityAndHash)
{
    EXPECT_LT(mac("00:00:00:00:00:ff"), mac("00:00:00:00:01:00"));
    EXPECT_EQ(mac("00:00:00:00:00:ff").compare(mac("00:00:00:00:01:00")), -1);
    EXPECT_EQ(mac("00:00:00:00:01:00").compare(mac("00:00:00:00:00:ff")), 1);
    EXPECT_EQ(mac("00:1b:63:aa:02:ff").hashValue(), 0x001b63aa02ffull);
    // Prefix compare is a prefix test, but a short byte array never makes an address that
    // equals every other one.
    EXPECT_EQ(mac("01:00:5e:00:00:01").compare(MACAddress::ipv4_mcast), 0);
    const MACAddress shortOne(std::vector<uint8_t>{1, 2});
    const MACAddress emptyOne(std::vector<uint8_t>{});
    EXPECT_EQ(shortOne, MACAddress());
    EXPECT_EQ(emptyOne, MACAddress());
    EXPECT_NE(emptyOne, mac("00:1b:63:aa:02:ff"));
    std::unordered_set<MACAddress> set{mac("00:1b:63:aa:02:ff"), mac("00:1B:63:AA:2:FF"), emptyOne,
                                       MACAddress()};
    EXPECT_EQ(set.size(), 2u);
    const uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(MACAddress(raw).toString(), "01:02:03:04:05:06");
}

namespace
{
flow_t flowOf(const char *src, const char *dst, uint64_t bin, uint64_t pin, uint64_t bout,
              uint64_t pout)
{
    flow_t f{};
    const auto s = MACAddress::macFromString(QString::fromLatin1(src)).value();
    const auto d = MACAddress::macFromString(QString::fromLatin1(dst)).value();
    std::copy(s.begin(), s.end(), f.src_mac);
    std::copy(d.begin(), d.end(), f.dst_mac);
    f.bytes_in = bin;
    f.packets_in = pin;
    f.bytes_out = bout;
    f.packets_out = pout;
    return f;
}

// A settable clock for the rate arithmetic.
int64_t g_now = 1'000'000'000'000;
timeval fakeNow()
{
    return timeval{static_cast<time_t>(g_now / 1000000), static_cast<suseconds_t>(g_now % 1000000)};
}
} // namespace

TEST(MACdataStats, BothSidesAndRates)
{
    Timeval::setClock(&fakeNow);
    MACdataStats stats;
    const MACAddress a = mac("00:00:00:00:00:0a"), b = mac("00:00:00:00:00:0b");
    int64_t s = -1, d = -1;
    stats.bandwidth(a, s, d);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(d, 0);

    stats.addFlow(flowOf("00:00:00:00:00:0a", "00:00:00:00:00:0b", 1000, 10, 500, 5));
    const auto ra = stats.lookupStats(a), rb = stats.lookupStats(b);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->first, ra->last);
    EXPECT_EQ(ra->src_bytes, 1000);
    EXPECT_EQ(ra->src_packets, 10);
    EXPECT_EQ(ra->dst_bytes, 0);
    EXPECT_EQ(rb->dst_bytes, 500);
    EXPECT_EQ(rb->dst_packets, 5);
    EXPECT_EQ(rb->src_bytes, 0);

    // Elapsed 0: no division by zero, rates 0.
    stats.bandwidth(a, s, d);
    EXPECT_EQ(s, 0);
    stats.packetRate(a, s, d);
    EXPECT_EQ(s, 0);

    g_now += 2'000'000; // 2 s later
    stats.bandwidth(a, s, d);
    EXPECT_EQ(s, 1000 * 8 * 1000 / 2'000'000); // 4 kbit/s
    EXPECT_EQ(d, 0);
    stats.packetRate(a, s, d);
    EXPECT_EQ(s, 5);
    stats.packetRate(b, s, d);
    EXPECT_EQ(d, 2); // 5 packets in 2 s, truncated

    // No packets on either side: nothing changes.
    stats.addFlow(flowOf("00:00:00:00:00:0c", "00:00:00:00:00:0d", 100, 0, 100, 0));
    EXPECT_FALSE(stats.lookupStats(mac("00:00:00:00:00:0c")));
    EXPECT_FALSE(stats.lookupStats(mac("00:00:00:00:00:0d")));

    stats.clear();
    EXPECT_FALSE(stats.lookupStats(a));
    Timeval::resetClock();
}

TEST(MACdataStats, ConcurrentUpdatesOfOneAddressLoseNothing)
{
    MACdataStats stats;
    constexpr int kThreads = 4, kFlows = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kFlows; ++i)
                stats.addFlow(flowOf("00:00:00:00:00:01", "00:00:00:00:00:01", 3, 1, 7, 1));
        });
    }
    for (auto &t : threads)
        t.join();
    const auto r = stats.lookupStats(mac("00:00:00:00:00:01"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->src_packets, kThreads * kFlows);
    EXPECT_EQ(r->dst_packets, kThreads * kFlows);
    EXPECT_EQ(r->src_bytes, 3 * kThreads * kFlows);
    EXPECT_EQ(r->dst_bytes, 7 * kThreads * kFlows);
}

// A burst that meets a full table: the address it found first may be among the least recently
// seen eighth that goes to make room; a later flow of that address in the same burst starts it
// again instead of counting into the dropped record.
TEST(MACdataStats, ABurstThatFillsTheTableStartsDroppedAddressesAgain)
{
    MACdataStats stats;
    const auto macText = [](size_t i) {
        return QString::asprintf("02:00:00:%02x:%02x:%02x", unsigned(i >> 16) & 0xff,
                                 unsigned(i >> 8) & 0xff, unsigned(i) & 0xff)
            .toStdString();
    };
    const auto seenAt = [](flow_t f, time_t second) {
        f.ts_end.tv_sec = second;
        return f;
    };
    std::vector<flow_t> fill;
    for (size_t i = 0; i < MACdataStats::kMaxEntries; ++i) {
        const std::string m = macText(i);
        fill.push_back(seenAt(flowOf(m.c_str(), m.c_str(), 1, 1, 0, 0), time_t(1000 + i)));
    }
    stats.addFlows(fill.data(), fill.size());
    ASSERT_EQ(stats.size(), MACdataStats::kMaxEntries);

    // The oldest address, then a new one (the table is full), then the oldest again; the first
    // flow is older than the record, which keeps its time and so stays among the oldest.
    const std::string oldest = macText(0), fresh = "02:ff:00:00:00:01";
    const flow_t burst[] = {
        seenAt(flowOf(oldest.c_str(), oldest.c_str(), 100, 1, 0, 0), 500),
        seenAt(flowOf(fresh.c_str(), fresh.c_str(), 7, 1, 0, 0), 1'000'000),
        seenAt(flowOf(oldest.c_str(), oldest.c_str(), 30, 3, 0, 0), 500),
    };
    stats.addFlows(burst, std::size(burst));
    EXPECT_EQ(stats.size(), MACdataStats::kMaxEntries - MACdataStats::kMaxEntries / 8 + 2);
    const auto again = stats.lookupStats(mac(oldest.c_str()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->src_bytes, 30);
    EXPECT_EQ(again->src_packets, 3);
    const auto added = stats.lookupStats(mac(fresh.c_str()));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->src_bytes, 7);
    EXPECT_FALSE(stats.lookupStats(mac(macText(1).c_str()))); // the next oldest went too
    EXPECT_TRUE(stats.lookupStats(mac(macText(MACdataStats::kMaxEntries - 1).c_str())));
}
