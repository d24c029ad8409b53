// The ping engine end to end in the shared topology: real raw sockets from the real helper in
// the client namespace, echo requests to the target, to addresses where nobody answers, over
// IPv6, from a chosen interface, and stopped in a pause and in the wait for an answer.
#include "PingHarness.h"

#include <QRegularExpression>

using namespace std::chrono_literals;
using pingtest::PingRun;

namespace
{

class PingEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pingtest::helper();
        ASSERT_TRUE(PathlarkHelper::shared().connected());
        // Test processes run side by side: each takes identifiers of its own.
        static bool seeded = false;
        if (!seeded) {
            Ping::setPingIdent(uint16_t(getpid() * 7 + 1000));
            seeded = true;
        }
        m_enter = std::make_unique<testnet::Enter>(testnet::Topology::get().ns("client"));
    }
    void TearDown() override { m_enter.reset(); }

private:
    std::unique_ptr<testnet::Enter> m_enter;
};

// The probe lines of a finished run: everything between the header and the statistics.
QStringList probeLines(const PingRun &run)
{
    QStringList out;
    const QStringList all = run.lines();
    for (int i = 1; i < all.size(); ++i) {
        if (all[i].startsWith(QStringLiteral("--- "))) {
            break;
        }
        out << all[i];
    }
    return out;
}

TEST_F(PingEngine, FivePingsToTarget)
{
    PingRun run("10.99.3.2");
    run.opts->show_jitter = true;
    run.run();
    const QString text = run.text();
    EXPECT_TRUE(run.errors.isEmpty()) << run.errors.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("PING (icmp)   ")));
    EXPECT_TRUE(text.contains(QStringLiteral(" --> 10.99.3.2 (10.99.3.2):64 data bytes\n")));
    const QStringList lines = probeLines(run);
    ASSERT_EQ(lines.size(), 5) << text.toStdString();
    for (int i = 0; i < 5; ++i) {
        const QRegularExpression re(
            QStringLiteral("^112 bytes from 10\\.99\\.3\\.2, icmp_seq=%1 time=\\d+\\.\\d{3} ms%2$")
                .arg(i)
                .arg(i == 0 ? QString() : QStringLiteral(" jitter=\\d+ usec")));
        EXPECT_TRUE(re.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
    EXPECT_TRUE(text.contains(
        QStringLiteral("5 packets transmitted, 5 packets received, 0.0% packet loss")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("round-trip min/avg/max/stddev = ")));
    EXPECT_TRUE(text.contains(QStringLiteral("jitter min/avg/max/stddev = ")));
    // The text was rebuilt after every probe; the progress went up to the count.
    EXPECT_EQ(run.replacements(), 5);
    EXPECT_EQ(run.progress, (std::vector<double>{1, 2, 3, 4, 5}));
}

// Nobody answers: a blackhole route on the way, and an unused address on the target's link.
TEST_F(PingEngine, NoHostGivesTimeouts)
{
    for (const char *target : {"198.18.3.1", "10.99.3.99"}) {
        SCOPED_TRACE(target);
        PingRun run(target);
        run.opts->timeout = 300;
        run.opts->pingsleep = 0;
        run.run();
        const QStringList lines = probeLines(run);
        ASSERT_EQ(lines.size(), 5) << run.text().toStdString();
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(lines[i], QStringLiteral("Request timeout for icmp_seq %1").arg(i));
        }
        const QString text = run.text();
        EXPECT_TRUE(text.contains(QStringLiteral("5 packets transmitted, 0 packets received, "
                                                 "100.0% packet loss")))
            << text.toStdString();
        // No reply, no round-trip times.
        EXPECT_FALSE(text.contains(QStringLiteral("round-trip"))) << text.toStdString();
    }
}

