// The answer analysers of traceroute and the port scan over crafted packets: type and code
// tables, quoted ports, short and truncated packets, echoed send times; plus the argument
// checks of the socket calls, which need no network.
#include "linklab.h"
#include "nadr.h"
#include "trace_record.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kIdent = 0x8123;
constexpr int16_t kSeq = 7;

using linklab::addr;

void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An IPv4 header (20 bytes, or more with ihl) with the total length filled for `payload`.
Bytes ip4(uint8_t prot, const char *src, const char *dst, size_t payload, uint8_t ihl = 5)
{
    Bytes h(ihl * 4u, 0);
    h[0] = static_cast<uint8_t>(0x40 | ihl);
    put16(h, 2, static_cast<uint16_t>(h.size() + payload));
    h[8] = 64;
    h[9] = prot;
    inet_pton(AF_INET, src, &h[12]);
    inet_pton(AF_INET, dst, &h[16]);
    return h;
}

Bytes ip6(uint8_t next, const char *src, const char *dst, size_t payload)
{
    Bytes h(40, 0);
    h[0] = 0x60;
    put16(h, 4, static_cast<uint16_t>(payload));
    h[6] = next;
    h[7] = 64;
    inet_pton(AF_INET6, src, &h[8]);
    inet_pton(AF_INET6, dst, &h[24]);
    return h;
}

// The first 8 bytes of a transport header: UDP/TCP ports, or an echo's identifier and sequence.
Bytes ports(uint16_t sport, uint16_t dport)
{
    Bytes t(8, 0);
    put16(t, 0, sport);
    put16(t, 2, dport);
    return t;
}

Bytes echo(uint8_t type, uint16_t id, uint16_t seq, size_t extra = 0)
{
    Bytes t(8 + extra, 0);
    t[0] = type;
    put16(t, 4, id);
    put16(t, 6, seq);
    return t;
}

constexpr const char *ROUTER4 = "10.99.2.1";
constexpr const char *TARGET4 = "10.99.3.2";
constexpr const char *ROUTER6 = "fd99:2::2";
constexpr const char *TARGET6 = "fd99:3::2";

// An ICMP error of type/code quoting `quoted`, as `from` (a router by default) sends it to the
// client.
Bytes icmp4_error(uint8_t type, uint8_t code, const Bytes &quoted, const char *from = ROUTER4)
{
    Bytes m(8, 0);
    m[0] = type;
    m[1] = code;
    m = cat(m, quoted);
    return cat(ip4(IPPROTO_ICMP, from, "10.99.1.2", m.size()), m);
}

// A quoted IPv4 UDP/TCP/ICMP probe from the client to the target.
Bytes quoted4(uint8_t prot, const Bytes &transport, uint8_t ihl = 5)
{
    return cat(ip4(prot, "10.99.1.2", "10.99.3.2", 28, ihl), transport);
}

Bytes icmp6_error(uint8_t type, uint8_t code, const Bytes &quoted)
{
    Bytes m(8, 0);
    m[0] = type;
    m[1] = code;
    return cat(m, quoted);
}

// A quoted IPv6 probe; UDP probes carry the probe record (source port at record offset 2).
Bytes quoted6(uint8_t next, const Bytes &transport, uint16_t record_port = 0)
{
    Bytes t = transport;
    if (next == IPPROTO_UDP) {
        Bytes record(24, 0);
        put16(record, 2, record_port);
        t = cat(t, record);
    }
    return cat(ip6(next, "fd99:1::2", "fd99:3::2", t.size()), t);
}

trace_result_t probe(uint16_t port = 0, const char *dst = "10.99.3.2")
{
    trace_result_t r{};
    r.seq = kSeq;
    r.port = port;
    r.dst_ip = addr(dst);
    gettimeofday(&r.time_tx, nullptr);
    return r;
}

trace_response_t v4(const Bytes &p, int kind, trace_result_t &r, size_t len = SIZE_MAX)
{
    return traceroute_icmp_analyse(p.data(), len == SIZE_MAX ? p.size() : len, kIdent, kind, 1000,
                                   &r);
}

// The message carries no sender: `from` names it, as the receive call would.
trace_response_t v6(const Bytes &p, int kind, trace_result_t &r, size_t len = SIZE_MAX,
                    const char *from = nullptr)
{
    if (from != nullptr) {
        r.from_ip = addr(from);
        r.valid_from_addr = 1;
    }
    return traceroute_icmp6_analyse(p.data(), len == SIZE_MAX ? p.size() : len, kIdent, kind, 1000,
                                    &r);
}

bpf_packet_data frame(const Bytes &f, int dlt = NADR_DLT_EN10MB)
{
    bpf_packet_data p{};
    p.frame = f.data();
    p.len = static_cast<int32_t>(f.size());
    p.dlt = dlt;
    p.pid = -1;
    p.rx = {1700000000, 123456};
    return p;
}

Bytes ether(uint16_t type, const Bytes &payload)
{
    Bytes e(14, 0);
    e[0] = 0x02;
    e[6] = 0x02;
    e[11] = 1;
    put16(e, 12, type);
    return cat(e, payload);
}

// A TCP segment header of 20 bytes with flags.
Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags)
{
    Bytes t(20, 0);
    put16(t, 0, sport);
    put16(t, 2, dport);
    t[12] = 0x50;
    t[13] = flags;
    return t;
}

