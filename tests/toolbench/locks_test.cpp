// Mutex blocks, condition time-outs, broadcast and the wait loop.
#include "Condition.h"
#include "Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono;

TEST(Mutex, AcquireBlockReturnsValueAndReleasesOnThrow)
{
    Mutex m;
    EXPECT_EQ(m.acquire_block([] { return 42; }), 42);
    EXPECT_THROW(m.acquire_block([]() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // Released after the throw: another thread can take it.
    std::thread t([&] {
        EXPECT_TRUE(m.try_acquire());
        m.release();
    });
    t.join();
}

TEST(Mutex, ReleaseBlockLetsOthersIn)
{
    Mutex m;
    int shared = 0;
    m.acquire();
    m.release_block([&] {
        std::thread t([&] { m.acquire_block([&] { shared = 1; }); });
        t.join();
    });
    EXPECT_EQ(shared, 1);
    // Held again after the block.
    std::thread([&] { EXPECT_FALSE(m.try_acquire()); }).join();
    m.release();
}

TEST(Condition, WaitTimesOut)
{
    Mutex m;
    Condition c;
    m.acquire();
    const auto begin = steady_clock::now();
    EXPECT_FALSE(c.wait(m, 50000));
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - begin).count();
    EXPECT_GE(waited, 45);
    EXPECT_LT(waited, 5000);
    // The mutex is held again on return.
    std::thread([&] { EXPECT_FALSE(m.try_acquire()); }).join();
    m.release();
}

TEST(Condition, WaitUntilPastDeadlineReturnsAtOnce)
{
    Mutex m;
    Condition c;
    m.acquire();
    // A deadline a minute past returns at once: the bound is far below the minute (a wait for
    // the distance to the deadline) and far above what a loaded machine adds.
    const auto begin = steady_clock::now();
    EXPECT_FALSE(c.waituntil(m, Timeval() - 60 * 1000000LL));
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - begin).count(), 10000);
    EXPECT_FALSE(c.waituntil(m, Timeval() + 30000));
    m.release();
}

TEST(Condition, BroadcastWakesEveryWaiter)
{
    Mutex m;
    Condition c;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            m.acquire();
            while (!go) {
                c.wait(m, 10 * 1000 * 1000);
            }
            m.release();
            ++woken;
        });
    }
    std::this_thread::sleep_for(milliseconds(50));
    const auto begin = steady_clock::now();
    m.acquire_block([&] {
        go = true;
        c.broadcast();
    });
    for (auto &t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - begin).count(), 5000);
}

TEST(Condition, WaitLoopRunsBodyWhilePredicateHolds)
{
    Mutex m;
    Condition c;
    std::atomic<int> passes{0};
    int initialised = 0;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Stopped once the loop has run its body (a stop before it would leave no pass).
        const auto deadline = steady_clock::now() + seconds(30);
        while (passes.load() < 1 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(2));
        m.acquire_block([&] {
            stop = true;
            c.broadcast();
        });
    });
    const auto begin = steady_clock::now();
    c.waitloop(
        m, [&] { ++initialised; }, [&] { return !stop.load(); }, [&] { ++passes; },
        10 * 1000 * 1000);
    stopper.join();
    EXPECT_EQ(initialised, 1);
    EXPECT_GE(passes.load(), 1);
    // Woken by the broadcast, long before the 10 s pause.
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - begin).count(), 5000);
}
