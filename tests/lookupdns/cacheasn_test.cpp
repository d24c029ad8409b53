// AS lookups: dig against the laboratory's IP-to-AS records, the cache and its 300 s rule, the
// parsers' edge cases, a hanging dig at the exit, and whois routes from a loopback
// routing-registry server.
#include "Bogons.h"
#include "CacheASN.h"
#include "Defaults.h"
#include "ExitGate.h"
#include "WrapDispatchQueue.h"
#include "lookup_lab.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
using lookuplab::addr;
using lookuplab::msSince;
using lookuplab::waitFor;

using clk = std::chrono::steady_clock;

std::string text(const netmask_t &m)
{
    char buf[64];
    return std::string(address_to_string(buf, sizeof buf, m.addr) ? buf : "") + "/" +
           std::to_string(m.prefixlen);
}

std::vector<std::string> texts(const QList<netmask_t> &routes)
{
    std::vector<std::string> out;
    for (const netmask_t &m : routes) {
        out.push_back(text(m));
    }
    return out;
}

void useLabServices()
{
    Defaults::shared().saveString(ASN_ZONE_KEY, QStringLiteral("asn.pl.test"));
    Defaults::shared().saveString(ASN_WHOIS_KEY, QStringLiteral("127.0.0.1"));
}

TEST(CacheASN, QueryNames)
{
    const QString zone = QStringLiteral("asn.example");
    // Every address of one /24 or /64 shares its query name.
    EXPECT_EQ(asn_query_name(addr("192.0.2.1"), ASN_ORIGIN, zone),
              QStringLiteral("0.2.0.192.origin.asn.example."));
    EXPECT_EQ(asn_query_name(addr("192.0.2.254"), ASN_PEER, zone),
              QStringLiteral("0.2.0.192.peer.asn.example."));
    EXPECT_EQ(asn_query_name(addr("2001:db8:1:2:3::4"), ASN_ORIGIN6, zone),
              QStringLiteral("2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.example."));
    EXPECT_EQ(asn_query_name(nadr{}, ASN_ORIGIN, zone), std::nullopt);
}

TEST(CacheASN, SettingsThatAreNoHostNamesAreRefused)
{
    for (const char *bad : {"-h", "a b", "", "x;y", "a..b", "--help"}) {
        Defaults::shared().saveString(ASN_ZONE_KEY, QString::fromLatin1(bad));
        EXPECT_EQ(asn_zone(), std::nullopt) << bad;
    }
    Defaults::shared().saveString(ASN_ZONE_KEY, QStringLiteral("asn.pl.test."));
    EXPECT_EQ(asn_zone(), QStringLiteral("asn.pl.test"));
    Defaults::shared().saveString(ASN_ZONE_KEY, QStringLiteral("-x"));
    QList<asn_rec> records;
    QString error;
    EXPECT_TRUE(asn_origin_records(addr("192.0.2.1"), ASN_ORIGIN, 500, records, error, false));
    EXPECT_EQ(error, QStringLiteral("asn lookup failed."));
}

