// CacheDNS: reverse and forward lookups through the laboratory's resolvers (dnsmasq and a
// silent server), the limits on lookups in flight, synchronous time-outs, time to live (with its
// floor for answers that give none), the sweep with a clock the test moves, and lookups under
// way or not yet started at the exit.
#include "CacheDNS.h"
#include "ExitGate.h"
#include "FlowRows.h"
#include "Timeval.h"
#include "WrapDispatchQueue.h"
#include "lookup_lab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
using lookuplab::addr;
using lookuplab::msSince;
using lookuplab::waitFor;

using clk = std::chrono::steady_clock;

std::string text(const nadr &a)
{
    char buf[64];
    return address_to_string(buf, sizeof buf, a) ? buf : "";
}

CacheDNS &cache()
{
    return CacheDNS::shared();
}

// Addresses outside the laboratory's zones: dnsmasq refuses them and the resolver goes on to
// the silent server, so their lookups last their whole time limit.
std::string silentAddress(int i)
{
    return "10.98." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
}

TEST(CacheDNS, AsyncLookupThenName)
{
    LOOKUP_IN_LAB();
    const DNSCacheStats before = cache().m_stats();
    EXPECT_EQ(getHostByAddress(addr("10.99.53.10"), 3000, true), QStringLiteral("10.99.53.10"));
    // The second call finds the lookup in flight (or already done) and starts nothing.
    getHostByAddress(addr("10.99.53.10"), 3000, true);
    EXPECT_EQ(cache().m_stats().total_addr_lookups, before.total_addr_lookups + 1);
    EXPECT_TRUE(waitFor(
        [] { return getHostByAddress(addr("10.99.53.10"), 3000, true) == "v4.pl.test"; }, 5000));
    const DNSCacheStats after = cache().m_stats();
    EXPECT_EQ(after.total_addr_lookups, before.total_addr_lookups + 1);
    EXPECT_EQ(after.addr_size, 1);
    EXPECT_EQ(after.addr_active, 0);
    // A reverse answer never fills the forward cache: the typed name is asked for itself.
    EXPECT_EQ(after.name_size, 0);
    nadr out{};
    EXPECT_FALSE(cache().lookupName(QStringLiteral("v4.pl.test"), AF_INET, 3000, out));
    EXPECT_EQ(text(out), "10.99.53.10");
    EXPECT_EQ(cache().m_stats().total_name_lookups, before.total_name_lookups + 1);
}

TEST(CacheDNS, ThirtyTwoReverseLookupsInFlight)
{
#if defined(__SANITIZE_THREAD__)
    // Dozens of resolver instances at once inside the C library, whose memory reuse between
    // threads ThreadSanitizer cannot see, are reported as races in the library's resolver.
    GTEST_SKIP() << "32 resolver instances at once are not checked under ThreadSanitizer";
#endif
    LOOKUP_IN_LAB();
    for (int i = 0; i < CacheDNS::MAX_LOOKUPS; ++i) {
        EXPECT_EQ(getHostByAddress(addr(silentAddress(i)), 2000, true),
                  QString::fromStdString(silentAddress(i)));
    }
    DNSCacheStats s = cache().m_stats();
    EXPECT_EQ(s.addr_active, 32);
    EXPECT_EQ(s.total_addr_lookups, 32);
    // The 33rd gets its text and starts nothing.
    const nadr extra = addr(silentAddress(40));
    EXPECT_EQ(getHostByAddress(extra, 2000, true), QString::fromStdString(silentAddress(40)));
    s = cache().m_stats();
    EXPECT_EQ(s.addr_active, 32);
    EXPECT_EQ(s.total_addr_lookups, 32);
    // Once lookups have ended, the same call starts its own.
    ASSERT_TRUE(waitFor([] { return cache().m_stats().addr_active < 32; }, 10000));
    getHostByAddress(extra, 2000, true);
    EXPECT_EQ(cache().m_stats().total_addr_lookups, 33);
    ASSERT_TRUE(waitFor([] { return cache().m_stats().addr_active == 0; }, 10000));
    EXPECT_EQ(cache().m_stats().unknown_size, 33);
}

