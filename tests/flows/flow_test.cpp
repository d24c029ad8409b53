// Flow values (rates over the settable clock, identity, combination, the public-address
// substitution), the library's flow of one packet over crafted frames, and the flow set's snapshots and life.
#include "FixedClock.h"
#include "Flow.h"
#include "FlowSet.h"
#include "Timeval.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

namespace
{
using flowtest::FixedClock;
using flowtest::kNow;

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

flow_t record(const char *src, const char *dst, int prot, uint16_t sport, uint16_t dport)
{
    flow_t f{};
    f.hdr.src_ip = addr(src);
    f.hdr.dst_ip = addr(dst);
    f.hdr.prot = prot;
    f.hdr.src_port = sport;
    f.hdr.dst_port = dport;
    flow_set_signature(&f);
    return f;
}

timeval at(int64_t usec)
{
    return Timeval::fromUsec(usec).tv();
}

std::string text(const nadr &a)
{
    char buf[64];
    return address_to_string(buf, sizeof buf, a) ? buf : "?";
}
} // namespace

TEST(Flow, RatesCountDirectionsWithTwoPacketsSinceTheFirstPacket)
{
    FixedClock clock;
    struct Case {
        uint64_t bytesIn, packetsIn, bytesOut, packetsOut;
        int64_t ageUsec; // first packet this long before now
        double kbps, pps;
    } cases[] = {
        {100, 1, 100, 1, 2000000, 0, 0},           // one packet each way: no rate
        {1000, 2, 0, 0, 2000000, 4.0, 1.0},        // 8000 bit over 2 s
        {1000, 2, 500, 1, 2000000, 4.0, 1.0},      // the single outgoing packet adds nothing
        {1000, 2, 3000, 4, 2000000, 16.0, 3.0},    // both directions
        {1000, 2, 3000, 4, 0, 0, 0},               // first packet now: no time passed
        {1000, 2, 3000, 4, -5000000, 0, 0},        // first packet in the future
        {125000, 10, 0, 0, 1000000, 1000.0, 10.0}, // kilo is 1000
    };
    for (const Case &c : cases) {
        flow_t f = record("10.99.0.1", "10.99.0.2", 17, 1, 2);
        f.bytes_in = c.bytesIn;
        f.packets_in = c.packetsIn;
        f.bytes_out = c.bytesOut;
        f.packets_out = c.packetsOut;
        f.ts_start = at(kNow - c.ageUsec);
        const Flow flow(f);
        EXPECT_DOUBLE_EQ(flow.totalKbps(), c.kbps) << c.bytesIn << "/" << c.ageUsec;
        EXPECT_DOUBLE_EQ(flow.totalPPS(), c.pps) << c.bytesIn << "/" << c.ageUsec;
    }
}

TEST(Flow, IdentityIsTheKeyAlone)
{
    flow_t base = record("10.99.0.1", "10.99.0.2", 6, 1000, 80);
    flow_t other = base;
    other.bytes_in = 5;
    other.packets_out = 7;
    other.src_mac[0] = 2;
    other.dst_mac[5] = 9;
    other.ts_start = at(kNow);
    other.ts_end = at(kNow + 1);
    other.pid = 42;
    EXPECT_EQ(Flow(base), Flow(other));
    EXPECT_EQ(Flow(base).hashValue(), Flow(other).hashValue());
    EXPECT_EQ(std::hash<Flow>{}(Flow(base)), std::hash<Flow>{}(Flow(other)));

    const flow_t changed[] = {
        record("10.99.0.3", "10.99.0.2", 6, 1000, 80), record("10.99.0.1", "10.99.0.3", 6, 1000, 80),
        record("10.99.0.1", "10.99.0.2", 17, 1000, 80), record("10.99.0.1", "10.99.0.2", 6, 1001, 80),
        record("10.99.0.1", "10.99.0.2", 6, 1000, 81), record("fd99::1", "10.99.0.2", 6, 1000, 80)};
    for (const flow_t &c : changed) {
        EXPECT_NE(Flow(base), Flow(c));
        EXPECT_TRUE(Flow(base) < Flow(c) || Flow(base) > Flow(c));
        EXPECT_EQ(Flow(base) <= Flow(c), !(Flow(base) > Flow(c)));
        EXPECT_EQ(Flow(base) >= Flow(c), !(Flow(base) < Flow(c)));
    }

    // Protocol first: a UDP flow from a "lower" address still sorts after every TCP flow.
    std::vector<Flow> flows = {Flow(record("10.99.0.1", "10.99.0.1", 17, 1, 1)),
                               Flow(record("10.99.0.9", "10.99.0.9", 6, 9, 9)),
                               Flow(record("10.99.0.5", "10.99.0.5", 1, 0, 0))};
    std::sort(flows.begin(), flows.end());
    EXPECT_EQ(flows[0].m_flow.hdr.prot, 1);
    EXPECT_EQ(flows[1].m_flow.hdr.prot, 6);
    EXPECT_EQ(flows[2].m_flow.hdr.prot, 17);
}