TEST(CacheASN, ParsersEdgeCases)
{
    QList<asn_rec> recs;
    QString error;
    EXPECT_FALSE(asn_parse_origin({QStringLiteral("\"64501 64502 | 10.0.0.0/8 | ZZ | test\"")},
                                  recs, error));
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].asns, (QList<int64_t>{64501, 64502}));
    EXPECT_EQ(recs[0].date, QStringLiteral("Unknown"));
    EXPECT_EQ(recs[0].netmask, QStringLiteral("10.0.0.0/8"));
    for (const char *bad : {"1 | 10.0.0.0/8 | ZZ", "x | 10.0.0.0/8 | ZZ | r", "-1 | a | b | c",
                            "99999999999 | a | b | c"}) {
        recs.clear();
        error.clear();
        EXPECT_TRUE(asn_parse_origin({QString::fromLatin1(bad)}, recs, error)) << bad;
        EXPECT_EQ(error, QStringLiteral("Badly formed asn record received")) << bad;
    }

    // The longest prefix that holds the address wins; equal lengths keep the first; /0 never.
    const nadr a = addr("10.1.2.3");
    const auto rec = [](QList<int64_t> asns, const char *net) {
        asn_rec r;
        r.asns = asns;
        r.netmask = QString::fromLatin1(net);
        return r;
    };
    EXPECT_EQ(asn_best_origin(a, {rec({1}, "10.0.0.0/8"), rec({2}, "10.1.0.0/16")}), 2);
    EXPECT_EQ(asn_best_origin(a, {rec({2}, "10.1.0.0/16"), rec({1}, "10.0.0.0/8")}), 2);
    EXPECT_EQ(asn_best_origin(a, {rec({3}, "10.1.0.0/16"), rec({4}, "10.1.0.0/16")}), 3);
    EXPECT_EQ(
        asn_best_origin(a, {rec({5}, "0.0.0.0/0"), rec({6}, "10.2.0.0/16"), rec({}, "10.1.2.0/24"),
                            rec({7}, "10.1.2.0"), rec({8}, "10.1.2.0/x"), rec({9}, "fd00::/8")}),
        -1);

    QList<asn_desc> descs;
    EXPECT_TRUE(asn_parse_description({QStringLiteral("1 | ZZ | r | d | a|b")}, 1, descs, error));
    EXPECT_EQ(error, QStringLiteral("Badly formed asn record received"));
    EXPECT_FALSE(asn_parse_description(
        {QStringLiteral("\"\""), QStringLiteral("7 | ZZ | r | d | N")}, 7, descs, error));
    ASSERT_EQ(descs.size(), 1);
    EXPECT_EQ(descs[0].desc, QStringLiteral("N"));

    EXPECT_EQ(
        asn_answer_lines(QStringLiteral(";; connection timed out; no servers could be reached\n"
                                        "\n  \"1 | a | b | c\"  \n")),
        QStringList{QStringLiteral("\"1 | a | b | c\"")});

    // One, two or four lines hold no routes; the same prefix twice counts once; sorted by
    // address, IPv4 first, the longer prefix first.
    for (const char *none : {"D\n", "A5\n10.0.0.0/8\n", "A5\n10.0.0.0/8\nC\nextra\n", ""}) {
        EXPECT_TRUE(asn_parse_routes(QString::fromLatin1(none)).isEmpty()) << none;
    }
    EXPECT_EQ(texts(asn_parse_routes(QStringLiteral(
                  "A60\nfd99::/32 10.1.0.0/16 10.1.0.0/24 10.1.0.0/16 junk 1.2.3.4/x 9.0.0.0/8 "
                  "10.1.0.0/16/1\nC\n"))),
              (std::vector<std::string>{"9.0.0.0/8", "10.1.0.0/24", "10.1.0.0/16", "fd99::/32"}));
}

TEST(CacheASN, OriginRecordsAndLongestPrefix)
{
    LOOKUP_IN_LAB();
    useLabServices();
    QList<asn_rec> records;
    QString error;
    ASSERT_FALSE(asn_origin_records(addr("10.99.53.10"), ASN_ORIGIN, 5000, records, error, false))
        << error.toStdString();
    ASSERT_EQ(records.size(), 3);
    // The record of the /8 names two AS numbers; the /24's number is the origin.
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 5000, false), 64500);
    EXPECT_EQ(get_asn(addr("fd99:53::5"), 5000, false), 64530);

    // A record without a date.
    ASSERT_FALSE(asn_origin_records(addr("10.99.55.1"), ASN_ORIGIN, 5000, records, error, false));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].date, QStringLiteral("Unknown"));
    EXPECT_EQ(records[0].asns, QList<int64_t>{64510});
    // A record of three fields.
    EXPECT_TRUE(asn_origin_records(addr("10.99.56.1"), ASN_ORIGIN, 5000, records, error, false));
    EXPECT_EQ(error, QStringLiteral("Badly formed asn record received"));
    // No record at all.
    error.clear();
    EXPECT_TRUE(asn_origin_records(addr("10.99.57.1"), ASN_ORIGIN, 5000, records, error, false));
    EXPECT_EQ(error, QStringLiteral("asn lookup failed."));
}

