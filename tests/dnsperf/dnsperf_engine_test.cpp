// The DNS benchmark's engine against the DNS laboratory, without a window: runs kept apart, a
// stop during a lookup, every server measured at once, empty lists. Each test's body runs in a
// child inside the laboratory's namespace.
#include "DnsPerfLab.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace dnsperftest;

// Spins the event loop (where the engine's main-thread steps run) until done or ms pass.
bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void pause(int ms)
{
    waitFor([] { return false; }, ms);
}

// Stop, then Measure: at once, while the stopped run's workers still drain, or once they have
// all finished. A stopped run reports no end and its workers neither record nor count for either
// run; the second run ends once, when its own workers have finished.
TEST(DnsPerfEngine, StopThenMeasureKeepsRunsApart)
{
    CHILD_ONLY({});
    for (const bool drained : {false, true}) {
        SCOPED_TRACE(drained ? "Measure once the stopped workers finished" : "Measure at once");
        Bench b({{SILENT, QStringLiteral("silent")}, {RELAY, QStringLiteral("relay")}},
                {BOTH, V4, NX});
        b.engine->startTests(300);
        pause(100);
        b.engine->stopTests();
        if (drained) {
            ASSERT_TRUE(waitFor([&] { return b.finished == 2; }, 10000));
            EXPECT_EQ(b.ended, 0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        b.engine->startTests(300);
        ASSERT_TRUE(waitFor([&] { return b.ended == 1; }, 10000));
        // The silent server's own worker waits 300 ms for each of its three names.
        EXPECT_GE(msSince(t0), 850);
        EXPECT_FALSE(b.engine->running());
        const auto snap = b.engine->snapshot();
        EXPECT_EQ(snap.summary.servers_tested, 2);
        EXPECT_EQ(snap.summary.domains_queried, 6);
        for (const QString &name : {BOTH, V4, NX})
            EXPECT_EQ(snap.results.at(SILENT).at(name), (DNSPerfEngine::domainResult{-1, 1}))
                << name.toStdString();
        EXPECT_GE(snap.results.at(RELAY).at(BOTH).elapsed, 50);
        EXPECT_EQ(snap.results.at(RELAY).at(NX), (DNSPerfEngine::domainResult{-1, 1}));
        // Nothing more arrives from either run.
        pause(700);
        EXPECT_EQ(b.ended, 1);
        const auto later = b.engine->snapshot();
        EXPECT_EQ(later.summary.servers_tested, 2);
        EXPECT_EQ(later.summary.domains_queried, 6);
    }
}

// Stop while a lookup waits on a server that never answers (a socket of the test's own, which
// shows the query has come): the lookup ends at once instead of at its time-out (ten minutes
// here), and so does the server's worker.
TEST(DnsPerfEngine, StopEndsTheLookupInFlight)
{
    CHILD_ONLY({});
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.99", &sin.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    Bench b({{QStringLiteral("127.0.0.99"), QStringLiteral("silent")}}, {BOTH, V4});
    b.engine->startTests(600000);
    ASSERT_TRUE(waitFor(
        [fd] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        },
        10000));
    b.engine->stopTests();
    EXPECT_TRUE(waitFor([&] { return b.finished == 1; }, 60000));
    EXPECT_EQ(b.recorded, 0);
    EXPECT_EQ(b.engine->snapshot().summary.domains_queried, 1);
    close(fd);
}

// Under ThreadSanitizer every thread start is slow enough to make timings meaningless; the
// checks of what was recorded still run there.
#if defined(__SANITIZE_THREAD__)
constexpr bool TIMED = false;
#else
constexpr bool TIMED = true;
#endif

// Fifteen servers are measured at once: the relay holds fifteen queries at one time.
TEST(DnsPerfEngine, FifteenServersAtOnce)
{
    const QStringList names = {BOTH, V4, QStringLiteral("two.pl.test"),
                               QStringLiteral("count1.pl.test")};
    if (!testnet::inChild(CHILD_ENV)) {
        lab().resetRelayCounts();
        testnet::runCurrentTestIn(lab().ns(), CHILD_ENV);
        if (TIMED)
            EXPECT_EQ(lab().relayMaxInFlight(), DnsLab::RELAYS);
        EXPECT_EQ(lab().relayQueries(), 2 * 2 * int(names.size()) * DnsLab::RELAYS);
        return;
    }
    QMap<QString, QString> servers;
    for (int i = 0; i < DnsLab::RELAYS; ++i)
        servers[QString::fromStdString(DnsLab::relayAddress(i))] = QStringLiteral("relay");
    // Every name twice: each worker's queries stay at the relay for some 800 ms, longer than
    // the workers take to start on a loaded machine.
    Bench b(servers, names + names);
    const auto t0 = std::chrono::steady_clock::now();
    b.engine->startTests(3000);
    ASSERT_TRUE(waitFor([&] { return b.ended == 1; }, 60000));
    // One after the other they would take 15 times 800 ms.
    if (TIMED)
        EXPECT_LT(msSince(t0), 6000);
    const auto snap = b.engine->snapshot();
    EXPECT_EQ(snap.summary.servers_tested, DnsLab::RELAYS);
    for (const auto &[server, row] : snap.results)
        EXPECT_GE(row.at(BOTH).elapsed, 50) << server.toStdString();
    EXPECT_EQ(b.recorded, 2 * int(names.size()) * DnsLab::RELAYS);
}

// A run with no server, or no name, ends at once with its summary.
TEST(DnsPerfEngine, EmptyListsEndAtOnce)
{
    CHILD_ONLY({});
    Bench none({}, {BOTH});
    none.engine->startTests(300);
    EXPECT_FALSE(none.engine->running());
    ASSERT_TRUE(waitFor([&] { return none.ended == 1; }, 2000));
    EXPECT_EQ(none.engine->snapshot().summary.servers_tested, 0);

    Bench names({{DIRECT[0], QStringLiteral("direct")}, {SILENT, QStringLiteral("silent")}}, {});
    names.engine->startTests(300);
    ASSERT_TRUE(waitFor([&] { return names.ended == 1; }, 2000));
    const auto snap = names.engine->snapshot();
    EXPECT_EQ(snap.summary.servers_tested, 2);
    EXPECT_EQ(snap.summary.domains_queried, 0);
    EXPECT_EQ(names.recorded, 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (testnet::inChild(CHILD_ENV)) {
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
