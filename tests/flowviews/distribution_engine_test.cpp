// The flow distribution's analysis on a clock the test sets: pairing of the two directions,
// binning, source selection, expiry, the caps on batch, waiting flows and responses, and
// capture threads appending while the analysis runs.
#include "FlowDistributionData.h"
#include "FlowDistributionEngine.h"
#include "Timeval.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <vector>

namespace
{
using Engine = FlowDistributionEngine;

int64_t g_now = 1700000000LL * 1000000;

timeval testClock()
{
    return timeval{time_t(g_now / 1000000), suseconds_t(g_now % 1000000)};
}

timeval tvOf(int64_t usec)
{
    return timeval{time_t(usec / 1000000), suseconds_t(usec % 1000000)};
}

// One captured packet's flow: start and end are the packet's time.
Flow packet(int prot, const char *src, uint16_t sport, const char *dst, uint16_t dport,
            int64_t usec)
{
    flow_t f{};
    string_to_address(src, &f.hdr.src_ip);
    string_to_address(dst, &f.hdr.dst_ip);
    f.hdr.prot = prot;
    f.hdr.src_port = sport;
    f.hdr.dst_port = dport;
    f.ts_start = f.ts_end = tvOf(usec);
    f.packets_out = 1;
    return Flow(f);
}

Flow query(uint16_t sport, int64_t usec, uint16_t port = 53, int prot = 17)
{
    return packet(prot, "10.99.1.2", sport, "10.99.1.1", port, usec);
}

Flow answer(uint16_t dport, int64_t usec, uint16_t port = 53, int prot = 17)
{
    return packet(prot, "10.99.1.1", port, "10.99.1.2", dport, usec);
}

class DistributionEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_now = 1700000000LL * 1000000;
        Timeval::setClock(testClock);
        engine.setControls(Engine::Controls{});
    }
    void TearDown() override { Timeval::resetClock(); }

    // Batches the flows as a monitor would and analyses them as the display tick does.
    void feed(const QString &source, std::initializer_list<Flow> flows)
    {
        for (const Flow &f : flows)
            engine.flowBatch(source, f);
        engine.analyseFlowBatch();
    }

    std::vector<int64_t> responses(const QString &source)
    {
        std::vector<int64_t> out;
        for (const auto &r : engine.m_responses[source])
            out.push_back(r.usec);
        return out;
    }

    Engine engine;
    const int64_t t = g_now;
};

TEST_F(DistributionEngine, PairsTheFirstFlowOfEachDirection)
{
    struct Case {
        const char *what;
        std::vector<Flow> flows;
        std::vector<int64_t> want;
        size_t waiting;
    };
    const Case cases[] = {
        {"a query and its answer 12,345 us later",
         {query(50000, t), answer(50000, t + 12345)},
         {12345},
         0},
        {"a second query in the same direction keeps the first's time",
         {query(50000, t), query(50000, t + 5000), answer(50000, t + 8000)},
         {8000},
         0},
        {"an answer at the query's very time records nothing but completes the pair",
         {query(50000, t), answer(50000, t)},
         {},
         0},
        {"an answer before the query records nothing",
         {query(50000, t), answer(50000, t - 1)},
         {},
         0},
        {"either direction may come first", {answer(50000, t), query(50000, t + 700)}, {700}, 0},
        {"other client ports wait for their own answers",
         {query(50000, t), query(50001, t + 10), answer(50001, t + 100)},
         {90},
         1},
        {"a TCP exchange gives one time per change of direction",
         {query(40000, t, 53, 6), answer(40000, t + 300, 53, 6), query(40000, t + 400, 53, 6),
          answer(40000, t + 1400, 53, 6)},
         {300, 1000},
         0},
    };
    for (const Case &c : cases) {
        engine.setControls(Engine::Controls{});
        engine.clear();
        for (const Flow &f : c.flows)
            engine.flowBatch(QStringLiteral("eth0"), f);
        engine.analyseFlowBatch();
        EXPECT_EQ(responses(QStringLiteral("eth0")), c.want) << c.what;
        EXPECT_EQ(engine.m_flows.size(), c.waiting) << c.what;
        EXPECT_EQ(engine.m_histogram.count, int64_t(c.want.size())) << c.what;
    }
}