TEST(CacheASN, AsyncLookupsAndTheCache)
{
    LOOKUP_IN_LAB();
    useLabServices();
    lookuplab::installClock();
    CacheASN &cache = CacheASN::shared();
    // The first call answers at once and queues one lookup; a second queues nothing.
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 5000, true), -1);
    EXPECT_EQ(get_asn(addr("10.99.53.99"), 5000, true), -1);
    EXPECT_LE(cache.pending(), 1);
    ASSERT_TRUE(waitFor([&cache] { return cache.pending() == 0; }, 10000));
    // Another address of the same /24 is answered by the same entry.
    EXPECT_EQ(get_asn(addr("10.99.53.200"), 5000, true), 64500);
    lookuplab::advanceClock(300LL * 1000000 + 999999);
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 5000, true), 64500);
    EXPECT_EQ(cache.pending(), 0);
    // 301 s after it was stored the entry is stale: a new lookup is queued.
    lookuplab::advanceClock(1);
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 5000, true), -1);
    EXPECT_TRUE(waitFor([] { return get_asn(addr("10.99.53.10"), 5000, true) == 64500; }, 10000));
    Timeval::resetClock();
}

TEST(CacheASN, Descriptions)
{
    LOOKUP_IN_LAB();
    useLabServices();
    QList<asn_desc> descs;
    QString error;
    ASSERT_FALSE(asn_description(64500, 5000, descs, error)) << error.toStdString();
    ASSERT_EQ(descs.size(), 1);
    EXPECT_EQ(descs[0].asn, 64500);
    EXPECT_EQ(descs[0].country, QStringLiteral("ZZ"));
    EXPECT_EQ(descs[0].date, QStringLiteral("2020-01-01"));
    EXPECT_EQ(descs[0].desc, QStringLiteral("PL-TEST - Pathlark test network"));
    EXPECT_TRUE(asn_description(64501, 5000, descs, error));
    EXPECT_EQ(error, QStringLiteral("Received asn does not match requested"));
    EXPECT_TRUE(asn_description(64502, 5000, descs, error));
    EXPECT_EQ(error, QStringLiteral("asn lookup failed."));
}

TEST(CacheASN, BogonsFailSilently)
{
    LOOKUP_IN_LAB();
    useLabServices();
    Defaults::shared().saveTimeval(BOGON_REFRESH_TIME_KEY, Timeval()); // no download
    Bogons::shared().setChecking(true);
    EXPECT_FALSE(isbogon(addr("10.99.53.10"))); // queues the IPv4 load
    Bogons::shared().waitForQueue();
    ASSERT_TRUE(isbogon(addr("10.99.53.10"))); // 10.0.0.0/8 is private
    QList<asn_rec> records;
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(asn_origin_records(addr("10.99.53.10"), ASN_ORIGIN, 5000, records, error, false));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 5000, false), -1);
    Bogons::shared().setChecking(false);
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 5000, false), 64500);
}

TEST(CacheASN, DigCannotReachAServer)
{
    LOOKUP_WITH_DEAD_RESOLVER();
    useLabServices();
    QList<asn_rec> records;
    QString error;
    const auto t0 = clk::now();
    EXPECT_TRUE(asn_origin_records(addr("10.99.53.10"), ASN_ORIGIN, 5000, records, error, false));
    EXPECT_EQ(error, QStringLiteral("asn lookup failed."));
    EXPECT_LT(msSince(t0), 4000); // dig gave up on a refused connection, not our limit
    // The failure is cached: the next call is answered without dig.
    const auto t1 = clk::now();
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 5000, false), -1);
    EXPECT_LT(msSince(t1), 100);
}

