// The scan engine end to end: a client namespace and a LAN namespace holding some addresses of
// an IPv4 /28 and an IPv6 /124, the real helper in the client namespace handing out its raw
// sockets; the responders must be the hosts fping finds alive on the same range.
#include "../helper/HelperProcess.h"
#include "NetScanLab.h"
#include "PathlarkHelper.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using netscantest::addr;
using netscantest::ScanRun;

namespace
{

// 10.99.60.0/28 and fd99:60::/124: the client holds .1 and ::1, the LAN some of the rest.
struct Setup {
    netscantest::Lab lab;
    std::unique_ptr<helpertest::HelperProcess> helper;

    Setup()
    {
        lab.addClient("10.99.60.1/28");
        lab.addClient("fd99:60::1/124");
        for (const char *a : {"10.99.60.2/28", "10.99.60.3/28", "10.99.60.6/28", "10.99.60.9/28",
                              "10.99.60.14/28", "fd99:60::2/124", "fd99:60::5/124",
                              "fd99:60::c/124", "fd99:60::f/124"}) {
            lab.addLan(a);
        }
        helper = std::make_unique<helpertest::HelperProcess>(lab.client.name());
        if (!PathlarkHelper::shared().start(QString::fromStdString(helper->socket()))) {
            ADD_FAILURE() << "cannot connect to the helper: " << helper->log();
        }
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

class NetScanEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setup();
        ASSERT_TRUE(PathlarkHelper::shared().connected());
        NetScan::setNetScanIdent(uint16_t(getpid() * 7 + 1000));
        m_enter = std::make_unique<testnet::Enter>(setup().lab.client.name());
    }
    void TearDown() override { m_enter.reset(); }

private:
    std::unique_ptr<testnet::Enter> m_enter;
};

// The responder lines of a finished scan, in order (the heading and the empty line dropped).
QStringList lines(const ScanRun &run)
{
    return run.text().split(QLatin1Char('\n')).mid(4);
}

// Both families beside fping: the same responders, the heading's counts, the list sorted.
TEST_F(NetScanEngine, RespondersMatchFping)
{
    struct Case {
        const char *target;
        int64_t prefix;
        const char *first, *last;
        std::string fpingArgs;
    } cases[] = {
        {"10.99.60.9", 28, "10.99.60.1", "10.99.60.14", "-g 10.99.60.1 10.99.60.14"},
        {"fd99:60::5", 124, "fd99:60::", "fd99:60::f", ""},
    };
    for (int i = 0; i < 16; ++i) {
        cases[1].fpingArgs += QStringLiteral(" fd99:60::%1").arg(i, 0, 16).toStdString();
    }
    cases[1].fpingArgs = "-6" + cases[1].fpingArgs;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        ScanRun run(c.prefix);
        run.run(c.target);
        const QSet<QString> expected = setup().lab.fping(c.fpingArgs);
        EXPECT_TRUE(run.errors.isEmpty()) << run.errors.join(QStringLiteral("; ")).toStdString();
        EXPECT_GE(expected.size(), 5);
        EXPECT_EQ(run.responders(), expected) << run.text().toStdString();
        const QString heading = QStringLiteral("Scan network: %1 to %2\n     Queried: %3\n"
                                               "   Responded: %4\n")
                                    .arg(QLatin1String(c.first), QLatin1String(c.last))
                                    .arg(c.prefix == 28 ? 14 : 16)
                                    .arg(run.scan().results().size());
        EXPECT_TRUE(run.text().startsWith(heading)) << run.text().toStdString();
        EXPECT_EQ(run.scan().queried(), c.prefix == 28 ? 14 : 16);
        const QStringList shown = lines(run);
        ASSERT_EQ(size_t(shown.size()), run.scan().results().size());
        for (int k = 0; k < shown.size(); ++k) {
            // Address, then the time right-aligned in ten places; veth answers are quick.
            const QRegularExpression re(QStringLiteral("^([0-9a-f.:]+) +(\\d+\\.\\d{3}) ms $"));
            const QRegularExpressionMatch m = re.match(shown[k]);
            ASSERT_TRUE(m.hasMatch()) << shown[k].toStdString();
            EXPECT_LT(m.captured(2).toDouble(), 200.0);
            if (k > 0) {
                const QString prev = re.match(shown[k - 1]).captured(1);
                EXPECT_TRUE(ip_less(addr(prev.toLatin1().constData()),
                                    addr(m.captured(1).toLatin1().constData())))
                    << prev.toStdString() << " before " << m.captured(1).toStdString();
            }
        }
    }
}

// Probes to absent hosts wait in the kernel for their neighbour resolution; they must not hold
// up the probes after them, so a sweep without pauses takes about one time-out.
TEST_F(NetScanEngine, AbsentHostsDoNotHoldTheSweep)
{
    for (const char *target : {"10.99.60.1", "fd99:60::1"}) {
        SCOPED_TRACE(target);
        ScanRun run(target[0] == 'f' ? 124 : 28);
        run.opts->pingsleep = 0;
        run.opts->timeout = 300;
        const auto start = std::chrono::steady_clock::now();
        run.run(target);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_TRUE(run.errors.isEmpty()) << run.errors.join(QStringLiteral("; ")).toStdString();
        EXPECT_GE(run.scan().results().size(), 5u) << run.text().toStdString();
    }
}