Bytes tcp4_frame(const char *src, uint16_t sport, uint16_t dport, uint8_t flags)
{
    const Bytes t = tcp(sport, dport, flags);
    return ether(0x0800, cat(ip4(IPPROTO_TCP, src, "10.99.1.2", t.size()), t));
}

Bytes tcp6_frame(const char *src, uint16_t sport, uint16_t dport, uint8_t flags)
{
    const Bytes t = tcp(sport, dport, flags);
    return ether(0x86dd, cat(ip6(IPPROTO_TCP, src, "fd99:1::2", t.size()), t));
}

} // namespace

struct CodeCase {
    uint8_t type, code;
    trace_response_t want;
    char letter;
    // The answer's sender: a router unless said (IPv6: not named at all).
    const char *from = nullptr;
};

// Port and protocol unreachables reach the target only when it sent them itself: from a router
// (a firewall's reject) they end the trace there like any other unreachable.
TEST(TraceAnalyse, Icmp4TypeAndCodeTable)
{
    const CodeCase cases[] = {
        {11, 0, TRACE_TTL_EXCEEDED, 0},
        {11, 1, TRACE_NOT_MINE, 0},
        {3, 0, TRACE_UNREACHABLE, 'N'},
        {3, 1, TRACE_UNREACHABLE, 'H'},
        {3, 2, TRACE_REACHED, 0, TARGET4},
        {3, 3, TRACE_REACHED, 0, TARGET4},
        {3, 2, TRACE_UNREACHABLE, 'P'},
        {3, 3, TRACE_UNREACHABLE, 'p'},
        {3, 1, TRACE_UNREACHABLE, 'H', TARGET4},
        {3, 4, TRACE_UNREACHABLE, 'F'},
        {3, 5, TRACE_UNREACHABLE, 'S'},
        {3, 6, TRACE_UNREACHABLE, 'U'},
        {3, 13, TRACE_UNREACHABLE, 'U'},
        {5, 0, TRACE_NOT_MINE, 0},
        {12, 0, TRACE_NOT_MINE, 0},
        {0, 0, TRACE_NOT_MINE, 0},
    };
    for (int kind : {IPPROTO_UDP, IPPROTO_TCP, IPPROTO_ICMP}) {
        for (const auto &c : cases) {
            const Bytes q = kind == IPPROTO_ICMP ? quoted4(IPPROTO_ICMP, echo(8, kIdent, kSeq))
                                                 : quoted4(kind, ports(kIdent, 33435));
            trace_result_t r = probe();
            const char *from = c.from != nullptr ? c.from : ROUTER4;
            const auto got = v4(icmp4_error(c.type, c.code, q, from), kind, r);
            SCOPED_TRACE("kind " + std::to_string(kind) + " type " + std::to_string(c.type) +
                         " code " + std::to_string(c.code) + " from " + from);
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(r.response, c.want);
            if (c.want != TRACE_NOT_MINE) {
                EXPECT_EQ(r.icmp_type, c.type);
                EXPECT_EQ(r.icmp_code, c.code);
                EXPECT_EQ(r.from_port, kind == IPPROTO_ICMP ? 0 : 33435);
            }
            if (c.want == TRACE_UNREACHABLE) {
                EXPECT_EQ(r.icmp_reason, c.letter);
            }
        }
    }
}

TEST(TraceAnalyse, Icmp6TypeAndCodeTable)
{
    const CodeCase cases[] = {
        {3, 0, TRACE_TTL_EXCEEDED, 0},     {3, 1, TRACE_NOT_MINE, 0},
        {1, 0, TRACE_UNREACHABLE, 'N'},    {1, 1, TRACE_UNREACHABLE, 'P'},
        {1, 2, TRACE_UNREACHABLE, 'S'},    {1, 3, TRACE_UNREACHABLE, 'A'},
        {1, 4, TRACE_REACHED, 0, TARGET6}, {1, 4, TRACE_UNREACHABLE, 'p', ROUTER6},
        {1, 4, TRACE_UNREACHABLE, 'p'},    {1, 5, TRACE_UNREACHABLE, 'U'},
        {1, 6, TRACE_UNREACHABLE, 'U'},    {2, 0, TRACE_NOT_MINE, 0},
        {4, 0, TRACE_NOT_MINE, 0},         {129, 0, TRACE_NOT_MINE, 0},
    };
    for (int kind : {IPPROTO_UDP, IPPROTO_TCP, IPPROTO_ICMP}) {
        for (const auto &c : cases) {
            Bytes q;
            if (kind == IPPROTO_ICMP)
                q = quoted6(IPPROTO_ICMPV6, echo(128, kIdent, kSeq));
            else if (kind == IPPROTO_UDP)
                q = quoted6(IPPROTO_UDP, ports(40000, 33435), kIdent);
            else
                q = quoted6(IPPROTO_TCP, ports(kIdent, 80));
            trace_result_t r = probe(0, TARGET6);
            SCOPED_TRACE("kind " + std::to_string(kind) + " type " + std::to_string(c.type) +
                         " code " + std::to_string(c.code) + " from " +
                         (c.from != nullptr ? c.from : "unnamed"));
            EXPECT_EQ(v6(icmp6_error(c.type, c.code, q), kind, r, SIZE_MAX, c.from), c.want);
            if (c.want == TRACE_UNREACHABLE) {
                EXPECT_EQ(r.icmp_reason, c.letter);
            }
        }
    }
}