TEST(Flow, CombineSumsCountersAndWidensTimes)
{
    flow_t a = record("10.99.0.1", "10.99.0.2", 6, 1000, 80);
    a.bytes_in = 100, a.packets_in = 1, a.bytes_out = 10, a.packets_out = 2;
    a.ts_start = {10, 0}, a.ts_end = {20, 0};
    flow_t b = record("10.99.0.3", "10.99.0.4", 17, 5, 6);
    b.bytes_in = 1, b.packets_in = 2, b.bytes_out = 3, b.packets_out = 4;
    b.ts_start = {5, 0}, b.ts_end = {15, 0};
    b.src_mac[0] = 0xaa, b.dst_mac[0] = 0xbb, b.pid = 7;
    const flow_t sum = Flow(a).combine(Flow(b)).m_flow;
    EXPECT_EQ(sum.bytes_in, 101u);
    EXPECT_EQ(sum.packets_in, 3u);
    EXPECT_EQ(sum.bytes_out, 13u);
    EXPECT_EQ(sum.packets_out, 6u);
    EXPECT_EQ(sum.ts_start.tv_sec, 5);
    EXPECT_EQ(sum.ts_end.tv_sec, 20);
    EXPECT_EQ(Flow(sum), Flow(b)); // the other record's key
    EXPECT_EQ(sum.src_mac[0], 0xaa);
    EXPECT_EQ(sum.dst_mac[0], 0xbb);
    EXPECT_EQ(sum.pid, 7);
    // Times compare by seconds, then microseconds.
    a.ts_start = {5, 10}, a.ts_end = {15, 20};
    const flow_t fine = Flow(a).combine(Flow(b)).m_flow;
    EXPECT_EQ(fine.ts_start.tv_usec, 0);
    EXPECT_EQ(fine.ts_end.tv_usec, 20);
}

TEST(Flow, FixExternalIPReplacesLocalAndUnspecifiedEnds)
{
    const nadr pub = addr("198.18.7.7");
    netmask_t lan{addr("192.168.1.0"), 24};
    netmask_t v6net{addr("fd99::"), 16};
    netmask_t wide{addr("10.99.0.0"), 16};
    struct Case {
        const char *src, *dst;
        QList<netmask_t> nets;
        bool known;
        const char *wantSrc, *wantDst;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0", {}, false, "0.0.0.0", "0.0.0.0"}, // public address unknown
        {"0.0.0.0", "0.0.0.0", {}, true, "198.18.7.7", "198.18.7.7"},
        {"10.99.1.1", "0.0.0.0", {}, true, "10.99.1.1", "198.18.7.7"},
        {"0.0.0.0", "10.99.1.1", {}, true, "198.18.7.7", "10.99.1.1"},
        {"192.168.1.5", "8.8.8.8", {lan}, true, "198.18.7.7", "8.8.8.8"},
        {"8.8.8.8", "192.168.1.5", {lan}, true, "8.8.8.8", "198.18.7.7"},
        {"192.168.1.5", "192.168.1.6", {lan}, true, "198.18.7.7", "198.18.7.7"},
        {"192.168.2.5", "8.8.8.8", {lan}, true, "192.168.2.5", "8.8.8.8"},
        // The first network that holds either end decides.
        {"10.99.3.3", "192.168.1.9", {wide, lan}, true, "198.18.7.7", "192.168.1.9"},
        // IPv6 ends change only when unspecified; IPv6 networks are skipped.
        {"fd99::1", "fd99::2", {v6net}, true, "fd99::1", "fd99::2"},
        {"::", "fd99::2", {v6net}, true, "198.18.7.7", "fd99::2"},
    };
    for (const Case &c : cases) {
        flow_t f = record(c.src, c.dst, 6, 1, 2);
        f.bytes_in = 9;
        const std::optional<nadr> known = c.known ? std::optional<nadr>(pub) : std::nullopt;
        const flow_t out = Flow(f).fixExternalIP(c.nets, known).m_flow;
        EXPECT_EQ(text(out.hdr.src_ip), c.wantSrc) << c.src << " -> " << c.dst;
        EXPECT_EQ(text(out.hdr.dst_ip), c.wantDst) << c.src << " -> " << c.dst;
        EXPECT_EQ(out.hdr.src_port, 1);
        EXPECT_EQ(out.bytes_in, 9u);
    }
}