// Each responder's time runs from its own probe's send to its reply, however long the reply
// takes within the time-out and however the receiver slices its wait; a reply whose carried send
// time cannot be this scan's (older than the time-out, or in the future) is left out rather than
// timed from the wait it arrived in.
TEST_F(NetScanEngine, EachHostTimedFromItsOwnProbe)
{
    testnet::ScopedNetns slow{"nsdly"};
    const testnet::VethEnds ends =
        testnet::joinNamespaces(setup().lab.client, "ds", "10.99.61.14/28", slow, "dl", "");
    const struct {
        const char *address;
        int delayMs;
        std::chrono::microseconds shift; // moves the send time the reply carries back
        bool listed;
    } hosts[] = {
        {"10.99.61.2", 0, 0us, true},    // at once
        {"10.99.61.3", 30, 0us, true},   // beyond one slice of the receiver's wait
        {"10.99.61.4", 80, 0us, true},   // beyond several
        {"10.99.61.5", 200, 0us, true},  // beyond ten slices
        {"10.99.61.6", 0, -10s, false},  // a send time older than the time-out
        {"10.99.61.7", 0, 3600s, false}, // a send time in the future
        {"10.99.61.14", 0, 0us, true},   // the client's own address, answered by its kernel
    };
    std::vector<netscantest::DelayedEchoes::Host> delayed;
    for (const auto &h : hosts) {
        if (std::string(h.address) != "10.99.61.14") {
            slow.ip(std::string("addr add ") + h.address + "/28 dev " + ends.b);
            delayed.push_back({h.address, h.delayMs, h.shift});
        }
    }
    const netscantest::DelayedEchoes echoes(slow, delayed);
    // The neighbours known beforehand: a first probe's wait for its address resolution is no
    // part of the delay under test.
    uint8_t mac[6];
    ASSERT_TRUE(linklab::ns_mac(slow.name(), ends.b, mac));
    char lladdr[18];
    snprintf(lladdr, sizeof lladdr, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    for (const auto &h : delayed) {
        setup().lab.client.ip("neigh replace " + h.address + " lladdr " + lladdr + " dev " +
                              ends.a + " nud permanent");
    }

    ScanRun run(28);
    run.opts->timeout = 1000;
    run.run("10.99.61.14");
    EXPECT_TRUE(run.errors.isEmpty()) << run.errors.join(QStringLiteral("; ")).toStdString();
    std::map<std::string, double> shown;
    const QRegularExpression re(QStringLiteral("^([0-9.]+) +(\\d+\\.\\d{3}) ms $"));
    for (const QString &line : lines(run)) {
        const QRegularExpressionMatch m = re.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        shown[m.captured(1).toStdString()] = m.captured(2).toDouble();
    }
    for (const auto &h : hosts) {
        SCOPED_TRACE(h.address);
        const auto at = shown.find(h.address);
        ASSERT_EQ(at != shown.end(), h.listed) << run.text().toStdString();
        if (h.listed) {
            EXPECT_GE(at->second, h.delayMs) << run.text().toStdString();
            // A loaded machine may send a reply later than its delay: the time shown is within
            // a few ms above the moment the reply really left.
            const double left = echoes.leftAfter(h.address).value_or(double(h.delayMs));
            EXPECT_LT(at->second, left + 5) << "left after " << left << " ms\n"
                                            << run.text().toStdString();
        }
    }
    EXPECT_EQ(run.scan().results().size(), shown.size());
}

// The user's Stop in a long pause: the sweep ends at once with the sorted list so far.
TEST_F(NetScanEngine, StopEndsSweepAtOnce)
{
    for (bool user : {true, false}) {
        SCOPED_TRACE(user ? "user's Stop" : "stop without the cancel flag");
        ScanRun run(28);
        run.opts->pingsleep = 60000;
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            // Once the first query is out (its count is shown), in the minute's pause after it.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!run.text().contains(QStringLiteral("Queried: 1\n")) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            stopped = std::chrono::steady_clock::now();
            run.stop(user);
        });
        run.run("10.99.60.1");
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        // Without the stop ending the pause, the sweep would go on for the minute's pause; the
        // bound is far above what a loaded machine adds.
        EXPECT_LT(ended - stopped, 10s);
        EXPECT_EQ(run.scan().queried(), 1);
        EXPECT_TRUE(run.text().startsWith(
            QStringLiteral("Scan network: 10.99.60.1 to 10.99.60.14\n     Queried: 1\n")))
            << run.text().toStdString();
    }
}

// A payload setting below 16 bytes still carries the send time: the time shown is the veth's
// round trip, not the receiver's wait.
TEST_F(NetScanEngine, ShortPayloadShowsRoundTrip)
{
    ScanRun run(32);
    run.opts->payload = 8;
    run.opts->pingsleep = 300;
    run.run("10.99.60.2");
    ASSERT_EQ(run.scan().results().size(), 1u) << run.text().toStdString();
    const trace_result_t &r = run.scan().results()[0];
    EXPECT_GE(r.bytes_rx, 64); // 20 + 8 + 20 bytes of headers and filler, then the send time
    const int64_t usec = int64_t(r.time_rx.tv_sec - r.time_tx.tv_sec) * 1000000 +
                         (r.time_rx.tv_usec - r.time_tx.tv_usec);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 20000) << run.text().toStdString();
}

} // namespace
