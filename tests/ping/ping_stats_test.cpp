// The ping's statistics and text over reply patterns: all replies, none, reply/time-out/reply,
// unreachable answers, one probe and no probe at all, with and without the jitter.
#include "Ping.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

constexpr int64_t TIMEOUT = -1;
constexpr int64_t UNREACHABLE = -2; // a router's destination-unreachable answer

trace_result_t reply(uint16_t seq, int64_t rttUsec)
{
    trace_result_t r{};
    r.seq = int16_t(seq);
    r.bytes_tx = 112;
    r.time_tx = {1000, 500000};
    const int64_t rx = int64_t(1000) * 1000000 + 500000 + (rttUsec < 0 ? 0 : rttUsec);
    r.time_rx = {time_t(rx / 1000000), suseconds_t(rx % 1000000)};
    r.from_ip.family = AF_INET;
    inet_pton(AF_INET, "10.99.3.2", r.from_ip.addr);
    r.response = rttUsec == UNREACHABLE ? TRACE_UNREACHABLE
                 : rttUsec < 0          ? TRACE_TIMEOUT
                                        : TRACE_REACHED;
    if (rttUsec == UNREACHABLE) {
        inet_pton(AF_INET, "10.99.2.2", r.from_ip.addr);
        r.icmp_type = 3; // destination unreachable: host
        r.icmp_code = 1;
    }
    return r;
}

std::vector<trace_result_t> pattern(const std::vector<int64_t> &rtts)
{
    std::vector<trace_result_t> out;
    for (size_t i = 0; i < rtts.size(); ++i) {
        out.push_back(reply(uint16_t(i), rtts[i]));
    }
    return out;
}

struct Case {
    const char *name;
    std::vector<int64_t> rtts;      // µs, TIMEOUT or UNREACHABLE for a probe without reply
    std::string packets;            // the second line of the statistics
    std::string roundTrip;          // the third; empty: no such line
    std::string jitter;             // the fourth (jitter shown); empty: no such line
    std::vector<std::string> lines; // the reply lines with the jitter shown
};

class PingStatsTable : public ::testing::TestWithParam<Case>
{
};

std::vector<std::string> splitLines(const QString &text)
{
    std::vector<std::string> out;
    for (const QString &l : text.split(QLatin1Char('\n'))) {
        out.push_back(l.toStdString());
    }
    if (!out.empty() && out.back().empty()) {
        out.pop_back();
    }
    return out;
}