namespace
{
// An Ethernet frame carrying a UDP datagram from 10.99.0.1 to 10.99.0.2.
std::vector<uint8_t> udpFrame(std::array<uint8_t, 6> dst, std::array<uint8_t, 6> src,
                              uint16_t ethertype = 0x0800)
{
    std::vector<uint8_t> frame(14 + 28, 0);
    std::copy(dst.begin(), dst.end(), frame.begin());
    std::copy(src.begin(), src.end(), frame.begin() + 6);
    frame[12] = uint8_t(ethertype >> 8);
    frame[13] = uint8_t(ethertype);
    uint8_t *ip = frame.data() + 14;
    ip[0] = 0x45;
    ip[3] = 28; // total length
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, "10.99.0.1", ip + 12);
    inet_pton(AF_INET, "10.99.0.2", ip + 16);
    ip[20] = 0x30, ip[21] = 0x39; // port 12345
    ip[22] = 0x00, ip[23] = 0x35; // port 53
    ip[25] = 8;
    return frame;
}
} // namespace

TEST(FlowMake, DirectionAndPromiscuity)
{
    const std::array<uint8_t, 6> own = {2, 0, 0, 0, 0, 1}, peer = {2, 0, 0, 0, 0, 2},
                                 foreign = {2, 0, 0, 0, 0, 3};
    std::vector<uint8_t> shortFrame = udpFrame(own, peer);
    shortFrame.resize(20);
    struct Case {
        std::vector<uint8_t> frame;
        bool promisc;
        int want; // 0 none, 1 incoming, 2 outgoing
    } cases[] = {
        {udpFrame(own, peer), false, 1},
        {udpFrame(peer, own), false, 2},
        {udpFrame(foreign, peer), false, 0},
        {udpFrame(foreign, peer), true, 2},
        {udpFrame(own, peer, 0x0806), false, 0}, // not IP
        {shortFrame, false, 0},
        {udpFrame(peer, own), true, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        bpf_packet_data p{};
        p.frame = c.frame.data();
        p.len = int32_t(c.frame.size());
        p.dlt = 1;
        p.pid = -1;
        p.rx = {1000, 5};
        flow_t f{};
        const bool made = flow_make(c.promisc ? 1 : 0, own.data(), &p, &f) == 0;
        ASSERT_EQ(made, c.want != 0) << "case " << i;
        if (!made)
            continue;
        EXPECT_EQ(f.packets_in, c.want == 1 ? 1u : 0u) << "case " << i;
        EXPECT_EQ(f.packets_out, c.want == 2 ? 1u : 0u) << "case " << i;
        EXPECT_EQ(f.bytes_in + f.bytes_out, 28u);
        EXPECT_EQ(f.hdr.prot, 17);
        EXPECT_EQ(f.hdr.src_port, 12345);
        EXPECT_EQ(f.hdr.dst_port, 53);
        EXPECT_EQ(f.ts_start.tv_sec, 1000);
        EXPECT_EQ(f.ts_end.tv_usec, 5);
        EXPECT_EQ(flow_validate_signature(&f), 0);
    }
    bpf_packet_data tick{};
    tick.pid = -1;
    flow_t none{};
    EXPECT_NE(flow_make(1, own.data(), &tick, &none), 0);
}

TEST(FlowSet, SnapshotsByFamilyAndProtocol)
{
    FlowSet set;
    EXPECT_FALSE(set.getFlowList(0xff).has_value()); // before start
    set.start();
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.2", 6, 1, 2)));
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.3", 6, 1, 2)));
    set.addFlow(Flow(record("fd99::1", "fd99::2", 6, 1, 2)));
    struct Case {
        int32_t flags;
        int count; // -1: none
    } onlyTcp[] = {{2 | 8 | 16, -1}, {1 | 8, 2}, {1 | 16, 1}, {1 | 2 | 4, -1}, {1 | 8 | 16, 3}};
    for (const Case &c : onlyTcp) {
        const auto list = set.getFlowList(c.flags);
        EXPECT_EQ(list ? int(list->size()) : -1, c.count) << c.flags;
    }
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.2", 1, 0, 0)));
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.2", 17, 5, 6)));
    const auto all = set.getFlowList(0x1f);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 5);
    EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
    EXPECT_EQ(set.getFlowList(4 | 8)->size(), 1);
    EXPECT_EQ(set.stats().m_total_size, 5);
    EXPECT_EQ(set.stats().m_flows_added, 5);
    set.clear();
    EXPECT_FALSE(set.getFlowList(0x1f).has_value());
    EXPECT_EQ(set.stats().m_flows_added, 5);
}