TEST_F(DistributionEngine, TheAnswersSourceRecordsAndOnlyTheChosenPortsTcpAndUdpBatch)
{
    engine.flowBatch(QStringLiteral("eth0"), query(50000, t));
    engine.flowBatch(QStringLiteral("eth1"), answer(50000, t + 12345));
    // Never batched: ICMP on the port, TCP between 80 and 50000.
    engine.flowBatch(QStringLiteral("eth0"), query(50000, t, 53, 1));
    engine.flowBatch(QStringLiteral("eth0"), packet(6, "10.99.1.2", 50000, "10.99.1.1", 80, t));
    EXPECT_EQ(engine.batched(), 2u);
    EXPECT_EQ(engine.m_flow_batch[QStringLiteral("eth0")].size(), 1u);
    engine.analyseFlowBatch();
    EXPECT_EQ(engine.batched(), 0u);
    EXPECT_EQ(responses(QStringLiteral("eth1")), std::vector<int64_t>{12345});
    EXPECT_TRUE(responses(QStringLiteral("eth0")).empty());
    EXPECT_EQ(engine.m_flows.size(), 0u);
    EXPECT_EQ(engine.m_responses[QStringLiteral("eth1")].front().when.tv_sec, t / 1000000);

    // Port 443: exchanges there count like any other; port 53 flows still in the batch when the
    // port changes fail the analysis' port test.
    engine.flowBatch(QStringLiteral("eth0"), query(50000, t));
    Engine::Controls c;
    c.port = 443;
    engine.setControls(c);
    engine.flowBatch(QStringLiteral("eth0"), answer(50000, t + 10));
    engine.flowBatch(QStringLiteral("eth0"), query(50002, t, 443, 6));
    engine.flowBatch(QStringLiteral("eth0"), answer(50002, t + 2500, 443, 6));
    engine.analyseFlowBatch();
    EXPECT_EQ(responses(QStringLiteral("eth0")), std::vector<int64_t>{2500});
}

TEST_F(DistributionEngine, BinsRoundToTheNearestClassAndTheLastClassTakesTheRest)
{
    struct Case {
        int64_t usec;
        int64_t classwidth_ms;
        int64_t bin;
    };
    const Case cases[] = {
        {24999, 50, 0},     {25000, 50, 1},     {74999, 50, 1},          {75000, 50, 2},
        {12000, 10, 1},     {20000, 10, 2},     {31000, 10, 3},          {1, 1, 0},
        {9998499, 1, 9998}, {9998500, 1, 9999}, {7200000000LL, 1, 9999}, {7200000000LL, 1000, 7200},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Engine::binIndex(c.usec, c.classwidth_ms * 1000), c.bin)
            << c.usec << " us at " << c.classwidth_ms << " ms";
}

TEST_F(DistributionEngine, HistogramStatisticsAndRebinning)
{
    Engine::Controls c;
    c.classwidth_ms = 10;
    engine.setControls(c);
    feed(QStringLiteral("eth0"), {query(1, t), answer(1, t + 12000), query(2, t),
                                  answer(2, t + 20000), query(3, t), answer(3, t + 31000)});
    const Engine::hist_data want{3, 12000, 31000, {{1, 1}, {2, 1}, {3, 1}}};
    EXPECT_EQ(engine.m_histogram, want);

    // A new class width rebinds every kept response.
    c.classwidth_ms = 50;
    engine.setControls(c);
    engine.buildHistogram();
    EXPECT_EQ(engine.m_histogram, (Engine::hist_data{3, 12000, 31000, {{0, 2}, {1, 1}}}));

    // A NetFlow pair hours apart: its minimum is its own, not the empty value's 1,000 s.
    engine.clear();
    feed(NETFLOW_SOURCE, {query(9, t), answer(9, t + 7200000000LL)});
    EXPECT_EQ(engine.m_histogram.minimum, 7200000000LL);
    EXPECT_EQ(engine.m_histogram.maximum, 7200000000LL);
    EXPECT_EQ(engine.m_histogram.histogram, (std::map<int64_t, int64_t>{{9999, 1}}));
}

