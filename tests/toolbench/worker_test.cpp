// Worker: a stop that returns at once from any thread, the end told on the GUI thread, stop
// before start, wakers for work blocked elsewhere, and many stops racing one end.
#include "MainThread.h"
#include "Worker.h"
#include "qtapp.h"
#include "waitfor.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono;

TEST(Worker, StopReturnsAtOnceAndTheEndIsToldOnTheGuiThread)
{
    qtApp();
    Worker w(QStringLiteral("worker.test"));
    std::atomic<bool> began{false};
    std::atomic<bool> sawStop{false};
    bool endedOnGui = false;
    int ends = 0;
    w.start(
        [&](const StopToken &t) {
            began = true;
            t.wait();
            sawStop = t.stopRequested();
            // Work still going on after its stop was asked does not hold the stopper.
            std::this_thread::sleep_for(milliseconds(200));
        },
        [&] {
            endedOnGui = isMainThread();
            ++ends;
        });
    ASSERT_TRUE(waitFor([&] { return began.load(); }));
    EXPECT_FALSE(w.stopping());
    const auto begin = steady_clock::now();
    w.stop();
    w.stop(); // again: nothing more
    // Well below the 200 ms the work goes on after its stop, above what a loaded machine adds.
    EXPECT_LT(steady_clock::now() - begin, milliseconds(150));
    EXPECT_TRUE(w.stopping());
    EXPECT_FALSE(w.finished());
    ASSERT_TRUE(spinUntil([&] { return ends == 1; }));
    EXPECT_TRUE(w.finished());
    EXPECT_TRUE(sawStop.load());
    EXPECT_TRUE(endedOnGui);
}

TEST(Worker, AStopBeforeTheStartIsSeenAtOnceAndTheOwnerMayGoFirst)
{
    qtApp();
    std::atomic<int> waited{-1};
    bool ended = false;
    {
        Worker w(QStringLiteral("worker.test"));
        w.stop();
        w.start([&](const StopToken &t) { waited = t.waitFor(seconds(10)) ? 1 : 0; },
                [&] { ended = true; });
    } // the Worker goes before its work ends; the work still ends and is told
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_EQ(waited.load(), 1);
}

TEST(Worker, WakersReleaseWorkBlockedOnItsOwnDescriptor)
{
    qtApp();
    const int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    Worker w(QStringLiteral("worker.test"));
    bool ended = false;
    std::atomic<bool> blocked{false};
    w.start(
        [&](const StopToken &t) {
            t.onStop([fd] {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
            });
            blocked = true;
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 30000);
        },
        [&] { ended = true; });
    ASSERT_TRUE(waitFor([&] { return blocked.load(); }));
    w.stop();
    ASSERT_TRUE(spinUntil([&] { return ended; }, 5000));
    // A waker added after the stop runs at once.
    bool late = false;
    w.token().onStop([&] { late = true; });
    EXPECT_TRUE(late);
    close(fd);
}

TEST(Worker, ManyStopsFromManyThreadsEndTheWorkOnce)
{
    qtApp();
    for (int round = 0; round < 20; ++round) {
        auto w = std::make_unique<Worker>(QStringLiteral("worker.test"));
        std::atomic<int> woken{0};
        int ends = 0;
        w->start(
            [&](const StopToken &t) {
                t.onStop([&] { ++woken; });
                while (!t.waitFor(milliseconds(1))) {
                }
            },
            [&] { ++ends; });
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 4; ++i)
            stoppers.emplace_back([&] { w->stop(); });
        for (std::thread &t : stoppers)
            t.join();
        ASSERT_TRUE(spinUntil([&] { return ends == 1; }));
        EXPECT_EQ(woken.load(), 1);
    }
}