// A router that answers "unreachable" (a route of that kind): each probe's line names the
// router, and no round-trip statistics of zeros follow. The kernel answers route errors through
// its per-source limiter (a burst of five, then one a second, shared with the other tests of this
// network), so the probes go a little over a second apart and a probe the limiter swallowed may
// still time out; every answered probe must be named, never counted as a time-out.
TEST_F(PingEngine, UnreachableAnswersAreNamedNotTimedOut)
{
    PingRun run("198.18.1.1");
    run.opts->timeout = 2000;
    run.opts->pingsleep = 1100;
    run.run();
    const QStringList lines = probeLines(run);
    ASSERT_EQ(lines.size(), 5) << run.text().toStdString();
    int named = 0;
    for (int i = 0; i < 5; ++i) {
        const QString unreachable =
            QStringLiteral(
                "Destination unreachable from 10.99.2.2 for icmp_seq %1 (host unreachable)")
                .arg(i);
        if (lines[i] == unreachable) {
            ++named;
        } else {
            EXPECT_EQ(lines[i], QStringLiteral("Request timeout for icmp_seq %1").arg(i));
        }
    }
    // With the limiter's refill one probe at most can go unanswered.
    EXPECT_GE(named, 4) << run.text().toStdString();
    const QString text = run.text();
    EXPECT_TRUE(text.contains(
        QStringLiteral("5 packets transmitted, 0 packets received, 100.0% packet loss\n")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("round-trip"))) << text.toStdString();
}

// A firewall's plain reject answers echoes with port unreachable: router2's for everything to
// 198.18.4.0/24, the target's own for 198.18.5.1. Each probe's line names the host that
// rejected it; none is a time-out, and none a reply, not even the target's.
TEST_F(PingEngine, RejectedEchoesAreNamedNeitherTimedOutNorReplies)
{
    const struct {
        const char *target, *from;
    } cases[] = {
        {"198.18.4.1", "10.99.2.2"},
        {"198.18.5.1", "198.18.5.1"},
        {"fd99:ff:4::1", "fd99:2::2"},
        {"fd99:ff:5::1", "fd99:ff:5::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        PingRun run(c.target);
        run.opts->maxpings = 3;
        run.opts->pingsleep = 0;
        run.run();
        const QStringList lines = probeLines(run);
        ASSERT_EQ(lines.size(), 3) << run.text().toStdString();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(
                lines[i],
                QStringLiteral("Destination unreachable from %1 for icmp_seq %2 (port unreachable)")
                    .arg(QString::fromLatin1(c.from))
                    .arg(i));
        }
        EXPECT_TRUE(run.text().contains(
            QStringLiteral("3 packets transmitted, 0 packets received, 100.0% packet loss\n")))
            << run.text().toStdString();
    }
}

TEST_F(PingEngine, IPv6)
{
    PingRun run("fd99:3::2");
    run.opts->maxpings = 3;
    run.run();
    const QString text = run.text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("PING (icmp6)   "))) << text.toStdString();
    const QStringList lines = probeLines(run);
    ASSERT_EQ(lines.size(), 3) << text.toStdString();
    // The echo message alone is counted for IPv6: 8 bytes of header and the payload.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("72 bytes from fd99:3::2, icmp_seq=2 time=")))
        << lines[2].toStdString();
    EXPECT_TRUE(text.contains(
        QStringLiteral("3 packets transmitted, 3 packets received, 0.0% packet loss")));
}

TEST_F(PingEngine, ChosenInterfaceInHeader)
{
    std::string route;
    testnet::run("ip route get 10.99.3.2", &route);
    const auto at = route.find(" dev ");
    ASSERT_NE(at, std::string::npos) << route;
    std::string dev = route.substr(at + 5);
    dev = dev.substr(0, dev.find(' '));
    PingRun run("10.99.3.2");
    run.opts->maxpings = 2;
    run.opts->interface = QString::fromStdString(dev);
    run.run();
    const QString text = run.text();
    EXPECT_TRUE(text.startsWith(
        QStringLiteral("PING (icmp)   %1 --> 10.99.3.2 (10.99.3.2):").arg(run.opts->interface)))
        << text.toStdString();
    EXPECT_TRUE(text.contains(
        QStringLiteral("2 packets transmitted, 2 packets received, 0.0% packet loss")));
}

// Continuous mode ends only by Stop; a Stop during a long pause ends it at once, the
// statistics follow, and no progress is reported.
TEST_F(PingEngine, ContinuousStoppedDuringPause)
{
    for (bool user : {true, false}) {
        SCOPED_TRACE(user ? "user's Stop" : "stop without the cancel flag");
        PingRun run("10.99.3.2");
        run.opts->continuous = true;
        run.opts->maxpings = 1;
        run.opts->pingsleep = 60000;
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (probeLines(run).size() < 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(100ms); // well inside the pause
            stopped = std::chrono::steady_clock::now();
            run.stop(user);
        });
        run.run();
        stopper.join();
        // Far below the pause, far above what a loaded machine adds.
        EXPECT_LT(run.end() - stopped, 5s);
        EXPECT_TRUE(run.text().contains(
            QStringLiteral("1 packets transmitted, 1 packets received, 0.0% packet loss")))
            << run.text().toStdString();
        EXPECT_TRUE(run.progress.empty());
    }
}

