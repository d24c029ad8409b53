// Repeaters: the interval, stop from inside the work, stop waiting for a pass and cancel not
// waiting, interval changes.
#include "MasterTimer.h"
#include "Repeater.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace std::chrono;

TEST(Repeater, RunsEveryInterval)
{
    MasterTimer::shared().start();
    Repeater r(QStringLiteral("interval"));
    std::atomic<int> passes{0};
    const auto begin = steady_clock::now();
    steady_clock::time_point first;
    r.start(0.05, [&] {
        if (passes.fetch_add(1) == 0) {
            first = steady_clock::now();
        }
    });
    ASSERT_TRUE(waitFor([&] { return passes.load() >= 6; }));
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - begin).count();
    r.stop();
    // The first pass comes one interval after the start; six passes take about 300 ms.
    EXPECT_GE(duration_cast<milliseconds>(first - begin).count(), 45);
    EXPECT_GE(elapsed, 280);
    EXPECT_LT(elapsed, 5000);
    EXPECT_FALSE(r.running());
}

TEST(Repeater, StopFromItsOwnWork)
{
    Repeater r(QStringLiteral("selfstop"));
    std::atomic<int> passes{0};
    std::atomic<bool> returned{false};
    r.start(0.01, [&] {
        if (passes.fetch_add(1) + 1 == 3) {
            r.stop(); // must not wait for itself
            returned = true;
        }
    });
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(passes.load(), 3);
    EXPECT_FALSE(r.running());
}

TEST(Repeater, StopWaitsForAPassInProgress)
{
    Repeater r(QStringLiteral("slowpass"));
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    r.start(0.01, [&] {
        inside = true;
        std::this_thread::sleep_for(milliseconds(200));
        finished = true;
    });
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    r.stop();
    EXPECT_TRUE(finished.load());
}

// cancel() and the repeater's end after it return while a pass is blocked; the pass ends on its
// own, keeping what it shares, and no pass begins after the cancel.
TEST(Repeater, CancelNeverWaitsForAPassInProgress)
{
    auto r = std::make_unique<Repeater>(QStringLiteral("cancelpass"));
    auto shared = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> release{false};
    r->start(0.01, [shared, &release] {
        if (shared->fetch_add(1) == 0)
            waitFor([&] { return release.load(); }, 30000);
    });
    ASSERT_TRUE(waitFor([&] { return shared->load() == 1; }));
    r->cancel();
    EXPECT_FALSE(r->running());
    r.reset();
    const std::weak_ptr<std::atomic<int>> weak = shared;
    shared.reset();
    EXPECT_FALSE(weak.expired()) << "the pass under way holds what it shares";
    release = true;
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

TEST(Repeater, SlowWorkSkipsPassesInsteadOfPilingUp)
{
    Repeater r(QStringLiteral("skipping"));
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    std::atomic<int> passes{0};
    r.start(0.005, [&] {
        const int now = concurrent.fetch_add(1) + 1;
        maxConcurrent = std::max(maxConcurrent.load(), now);
        std::this_thread::sleep_for(milliseconds(50));
        concurrent.fetch_sub(1);
        ++passes;
    });
    ASSERT_TRUE(waitFor([&] { return passes.load() >= 4; }));
    r.stop();
    EXPECT_EQ(maxConcurrent.load(), 1);
    bool sawSkips = false;
    for (const auto &s : Repeater::statistics()) {
        if (s.label == QLatin1String("skipping")) {
            sawSkips = s.skipped > 0 && s.passes >= 4;
        }
    }
    EXPECT_TRUE(sawSkips);
}

TEST(Repeater, SetIntervalChangesThePeriod)
{
    Repeater r(QStringLiteral("reinterval"));
    std::atomic<int> passes{0};
    r.start(10.0, [&] { ++passes; });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(passes.load(), 0);
    r.set_interval(0.02);
    EXPECT_TRUE(waitFor([&] { return passes.load() >= 3; }, 5000));
    EXPECT_DOUBLE_EQ(r.interval(), 0.02);
    r.stop();
}

TEST(Repeater, DestroyedRepeaterRunsNoMore)
{
    std::atomic<int> passes{0};
    {
        Repeater r(QStringLiteral("scoped"));
        r.start(0.005, [&] { ++passes; });
        ASSERT_TRUE(waitFor([&] { return passes.load() >= 1; }));
    }
    const int after = passes.load();
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(passes.load(), after);
}

TEST(Repeater, WorkThatThrowsDoesNotStopTheRepeater)
{
    Repeater r(QStringLiteral("throwing"));
    std::atomic<int> passes{0};
    r.start(0.01, [&] {
        ++passes;
        throw std::runtime_error("bad pass");
    });
    EXPECT_TRUE(waitFor([&] { return passes.load() >= 3; }));
    r.stop(); // returns: the failed passes ended properly
    EXPECT_FALSE(r.running());
}