TEST(CacheDNS, ThirtyTwoForwardLookupsInFlight)
{
#if defined(__SANITIZE_THREAD__)
    // Dozens of resolver instances at once inside the C library, whose memory reuse between
    // threads ThreadSanitizer cannot see, are reported as races in the library's resolver.
    GTEST_SKIP() << "32 resolver instances at once are not checked under ThreadSanitizer";
#endif
    LOOKUP_IN_LAB();
    std::vector<std::thread> callers;
    for (int i = 0; i < CacheDNS::MAX_LOOKUPS; ++i) {
        callers.emplace_back([i] {
            nadr out{};
            EXPECT_TRUE(cache().lookupName(QStringLiteral("host%1.silent.example").arg(i), AF_INET,
                                           2000, out));
        });
    }
    ASSERT_TRUE(waitFor([] { return cache().m_stats().name_active == 32; }, 5000));
    // A call made now starts nothing, waits its whole limit and fails.
    const auto t0 = clk::now();
    nadr out{};
    EXPECT_TRUE(cache().lookupName(QStringLiteral("v4.pl.test"), AF_INET, 300, out));
    EXPECT_GE(msSince(t0), 290);
    // A caller that asks again later hears at once that the cache is busy.
    const auto t1 = clk::now();
    bool busy = false;
    EXPECT_TRUE(cache().lookupName(QStringLiteral("v4.pl.test"), AF_INET, 3000, out, &busy));
    EXPECT_TRUE(busy);
    EXPECT_LT(msSince(t1), 1000);
    EXPECT_EQ(cache().m_stats().total_name_lookups, 32);
    for (auto &t : callers) {
        t.join();
    }
    ASSERT_TRUE(waitFor([] { return cache().m_stats().name_active == 0; }, 10000));
    // Failures are not cached: the next call asks again.
    EXPECT_EQ(cache().m_stats().name_size, 0);
}

TEST(CacheDNS, SynchronousLookups)
{
    LOOKUP_IN_LAB();
    // Answered within the limit.
    EXPECT_EQ(getHostByAddress(addr("10.99.53.11"), 3000, false), QStringLiteral("both.pl.test"));

    // Slower than the limit: the text after the limit, the verdict cached when the lookup ends.
    auto t0 = clk::now();
    EXPECT_EQ(getHostByAddress(addr("10.98.7.7"), 300, false), QStringLiteral("10.98.7.7"));
    EXPECT_GE(msSince(t0), 290);
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_EQ(cache().m_stats().addr_active, 1);
    EXPECT_TRUE(waitFor([] { return cache().m_stats().unknown_size == 1; }, 5000));

    // A lookup another caller started: the text at once, whatever the caller's limit.
    getHostByAddress(addr("10.98.7.8"), 2000, true);
    t0 = clk::now();
    EXPECT_EQ(getHostByAddress(addr("10.98.7.8"), 3000, false), QStringLiteral("10.98.7.8"));
    EXPECT_LT(msSince(t0), 200);
}

TEST(CacheDNS, UnknownAddressKeptThreeHundredSeconds)
{
    LOOKUP_IN_LAB();
    lookuplab::installClock();
    const nadr a = addr("10.99.53.77"); // no PTR record
    EXPECT_EQ(getHostByAddress(a, 3000, false), QStringLiteral("10.99.53.77"));
    EXPECT_EQ(cache().m_stats().unknown_size, 1);
    EXPECT_EQ(cache().m_stats().total_addr_lookups, 1);

    EXPECT_EQ(getHostByAddress(a, 3000, true), QStringLiteral("10.99.53.77"));
    lookuplab::advanceClock(300LL * 1000000);
    cache().doCleanCaches();
    EXPECT_EQ(getHostByAddress(a, 3000, true), QStringLiteral("10.99.53.77"));
    EXPECT_EQ(cache().m_stats().total_addr_lookups, 1); // answered from the cache

    lookuplab::advanceClock(1LL * 1000000 + 1000);
    cache().doCleanCaches();
    EXPECT_EQ(cache().m_stats().unknown_size, 0);
    getHostByAddress(a, 3000, true);
    EXPECT_EQ(cache().m_stats().total_addr_lookups, 2); // a new query
    Timeval::resetClock();
}

