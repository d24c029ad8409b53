// The counted suspension of flow collection: overlapping holds, the order its observers are told
// in, a hold given up by an exception, and holds taken and given up on many threads at once.
#include "TrafficSuspension.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

// What an observer was told, in order.
struct Told {
    std::mutex mutex;
    std::vector<bool> seen;
    void operator()(bool suspended)
    {
        std::lock_guard<std::mutex> hold(mutex);
        seen.push_back(suspended);
    }
};

TEST(TrafficSuspension, OverlappingHoldsSuspendFromTheFirstToTheLast)
{
    TrafficSuspension s;
    Told told;
    const int id = s.addObserver([&](bool b) { told(b); });
    EXPECT_FALSE(s.suspended());
    EXPECT_TRUE(s.why().isEmpty());
    auto first = std::make_unique<TrafficSuspension::Hold>(QStringLiteral("first"), s);
    auto second = std::make_unique<TrafficSuspension::Hold>(QStringLiteral("second"), s);
    EXPECT_TRUE(s.suspended());
    EXPECT_EQ(s.why(), QStringLiteral("first"));
    first.reset(); // the first scan ends while the second runs
    EXPECT_TRUE(s.suspended());
    EXPECT_EQ(s.why(), QStringLiteral("second"));
    EXPECT_EQ(told.seen, (std::vector<bool>{true}));
    second.reset();
    EXPECT_FALSE(s.suspended());
    EXPECT_TRUE(s.why().isEmpty());
    EXPECT_EQ(told.seen, (std::vector<bool>{true, false}));

    // A collection that starts meanwhile learns the state in order with the observers.
    bool state = true;
    s.apply([&](bool b) { state = b; });
    EXPECT_FALSE(state);

    // A removed observer hears nothing more.
    s.removeObserver(id);
    { const TrafficSuspension::Hold again(QStringLiteral("again"), s); }
    EXPECT_EQ(told.seen, (std::vector<bool>{true, false}));
}

TEST(TrafficSuspension, AnExceptionGivesTheHoldUp)
{
    TrafficSuspension s;
    Told told;
    s.addObserver([&](bool b) { told(b); });
    EXPECT_THROW(
        {
            const TrafficSuspension::Hold hold(QStringLiteral("scan"), s);
            throw std::runtime_error("the scan failed half-way");
        },
        std::runtime_error);
    EXPECT_FALSE(s.suspended());
    EXPECT_EQ(told.seen, (std::vector<bool>{true, false}));
}

// Holds on many threads at once: the observer hears alternating changes, starting with a
// suspension and ending with the resumption, and the count ends at none.
TEST(TrafficSuspension, HoldsOnManyThreads)
{
    TrafficSuspension s;
    Told told;
    s.addObserver([&](bool b) { told(b); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&s] {
            for (int i = 0; i < 500; ++i) {
                const TrafficSuspension::Hold hold(QStringLiteral("scan"), s);
                EXPECT_TRUE(s.suspended());
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_FALSE(s.suspended());
    ASSERT_FALSE(told.seen.empty());
    ASSERT_EQ(told.seen.size() % 2, 0u);
    for (size_t i = 0; i < told.seen.size(); ++i) {
        EXPECT_EQ(told.seen[i], i % 2 == 0) << i;
    }
}

} // namespace
