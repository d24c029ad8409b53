// Checksums and probe packets: every layout byte by byte, the checksums against a reference sum
// written here independently (big-endian words, no shortcuts), and the refusal of bad input.
#include "linklab.h"
#include "nadr_packet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace
{

using linklab::addr;

using Bytes = std::vector<uint8_t>;

unsigned be16(const uint8_t *p)
{
    return (p[0] << 8) | p[1];
}
unsigned host16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// One's-complement sum of big-endian 16-bit words, folded; an odd byte is the high half.
uint32_t ref_sum(const Bytes &b)
{
    uint64_t s = 0;
    for (size_t i = 0; i < b.size(); i += 2)
        s += (static_cast<uint64_t>(b[i]) << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (s > 0xffff)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint32_t>(s);
}

// A block holding its correct checksum sums to 0xffff (its complement is zero).
bool ref_valid(const Bytes &b)
{
    return ref_sum(b) == 0xffff;
}

Bytes pseudo4(const uint8_t *src, const uint8_t *dst, uint8_t proto, const Bytes &seg)
{
    Bytes p(src, src + 4);
    p.insert(p.end(), dst, dst + 4);
    p.push_back(0);
    p.push_back(proto);
    p.push_back(static_cast<uint8_t>(seg.size() >> 8));
    p.push_back(static_cast<uint8_t>(seg.size()));
    p.insert(p.end(), seg.begin(), seg.end());
    return p;
}

Bytes pseudo6(const uint8_t *src, const uint8_t *dst, uint8_t proto, const Bytes &seg)
{
    Bytes p(src, src + 16);
    p.insert(p.end(), dst, dst + 16);
    const uint32_t len = static_cast<uint32_t>(seg.size());
    for (int shift : {24, 16, 8, 0})
        p.push_back(static_cast<uint8_t>(len >> shift));
    p.insert(p.end(), {0, 0, 0, proto});
    p.insert(p.end(), seg.begin(), seg.end());
    return p;
}

Bytes slice(const uint8_t *p, size_t from, size_t to)
{
    return Bytes(p + from, p + to);
}

bool all_zero(const uint8_t *p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The send time of a probe: int64 seconds, int32 microseconds, 4 zero bytes, host order.
void expect_sendtime(const uint8_t *p)
{
    int64_t sec;
    int32_t usec;
    memcpy(&sec, p, 8);
    memcpy(&usec, p + 8, 4);
    timeval now;
    gettimeofday(&now, nullptr);
    EXPECT_LE(sec, now.tv_sec);
    EXPECT_GE(sec, now.tv_sec - 5);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
    EXPECT_TRUE(all_zero(p + 12, 4));
}

// The payload of an echo probe whose headers end at `at`: the send time when there is room for
// it (16 bytes), then filler that is all zeros when asked for and not all zeros otherwise (once
// there are 8 bytes or more of it).
void expect_echo_payload(const uint8_t *p, size_t at, uint16_t payload, int zero, size_t len)
{
    const size_t filler_at = payload >= 16 ? at + 16 : at;
    if (payload >= 16)
        expect_sendtime(p + at);
    if (zero) {
        EXPECT_TRUE(all_zero(p + filler_at, len - filler_at));
    } else if (len - filler_at >= 8) {
        EXPECT_FALSE(all_zero(p + filler_at, len - filler_at));
    }
}

void expect_record(const uint8_t *p, uint16_t seq, uint8_t ttl, uint16_t sport)
{
    EXPECT_EQ(p[0], seq & 0xff);
    EXPECT_EQ(p[1], ttl);
    EXPECT_EQ(be16(p + 2), sport);
    EXPECT_TRUE(all_zero(p + 4, 4));
    expect_sendtime(p + 8);
}

const uint8_t kOptions4[24] = {2, 4, 2, 0, 1, 3, 3, 3, 1, 1, 8, 10,
                               0, 0, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0};
const uint8_t kOptions6[24] = {2, 4, 4, 0, 1, 3, 3, 3, 1, 1, 8, 10,
                               0, 0, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0};

} // namespace

TEST(PacketChecksum, KnownVectorsAndProperties)
{
    // The IPv4 header of the classic worked example: its checksum is 0xb861.
    uint8_t ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    uint16_t sum = in_cksum(ip, sizeof ip);
    memcpy(ip + 10, &sum, 2); // stored as it lies in memory
    EXPECT_EQ(ip[10], 0xb8);
    EXPECT_EQ(ip[11], 0x61);
    EXPECT_EQ(in_cksum(ip, sizeof ip), 0); // a block with its checksum sums to zero

    // RFC 1071's example words 0001 f203 f4f5 f6f7: sum ddf2, checksum 220d.
    const uint8_t rfc[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    sum = in_cksum(rfc, sizeof rfc);
    EXPECT_EQ(be16(reinterpret_cast<uint8_t *>(&sum)), 0x220du);

    // An odd length counts as padded with one zero byte; random blocks agree with the reference.
    for (size_t len : {1u, 2u, 3u, 7u, 64u, 1001u, 65535u}) {
        Bytes b(len + 1, 0);
        arc4random_buf(b.data(), len);
        sum = in_cksum(b.data(), static_cast<int32_t>(len));
        EXPECT_EQ(sum, in_cksum(b.data(), static_cast<int32_t>(len + (len & 1)))) << len;
        uint8_t be[2];
        memcpy(be, &sum, 2);
        EXPECT_EQ(be16(be), (~ref_sum(Bytes(b.begin(), b.begin() + len))) & 0xffff) << len;
    }
    // All-ones data sums to 0xffff whose complement is 0 (never confused with "no checksum").
    Bytes ones(10, 0xff);
    EXPECT_EQ(in_cksum(ones.data(), 10), 0);
    EXPECT_EQ(in_cksum(nullptr, 10), 0xffff);
    EXPECT_EQ(in_cksum(ones.data(), -4), 0xffff);
}

TEST(PacketChecksum, PseudoHeaderSums)
{
    const nadr s4 = addr("192.0.2.1"), d4 = addr("198.51.100.250");
    const nadr s6 = addr("2001:db8::1"), d6 = addr("2001:db8:ffff::fe");
    for (uint16_t len : {8, 9, 20, 44, 1473}) {
        Bytes seg(len);
        arc4random_buf(seg.data(), seg.size());
        seg[6] = seg[7] = 0; // the UDP checksum field
        uint16_t sum = tcpudp4_cksum(s4.addr, d4.addr, IPPROTO_UDP, len, seg.data());
        memcpy(&seg[6], &sum, 2);
        EXPECT_TRUE(ref_valid(pseudo4(s4.addr, d4.addr, IPPROTO_UDP, seg))) << len;

        seg[6] = seg[7] = 0;
        sum = tcpudp6_cksum(s6.addr, d6.addr, IPPROTO_TCP, len, seg.data());
        memcpy(&seg[6], &sum, 2);
        EXPECT_TRUE(ref_valid(pseudo6(s6.addr, d6.addr, IPPROTO_TCP, seg))) << len;
    }
}

TEST(PacketProbe, Lengths)
{
    struct Case {
        trace_probe_t kind;
        const char *dst;
        uint16_t payload;
        int32_t len;
    } cases[] = {
        {TRACE_PROBE_ICMP, "10.0.0.1", 0, 48},     {TRACE_PROBE_ICMP, "10.0.0.1", 16, 64},
        {TRACE_PROBE_ICMP, "10.0.0.1", 15, 63},    {TRACE_PROBE_ICMP, "2001:db8::1", 0, 8},
        {TRACE_PROBE_ICMP, "2001:db8::1", 56, 64}, {TRACE_PROBE_UDP, "10.0.0.1", 0, 56},
        {TRACE_PROBE_UDP, "10.0.0.1", 100, 156},   {TRACE_PROBE_UDP, "2001:db8::1", 10, 24},
        {TRACE_PROBE_UDP, "2001:db8::1", 0, 24},   {TRACE_PROBE_UDP, "2001:db8::1", 40, 40},
        {TRACE_PROBE_TCP, "10.0.0.1", 500, 64},    {TRACE_PROBE_TCP, "2001:db8::1", 500, 98},
    };
    for (const auto &c : cases) {
        Bytes buf(4096, 0xaa);
        EXPECT_EQ(create_trace(c.kind, 1, 1, 33434, 5, 4242, addr(c.dst), c.payload, buf.data(),
                               static_cast<int32_t>(buf.size())),
                  c.len)
            << c.kind << " " << c.dst << " " << c.payload;
        EXPECT_EQ(buf[c.len], 0xaa) << "wrote past the probe";
        // Exactly the room the layout needs is enough; one byte less is refused untouched.
        Bytes exact(c.len, 0xaa);
        EXPECT_EQ(
            create_trace(c.kind, 1, 1, 33434, 5, 4242, addr(c.dst), c.payload, exact.data(), c.len),
            c.len);
        Bytes tight(c.len - 1, 0xaa);
        EXPECT_EQ(create_trace(c.kind, 1, 1, 33434, 5, 4242, addr(c.dst), c.payload, tight.data(),
                               c.len - 1),
                  -1)
            << c.kind << " " << c.dst << " " << c.payload;
        EXPECT_STRNE(getlastnetworkerror(), "");
        EXPECT_TRUE(std::all_of(tight.begin(), tight.end(), [](uint8_t b) { return b == 0xaa; }));
    }
}

TEST(PacketProbe, Icmp4Layout)
{
    const nadr dst = addr("198.51.100.7");
    for (uint16_t payload : {0, 15, 16, 40}) {
        for (int zero : {1, 0}) {
            Bytes b(2048, 0xaa);
            const int32_t len = create_trace(TRACE_PROBE_ICMP, zero, 0x1234, 33434, 7, 0xbeef, dst,
                                             payload, b.data(), 2048);
            ASSERT_EQ(len, 48 + payload);
            const uint8_t *p = b.data();
            EXPECT_EQ(p[0], 0x45);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(host16(p + 2), 48u + payload); // host order, as BSD raw sockets want
            EXPECT_TRUE(all_zero(p + 4, 4));
            EXPECT_EQ(p[8], 7);
            EXPECT_EQ(p[9], 1);
            EXPECT_TRUE(all_zero(p + 10, 6)); // header checksum and source: the kernel's
            EXPECT_EQ(memcmp(p + 16, dst.addr, 4), 0);
            EXPECT_EQ(p[20], 8);
            EXPECT_EQ(p[21], 0);
            EXPECT_EQ(be16(p + 24), 0xbeefu);
            EXPECT_EQ(be16(p + 26), 0x1234u);
            EXPECT_TRUE(all_zero(p + 28, 20));
            EXPECT_TRUE(ref_valid(slice(p, 20, len))) << "ICMP checksum";
            expect_echo_payload(p, 48, payload, zero, size_t(len));
        }
    }
}

TEST(PacketProbe, Udp4Layout)
{
    const nadr dst = addr("203.0.113.200");
    for (int zero : {1, 0}) {
        Bytes b(2048, 0xaa);
        const int32_t len =
            create_trace(TRACE_PROBE_UDP, zero, 0x0305, 33435, 12, 40001, dst, 20, b.data(), 2048);
        ASSERT_EQ(len, 76);
        const uint8_t *p = b.data();
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(host16(p + 2), 76u);
        EXPECT_TRUE(all_zero(p + 4, 4));
        EXPECT_EQ(p[8], 12);
        EXPECT_EQ(p[9], 17);
        EXPECT_TRUE(all_zero(p + 10, 6));
        EXPECT_EQ(memcmp(p + 16, dst.addr, 4), 0);
        EXPECT_EQ(be16(p + 20), 40001u);
        EXPECT_EQ(be16(p + 22), 33435u);
        EXPECT_EQ(be16(p + 24), 56u); // 36 + payload
        EXPECT_EQ(be16(p + 26), 0u);  // no UDP checksum
        expect_record(p + 28, 0x0305, 12, 40001);
        EXPECT_TRUE(all_zero(p + 52, 4));
        if (zero) {
            EXPECT_TRUE(all_zero(p + 56, 20));
        } else {
            EXPECT_FALSE(all_zero(p + 56, 20));
        }
    }
}

TEST(PacketProbe, Icmp6Layout)
{
    for (uint16_t payload : {0, 16, 30}) {
        for (int zero : {1, 0}) {
            Bytes b(2048, 0xaa);
            const int32_t len = create_trace(TRACE_PROBE_ICMP, zero, 0xa0b0, 0, 3, 0x0102,
                                             addr("2001:db8::99"), payload, b.data(), 2048);
            ASSERT_EQ(len, 8 + payload);
            const uint8_t *p = b.data();
            EXPECT_EQ(p[0], 128);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(be16(p + 2), 0u); // the kernel sums ICMPv6
            EXPECT_EQ(be16(p + 4), 0x0102u);
            EXPECT_EQ(be16(p + 6), 0xa0b0u);
            expect_echo_payload(p, 8, payload, zero, size_t(len));
        }
    }
}

TEST(PacketProbe, Udp6Layout)
{
    for (uint16_t payload : {10, 40}) {
        for (int zero : {1, 0}) {
            Bytes b(2048, 0xaa);
            const int32_t len = create_trace(TRACE_PROBE_UDP, zero, 0x1ff, 33500, 30, 51000,
                                             addr("2001:db8::2"), payload, b.data(), 2048);
            ASSERT_EQ(len, std::max<int>(payload, 24));
            expect_record(b.data(), 0x1ff, 30, 51000);
            if (len > 24) {
                if (zero) {
                    EXPECT_TRUE(all_zero(b.data() + 24, len - 24));
                } else {
                    EXPECT_FALSE(all_zero(b.data() + 24, len - 24));
                }
            }
        }
    }
}

TEST(PacketProbe, Tcp4Layout)
{
    const nadr src = addr("192.0.2.10"), dst = addr("192.0.2.20");
    for (uint8_t flags : {0x02, 0x00, 0x01, 0x29}) {
        Bytes b(100, 0xaa);
        uint16_t length = 100;
        ASSERT_EQ(create_tcp(nullptr, 1234, 443, 9, b.data(), &length, src, dst, flags), 64);
        ASSERT_EQ(length, 64);
        const uint8_t *p = b.data();
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(host16(p + 2), 64u);
        EXPECT_TRUE(all_zero(p + 4, 4));
        EXPECT_EQ(p[8], 9);
        EXPECT_EQ(p[9], 6);
        EXPECT_TRUE(all_zero(p + 10, 2));
        EXPECT_EQ(memcmp(p + 12, src.addr, 4), 0);
        EXPECT_EQ(memcmp(p + 16, dst.addr, 4), 0);
        EXPECT_EQ(be16(p + 20), 1234u);
        EXPECT_EQ(be16(p + 22), 443u);
        EXPECT_TRUE(all_zero(p + 28, 4));
        EXPECT_EQ(p[32], 0xb0);
        EXPECT_EQ(p[33], flags);
        EXPECT_EQ(be16(p + 34), 0xffffu);
        EXPECT_TRUE(all_zero(p + 38, 2));
        EXPECT_EQ(memcmp(p + 40, kOptions4, 24), 0);
        EXPECT_TRUE(ref_valid(pseudo4(src.addr, dst.addr, 6, slice(p, 20, 64))));
        EXPECT_EQ(b[64], 0xaa);
    }
}

TEST(PacketProbe, Tcp6Layout)
{
    const nadr src = addr("2001:db8:1::10"), dst = addr("2001:db8:2::20");
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (const uint8_t *m : {mac, static_cast<const uint8_t *>(nullptr)}) {
        Bytes b(200, 0xaa);
        uint16_t length = 200;
        ASSERT_EQ(create_tcp(m, 5555, 80, 17, b.data(), &length, src, dst, 0x02), 98);
        ASSERT_EQ(length, 98);
        const uint8_t *p = b.data();
        if (m) {
            EXPECT_EQ(memcmp(p, mac, 6), 0);
        } else {
            EXPECT_TRUE(all_zero(p, 6));
        }
        EXPECT_TRUE(all_zero(p + 6, 6)); // the sender fills its own MAC
        EXPECT_EQ(be16(p + 12), 0x86ddu);
        EXPECT_EQ(p[14], 0x60);
        EXPECT_TRUE(all_zero(p + 15, 3));
        EXPECT_EQ(be16(p + 18), 44u);
        EXPECT_EQ(p[20], 6);
        EXPECT_EQ(p[21], 17);
        EXPECT_EQ(memcmp(p + 22, src.addr, 16), 0);
        EXPECT_EQ(memcmp(p + 38, dst.addr, 16), 0);
        EXPECT_EQ(be16(p + 54), 5555u);
        EXPECT_EQ(be16(p + 56), 80u);
        EXPECT_TRUE(all_zero(p + 62, 4));
        EXPECT_EQ(p[66], 0xb0);
        EXPECT_EQ(p[67], 0x02);
        EXPECT_EQ(be16(p + 68), 0xffffu);
        EXPECT_TRUE(all_zero(p + 72, 2));
        EXPECT_EQ(memcmp(p + 74, kOptions6, 24), 0); // MSS 1024 over IPv6
        EXPECT_TRUE(ref_valid(pseudo6(src.addr, dst.addr, 6, slice(p, 54, 98))));
        EXPECT_EQ(b[98], 0xaa);
    }
}

TEST(PacketProbe, TraceTcpIsSynFromTheAnyAddress)
{
    Bytes b(2048, 0xaa);
    const nadr dst = addr("10.9.8.7");
    ASSERT_EQ(create_trace(TRACE_PROBE_TCP, 0, 1, 80, 4, 30000, dst, 0, b.data(), 2048), 64);
    EXPECT_EQ(b[33], 0x02);
    EXPECT_EQ(b[8], 4);
    EXPECT_EQ(be16(&b[20]), 30000u);
    EXPECT_EQ(be16(&b[22]), 80u);
    EXPECT_TRUE(all_zero(&b[12], 4));
    EXPECT_TRUE(
        ref_valid(pseudo4(nadr_anyaddr(AF_INET).addr, dst.addr, 6, slice(b.data(), 20, 64))));
}

TEST(PacketProbe, TcpSourcePortAndSequence)
{
    const nadr src = addr("192.0.2.10"), dst = addr("192.0.2.20");
    std::set<unsigned> ports, seqs;
    for (int i = 0; i < 500; ++i) {
        uint8_t b[64];
        uint16_t length = sizeof b;
        ASSERT_EQ(create_tcp(nullptr, 0, 80, 64, b, &length, src, dst, 2), 64);
        const unsigned port = be16(b + 20);
        EXPECT_GE(port, 32767u);
        EXPECT_LE(port, 65533u);
        ports.insert(port);
        seqs.insert((be16(b + 24) << 16) | be16(b + 26));
    }
    EXPECT_GT(ports.size(), 400u); // random, not one fixed port
    EXPECT_GT(seqs.size(), 490u);
    uint8_t b[64];
    uint16_t length = sizeof b;
    ASSERT_EQ(create_tcp(nullptr, 7, 80, 64, b, &length, src, dst, 2), 64);
    EXPECT_EQ(be16(b + 20), 7u); // any other port is used as given
}

TEST(PacketProbe, TcpRefusals)
{
    const nadr src4 = addr("192.0.2.10"), dst4 = addr("192.0.2.20");
    const nadr src6 = addr("2001:db8::1"), dst6 = addr("2001:db8::2");
    struct Case {
        uint16_t room;
        nadr src, dst;
    } cases[] = {
        {63, src4, dst4},  {0, src4, dst4},
        {97, src6, dst6},  {64, src6, dst6}, // enough for IPv4, not for the IPv6 frame
        {200, src4, dst6},                   // families differ
        {200, src6, dst4}, {200, src4, nadr_fromsockaddr(nullptr)},
    };
    for (const auto &c : cases) {
        Bytes b(256, 0xaa);
        uint16_t length = c.room;
        EXPECT_EQ(create_tcp(nullptr, 1, 2, 3, b.data(), &length, c.src, c.dst, 2), -1);
        EXPECT_EQ(length, c.room);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xaa; }));
        EXPECT_STRNE(getlastnetworkerror(), "");
    }
    uint16_t length = 64;
    EXPECT_EQ(create_tcp(nullptr, 1, 2, 3, nullptr, &length, src4, dst4, 2), -1);
    Bytes b(64);
    EXPECT_EQ(create_tcp(nullptr, 1, 2, 3, b.data(), nullptr, src4, dst4, 2), -1);
    // An empty source counts as the any-address of the destination's family.
    length = 64;
    EXPECT_EQ(create_tcp(nullptr, 1, 2, 3, b.data(), &length, nadr_fromsockaddr(nullptr), dst4, 2),
              64);
}