TEST_F(DistributionEngine, SourceSelection)
{
    feed(QStringLiteral("Ethernet (eth0)"), {query(1, t), answer(1, t + 1000)});
    feed(QStringLiteral("Ethernet (eth1)"), {query(2, t), answer(2, t + 2000)});
    feed(NETFLOW_SOURCE, {query(3, t), answer(3, t + 3000)});
    struct Case {
        int index;
        QString title;
        int64_t count;
    };
    const Case cases[] = {
        {0, QStringLiteral("All Sources"), 3},
        {1, QStringLiteral("NetFlow"), 1},
        {2, QStringLiteral("Ethernet (eth0)"), 1},
        {3, QStringLiteral("Ethernet (eth9)"), 0},
        {2, QString(), 0},
    };
    for (const Case &c : cases) {
        Engine::Controls ctl;
        ctl.source_index = c.index;
        ctl.source_title = c.title;
        engine.setControls(ctl);
        engine.buildHistogram();
        EXPECT_EQ(engine.m_histogram.count, c.count) << c.title.toStdString();
    }
    // On one interface the others are still recorded, only not counted.
    feed(QStringLiteral("Ethernet (eth1)"), {query(4, t), answer(4, t + 4000)});
    EXPECT_EQ(engine.m_responses[QStringLiteral("Ethernet (eth1)")].size(), 2u);
    EXPECT_EQ(engine.m_histogram.count, 0);
    engine.setControls(Engine::Controls{});
    engine.buildHistogram();
    EXPECT_EQ(engine.m_histogram.count, 4);
}

TEST_F(DistributionEngine, CleanerForgetsUnansweredFlowsAndOldResponses)
{
    feed(QStringLiteral("eth0"), {query(1, t)});
    g_now = t + 60000000;
    engine.cleaner();
    EXPECT_EQ(engine.m_flows.size(), 1u) << "60 s later the query still waits";
    g_now = t + 61000000;
    engine.cleaner();
    EXPECT_EQ(engine.m_flows.size(), 0u) << "61 s later it is gone";
    // A late answer then starts a new pair.
    feed(QStringLiteral("eth0"), {answer(1, t + 61500000)});
    EXPECT_EQ(engine.m_flows.size(), 1u);
    EXPECT_TRUE(engine.m_responses[QStringLiteral("eth0")].empty());

    // Period 300 s: a response recorded 301 s ago goes, the histogram follows.
    engine.clear();
    g_now = t;
    feed(QStringLiteral("eth0"), {query(2, t), answer(2, t + 100)});
    g_now = t + 200000000;
    feed(QStringLiteral("eth0"), {query(3, t), answer(3, t + 200)});
    EXPECT_EQ(engine.m_histogram.count, 2);
    g_now = t + 300000000;
    engine.cleaner();
    EXPECT_EQ(engine.m_histogram.count, 2) << "300 s is not longer than the period";
    g_now = t + 301000000;
    engine.cleaner();
    EXPECT_EQ(responses(QStringLiteral("eth0")), std::vector<int64_t>{200});
    EXPECT_EQ(engine.m_histogram, (Engine::hist_data{1, 200, 200, {{0, 1}}}));
    g_now = t + 600000000;
    engine.cleaner();
    EXPECT_TRUE(engine.m_responses.contains(QStringLiteral("eth0"))) << "the source stays";
    EXPECT_EQ(engine.m_histogram, Engine::hist_data{});
}