// Stop while the answer is awaited: the wait ends at once and that probe is not counted.
TEST_F(PingEngine, StopWakesWaitForAnswer)
{
    PingRun run("198.18.3.1");
    run.opts->timeout = 60000;
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
        // Once the run has begun (its heading is out), a moment into the minute's wait; a stop
        // that came earlier would end the run the same way, only not from inside the wait.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (run.lines().isEmpty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);
        stopped = std::chrono::steady_clock::now();
        run.stop(false);
    });
    run.run();
    stopper.join();
    EXPECT_LT(run.end() - stopped, 5s);
    EXPECT_EQ(run.ping().recorded(), 0u);
    EXPECT_TRUE(run.text().contains(
        QStringLiteral("0 packets transmitted, 0 packets received, 100.0% packet loss")))
        << run.text().toStdString();
}

// A run that is stopped before its first probe gives only the statistics of zero probes.
TEST_F(PingEngine, StoppedBeforeStart)
{
    PingRun run("10.99.3.2");
    run.running.setValue(false);
    run.run();
    EXPECT_EQ(run.text(), QStringLiteral("--- 10.99.3.2 ping statistics ---\n"
                                         "0 packets transmitted, 0 packets received, 100.0% packet "
                                         "loss\n"));
}

// Without sockets the first send fails: the error is reported with the library's text and the
// statistics of zero probes follow.
TEST_F(PingEngine, SendFailureReportsError)
{
    PingRun run("10.99.3.2");
    TraceContext ctx;
    ctx.mutex = &run.mutex;
    ctx.condition = &run.condition;
    ctx.running = [&run] { return run.running.value(); };
    ctx.cancelled = [&run] { return run.cancelled.value(); };
    QString out;
    QStringList errors;
    ctx.setText = [&out](const QString &t, bool append) { out = append ? out + t : t; };
    ctx.networkError = [&errors](const QString &why) { errors << why; };
    ctx.address = run.dst;
    Ping ping(std::move(ctx), run.opts);
    ping.runPing(-1, -1, run.dst, 4242);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_FALSE(errors[0].isEmpty());
    EXPECT_TRUE(out.contains(QStringLiteral("0 packets transmitted"))) << out.toStdString();
}

// A target of no known family cannot be probed: the run ends without any text.
TEST_F(PingEngine, UnknownFamilyEndsWithoutText)
{
    PingRun run("10.99.3.2");
    run.dst.family = 77;
    run.run();
    EXPECT_TRUE(run.text().isEmpty()) << run.text().toStdString();
}

// Runs that overlap in several windows never share an identifier; the counter wraps.
TEST(PingIdent, TakesAndWraps)
{
    Ping::setPingIdent(65535);
    EXPECT_EQ(Ping::nextPingIdent(), 65535);
    EXPECT_EQ(Ping::nextPingIdent(), 0);
    EXPECT_EQ(Ping::nextPingIdent(), 1);
    Ping::setPingIdent(18253);
}

} // namespace

namespace
{

// Two runs with the same identifier, one to an address behind a blackhole and one, started a
// little later, to the target: the target's replies carry the same identifier and sequence
// numbers while the first run waits, and never count for it.
TEST_F(PingEngine, RepliesFromOtherHostsDoNotCount)
{
    const uint16_t ident = uint16_t(getpid() * 13 + 7);
    PingRun silent("198.18.3.1");
    silent.opts->timeout = 250;
    silent.opts->pingsleep = 0;
    PingRun answered("10.99.3.2");
    answered.opts->pingsleep = 249;
    Ping::setPingIdent(ident);
    std::thread other([&] {
        testnet::Enter in(testnet::Topology::get().ns("client"));
        silent.run();
    });
    // The silent run has taken its identifier once its heading is out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (silent.lines().isEmpty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    Ping::setPingIdent(ident);
    answered.run();
    other.join();
    EXPECT_TRUE(answered.text().contains(QStringLiteral("5 packets received")))
        << answered.text().toStdString();
    EXPECT_TRUE(silent.text().contains(QStringLiteral("0 packets received, 100.0% packet loss")))
        << silent.text().toStdString();
}

} // namespace