// A sweep names no destination in its record: the host its quoted probe went to is the one whose
// port unreachable says "reached"; a router's still says unreachable.
TEST(TraceAnalyse, WithoutADestinationTheQuotedProbesOwnIsTheTarget)
{
    const struct {
        bool v6;
        const char *from;
        trace_response_t want;
    } cases[] = {
        {false, TARGET4, TRACE_REACHED},
        {false, ROUTER4, TRACE_UNREACHABLE},
        {true, TARGET6, TRACE_REACHED},
        {true, ROUTER6, TRACE_UNREACHABLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        trace_result_t r = probe();
        r.dst_ip = nadr{};
        const trace_response_t got =
            c.v6 ? v6(icmp6_error(1, 4, quoted6(IPPROTO_ICMPV6, echo(128, kIdent, kSeq))),
                      IPPROTO_ICMP, r, SIZE_MAX, c.from)
                 : v4(icmp4_error(3, 3, quoted4(IPPROTO_ICMP, echo(8, kIdent, kSeq)), c.from),
                      IPPROTO_ICMP, r);
        EXPECT_EQ(got, c.want);
    }
}

TEST(TraceAnalyse, EchoRepliesMatchIdentifierAndSequence)
{
    struct {
        uint8_t type;
        uint16_t id, seq;
        trace_response_t want;
    } cases[] = {
        {0, kIdent, kSeq, TRACE_REACHED},
        {0, kIdent + 1, kSeq, TRACE_NOT_MINE},
        {0, kIdent, kSeq + 1, TRACE_NOT_MINE},
        {8, kIdent, kSeq, TRACE_NOT_MINE},
    };
    for (const auto &c : cases) {
        const Bytes m = echo(c.type, c.id, c.seq);
        trace_result_t r = probe();
        EXPECT_EQ(
            v4(cat(ip4(IPPROTO_ICMP, "10.99.3.2", "10.99.1.2", m.size()), m), IPPROTO_ICMP, r),
            c.want);
        // The same reply to a UDP or TCP probe is never an answer.
        EXPECT_EQ(v4(cat(ip4(IPPROTO_ICMP, "10.99.3.2", "10.99.1.2", m.size()), m), IPPROTO_UDP, r),
                  TRACE_NOT_MINE);
        const Bytes m6 = echo(c.type == 0 ? 129 : 128, c.id, c.seq);
        trace_result_t r6 = probe(0, "fd99:3::2");
        EXPECT_EQ(v6(m6, IPPROTO_ICMP, r6), c.want);
    }
    // A negative sequence number is compared as the 16 bits on the wire.
    trace_result_t r = probe();
    r.seq = -2;
    const Bytes m = echo(0, kIdent, 0xfffe);
    EXPECT_EQ(v4(cat(ip4(IPPROTO_ICMP, "10.99.3.2", "10.99.1.2", m.size()), m), IPPROTO_ICMP, r),
              TRACE_REACHED);
}

TEST(TraceAnalyse, EchoedSendTimeOnlyWhenPlausible)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const auto stamp = [](timeval t) {
        Bytes b(16, 0);
        const int64_t sec = t.tv_sec;
        const int32_t usec = static_cast<int32_t>(t.tv_usec);
        memcpy(&b[0], &sec, 8);
        memcpy(&b[8], &usec, 4);
        return b;
    };
    const timeval earlier = time_add_usec(now, -20000);
    struct {
        const char *what;
        timeval echoed;
        bool taken;
    } cases[] = {
        {"20 ms before the local send time", earlier, true},
        {"in the future", time_add_usec(now, 5000000), false},
        {"older than the time-out allows", time_add_usec(now, -5000000), false},
        {"microseconds out of range", {now.tv_sec, 2000000}, false},
        {"negative", {-5, 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // IPv4: echo header, 20 zero bytes, then the 16-byte send time (a 64-byte packet).
        Bytes m = cat(echo(0, kIdent, kSeq, 20), stamp(c.echoed));
        trace_result_t r = probe();
        r.time_tx = now;
        ASSERT_EQ(
            v4(cat(ip4(IPPROTO_ICMP, "10.99.3.2", "10.99.1.2", m.size()), m), IPPROTO_ICMP, r),
            TRACE_REACHED);
        const timeval want = c.taken ? c.echoed : now;
        EXPECT_EQ(r.time_tx.tv_sec, want.tv_sec);
        EXPECT_EQ(r.time_tx.tv_usec, want.tv_usec);

        // ICMPv6: the send time right after the echo header.
        Bytes m6 = cat(echo(129, kIdent, kSeq), stamp(c.echoed));
        trace_result_t r6 = probe(0, "fd99:3::2");
        r6.time_tx = now;
        ASSERT_EQ(v6(m6, IPPROTO_ICMP, r6), TRACE_REACHED);
        EXPECT_EQ(r6.time_tx.tv_sec, want.tv_sec);
        EXPECT_EQ(r6.time_tx.tv_usec, want.tv_usec);
    }
    // A reply too short to carry the time still reaches, with the local time kept.
    Bytes m = cat(echo(0, kIdent, kSeq, 20), stamp(earlier));
    const Bytes p = cat(ip4(IPPROTO_ICMP, "10.99.3.2", "10.99.1.2", m.size()), m);
    trace_result_t r = probe();
    r.time_tx = now;
    EXPECT_EQ(v4(p, IPPROTO_ICMP, r, 63), TRACE_REACHED);
    EXPECT_EQ(r.time_tx.tv_usec, now.tv_usec);
}

TEST(TraceAnalyse, QuotedPortsAgainstTheProbesPort)
{
    struct {
        uint16_t sport, dport, port;
        trace_response_t want;
    } cases[] = {
        {kIdent, 33435, 0, TRACE_REACHED},          {kIdent, 33435, 33435, TRACE_REACHED},
        {kIdent, 33435, 33436, TRACE_NOT_MINE},     {kIdent + 1, 33435, 0, TRACE_NOT_MINE},
        {kIdent + 1, 33435, 33435, TRACE_NOT_MINE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sport) + "->" + std::to_string(c.dport) + " port " +
                     std::to_string(c.port));
        trace_result_t r = probe(c.port);
        EXPECT_EQ(v4(icmp4_error(3, 3, quoted4(IPPROTO_UDP, ports(c.sport, c.dport)), TARGET4),
                     IPPROTO_UDP, r),
                  c.want);
        if (c.want == TRACE_REACHED) {
            EXPECT_EQ(r.from_port, c.dport);
        }
        // IPv6 UDP probes are known by the source port inside the probe record.
        trace_result_t r6 = probe(c.port, TARGET6);
        EXPECT_EQ(v6(icmp6_error(1, 4, quoted6(IPPROTO_UDP, ports(51000, c.dport), c.sport)),
                     IPPROTO_UDP, r6, SIZE_MAX, TARGET6),
                  c.want);
        trace_result_t t6 = probe(c.port, TARGET6);
        EXPECT_EQ(v6(icmp6_error(1, 4, quoted6(IPPROTO_TCP, ports(c.sport, c.dport))), IPPROTO_TCP,
                     t6, SIZE_MAX, TARGET6),
                  c.want);
    }
    // The quoted protocol must be the probe's.
    trace_result_t r = probe();
    EXPECT_EQ(v4(icmp4_error(11, 0, quoted4(IPPROTO_TCP, ports(kIdent, 33435))), IPPROTO_UDP, r),
              TRACE_NOT_MINE);
    EXPECT_EQ(v6(icmp6_error(3, 0, quoted6(IPPROTO_TCP, ports(kIdent, 33435))), IPPROTO_UDP, r),
              TRACE_NOT_MINE);
}

TEST(TraceAnalyse, ANonAnswerLeavesTheRecordAlone)
{
    trace_result_t r = probe(33436);
    r.from_port = 11;
    r.icmp_type = 99;
    const trace_result_t before = r;
    EXPECT_EQ(v4(icmp4_error(3, 3, quoted4(IPPROTO_UDP, ports(kIdent, 33435))), IPPROTO_UDP, r),
              TRACE_NOT_MINE);
    trace_result_t want = before;
    want.response = TRACE_NOT_MINE;
    EXPECT_TRUE(same_trace_record(r, want));
}

TEST(TraceAnalyse, ShortAndTruncatedPacketsAreNotMine)
{
    // Every cut of a matching answer short of its quoted ports is "not mine"; ASan watches the
    // reads. Each buffer is copied to exactly its length so that a read past it is caught.
    const Bytes full4 = icmp4_error(11, 0, quoted4(IPPROTO_UDP, ports(kIdent, 33435)));
    const size_t need4 = 20 + 8 + 20 + 8;
    ASSERT_EQ(full4.size(), need4);
    for (size_t n = 0; n <= full4.size(); ++n) {
        const Bytes cut(full4.begin(), full4.begin() + n);
        trace_result_t r = probe();
        EXPECT_EQ(traceroute_icmp_analyse(cut.data(), cut.size(), kIdent, IPPROTO_UDP, 1000, &r),
                  n >= need4 ? TRACE_TTL_EXCEEDED : TRACE_NOT_MINE)
            << n;
    }
    const Bytes full6 = icmp6_error(1, 4, quoted6(IPPROTO_UDP, ports(51000, 33435), kIdent));
    for (size_t n = 0; n <= full6.size(); ++n) {
        const Bytes cut(full6.begin(), full6.begin() + n);
        trace_result_t r = probe(0, TARGET6);
        r.from_ip = r.dst_ip;
        r.valid_from_addr = 1;
        EXPECT_EQ(traceroute_icmp6_analyse(cut.data(), cut.size(), kIdent, IPPROTO_UDP, 1000, &r),
                  n >= 60 ? TRACE_REACHED : TRACE_NOT_MINE)
            << n;
    }
    // Header length fields that point past the data, or below the minimum.
    struct {
        const char *what;
        Bytes packet;
    } bad[] = {
        {"outer header length 60 in a 56-byte packet",
         [] {
             Bytes p = icmp4_error(11, 0, quoted4(IPPROTO_UDP, ports(kIdent, 33435)));
             p[0] = 0x4f;
             return p;
         }()},
        {"outer header length 8",
         [] {
             Bytes p = icmp4_error(11, 0, quoted4(IPPROTO_UDP, ports(kIdent, 33435)));
             p[0] = 0x42;
             return p;
         }()},
        {"quoted header length 60 with 8 bytes after 20",
         icmp4_error(11, 0, quoted4(IPPROTO_UDP, ports(kIdent, 33435)))},
        {"not IPv4",
         [] {
             Bytes p = icmp4_error(11, 0, quoted4(IPPROTO_UDP, ports(kIdent, 33435)));
             p[0] = 0x65;
             return p;
         }()},
    };
    bad[2].packet[20 + 8] = 0x4f; // the quoted header now claims 60 bytes
    for (auto &b : bad) {
        trace_result_t r = probe();
        EXPECT_EQ(v4(b.packet, IPPROTO_UDP, r), TRACE_NOT_MINE) << b.what;
    }
    // A longer quoted header is followed correctly when it is all there.
    trace_result_t r = probe();
    Bytes q = quoted4(IPPROTO_UDP, ports(kIdent, 33435), 7);
    EXPECT_EQ(v4(icmp4_error(11, 0, q), IPPROTO_UDP, r), TRACE_TTL_EXCEEDED);
    EXPECT_EQ(r.from_port, 33435);
    // A null buffer is simply not an answer; a null record is an error.
    EXPECT_EQ(traceroute_icmp_analyse(nullptr, 100, kIdent, IPPROTO_UDP, 1000, &r), TRACE_NOT_MINE);
    EXPECT_EQ(traceroute_icmp6_analyse(nullptr, 100, kIdent, IPPROTO_UDP, 1000, &r),
              TRACE_NOT_MINE);
    EXPECT_EQ(
        traceroute_icmp_analyse(full4.data(), full4.size(), kIdent, IPPROTO_UDP, 1000, nullptr),
        TRACE_ERROR);
}

TEST(TraceAnalyse, CapturedTcpAnswers)
{
    constexpr uint16_t dport = 80;
    struct {
        const char *what;
        Bytes frame;
        uint16_t port;
        trace_response_t want;
        const char *from;
    } cases[] = {
        {"SYN/ACK from the target", tcp4_frame("10.99.3.2", dport, kIdent, 0x12), dport,
         TRACE_REACHED, "10.99.3.2"},
        {"RST/ACK from the target", tcp4_frame("10.99.3.2", dport, kIdent, 0x14), dport,
         TRACE_REACHED, "10.99.3.2"},
        {"any port accepted when port is 0", tcp4_frame("10.99.3.2", 443, kIdent, 0x12), 0,
         TRACE_REACHED, "10.99.3.2"},
        {"from another host", tcp4_frame("10.99.3.3", dport, kIdent, 0x12), dport, TRACE_NOT_MINE,
         nullptr},
        {"to another port", tcp4_frame("10.99.3.2", dport, kIdent + 1, 0x12), dport, TRACE_NOT_MINE,
         nullptr},
        {"from another service port", tcp4_frame("10.99.3.2", 443, kIdent, 0x12), dport,
         TRACE_NOT_MINE, nullptr},
        {"time exceeded quoting the probe",
         ether(0x0800, icmp4_error(11, 0, quoted4(IPPROTO_TCP, ports(kIdent, dport)))), dport,
         TRACE_TTL_EXCEEDED, "10.99.2.1"},
        {"time exceeded quoting a UDP probe",
         ether(0x0800, icmp4_error(11, 0, quoted4(IPPROTO_UDP, ports(kIdent, dport)))), dport,
         TRACE_NOT_MINE, nullptr},
        {"IPv6 SYN/ACK", tcp6_frame("fd99:3::2", dport, kIdent, 0x12), dport, TRACE_REACHED,
         "fd99:3::2"},
        {"IPv6 from another host", tcp6_frame("fd99:3::3", dport, kIdent, 0x12), dport,
         TRACE_NOT_MINE, nullptr},
        {"IPv6 time exceeded quoting the probe",
         [] {
             const Bytes m = icmp6_error(3, 0, quoted6(IPPROTO_TCP, ports(kIdent, dport)));
             return ether(0x86dd, cat(ip6(IPPROTO_ICMPV6, "fd99:2::1", "fd99:1::2", m.size()), m));
         }(),
         dport, TRACE_TTL_EXCEEDED, "fd99:2::1"},
        {"IPv6 UDP",
         [] {
             const Bytes t = ports(dport, kIdent);
             return ether(0x86dd, cat(ip6(IPPROTO_UDP, "fd99:3::2", "fd99:1::2", t.size()), t));
         }(),
         dport, TRACE_NOT_MINE, nullptr},
        {"ARP", ether(0x0806, Bytes(28, 0)), dport, TRACE_NOT_MINE, nullptr},
        {"a router's reject quoting the probe",
         ether(0x0800, icmp4_error(3, 3, quoted4(IPPROTO_TCP, ports(kIdent, dport)))), dport,
         TRACE_UNREACHABLE, ROUTER4},
        {"an IPv6 router's reject quoting the probe",
         [] {
             const Bytes m = icmp6_error(1, 4, quoted6(IPPROTO_TCP, ports(kIdent, dport)));
             return ether(0x86dd, cat(ip6(IPPROTO_ICMPV6, ROUTER6, "fd99:1::2", m.size()), m));
         }(),
         dport, TRACE_UNREACHABLE, ROUTER6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        trace_result_t r = probe(c.port, c.frame[12] == 0x86 ? "fd99:3::2" : "10.99.3.2");
        const bpf_packet_data p = frame(c.frame);
        EXPECT_EQ(traceroute_tcp_analyse(&p, kIdent, &r), c.want);
        EXPECT_EQ(r.response, c.want);
        if (c.want == TRACE_NOT_MINE) {
            EXPECT_EQ(r.valid_from_addr, 0);
            continue;
        }
        EXPECT_EQ(r.valid_from_addr, 1);
        EXPECT_EQ(ip_compare(r.from_ip, addr(c.from)), 0);
        EXPECT_EQ(r.time_rx.tv_sec, 1700000000);
        EXPECT_EQ(r.time_rx.tv_usec, 123456);
        if (c.want == TRACE_REACHED) {
            EXPECT_EQ(r.tcp_flags, c.frame[c.frame.size() - 20 + 13]);
            EXPECT_EQ(r.from_port, kIdent);
            EXPECT_EQ(r.bytes_rx, c.frame[12] == 0x86 ? 20 : 40);
        }
        if (c.want == TRACE_UNREACHABLE) {
            EXPECT_EQ(r.icmp_reason, 'p');
        }
    }
    // The same rejects from the target itself reach it.
    const Bytes m6 = icmp6_error(1, 4, quoted6(IPPROTO_TCP, ports(kIdent, dport)));
    for (const Bytes &f :
         {ether(0x0800, icmp4_error(3, 3, quoted4(IPPROTO_TCP, ports(kIdent, dport)), TARGET4)),
          ether(0x86dd, cat(ip6(IPPROTO_ICMPV6, TARGET6, "fd99:1::2", m6.size()), m6))}) {
        trace_result_t r = probe(dport, f[12] == 0x86 ? TARGET6 : TARGET4);
        const bpf_packet_data p = frame(f);
        EXPECT_EQ(traceroute_tcp_analyse(&p, kIdent, &r), TRACE_REACHED) << int(f[12]);
    }
}

TEST(TraceAnalyse, CapturedFramesOfOtherLinkTypesAndCuts)
{
    const Bytes f4 = tcp4_frame("10.99.3.2", 80, kIdent, 0x12);
    const Bytes raw(f4.begin() + 14, f4.end());
    Bytes null4(4, 0);
    const uint32_t fam = AF_INET;
    memcpy(null4.data(), &fam, 4);
    null4 = cat(null4, raw);
    for (const auto &[bytes, dlt] : {std::pair{raw, NADR_DLT_RAW}, std::pair{null4, NADR_DLT_NULL},
                                     std::pair{f4, NADR_DLT_EN10MB}}) {
        trace_result_t r = probe(80);
        const bpf_packet_data p = frame(bytes, dlt);
        EXPECT_EQ(traceroute_tcp_analyse(&p, kIdent, &r), TRACE_REACHED) << dlt;
    }
    // An unknown link type, a tick (no frame) and no packet are not answers.
    trace_result_t r = probe(80);
    bpf_packet_data p = frame(f4, 105);
    EXPECT_EQ(traceroute_tcp_analyse(&p, kIdent, &r), TRACE_NOT_MINE);
    p = frame(f4);
    p.frame = nullptr;
    EXPECT_EQ(traceroute_tcp_analyse(&p, kIdent, &r), TRACE_NOT_MINE);
    EXPECT_EQ(traceroute_tcp_analyse(nullptr, kIdent, &r), TRACE_NOT_MINE);
    // Every cut short of the TCP flags byte is not an answer (IPv4, then IPv6).
    for (const Bytes &full : {f4, tcp6_frame("fd99:3::2", 80, kIdent, 0x12)}) {
        const size_t need = full.size() - 20 + 14;
        for (size_t n = 0; n <= full.size(); ++n) {
            const Bytes cut(full.begin(), full.begin() + n);
            trace_result_t rr = probe(80, full[12] == 0x86 ? "fd99:3::2" : "10.99.3.2");
            const bpf_packet_data pc = frame(cut);
            EXPECT_EQ(traceroute_tcp_analyse(&pc, kIdent, &rr),
                      n >= need ? TRACE_REACHED : TRACE_NOT_MINE)
                << n;
        }
    }
    // Ethernet padding after a short IPv4 packet is not taken for data.
    Bytes padded = f4;
    padded.resize(f4.size() + 6, 0xee);
    trace_result_t rp = probe(80);
    const bpf_packet_data pp = frame(padded);
    EXPECT_EQ(traceroute_tcp_analyse(&pp, kIdent, &rp), TRACE_REACHED);
    EXPECT_EQ(rp.bytes_rx, 40);
}

TEST(PortScan, ProbeFlagsByScanType)
{
    const int want[] = {0x02, 0x00, 0x01, -1, 0x29, -1, -1, -1, -1};
    for (unsigned t = 0; t < 9; ++t)
        EXPECT_EQ(tcp_scan_probe_flags(t), want[t]) << t;
    EXPECT_EQ(tcp_scan_probe_flags(255), -1);
}

TEST(PortScan, AnswersAcceptedByScanType)
{
    struct {
        const char *what;
        uint8_t flags;
        std::vector<unsigned> accepted;
    } cases[] = {
        {"SYN/ACK", 0x12, {0}},
        {"ACK", 0x10, {0}},
        {"SYN", 0x02, {0}},
        {"RST", 0x04, {0, 1, 2, 4, 7}},
        {"RST/ACK", 0x14, {0, 1, 2, 4, 7}},
        {"FIN", 0x01, {}},
        {"none", 0x00, {}},
    };
    const nadr target = addr("10.99.3.2");
    const nadr target6 = addr("fd99:3::2");
    for (const auto &c : cases) {
        for (unsigned t = 0; t < 10; ++t) {
            const bool want =
                std::find(c.accepted.begin(), c.accepted.end(), t) != c.accepted.end();
            SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(t));
            EXPECT_EQ(tcp_scan_accepts(t, c.flags), want ? 1 : 0);
            const Bytes f4 = tcp4_frame("10.99.3.2", 8080, 40001, c.flags);
            const Bytes f6 = tcp6_frame("fd99:3::2", 8080, 40001, c.flags);
            const bpf_packet_data p4 = frame(f4), p6 = frame(f6);
            uint8_t flags = 0xaa;
            EXPECT_EQ(TCPGetPort(&p4, t, &flags, target), want ? 8080 : 0);
            EXPECT_EQ(flags, want ? c.flags : 0xaa);
            flags = 0xaa;
            EXPECT_EQ(TCPGetPort(&p6, t, &flags, target6), want ? 8080 : 0);
            EXPECT_EQ(flags, want ? c.flags : 0xaa);
        }
    }
}

TEST(PortScan, AnswersFromElsewhereOrCutShortAreRefused)
{
    const Bytes f4 = tcp4_frame("10.99.3.2", 8080, 40001, 0x04);
    const Bytes f6 = tcp6_frame("fd99:3::2", 8080, 40001, 0x04);
    const bpf_packet_data p4 = frame(f4), p6 = frame(f6);
    uint8_t flags = 0;
    EXPECT_EQ(TCPGetPort(&p4, 1, &flags, addr("10.99.3.3")), 0);
    EXPECT_EQ(TCPGetPort(&p6, 1, &flags, addr("fd99:3::3")), 0);
    // The family of the frame must be the target's.
    EXPECT_EQ(TCPGetPort(&p4, 1, &flags, addr("fd99:3::2")), 0);
    EXPECT_EQ(TCPGetPort(&p6, 1, &flags, addr("10.99.3.2")), 0);
    EXPECT_EQ(TCPGetPort(&p4, 1, &flags, nadr{}), 0);
    EXPECT_EQ(TCPGetPort(nullptr, 1, &flags, addr("10.99.3.2")), 0);
    // Source port 0 is no answer (0 is the refusal), and a refusal reports no flags.
    const Bytes zero = tcp4_frame("10.99.3.2", 0, 40001, 0x04);
    const bpf_packet_data pz = frame(zero);
    flags = 0xaa;
    EXPECT_EQ(TCPGetPort(&pz, 1, &flags, addr("10.99.3.2")), 0);
    EXPECT_EQ(flags, 0xaa);
    for (const auto &[full, target] :
         {std::pair{f4, addr("10.99.3.2")}, std::pair{f6, addr("fd99:3::2")}}) {
        const size_t need = full.size() - 20 + 14;
        for (size_t n = 0; n <= full.size(); ++n) {
            const Bytes cut(full.begin(), full.begin() + n);
            const bpf_packet_data p = frame(cut);
            EXPECT_EQ(TCPGetPort(&p, 1, nullptr, target), n >= need ? 8080 : 0) << n;
        }
    }
}

// Answers to a scan whose probes all left from one port: only segments to that port count, so
// other traffic of the target and the scan's own probes (seen on lo) are no answers.
TEST(PortScan, AnswersToTheScansOwnPortOnly)
{
    const nadr target = addr("10.99.3.2");
    const nadr target6 = addr("fd99:3::2");
    struct {
        uint16_t to;
        uint16_t want;
    } cases[] = {{40001, 8080}, {40002, 0}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        const Bytes f4 = tcp4_frame("10.99.3.2", 8080, 40001, 0x12);
        const Bytes f6 = tcp6_frame("fd99:3::2", 8080, 40001, 0x12);
        const bpf_packet_data p4 = frame(f4), p6 = frame(f6);
        uint8_t flags = 0;
        EXPECT_EQ(TCPGetPortTo(&p4, 0, &flags, target, c.to), c.want);
        EXPECT_EQ(TCPGetPortTo(&p6, 0, &flags, target6, c.to), c.want);
    }
    // The rules of TCPGetPort still hold: sender, family and the scan type's flags.
    const Bytes rst = tcp4_frame("10.99.3.2", 8080, 40001, 0x04);
    const Bytes syn = tcp4_frame("10.99.3.2", 8080, 40001, 0x01);
    const bpf_packet_data pr = frame(rst), ps = frame(syn);
    uint8_t flags = 0;
    EXPECT_EQ(TCPGetPortTo(&pr, 7, &flags, target, 40001), 8080);
    EXPECT_EQ(flags, 0x04);
    EXPECT_EQ(TCPGetPortTo(&pr, 7, &flags, addr("10.99.3.3"), 40001), 0);
    EXPECT_EQ(TCPGetPortTo(&pr, 7, &flags, target6, 40001), 0);
    EXPECT_EQ(TCPGetPortTo(&ps, 0, &flags, target, 40001), 0);
    EXPECT_EQ(TCPGetPortTo(nullptr, 0, &flags, target, 40001), 0);
}

TEST(PortScan, ProbesCarryTheScanTypesFlags)
{
    const nadr src = addr("10.99.1.2"), dst = addr("10.99.3.2");
    const nadr src6 = addr("fd99:1::2"), dst6 = addr("fd99:3::2");
    uint8_t buf[256];
    for (unsigned t : {3u, 5u, 6u, 7u, 9u}) {
        memset(buf, 0x5a, sizeof buf);
        uint16_t len = sizeof buf;
        create_tcp_with_flags(nullptr, t, 80, buf, &len, src, dst);
        EXPECT_EQ(len, sizeof buf) << t;
        EXPECT_EQ(buf[0], 0x5a) << t;
    }
    for (unsigned t : {0u, 1u, 2u, 4u}) {
        uint16_t len = sizeof buf;
        create_tcp_with_flags(nullptr, t, 80, buf, &len, src, dst);
        ASSERT_EQ(len, 64) << t;
        EXPECT_EQ(buf[8], 64);
        EXPECT_EQ(buf[33], tcp_scan_probe_flags(t));
        const unsigned sport = (buf[20] << 8) | buf[21];
        EXPECT_GE(sport, 32767u);
        EXPECT_LE(sport, 65533u);
        EXPECT_EQ((buf[22] << 8) | buf[23], 80);

        const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
        len = sizeof buf;
        create_tcp_with_flags(mac, t, 443, buf, &len, src6, dst6);
        ASSERT_EQ(len, 98) << t;
        EXPECT_EQ(0, memcmp(buf, mac, 6));
        EXPECT_EQ(buf[21], 64);
        EXPECT_EQ(buf[67], tcp_scan_probe_flags(t));
    }
    // Too small a buffer builds nothing.
    uint16_t len = 63;
    create_tcp_with_flags(nullptr, 0, 80, buf, &len, src, dst);
    EXPECT_EQ(len, 63);
    create_tcp_with_flags(nullptr, 0, 80, buf, nullptr, src, dst);
}

TEST(ProbeSockets, BadArgumentsFailClearly)
{
    const nadr none{};
    const nadr v4 = addr("127.0.0.1");
    EXPECT_EQ(setupsockets("", -1, -1, none), -1);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
    nadr src{};
    EXPECT_EQ(net_getsourceaddress(&src, none), -1);
    EXPECT_EQ(net_getsourceaddress(nullptr, v4), -1);
    char name[17] = "x";
    EXPECT_EQ(net_getsourceinterface(name, none), -1);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(net_getsourceinterface(nullptr, v4), -1);
    const uint8_t data[8] = {};
    EXPECT_EQ(send_packet(3, 0, 1, data, 8, none), -1);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
    EXPECT_EQ(send_packet(-1, 0, 1, data, 0, v4), 0);
    EXPECT_EQ(send_packet(-1, 0, 1, data, 8, v4), -1);
    EXPECT_STREQ(getlastnetworkerror(), strerror(EBADF));
    EXPECT_EQ(send_packet(-1, 0, 1, nullptr, 8, v4), -1);
    EXPECT_EQ(send_packet(-1, 0, 1, data, -4, v4), -1);
    EXPECT_EQ(trysendingUDP(9, 100, none), -1);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");

    int calls = 0;
    const auto count = [](uint16_t, int, int, int, void *ctx) { ++*static_cast<int *>(ctx); };
    EXPECT_EQ(connect_async(-1, 80, 100, &calls, count, none), -1);
    EXPECT_EQ(calls, 0); // another family: no callback
    EXPECT_EQ(connect_async(-1, 80, 100, &calls, count, v4), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errno, EBADF);

    trace_result_t r{};
    EXPECT_EQ(traceroute_recv(-1, 100, 1, IPPROTO_ICMP, &r), TRACE_ERROR);
    EXPECT_STREQ(getlastnetworkerror(), strerror(EBADF));
    EXPECT_EQ(traceroute_recv(-1, 100, 1, 99, &r), TRACE_ERROR);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid probe kind");
    EXPECT_EQ(traceroute_recv(-1, 100, 1, IPPROTO_ICMP, nullptr), TRACE_ERROR);
}

TEST(ProbeSockets, ZeroTimeoutReturnsAtOnceWithoutReading)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    trace_result_t r{};
    EXPECT_EQ(traceroute_recv(sv[0], 0, 1, IPPROTO_UDP, &r), TRACE_TIMEOUT);
    EXPECT_EQ(r.prot, IPPROTO_UDP);
    EXPECT_NE(r.time_rx.tv_sec, 0);
    char c;
    EXPECT_EQ(recv(sv[0], &c, 1, MSG_DONTWAIT), 1); // still there: nothing was read
    // A datagram from a sender of neither family is an error, not an answer.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(traceroute_recv(sv[0], 500, 1, IPPROTO_UDP, &r), TRACE_ERROR);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
    close(sv[0]);
    close(sv[1]);
}