TEST_F(DistributionEngine, CapsGiveUpTheOldestAndCountTheDrops)
{
    // The batch: one flow beyond the cap is dropped and counted.
    for (size_t i = 0; i <= Engine::kMaxBatch; ++i)
        engine.flowBatch(QStringLiteral("eth0"), query(uint16_t(1 + i % 60000), t + int64_t(i)));
    EXPECT_EQ(engine.drops().batch, 1u);
    engine.analyseFlowBatch();

    // Waiting flows: a flood of unanswered queries keeps the newest; the first query's answer
    // then finds nothing and waits itself.
    engine.clear();
    std::vector<Flow> flood;
    for (size_t i = 0; i <= Engine::kMaxWaiting; ++i)
        flood.push_back(packet(17, "10.99.1.2", uint16_t(1024 + i % 60000),
                               i < 60000 ? "10.99.1.1" : "10.99.1.3", 53, t + int64_t(i)));
    for (const Flow &f : flood)
        engine.analyseFlow(QStringLiteral("eth0"), f, 53);
    EXPECT_EQ(engine.m_flows.size(), Engine::kMaxWaiting);
    EXPECT_EQ(engine.drops().waiting, 1u);
    EXPECT_EQ(engine.m_flows.find(flood.front()), nullptr);
    EXPECT_NE(engine.m_flows.find(flood.back()), nullptr);

    // Responses: one source keeps the newest million, and the histogram counts exactly those.
    engine.clear();
    const QString src = QStringLiteral("eth0");
    for (size_t i = 0; i <= Engine::kMaxResponses; ++i) {
        const int64_t rt = i == 0 ? 999000 : 1000;
        engine.analyseFlow(src, query(7, t), 53);
        engine.analyseFlow(src, answer(7, t + rt), 53);
    }
    engine.analyseFlowBatch(); // rebuilds after the drop
    EXPECT_EQ(engine.m_responses[src].size(), Engine::kMaxResponses);
    EXPECT_EQ(engine.drops().responses, 1u);
    EXPECT_EQ(
        engine.m_histogram,
        (Engine::hist_data{
            int64_t(Engine::kMaxResponses), 1000, 1000, {{0, int64_t(Engine::kMaxResponses)}}}));
}

TEST_F(DistributionEngine, DisplayPublishesAndClearEmpties)
{
    std::vector<Engine::hist_data> seen;
    Engine published([&](const Engine::hist_data &h) { seen.push_back(h); });
    published.setControls(Engine::Controls{});
    published.flowBatch(QStringLiteral("eth0"), query(1, t));
    published.flowBatch(QStringLiteral("eth0"), answer(1, t + 40000));
    published.display();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.back(), (Engine::hist_data{1, 40000, 40000, {{1, 1}}}));
    published.flowBatch(QStringLiteral("eth0"), query(2, t));
    published.clear();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), Engine::hist_data{});
    EXPECT_EQ(published.batched(), 1u) << "clearing leaves the batch";
}

// Capture threads append while the queue analyses: every flow of the port is either analysed
// or counted as dropped, and nothing else reaches the batch.
TEST_F(DistributionEngine, SendersAndAnalysisRunTogether)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kThreads; ++s) {
        senders.emplace_back([&, s] {
            while (!go)
                std::this_thread::yield();
            const QString source = QStringLiteral("eth%1").arg(s);
            for (int i = 0; i < kPerThread; ++i) {
                const uint16_t client = uint16_t(1024 + s * kPerThread / 2 + i / 2);
                engine.flowBatch(source, i % 2 == 0 ? query(client, t) : answer(client, t + 10));
                engine.flowBatch(source, query(client, t, 1, 1)); // ICMP: never batched
            }
        });
    }
    go = true;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done)
            engine.queue().sync([&] { engine.display(); });
    });
    for (std::thread &th : senders)
        th.join();
    done = true;
    ticker.join();
    engine.queue().sync([&] { engine.display(); });
    int64_t recorded = 0;
    for (const auto &[source, list] : engine.m_responses)
        recorded += int64_t(list.size());
    EXPECT_EQ(engine.drops().batch, 0u);
    // A pair split across two ticks still pairs: the query waits.
    EXPECT_EQ(recorded, int64_t(kThreads) * kPerThread / 2);
    EXPECT_EQ(engine.m_histogram.count, recorded);
    EXPECT_EQ(engine.m_flows.size(), 0u);
}

} // namespace
