// The scan's range, identifiers, progress scale and text without traffic to any host: a table
// of prefixes per family, the responder lines for each set of show flags with fixed lookups,
// and a sweep whose last address is the family's highest, into a namespace of its own where a
// veth pair with no addresses takes the probes and nobody answers.
#include "NetScanLab.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using netscantest::addr;
using netscantest::text;

namespace
{

TEST(NetScanRange, Table)
{
    struct Case {
        const char *target;
        int64_t prefix;
        const char *first, *last;
        double count;
        int64_t prefixAfter;
    } cases[] = {
        {"192.168.1.77", 24, "192.168.1.1", "192.168.1.254", 254, 24},
        {"192.168.1.77", 30, "192.168.1.77", "192.168.1.78", 2, 30},
        {"192.168.1.77", 31, "192.168.1.76", "192.168.1.77", 2, 31},
        {"192.168.1.77", 32, "192.168.1.77", "192.168.1.77", 1, 32},
        {"192.168.1.77", 40, "192.168.1.77", "192.168.1.77", 1, 32},
        {"192.168.1.77", 128, "192.168.1.77", "192.168.1.77", 1, 32},
        {"255.255.255.255", 32, "255.255.255.255", "255.255.255.255", 1, 32},
        {"10.1.2.3", 1, "0.0.0.1", "127.255.255.254", 2147483646, 1},
        {"fd99::1:77", 128, "fd99::1:77", "fd99::1:77", 1, 128},
        {"fd99::1:77", 127, "fd99::1:76", "fd99::1:77", 2, 127},
        {"fd99::1:77", 120, "fd99::1:0", "fd99::1:ff", 256, 120},
        {"fd99::1:77", 64, "fd99::", "fd99::ffff:ffff:ffff:ffff", 18446744073709551616.0, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + "/" + std::to_string(c.prefix));
        int64_t prefix = c.prefix;
        const std::optional<NetScanRange> r = NetScan::scanRange(addr(c.target), prefix);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(text(r->first), QLatin1String(c.first));
        EXPECT_EQ(text(r->last), QLatin1String(c.last));
        EXPECT_EQ(r->count, c.count);
        EXPECT_EQ(prefix, c.prefixAfter);
    }
    nadr none{};
    int64_t prefix = 24;
    EXPECT_FALSE(NetScan::scanRange(none, prefix).has_value());
}

// The bar holds an int: short sweeps count probes, longer ones are scaled.
TEST(NetScanRange, ProgressScale)
{
    EXPECT_EQ(NetScan::progressMaximum(254), 254);
    EXPECT_EQ(NetScan::progressValue(254, 17), 17);
    const double big = 18446744073709551616.0;
    EXPECT_EQ(NetScan::progressMaximum(big), NetScan::PROGRESS_SCALE);
    EXPECT_EQ(NetScan::progressValue(big, 1000000), 0);
    EXPECT_EQ(NetScan::progressValue(big, int64_t(9.2e18)), 498732);
}

// Each scan takes the next identifier; after 65535 comes 0.
TEST(NetScanRange, Identifiers)
{
    NetScan::setNetScanIdent(24000);
    EXPECT_EQ(NetScan::nextNetScanIdent(), 24000);
    EXPECT_EQ(NetScan::nextNetScanIdent(), 24001);
    NetScan::setNetScanIdent(65535);
    EXPECT_EQ(NetScan::nextNetScanIdent(), 65535);
    EXPECT_EQ(NetScan::nextNetScanIdent(), 0);
}

trace_result_t reply(const char *from, int usec)
{
    trace_result_t r{};
    r.from_ip = addr(from);
    r.time_tx = {1000, 500000};
    r.time_rx = {1000 + (500000 + usec) / 1000000, suseconds_t((500000 + usec) % 1000000)};
    r.response = TRACE_REACHED;
    return r;
}

TEST(NetScanText, LinesPerShowFlags)
{
    TraceLookups lookups;
    lookups.name = [](const nadr &a, int) {
        return text(a) == QLatin1String("10.99.60.2") ? QStringLiteral("two.test") : text(a);
    };
    lookups.asn = [](const nadr &a, int) -> int64_t {
        return text(a) == QLatin1String("10.99.60.2") ? 64512 : -1;
    };
    lookups.country = [](const nadr &a, int) {
        return text(a) == QLatin1String("10.99.60.2") ? QStringLiteral("NL") : QString();
    };
    const std::vector<trace_result_t> results = {reply("10.99.60.2", 1234),
                                                 reply("10.99.60.9", 12345678)};
    const nadr first = addr("10.99.60.1"), last = addr("10.99.60.14");
    const QString heading = QStringLiteral("Scan network: 10.99.60.1 to 10.99.60.14\n"
                                           "     Queried: 14\n   Responded: 2\n");
    struct Case {
        bool address, asn, location, names;
        const char *line1, *line2;
    } cases[] = {
        {true, true, true, true, "10.99.60.2 [AS64512]     1.234 ms  (NL) two.test",
         "10.99.60.9 12345.678 ms  10.99.60.9"},
        {false, false, false, false, "     1.234 ms ", " 12345.678 ms "},
        {true, false, false, false, "10.99.60.2     1.234 ms ", "10.99.60.9 12345.678 ms "},
        {false, true, true, false, " [AS64512]     1.234 ms  (NL)", " 12345.678 ms "},
        {false, false, false, true, "     1.234 ms  two.test", " 12345.678 ms  10.99.60.9"},
    };
    for (const Case &c : cases) {
        netscan_opts o;
        o.show_address = c.address;
        o.show_asn = c.asn;
        o.show_location = c.location;
        o.show_names = c.names;
        SCOPED_TRACE(c.line1);
        EXPECT_EQ(NetScan::formatResults(first, last, 14, results, o, lookups),
                  heading + QLatin1Char('\n') + QLatin1String(c.line1) + QLatin1Char('\n') +
                      QLatin1String(c.line2));
    }
    // No responder: the heading, one line break and nothing more.
    EXPECT_EQ(NetScan::formatResults(first, last, 14, {}, netscan_opts{}, lookups),
              heading.left(heading.size() - 1).replace(QStringLiteral("Responded: 2"),
                                                       QStringLiteral("Responded: 0")) +
                  QLatin1Char('\n'));
    // An address that cannot be printed leaves the heading empty.
    EXPECT_TRUE(NetScan::makeHeading(nadr{}, last, 1, 0).isEmpty());
}

// A range ending at the family's highest address stops after it: the increment wraps to the
// all-zero address, which must not start the family over.
TEST(NetScanSweep, HighestAddressEndsSweep)
{
    testnet::ScopedNetns ns("nsdummy");
    ns.ip("link add va0 type veth peer name vb0");
    ns.ip("link set va0 up");
    ns.ip("link set vb0 up");
    // The multicast range is routed over the link only once the link's carrier is up.
    const std::string routed = "ip -n " + ns.name() +
                               " -6 route get ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe >/dev/null 2>&1";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testnet::run(routed) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(testnet::run(routed), 0) << "no route over the link";
    testnet::Enter in(ns.name());
    const int sock = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    ASSERT_GE(sock, 0);
    netscantest::ScanRun run(127);
    run.opts->pingsleep = 0;
    run.opts->timeout = 50;
    NetScan scan(run.context(), run.opts);
    const nadr last = addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    scan.runNetScan(sock, sock, addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"), last, 4242, 2);
    ::close(sock);
    EXPECT_TRUE(run.errors.isEmpty()) << run.errors.join(QLatin1Char(';')).toStdString();
    EXPECT_EQ(scan.queried(), 2);
    EXPECT_TRUE(run.text().contains(QStringLiteral("Queried: 2\n"))) << run.text().toStdString();
}

} // namespace
