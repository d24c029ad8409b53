// The collector under concurrent use: sampling passes, direct samples and clears on their own
// threads while readers take names, samples, histories and rates; every reader must get a whole,
// ordered copy. Also the purge: a retention of 0 keeps only the newest sample.
#include "BandwidthCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

TEST(BandwidthCollectorThreads, ReadersGetWholeCopiesWhilePassesRun)
{
    BandwidthCollector collector;
    collector.m_retention = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            collector.runCollector();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {
        uint64_t n = 0;
        while (!stop) {
            interface_stats s{n, n * 2, n / 10, n / 5};
            collector.collector(QStringLiteral("syn%1").arg(n % 4), s);
            ++n;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            collector.clear();
        }
    });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            while (!stop) {
                for (const QString &name : collector.interfaceNames()) {
                    const auto h = collector.interfaceStats(name);
                    if (h) {
                        for (qsizetype i = 1; i < h->size(); ++i)
                            if ((*h)[i].uptime < (*h)[i - 1].uptime)
                                ++bad;
                    }
                    const auto last = collector.lastStats(name);
                    if (last && last->uptime <= 0)
                        ++bad;
                    const auto rates =
                        collector.ratesAvg(name, ifstats::stats_in, ifstats::stats_bytes, 5, 1.0);
                    if (rates)
                        for (double v : *rates)
                            if (!(v >= 0))
                                ++bad;
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(BandwidthCollectorThreads, RetentionZeroKeepsTheNewestSample)
{
    BandwidthCollector collector;
    collector.runCollector();
    const QStringList names = collector.interfaceNames();
    if (names.isEmpty())
        GTEST_SKIP() << "no interface is up with an address here";
    // Two passes a second and more apart: with retention 0 only the newest stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    collector.m_retention = 0;
    collector.runCollector();
    for (const QString &name : collector.interfaceNames()) {
        const auto h = collector.interfaceStats(name);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->size(), 1) << name.toStdString();
        EXPECT_FALSE(collector.rateCalc(name, ifstats::stats_in, ifstats::stats_bytes));
    }
    // A name the passes never report is gone after the next one.
    collector.collector(QStringLiteral("nosuchif0"), interface_stats{});
    EXPECT_TRUE(collector.lastStats(QStringLiteral("nosuchif0")));
    collector.runCollector();
    EXPECT_FALSE(collector.lastStats(QStringLiteral("nosuchif0")));
    EXPECT_FALSE(collector.interfaceNames().contains(QStringLiteral("nosuchif0")));
}

} // namespace