TEST(CacheDNS, AnswerKeptForItsTtl)
{
    LOOKUP_IN_LAB();
    lookuplab::installClock();
    EXPECT_EQ(getHostByAddress(addr("10.99.53.10"), 3000, false), QStringLiteral("v4.pl.test"));
    const int before = cache().m_stats().total_addr_lookups;
    lookuplab::advanceClock(int64_t(DnsLab::TTL) * 1000000 + 999999);
    cache().doCleanCaches();
    EXPECT_EQ(getHostByAddress(addr("10.99.53.10"), 3000, true), QStringLiteral("v4.pl.test"));
    EXPECT_EQ(cache().m_stats().total_addr_lookups, before); // still fresh: no query
    // Expired, unasked: kept for MAX_STALE more, then swept.
    lookuplab::advanceClock(int64_t(CacheDNS::MAX_STALE) * 1000000);
    cache().doCleanCaches();
    EXPECT_EQ(cache().m_stats().addr_size, 1);
    lookuplab::advanceClock(1);
    cache().doCleanCaches();
    EXPECT_EQ(cache().m_stats().addr_size, 0);
    Timeval::resetClock();
}

// A resolver that gives its names a TTL of 0 (dnsmasq's default for local names): a display
// asking every second keeps showing the names, never the numbers, over three minutes of
// refreshes and sweeps, and a search on a name never empties the flow table; the resolver is
// asked at most once a minute for each name.
TEST(CacheDNS, NamesWithoutTtlNeverFallBackToNumbers)
{
    const std::vector<std::pair<std::string, QString>> names = {
        {DnsLab::ZERO_TTL4_1, QStringLiteral("zero1.pl.test")},
        {DnsLab::ZERO_TTL4_2, QStringLiteral("zero2.pl.test")}};
    const auto ptrQueries = [](const std::string &address) {
        // "10.99.53.41" is asked as "41.53.99.10.in-addr.arpa".
        std::string reversed;
        std::istringstream in(address);
        for (std::string part; std::getline(in, part, '.');) {
            reversed = part + "." + reversed;
        }
        const std::string line = "query[PTR] " + reversed + "in-addr.arpa ";
        const std::string log = lookuplab::lab().queryLog();
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    if (!lookuplab::inChild()) {
        std::vector<int> before;
        for (const auto &[address, name] : names) {
            before.push_back(ptrQueries(address));
        }
        lookuplab::runInNamespace(lookuplab::lab().ns());
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(ptrQueries(names[i].first) - before[i], 3) << names[i].first;
        }
        return;
    }
    lookuplab::installClock();
    cache().flushAll();
    const int before = cache().m_stats().total_addr_lookups;
    for (const auto &[address, name] : names) {
        ASSERT_EQ(getHostByAddress(addr(address), 3000, false), name);
    }
    // The flow table's refresh over one conversation between the two, searched by a name.
    FlowRowsView view;
    view.resolve = true;
    for (int key : {flowtable::SRC_LOCN, flowtable::DST_LOCN, flowtable::SRC_ASN,
                    flowtable::DST_ASN, flowtable::PROC_NAME, flowtable::PID,
                    flowtable::CONN_STATE}) {
        view.hidden[size_t(key)] = true;
    }
    view.search = QStringLiteral("zero1");
    const auto conversation = [&] {
        flow_t f{};
        f.hdr.src_ip = addr(names[0].first);
        f.hdr.dst_ip = addr(names[1].first);
        f.hdr.prot = 17;
        f.hdr.src_port = 5353;
        f.hdr.dst_port = 5353;
        f.packets_in = 1;
        f.bytes_in = 100;
        f.ts_start = f.ts_end = Timeval::nowTv();
        flow_set_signature(&f);
        return QList<Flow>{Flow(f)};
    };
    for (int second = 1; second <= 180; ++second) {
        lookuplab::advanceClock(1000000);
        cache().doCleanCaches();
        for (const auto &[address, name] : names) {
            // Also at each minute, when the name is asked again in the background.
            EXPECT_EQ(getHostByAddress(addr(address), 3000, true), name) << second;
        }
        const FlowRefresh table = populateFlowData(view, conversation());
        ASSERT_EQ(table.rows.size(), 1) << second;
        EXPECT_EQ(table.rows[0][flowtable::SRC_IP], names[0].second) << second;
        EXPECT_EQ(table.rows[0][flowtable::DST_IP], names[1].second) << second;
        // A lookup started by this refresh ends before the next one, as it would in a second.
        ASSERT_TRUE(waitFor([] { return cache().m_stats().addr_active == 0; }, 5000));
    }
    // Asked at 0 s, 61 s and 122 s.
    EXPECT_EQ(cache().m_stats().total_addr_lookups - before, 3 * int(names.size()));
    Timeval::resetClock();
}