TEST(PacketProbe, TraceRefusals)
{
    Bytes b(2048, 0xaa);
    nadr none = nadr_fromsockaddr(nullptr);
    nadr odd = addr("10.0.0.1");
    odd.family = 30; // the BSD number of IPv6 means nothing here
    for (trace_probe_t kind : {TRACE_PROBE_ICMP, TRACE_PROBE_UDP, TRACE_PROBE_TCP}) {
        for (const nadr &dst : {none, odd}) {
            EXPECT_EQ(create_trace(kind, 1, 1, 1, 1, 1, dst, 0, b.data(), 2048), -1);
            EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
        }
        EXPECT_EQ(create_trace(kind, 1, 1, 1, 1, 1, addr("10.0.0.1"), 0, nullptr, 2048), -1);
        EXPECT_EQ(create_trace(kind, 1, 1, 1, 1, 1, addr("10.0.0.1"), 0, b.data(), -1), -1);
    }
    // Unknown kinds build nothing and give 0.
    for (trace_probe_t kind : {0, 2, 58, 255, -1}) {
        EXPECT_EQ(create_trace(kind, 1, 1, 1, 1, 1, addr("10.0.0.1"), 0, b.data(), 2048), 0);
    }
    // The largest payload does not fit an IPv4 packet (the total length field is 16 bits).
    Bytes big(70000);
    EXPECT_EQ(create_trace(TRACE_PROBE_UDP, 1, 1, 1, 1, 1, addr("10.0.0.1"), 65535, big.data(),
                           static_cast<int32_t>(big.size())),
              -1);
    EXPECT_EQ(create_trace(TRACE_PROBE_UDP, 1, 1, 1, 1, 1, addr("::1"), 65535, big.data(),
                           static_cast<int32_t>(big.size())),
              65535);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xaa; }));
}
