// Serial dispatch queues: order, one closure at a time, sync, delays, thread names.
#include "WrapDispatchQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace std::chrono;

TEST(WrapDispatchQueue, RunsInSubmissionOrderOneAtATime)
{
    WrapDispatchQueue q(QStringLiteral("order"));
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 2000; ++i) {
        q.async([&, i] {
            if (inside.fetch_add(1) != 0) {
                overlap = true;
            }
            seen.push_back(i); // unguarded on purpose: the queue serialises
            inside.fetch_sub(1);
        });
    }
    q.sync([] {});
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(seen[size_t(i)], i);
    }
    EXPECT_FALSE(overlap.load());
}

TEST(WrapDispatchQueue, CopiesShareTheQueue)
{
    WrapDispatchQueue a(QStringLiteral("copies"));
    WrapDispatchQueue b = a;
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) {
        (i % 2 ? a : b).async([&, i] { seen.push_back(i); });
    }
    a.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(WrapDispatchQueue, BlockedQueueDoesNotHoldUpOthers)
{
    // More queues blocked at once than the pool's core: the pool must grow.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<WrapDispatchQueue> blocked;
    for (int i = 0; i < 8; ++i) {
        blocked.emplace_back(QStringLiteral("blocked%1").arg(i));
        blocked.back().async([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, seconds(20), [&] { return release; });
        });
    }
    WrapDispatchQueue free(QStringLiteral("free"));
    const auto begin = steady_clock::now();
    EXPECT_EQ(free.sync([] { return 7; }), 7);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - begin).count(), 5000);
    {
        std::lock_guard<std::mutex> hold(m);
        release = true;
    }
    cv.notify_all();
    for (auto &q : blocked) {
        q.sync([] {});
    }
}

TEST(WrapDispatchQueue, SyncFromItsOwnQueueRunsInline)
{
    WrapDispatchQueue q(QStringLiteral("reentrant"));
    const int v = q.sync([&] {
        EXPECT_TRUE(q.isCurrent());
        return q.sync([] { return 5; }) + 1;
    });
    EXPECT_EQ(v, 6);
    EXPECT_FALSE(q.isCurrent());
}

TEST(WrapDispatchQueue, SyncCarriesExceptionsBack)
{
    WrapDispatchQueue q(QStringLiteral("throws"));
    EXPECT_THROW(q.sync([] { throw std::runtime_error("bad"); }), std::runtime_error);
    EXPECT_EQ(q.sync([] { return 1; }), 1); // the queue goes on
}

TEST(WrapDispatchQueue, ThreadNameIsTheLabelCutTo15)
{
    WrapDispatchQueue q(QStringLiteral("net.pathlark.helper.connection"));
    const std::string name = q.sync([] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        return std::string(buf);
    });
    EXPECT_EQ(name, "net.pathlark.he");
}

TEST(WrapDispatchQueue, AsyncAfterWaitsAndKeepsOrderWithLaterWork)
{
    WrapDispatchQueue q(QStringLiteral("delayed"));
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    const auto begin = steady_clock::now();
    steady_clock::time_point ranAt;
    q.asyncAfter(0.1, [&] {
        std::lock_guard<std::mutex> hold(m);
        ranAt = steady_clock::now();
        seen.push_back(2);
        cv.notify_all();
    });
    q.async([&] {
        std::lock_guard<std::mutex> hold(m);
        seen.push_back(1);
    });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_GE(duration_cast<milliseconds>(ranAt - begin).count(), 95);
}

TEST(WrapDispatchQueue, ManyProducersKeepTheirOwnOrder)
{
    WrapDispatchQueue q(QStringLiteral("producers"));
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) {
                q.async([&, p, i] { seen[size_t(p)].push_back(i); });
            }
        });
    }
    for (auto &t : producers) {
        t.join();
    }
    q.sync([] {});
    for (const auto &s : seen) {
        ASSERT_EQ(s.size(), 500u);
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    }
}