// An expired name whose new lookup finds none is gone: the number is shown from then on.
TEST(CacheDNS, AnExpiredNameGoesWhenItsLookupFindsNone)
{
    LOOKUP_IN_LAB();
    lookuplab::installClock();
    cache().flushAll();
    // A name stored for an address the laboratory has no PTR record for, as if it had one.
    cache().storeAddress(QStringLiteral("10.99.53.77"), QStringLiteral("gone.pl.test"),
                         Timeval::nowTv(), CacheDNS::MIN_TTL, false);
    lookuplab::advanceClock((CacheDNS::MIN_TTL + 1) * 1000000LL);
    cache().doCleanCaches();
    const int before = cache().m_stats().total_addr_lookups;
    EXPECT_EQ(getHostByAddress(addr("10.99.53.77"), 3000, true), QStringLiteral("gone.pl.test"));
    EXPECT_EQ(cache().m_stats().total_addr_lookups, before + 1);
    ASSERT_TRUE(waitFor([] { return cache().m_stats().addr_active == 0; }, 5000));
    EXPECT_EQ(getHostByAddress(addr("10.99.53.77"), 3000, true), QStringLiteral("10.99.53.77"));
    EXPECT_EQ(cache().m_stats().addr_size, 0);
    Timeval::resetClock();
}