TEST(FlowSet, MergeFoldsTheReverseDirection)
{
    FlowSet set;
    set.start();
    flow_t out = record("10.99.0.1", "10.99.0.2", 17, 1000, 53);
    out.bytes_out = 40, out.packets_out = 1;
    flow_t back = record("10.99.0.2", "10.99.0.1", 17, 53, 1000);
    back.bytes_in = 90, back.packets_in = 1;
    set.addFlow(Flow(out));
    set.addFlow(Flow(back));
    EXPECT_EQ(set.stats().m_total_size, 2);
    set.clear();
    set.setMerge(true);
    set.addFlow(Flow(out));
    set.addFlow(Flow(back));
    EXPECT_EQ(set.stats().m_total_size, 1);
    const flow_t merged = set.getFlowList(0x1f)->front().m_flow;
    EXPECT_EQ(merged.bytes_in + merged.bytes_out, 130u);
    // Four packets offered, three records made: two apart, then one for both directions.
    EXPECT_EQ(set.stats().m_flows_added, 4);
    EXPECT_EQ(set.stats().m_flows_created, 3);
    set.addFlow(Flow(out)); // folds into the record it made
    EXPECT_EQ(set.stats().m_flows_created, 3);
}

TEST(FlowSet, StopRefusesFlowsAndStartBeginsAfresh)
{
    FlowSet set;
    set.start();
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.2", 6, 1, 2)));
    set.start(); // a second start replaces (and frees) the set
    EXPECT_FALSE(set.getFlowList(0x1f).has_value());
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.2", 6, 1, 2)));
    set.stop();
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.3", 6, 1, 2)));
    EXPECT_FALSE(set.getFlowList(0x1f).has_value());
    EXPECT_EQ(set.stats().m_total_size, 0);
    EXPECT_EQ(set.stats().m_flows_added, 0);
    set.start();
    EXPECT_FALSE(set.getFlowList(0x1f).has_value());
    set.addFlow(Flow(record("10.99.0.1", "10.99.0.4", 6, 1, 2)));
    EXPECT_EQ(set.stats().m_total_size, 1);
    EXPECT_EQ(set.stats().m_flows_added, 3); // carries on across stop and start
}

TEST(FlowSet, PurgeInactiveByLastPacket)
{
    FlowSet set;
    set.start();
    const int64_t now = Timeval().usec();
    flow_t old = record("10.99.0.1", "10.99.0.2", 6, 1, 2);
    old.ts_start = old.ts_end = at(now - 3601LL * 1000000);
    flow_t recent = record("10.99.0.1", "10.99.0.3", 6, 1, 2);
    recent.ts_start = old.ts_start;
    recent.ts_end = at(now - 3599LL * 1000000);
    set.addFlow(Flow(old));
    set.addFlow(Flow(recent));
    set.purgeInactive(3600000);
    const auto left = set.getFlowList(0x1f);
    ASSERT_TRUE(left.has_value());
    ASSERT_EQ(left->size(), 1);
    EXPECT_EQ(left->front(), Flow(recent));
}

TEST(FlowSet, ConcurrentAddsSnapshotsAndRestarts)
{
    FlowSet set;
    set.start();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)set.getFlowList(0x1f);
            (void)set.stats();
            set.purgeInactive(1000000);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                flow_t f = record("10.99.0.1", "10.99.0.2", 17, uint16_t(t), uint16_t(i));
                f.ts_end = Timeval().tv();
                set.addFlow(Flow(f));
            }
        });
    for (int i = 0; i < 20; ++i) {
        set.clear();
        set.setMerge(i % 2 != 0);
    }
    for (std::thread &w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(set.stats().m_flows_added, 9000);
}