TEST_P(PingStatsTable, SummaryAndLines)
{
    const Case &c = GetParam();
    const std::vector<trace_result_t> results = pattern(c.rtts);
    PingStatistics stats;
    for (const trace_result_t &r : results) {
        stats.add(r);
    }
    std::vector<std::string> want = {"--- target ping statistics ---", c.packets};
    for (const std::string &line : {c.roundTrip, c.jitter}) {
        if (!line.empty()) {
            want.push_back(line);
        }
    }
    EXPECT_EQ(splitLines(stats.summary(QStringLiteral("target"), true)), want);
    // Without the jitter box the jitter line is left out.
    if (!c.jitter.empty()) {
        want.pop_back();
    }
    EXPECT_EQ(splitLines(stats.summary(QStringLiteral("target"), false)), want);

    ping_opts opts;
    opts.show_jitter = true;
    EXPECT_EQ(splitLines(Ping::formatPingOutput(results, opts)), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, PingStatsTable,
    ::testing::Values(
        Case{"AllReplies",
             {10000, 12000, 11000},
             "3 packets transmitted, 3 packets received, 0.0% packet loss",
             "round-trip min/avg/max/stddev = 10.000/11.000/12.000/0.816 ms",
             "jitter min/avg/max/stddev = 1000/1500/2000/500 usec",
             {"112 bytes from 10.99.3.2, icmp_seq=0 time=10.000 ms",
              "112 bytes from 10.99.3.2, icmp_seq=1 time=12.000 ms jitter=2000 usec",
              "112 bytes from 10.99.3.2, icmp_seq=2 time=11.000 ms jitter=1000 usec"}},
        // No reply: no round-trip times, so no lines of zeros for them.
        Case{"NoReply",
             {TIMEOUT, TIMEOUT, TIMEOUT, TIMEOUT, TIMEOUT},
             "5 packets transmitted, 0 packets received, 100.0% packet loss",
             "",
             "",
             {"Request timeout for icmp_seq 0", "Request timeout for icmp_seq 1",
              "Request timeout for icmp_seq 2", "Request timeout for icmp_seq 3",
              "Request timeout for icmp_seq 4"}},
        // A router's unreachable answer is no time-out; nor is it a reply.
        Case{"Unreachable",
             {UNREACHABLE, UNREACHABLE},
             "2 packets transmitted, 0 packets received, 100.0% packet loss",
             "",
             "",
             {"Destination unreachable from 10.99.2.2 for icmp_seq 0 (host unreachable)",
              "Destination unreachable from 10.99.2.2 for icmp_seq 1 (host unreachable)"}},
        Case{"ReplyUnreachableReply",
             {10000, UNREACHABLE, 13000},
             "3 packets transmitted, 2 packets received, 33.3% packet loss",
             "round-trip min/avg/max/stddev = 10.000/11.500/13.000/1.500 ms",
             "jitter min/avg/max/stddev = 3000/3000/3000/0 usec",
             {"112 bytes from 10.99.3.2, icmp_seq=0 time=10.000 ms",
              "Destination unreachable from 10.99.2.2 for icmp_seq 1 (host unreachable)",
              "112 bytes from 10.99.3.2, icmp_seq=2 time=13.000 ms jitter=13000 usec"}},
        // The line after a time-out shows a jitter equal to its own RTT; the statistics take
        // the difference between the two replies.
        Case{"ReplyTimeoutReply",
             {10000, TIMEOUT, 13000},
             "3 packets transmitted, 2 packets received, 33.3% packet loss",
             "round-trip min/avg/max/stddev = 10.000/11.500/13.000/1.500 ms",
             "jitter min/avg/max/stddev = 3000/3000/3000/0 usec",
             {"112 bytes from 10.99.3.2, icmp_seq=0 time=10.000 ms",
              "Request timeout for icmp_seq 1",
              "112 bytes from 10.99.3.2, icmp_seq=2 time=13.000 ms jitter=13000 usec"}},
        Case{"OneProbe",
             {12345},
             "1 packets transmitted, 1 packets received, 0.0% packet loss",
             "round-trip min/avg/max/stddev = 12.345/12.345/12.345/0.000 ms",
             "jitter min/avg/max/stddev = 0/0/0/0 usec",
             {"112 bytes from 10.99.3.2, icmp_seq=0 time=12.345 ms"}},
        Case{"NoProbe",
             {},
             "0 packets transmitted, 0 packets received, 100.0% packet loss",
             "",
             "",
             {}},
        // Four replies out of five, with jitter samples that do not come out whole in binary.
        Case{"FourOfFive",
             {11870, 13115, TIMEOUT, 12053, 12570},
             "5 packets transmitted, 4 packets received, 20.0% packet loss",
             "round-trip min/avg/max/stddev = 11.870/12.402/13.115/0.485 ms",
             "jitter min/avg/max/stddev = 517/941/1245/309 usec",
             {"112 bytes from 10.99.3.2, icmp_seq=0 time=11.870 ms",
              "112 bytes from 10.99.3.2, icmp_seq=1 time=13.115 ms jitter=1245 usec",
              "Request timeout for icmp_seq 2",
              "112 bytes from 10.99.3.2, icmp_seq=3 time=12.053 ms jitter=12053 usec",
              "112 bytes from 10.99.3.2, icmp_seq=4 time=12.570 ms jitter=517 usec"}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A long run keeps its statistics as sums: the same figures as over the whole list, whatever
// its length, and the sequence number shown wraps with the one on the wire.
TEST(PingStats, RunningSumsOverLongRun)
{
    PingStatistics stats;
    const uint64_t n = 70000;
    for (uint64_t i = 0; i < n; ++i) {
        stats.add(reply(uint16_t(i), i % 10 == 9 ? TIMEOUT : int64_t(1000 + (i % 2) * 200)));
    }
    EXPECT_EQ(stats.transmitted(), n);
    EXPECT_EQ(stats.received(), n - n / 10);
    EXPECT_NEAR(stats.loss(), 0.1, 1e-12);
    EXPECT_NEAR(stats.min(), 0.001, 1e-12);
    EXPECT_NEAR(stats.max(), 0.0012, 1e-12);
    EXPECT_NEAR(stats.jitterMax(), 0.0002, 1e-12);
    EXPECT_GE(stats.stddev(), 0.0);
    ping_opts opts;
    EXPECT_EQ(Ping::formatPingOutput({reply(uint16_t(65537), TIMEOUT)}, opts),
              QStringLiteral("Request timeout for icmp_seq 1\n"));
}

// The same reply many times: the radicand of the spread can come out below zero through
// rounding; it shows as no spread rather than as "nan".
TEST(PingStats, EqualRepliesHaveNoSpread)
{
    PingStatistics stats;
    for (int i = 0; i < 1000; ++i) {
        stats.add(reply(uint16_t(i), 1234));
    }
    const QString s = stats.summary(QStringLiteral("h"), true);
    EXPECT_FALSE(s.contains(QStringLiteral("nan"))) << s.toStdString();
    EXPECT_TRUE(s.contains(QStringLiteral("= 1.234/1.234/1.234/0.000 ms"))) << s.toStdString();
    EXPECT_TRUE(s.contains(QStringLiteral("= 0/0/0/0 usec"))) << s.toStdString();
}

// The header names the protocol by family, the chosen interface or else the source interface
// and address, the host and the payload.
TEST(PingText, Header)
{
    auto opts = std::make_shared<ping_opts>();
    opts->hostName = QStringLiteral("target.test");
    opts->payload = 64;
    TraceContext ctx;
    ctx.address.family = AF_INET;
    inet_pton(AF_INET, "10.99.3.2", ctx.address.addr);
    ctx.source_interface = QStringLiteral("eth0");
    ctx.source_address = QStringLiteral("10.99.1.2");
    {
        Ping ping(ctx, opts);
        EXPECT_EQ(ping.header(),
                  QStringLiteral(
                      "PING (icmp)   eth0 10.99.1.2 --> target.test (10.99.3.2):64 data bytes\n"));
    }
    opts->interface = QStringLiteral("veth7");
    ctx.address.family = AF_INET6;
    std::memset(ctx.address.addr, 0, sizeof ctx.address.addr);
    inet_pton(AF_INET6, "fd99:3::2", ctx.address.addr);
    Ping ping(ctx, opts);
    EXPECT_EQ(ping.header(),
              QStringLiteral("PING (icmp6)   veth7 --> target.test (fd99:3::2):64 data bytes\n"));
}

// A reply whose sender cannot be written as text gives an empty line, not a broken one.
TEST(PingText, UnprintableSenderGivesEmptyLine)
{
    trace_result_t r = reply(0, 1000);
    r.from_ip.family = 77;
    ping_opts opts;
    EXPECT_EQ(Ping::formatPingOutput({r}, opts), QStringLiteral("\n"));
}

} // namespace