// Only an answer that there is no name removes one. A lookup that gets no answer (the resolver
// is down: dnsmasq refuses addresses outside its zones and the silent server never answers)
// keeps the known name, and the address is asked again within a minute; "no such name" is kept
// for DEFAULT_TTL.
TEST(CacheDNS, ANameGoesOnlyWhenTheAnswerSaysThereIsNone)
{
    LOOKUP_IN_LAB();
    const struct {
        const char *address;
        const char *known; // the name cached before, or none
        const char *shown; // after the lookup
        bool askedAgainWithinAMinute;
    } cases[] = {
        {"10.98.20.1", "kept.pl.test", "kept.pl.test", true},  // no answer
        {"10.98.20.2", nullptr, "10.98.20.2", true},           // no answer, never named
        {"10.99.53.77", "gone.pl.test", "10.99.53.77", false}, // no such name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        lookuplab::installClock();
        cache().flushAll();
        const nadr a = addr(c.address);
        const QString address = QString::fromLatin1(c.address);
        const QString before = c.known ? QString::fromLatin1(c.known) : address;
        if (c.known) {
            cache().storeAddress(address, before, Timeval::nowTv(), CacheDNS::MIN_TTL, false);
            lookuplab::advanceClock((CacheDNS::MIN_TTL + 1) * 1000000LL);
            cache().doCleanCaches();
        }
        const int lookups = cache().m_stats().total_addr_lookups;
        EXPECT_EQ(getHostByAddress(a, 1000, true), before);
        ASSERT_EQ(cache().m_stats().total_addr_lookups, lookups + 1);
        ASSERT_TRUE(waitFor([] { return cache().m_stats().addr_active == 0; }, 10000));
        EXPECT_EQ(getHostByAddress(a, 1000, true), QString::fromLatin1(c.shown));
        EXPECT_EQ(cache().m_stats().total_addr_lookups, lookups + 1); // not asked at each refresh

        lookuplab::advanceClock(60LL * 1000000);
        cache().doCleanCaches();
        EXPECT_EQ(getHostByAddress(a, 1000, true), QString::fromLatin1(c.shown));
        EXPECT_EQ(cache().m_stats().total_addr_lookups,
                  lookups + 1 + (c.askedAgainWithinAMinute ? 1 : 0));
        ASSERT_TRUE(waitFor([] { return cache().m_stats().addr_active == 0; }, 10000));
        EXPECT_EQ(getHostByAddress(a, 1000, true), QString::fromLatin1(c.shown));
    }
    Timeval::resetClock();
}

TEST(CacheDNS, ForwardLookupPrimesTheCaches)
{
    LOOKUP_IN_LAB();
    nadr out{};
    ASSERT_FALSE(cache().lookupName(QStringLiteral("two.pl.test"), AF_INET, 3000, out));
    EXPECT_TRUE(text(out) == "10.99.53.13" || text(out) == "10.99.53.14") << text(out);
    DNSCacheStats s = cache().m_stats();
    EXPECT_EQ(s.name_size, 2); // one entry per family
    EXPECT_EQ(s.addr_size, 3); // every address learned
    // The other family, and the reverse names of the three addresses, without a query.
    ASSERT_FALSE(cache().lookupName(QStringLiteral("two.pl.test"), AF_INET6, 3000, out));
    EXPECT_EQ(text(out), "fd99:53::13");
    for (const char *a : {"10.99.53.13", "10.99.53.14", "fd99:53::13"}) {
        EXPECT_EQ(getHostByAddress(addr(a), 3000, true), QStringLiteral("two.pl.test"));
    }
    s = cache().m_stats();
    EXPECT_EQ(s.total_name_lookups, 1);
    EXPECT_EQ(s.total_addr_lookups, 0);

    // A name without an address of the family fails and is asked again next time.
    EXPECT_TRUE(cache().lookupName(QStringLiteral("v6only.pl.test"), AF_INET, 3000, out));
    EXPECT_TRUE(cache().lookupName(QStringLiteral("v6only.pl.test"), AF_INET, 3000, out));
    EXPECT_EQ(cache().m_stats().total_name_lookups, 3);
    // ...while its own family is then cached under its key.
    EXPECT_FALSE(cache().lookupName(QStringLiteral("v6only.pl.test"), AF_INET6, 3000, out));
    EXPECT_EQ(cache().m_stats().total_name_lookups, 3);
    // Host texts that look like options are only names here.
    EXPECT_TRUE(cache().lookupName(QStringLiteral("-x.pl.test"), AF_INET, 2000, out));
}

TEST(CacheDNS, AnAddressTypedAsTheHostKeepsItsReverseName)
{
    LOOKUP_IN_LAB();
    // A run to an address typed as text resolves it forward first; its reverse name must still
    // be asked for and shown.
    nadr out{};
    ASSERT_FALSE(cache().lookupName(QStringLiteral("10.99.53.10"), AF_INET, 3000, out));
    EXPECT_EQ(text(out), "10.99.53.10");
    EXPECT_EQ(cache().m_stats().addr_size, 0);
    EXPECT_EQ(getHostByAddress(addr("10.99.53.10"), 3000, false), QStringLiteral("v4.pl.test"));
}