TEST(CacheASN, HangingDigIsEndedAtTheLimit)
{
    LOOKUP_WITH_DEAD_RESOLVER();
    useLabServices();
    lookuplab::SilentDns silent;
    QList<asn_rec> records;
    QString error;
    const auto t0 = clk::now();
    EXPECT_TRUE(asn_origin_records(addr("10.99.53.10"), ASN_ORIGIN, 500, records, error, false));
    EXPECT_EQ(error, QStringLiteral("asn lookup failed."));
    EXPECT_GE(msSince(t0), 490);
    EXPECT_LT(msSince(t0), 3000);
    const auto t1 = clk::now();
    EXPECT_EQ(get_asn(addr("10.99.53.10"), 500, false), -1);
    EXPECT_LT(msSince(t1), 100);
}

namespace
{
// Whether a dig started by this process runs.
bool digRunning()
{
    const QString parent = QString::number(getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        // "pid (comm) state ppid ..."
        const QString line = stat.open(QIODevice::ReadOnly) ? QString::fromLatin1(stat.readAll())
                                                            : QString();
        const QStringList after = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(' ');
        if (line.contains(QStringLiteral(" (dig) ")) && after.value(1) == parent) {
            return true;
        }
    }
    return false;
}
} // namespace

// The exit begins while a lookup on the shared pool waits on a dig that hangs: the lookup ends
// then, not at its limit (ten minutes here), and the exit's wait for the pool ends with it. Its
// process is the test's own child, which the exit's start leaves unusable for other tests.
TEST(CacheASN, AHangingDigEndsWhenTheExitBegins)
{
    LOOKUP_WITH_DEAD_RESOLVER();
    useLabServices();
    lookuplab::SilentDns silent;
    static std::atomic<bool> ended{false};
    WrapDispatchQueue(QStringLiteral("test.asn")).async([] {
        QList<asn_rec> records;
        QString error;
        asn_origin_records(addr("10.99.53.10"), ASN_ORIGIN, 600000, records, error, false);
        ended = true;
    });
    ASSERT_TRUE(waitFor(digRunning, 10000));
    EXPECT_TRUE(ExitGate::close(clk::now() + std::chrono::seconds(60)));
    EXPECT_TRUE(ended.load());
}

TEST(CacheASN, Routes)
{
    if (!lookuplab::inChild()) {
        // whois resolves its server with AI_ADDRCONFIG, which wants an IPv4 address besides
        // loopback before it will use 127.0.0.1.
        ASSERT_EQ(testnet::run("ip -n " + lookuplab::lab().ns() + " addr add 10.99.53.1/32 dev lo"),
                  0);
        lookuplab::runInNamespace(lookuplab::lab().ns());
        return;
    }
    useLabServices();
    lookuplab::WhoisServer whois({
        {"!gas64500", "A60\n10.1.0.0/16 192.0.2.0/24 10.1.0.0/24 10.1.0.0/16 9.0.0.0/8\nC\n"},
        {"!6as64500", "A30\nfd99:2::/48 fd99::/32 fd99::/48\nC\n"},
        {"!gas64501", "A10\n10.1.0.0/16\nC\nextra\n"},
    });
    EXPECT_EQ(
        texts(asn_routes(64500, 5000, AF_INET)),
        (std::vector<std::string>{"9.0.0.0/8", "10.1.0.0/24", "10.1.0.0/16", "192.0.2.0/24"}));
    EXPECT_EQ(texts(asn_routes(64500, 5000, AF_INET6)),
              (std::vector<std::string>{"fd99::/48", "fd99::/32", "fd99:2::/48"}));
    EXPECT_TRUE(asn_routes(64501, 5000, AF_INET).isEmpty()); // four lines
    EXPECT_TRUE(asn_routes(64999, 5000, AF_INET).isEmpty()); // the registry's "D"
    const int asked = whois.connections();
    EXPECT_EQ(asked, 4);
    EXPECT_TRUE(asn_routes(64500, 5000, 0).isEmpty());
    EXPECT_EQ(whois.connections(), asked); // no whois run for family none
}

} // namespace