TEST(CacheDNS, FlushLeavesLookupsInFlight)
{
    LOOKUP_IN_LAB();
    EXPECT_EQ(getHostByAddress(addr("10.99.53.10"), 3000, false), QStringLiteral("v4.pl.test"));
    getHostByAddress(addr("10.98.9.9"), 1000, true);
    cache().flushAll();
    DNSCacheStats s = cache().m_stats();
    EXPECT_EQ(s.addr_size + s.unknown_size + s.name_size, 0);
    EXPECT_EQ(s.addr_active, 1);
    ASSERT_TRUE(waitFor([] { return cache().m_stats().unknown_size == 1; }, 5000));
    EXPECT_EQ(cache().m_stats().addr_active, 0);
}

// The sweep and its time arithmetic need no resolver.
// The exit begins while the shared pool waits on an address's name from a resolver that never
// answers: the lookup ends then, not at its limit (ten minutes here), and the exit's wait for the
// pool ends with it. Its process is the test's own child, which the exit's start leaves unusable
// for other tests.
TEST(CacheDNS, ALookupUnderWayEndsWhenTheExitBegins)
{
    LOOKUP_WITH_DEAD_RESOLVER();
    lookuplab::SilentDns silent;
    CacheDNS::endQueriesAtExit(); // as the launch does
    static std::atomic<bool> returned{false};
    WrapDispatchQueue(QStringLiteral("test.names")).async([] {
        char late[256];
        int lateTtl = 0;
        (void)dns_hostbyaddr(late, sizeof late, 600, &lateTtl, addr("10.98.0.1"));
        returned = true;
    });
    ASSERT_TRUE(waitFor([&] { return silent.queried(); }, 10000));
    EXPECT_TRUE(ExitGate::close(clk::now() + std::chrono::seconds(60)));
    EXPECT_TRUE(returned.load());
}

// The exit begins while a closure on the shared pool (a tool's name lookup) is about to wait for
// an address's name and a name's address: their lookups' closures are queued once the exit has
// begun and never start. Each wait ends then, not at its limit (ten minutes here), and the exit's
// wait for the pool ends with them. Its process is the test's own child.
TEST(CacheDNS, AWaitForALookupThatNeverStartsEndsWhenTheExitBegins)
{
    LOOKUP_WITH_DEAD_RESOLVER();
    static std::atomic<bool> waiting{false}, returned{false};
    static QString name;
    static bool failed = false;
    WrapDispatchQueue(QStringLiteral("test.resolve")).async([] {
        std::mutex m;
        std::condition_variable_any exitBegun;
        std::unique_lock<std::mutex> lock(m);
        waiting = true;
        exitBegun.wait(lock, ExitGate::closingToken(), [] { return false; });
        name = cache().lookupAddress(addr("10.98.1.1"), 600000, false);
        nadr out{};
        failed = cache().lookupName(QStringLiteral("late.silent.example"), AF_INET, 600000, out);
        returned = true;
    });
    ASSERT_TRUE(waitFor([] { return waiting.load(); }, 10000));
    EXPECT_TRUE(ExitGate::close(clk::now() + std::chrono::seconds(20)));
    ASSERT_TRUE(returned.load());
    EXPECT_EQ(name, QStringLiteral("10.98.1.1"));
    EXPECT_TRUE(failed);
    EXPECT_EQ(cache().m_stats().total_name_lookups, 1);
}

// Whether the thread `tid` of this process sleeps (here: in a wait on a condition).
bool sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const size_t close = line.rfind(')');
    return tid > 0 && close != std::string::npos && line.compare(close + 2, 1, "S") == 0;
}

// The exit begins while callers wait for lookups under way whose queries go on (nothing ends them
// here): the waits end then, not at their limits (ten minutes here).
TEST(CacheDNS, AWaitForALookupUnderWayEndsWhenTheExitBegins)
{
    LOOKUP_WITH_DEAD_RESOLVER();
    lookuplab::SilentDns silent;
    std::atomic<pid_t> addressTid{0}, nameTid{0};
    std::future<QString> byAddress = std::async(std::launch::async, [&addressTid] {
        addressTid = gettid();
        return cache().lookupAddress(addr("10.98.2.1"), 600000, false);
    });
    std::future<bool> byName = std::async(std::launch::async, [&nameTid] {
        nameTid = gettid();
        nadr out{};
        return cache().lookupName(QStringLiteral("waiting.silent.example"), AF_INET, 600000, out);
    });
    const bool bothWait = waitFor(
        [&] {
            const DNSCacheStats s = cache().m_stats();
            return s.addr_active == 1 && s.name_active == 1 && silent.queried() &&
                   sleeping(addressTid) && sleeping(nameTid);
        },
        10000);
    EXPECT_TRUE(bothWait);
    EXPECT_FALSE(ExitGate::close(clk::now())); // the queries still run
    const auto ready = [](const auto &f) {
        return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    const bool addressEnded = ready(byAddress), nameEnded = ready(byName);
    dns_cancel_all(); // the queries end too, and with them any wait still there
    EXPECT_TRUE(addressEnded);
    EXPECT_TRUE(nameEnded);
    EXPECT_EQ(byAddress.get(), QStringLiteral("10.98.2.1"));
    EXPECT_TRUE(byName.get());
}

TEST(CacheDNSSweep, EntriesLiveWhileTheirAgeIsAtMostTheirTtl)
{
    lookuplab::installClock();
    cache().flushAll();
    const timeval t = Timeval::nowTv();
    cache().storeAddress(QStringLiteral("192.0.2.1"), QStringLiteral("a.example"), t, 300, false);
    cache().storeAddress(QStringLiteral("192.0.2.2"), QStringLiteral("192.0.2.2"), t, 300, true);
    cache().storeName(CacheDNS::forwardKey(AF_INET, QStringLiteral("a.example")), addr("192.0.2.1"),
                      t, 300);
    EXPECT_EQ(CacheDNS::forwardKey(AF_INET6, QStringLiteral("h")),
              QString::asprintf("%d_h", AF_INET6));
    // A found name outlives its time to live by MAX_STALE, to be shown while it is asked again.
    const int64_t stale = int64_t(CacheDNS::MAX_STALE) * 1000000;
    const struct {
        int64_t at;       // microseconds after t
        int names, other; // entries after the sweep: found names; unknowns and forward answers
    } cases[] = {{0, 1, 2},
                 {299999999, 1, 2},
                 {300999999, 1, 2},
                 {301000000, 1, 0},
                 {300999999 + stale, 1, 0},
                 {301000000 + stale, 0, 0}};
    int64_t now = 0;
    for (const auto &c : cases) {
        lookuplab::advanceClock(c.at - now);
        now = c.at;
        cache().doCleanCaches();
        const DNSCacheStats s = cache().m_stats();
        EXPECT_EQ(s.addr_size, c.names) << c.at;
        EXPECT_EQ(s.unknown_size + s.name_size, c.other) << c.at;
    }
    Timeval::resetClock();
}

TEST(CacheDNSSweep, CleanerRepeaterQueuesSweeps)
{
    lookuplab::installClock();
    cache().flushAll();
    cache().storeAddress(QStringLiteral("192.0.2.9"), QStringLiteral("old.example"),
                         Timeval::nowTv(), 0, false);
    lookuplab::advanceClock(2000000 + int64_t(CacheDNS::MAX_STALE) * 1000000);
    cache().startCleaner(0.05);
    EXPECT_TRUE(cache().cleanerRunning());
    EXPECT_TRUE(waitFor([] { return cache().m_stats().addr_size == 0; }, 5000));
    cache().stopCleaner();
    EXPECT_FALSE(cache().cleanerRunning());
    Timeval::resetClock();
}

} // namespace
