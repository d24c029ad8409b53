// The flow monitor's engine without a window (a QCoreApplication, no widgets): flows handed to it
// from another thread become a table snapshot of sorted rows and the map's flows, a clear drops
// what was made before it, a pause keeps the table, the inspector hears the counts; a burst goes
// to the distribution as one batch, and snapshots let go of are freed on the worker; the starts
// that do not start; and NetFlow records through the real nfacctd, in a namespace of the test's
// own, up to a stop that returns at once. Run under ThreadSanitizer as well.
#include "../tools/XdgTestDirs.h"
#include "Bus.h"
#include "FlowDistributionData.h"
#include "FlowMonitorEngine.h"
#include "InspectorFlowData.h"
#include "MapTrajectories.h"
#include "NumberedFlows.h"
#include "Netflow.h"
#include "Repeater.h"
#include "Timeval.h"
#include "childtest.h"
#include "testnet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace
{
using flowtest::flowNumber;

constexpr const char *CHILD_ENV = "PATHLARK_FLOWENGINE_CHILD";

bool waitFor(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return done();
}

// What the engine sends on the bus: the distribution's flows, the map's last record and the
// inspector's last numbers.
class BusEar final : public Listener
{
public:
    BusEar()
    {
        for (const QString &key : {FLOWDISTRIBUTION_KEY, MAPFLOWS_KEY, INSPECTOR_KEY})
            AddListener(key, this);
    }
    ~BusEar() override { RemoveListener(this); }
    void listenForMessage(const QString &key, const BusObject &object) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (key == FLOWDISTRIBUTION_KEY && std::any_cast<FlowDistributionData>(&object))
            ++distributed;
        else if (const auto *batch = std::any_cast<FlowDistributionBatch>(&object)) {
            ++batches;
            distributed += int64_t(batch->flows.size());
        }
        else if (const auto *map = std::any_cast<MapFlowDataPtr>(&object))
            lastMap = *map;
        else if (const auto *data = std::any_cast<InspectorFlowData>(&object))
            lastInspector = *data;
    }
    QString listenDescription() const override { return QStringLiteral("engine test"); }
    template <typename F> auto read(F f)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return f();
    }
    int64_t distributed = 0; // flows, single or in batches
    int64_t batches = 0;
    MapFlowDataPtr lastMap;
    std::optional<InspectorFlowData> lastInspector;

private:
    std::mutex m_mutex;
};

// The tables the engine publishes, in order.
struct Tables {
    explicit Tables(FlowMonitorEngine &engine)
    {
        QObject::connect(&engine, &FlowMonitorEngine::tableReady, &engine,
                         [this](std::shared_ptr<const FlowTableSnapshot> t) { all.push_back(t); });
    }
    std::vector<std::shared_ptr<const FlowTableSnapshot>> all;
};

// Names off and the location and AS columns hidden: rows need no lookup service.
FlowRowsView plainView(int sortKey, bool ascending)
{
    FlowRowsView view;
    view.resolve = false;
    for (const int key : {flowtable::SRC_LOCN, flowtable::DST_LOCN, flowtable::SRC_ASN,
                          flowtable::DST_ASN})
        view.hidden[size_t(key)] = true;
    view.sort_key = sortKey;
    view.ascending = ascending;
    view.monitor_id = 7;
    return view;
}

// A view whose end holds the refresh worker until `release` (30 s at most): a snapshot made
// under it and let go of on this thread is freed there.
std::shared_ptr<const FlowRowsView> holdingView(std::shared_ptr<std::atomic<bool>> release)
{
    return std::shared_ptr<const FlowRowsView>(
        new FlowRowsView, [release](const FlowRowsView *view) {
            QElapsedTimer t;
            t.start();
            while (!release->load() && t.elapsed() < 30000)
                QThread::msleep(2);
            delete view;
        });
}

// Holds the engine's refresh worker until the returned flag is set.
std::shared_ptr<std::atomic<bool>> holdWorker(FlowMonitorEngine &engine)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    engine.makeSnapshot({}, 0, holdingView(release)).reset();
    return release;
}

// Closes the engine at the end of its scope, early returns included, and waits for its worker
// to finish what it was given: a refresh still queued calls the engine, its tables and the bus,
// which are made before this and so outlive it (as a window outlives its engine's close).
class ClosedAtEnd
{
public:
    explicit ClosedAtEnd(FlowMonitorEngine &engine) : m_engine(engine) {}
    ~ClosedAtEnd()
    {
        bool closed = false;
        m_engine.close([&] { closed = true; });
        EXPECT_TRUE(waitFor([&] { return closed; })) << "the engine's worker never finished";
    }

private:
    FlowMonitorEngine &m_engine;
};

// The one-second repeater's passes so far.
uint64_t onesecondPasses()
{
    for (const RepeaterStats &s : Repeater::statistics())
        if (s.label == QLatin1String("org.pathlark.flowmonitor.update"))
            return s.passes;
    return 0;
}
} // namespace

TEST(FlowMonitorEngineTest, FedFlowsBecomeATableAndMapFlows)
{
    FlowMonitorEngine engine;
    Tables tables(engine);
    BusEar ear;
    const ClosedAtEnd closed(engine);
    engine.m_flowdb.start();
    engine.setView(plainView(flowtable::BYTES_IN, false));

    // A source's thread hands flows over while refreshes are asked for.
    constexpr int kFlows = 300;
    std::thread source([&] {
        for (int i = 0; i < kFlows; ++i)
            engine.addFlow(flowNumber(i));
    });
    const bool refreshed = waitFor([&] {
        engine.queueRefresh();
        return !tables.all.empty();
    });
    source.join();
    ASSERT_TRUE(refreshed);
    // Every flow reached the distribution before it was merged.
    EXPECT_EQ(ear.read([&] { return ear.distributed; }), kFlows);

    // Every flow is in the set now. A refresh asked for before may still be under way, so the
    // table that holds them all is the first made under a view set from here on.
    engine.setView(plainView(flowtable::BYTES_IN, false));
    const std::shared_ptr<const FlowRowsView> afterFlows = engine.currentView();
    const bool madeAfter = waitFor([&] {
        engine.queueRefresh();
        return !tables.all.empty() && tables.all.back()->madeUnder == afterFlows;
    });
    ASSERT_TRUE(madeAfter) << "no table made after every flow was handed over, within 10 s";
    const std::shared_ptr<const FlowTableSnapshot> table = tables.all.back();
    ASSERT_EQ(table->rows.size(), FlowMonitorEngine::kMaxRows);
    EXPECT_EQ(table->generation, engine.generation());
    ASSERT_TRUE(table->madeUnder);
    EXPECT_EQ(table->madeUnder->sort_key, flowtable::BYTES_IN);
    // The largest first: flows kFlows - 1, kFlows - 2, ...
    for (int i = 0; i < table->rows.size(); ++i)
        EXPECT_EQ(table->rows[i][flowtable::BYTES_IN].toLongLong(), 100 + kFlows - 1 - i) << i;
    ASSERT_TRUE(waitFor([&] {
        return ear.read([&] { return ear.lastMap && ear.lastMap->flows.size() == 100; });
    }));
    EXPECT_EQ(ear.read([&] { return ear.lastMap->monitor_id; }), 7);

    // The inspector hears the set's size and the rows the window says it shows.
    engine.setDisplayed(table->rows.size());
    engine.FlowMonitorUpdate();
    EXPECT_TRUE(waitFor([&] {
        return ear.read([&] {
            return ear.lastInspector && ear.lastInspector->monitor_id == 7 &&
                   ear.lastInspector->flowstats &&
                   ear.lastInspector->flowstats->displayed == FlowMonitorEngine::kMaxRows &&
                   ear.lastInspector->flowstats->db_stats.m_total_size == kFlows;
        });
    }));

    // Paused: the refresh purges but publishes nothing under the view of the pause (its queued
    // table would be delivered by the events processed here; earlier refreshes may still land).
    engine.setView(plainView(flowtable::BYTES_IN, true));
    const std::shared_ptr<const FlowRowsView> pausedView = engine.currentView();
    engine.setPaused(true);
    engine.timertask();
    QCoreApplication::processEvents();
    for (const auto &t : tables.all)
        EXPECT_NE(t->madeUnder, pausedView);
    engine.setPaused(false);

    // A clear: tables made before it carry the old generation; the next one is empty.
    const int64_t generation = engine.generation();
    engine.clear();
    EXPECT_EQ(engine.generation(), generation + 1);
    EXPECT_EQ(engine.displayed(), 0);
    engine.queueRefresh();
    ASSERT_TRUE(waitFor([&] { return tables.all.back()->generation == generation + 1; }));
    EXPECT_TRUE(tables.all.back()->rows.isEmpty());
}

// A burst reaches the distribution as one batch and the set as its flows; a table snapshot let
// go of on the GUI thread is freed on the refresh worker (the view it was made under goes with
// it, and tells on which thread).
TEST(FlowMonitorEngineTest, BurstsAsOneBatchAndSnapshotsFreedOnTheWorker)
{
    FlowMonitorEngine engine;
    BusEar ear;
    engine.m_flowdb.start();
    std::vector<Flow> burst;
    for (int i = 0; i < 40; ++i)
        burst.push_back(flowNumber(i % 30)); // ten flows seen twice
    engine.addFlows(burst);
    engine.addFlows({});
    EXPECT_EQ(ear.read([&] { return ear.batches; }), 1);
    EXPECT_EQ(ear.read([&] { return ear.distributed; }), 40);
    EXPECT_EQ(engine.m_flowdb.stats().m_flows_added, 40);
    EXPECT_EQ(engine.m_flowdb.stats().m_total_size, 30);

    const std::thread::id gui = std::this_thread::get_id();
    struct Freed {
        std::mutex mutex;
        std::optional<std::thread::id> on;
    };
    const auto freed = std::make_shared<Freed>();
    const auto watchedView = [&freed](int sortKey) {
        return std::shared_ptr<const FlowRowsView>(
            new FlowRowsView(plainView(sortKey, false)), [freed](const FlowRowsView *view) {
                std::lock_guard<std::mutex> hold(freed->mutex);
                freed->on = std::this_thread::get_id();
                delete view;
            });
    };
    const auto freedOn = [&freed] {
        std::lock_guard<std::mutex> hold(freed->mutex);
        return freed->on;
    };
    {
        QList<FlowRow> rows(50);
        auto table = engine.makeSnapshot(std::move(rows), engine.generation(), watchedView(0));
        ASSERT_EQ(table->rows.size(), 50);
    }
    ASSERT_TRUE(waitFor([&] { return freedOn().has_value(); }));
    EXPECT_NE(*freedOn(), gui);

    // The last of several holders lets go here; rows the table showed leave through the worker.
    {
        std::lock_guard<std::mutex> hold(freed->mutex);
        freed->on.reset();
    }
    {
        auto table = engine.makeSnapshot(QList<FlowRow>(20), 0, watchedView(1));
        auto held = table;
        table.reset();
    }
    ASSERT_TRUE(waitFor([&] { return freedOn().has_value(); }));
    EXPECT_NE(*freedOn(), gui);

    // Rows the table showed leave through the worker: held there, they are not freed here (a
    // copy of one of their texts stays shared with them) until the worker goes on.
    const QString text = QStringLiteral("shown row ") + QString::number(3);
    const auto release = holdWorker(engine);
    {
        QList<FlowRow> shown(20);
        shown[3][flowtable::SRC_IP] = text;
        engine.dropRows(std::move(shown));
    }
    EXPECT_FALSE(text.isDetached());
    *release = true;
    EXPECT_TRUE(waitFor([&] { return text.isDetached(); }));
}

// The one-second task runs on the refresh worker: a stop never waits for it, one still waiting
// there at the stop does nothing, and a close's end comes after the worker's work.
TEST(FlowMonitorEngineTest, OneSecondTasksWaitOnTheWorkerAndTheCloseDrainsThem)
{
    FlowMonitorEngine engine;
    int ticks = 0;
    QObject::connect(&engine, &FlowMonitorEngine::tick, &engine, [&] { ++ticks; });
    auto release = holdWorker(engine);
    engine.startTicking();
    const uint64_t before = onesecondPasses();
    ASSERT_TRUE(waitFor([&] { return onesecondPasses() >= before + 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ticks, 0);
    *release = true;
    ASSERT_TRUE(waitFor([&] { return ticks >= 1; }));

    release = holdWorker(engine);
    const uint64_t held = onesecondPasses();
    ASSERT_TRUE(waitFor([&] { return onesecondPasses() > held; }));
    engine.stopTicking();
    bool done = false;
    engine.close([&] { done = true; });
    EXPECT_FALSE(waitFor([&] { return done; }, 300));
    const int ticksAtStop = ticks;
    *release = true;
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(ticks, ticksAtStop);
}

// The close's drain goes round the worker twice: what a task running at the close (a one-second
// task that asks for a refresh) queues behind the drain's first round still runs before the end
// is told, and so before the window that waits for it is freed.
TEST(FlowMonitorEngineTest, TheCloseWaitsForWhatATaskRunningAtTheCloseQueues)
{
    FlowMonitorEngine engine;
    const auto running = holdWorker(engine);
    bool done = false;
    engine.close([&] { done = true; });
    // The running task's refresh, queued once the close has begun: it holds the worker too.
    const auto queued = holdWorker(engine);
    *running = true;
    EXPECT_FALSE(waitFor([&] { return done; }, 500));
    *queued = true;
    EXPECT_TRUE(waitFor([&] { return done; }));
}

// A clear while a source floods the set and refreshes follow one another: no table of the new
// generation shows a flow merged before the clear (the rows of the cleared flows never come
// back for an interval).
TEST(FlowMonitorEngineTest, ATableOfTheNewGenerationNeverShowsClearedFlows)
{
    FlowMonitorEngine engine;
    engine.m_flowdb.start();
    // Ascending by destination port, which carries the round: older rounds first.
    engine.setView(plainView(flowtable::DST_PORT, true));
    std::atomic<int> round{0}, burstRound{-1};
    std::atomic<bool> stop{false};
    std::thread source([&] {
        std::vector<Flow> burst;
        while (!stop.load()) {
            const int r = round.load();
            burst.clear();
            for (int i = 0; i < 5000; ++i) {
                Flow f = flowNumber(i % 400);
                f.m_flow.hdr.dst_port = uint16_t(1000 + r);
                burst.push_back(f);
            }
            burstRound = r;
            engine.addFlows(burst);
        }
    });
    std::thread refresher([&] {
        while (!stop.load()) {
            engine.queueRefresh();
            std::this_thread::yield();
        }
    });
    // The threads end, then the refreshes they asked for (as a window's close waits for them).
    const auto end = [&] {
        stop = true;
        if (source.joinable())
            source.join();
        if (refresher.joinable())
            refresher.join();
        bool closed = false;
        engine.close([&] { closed = true; });
        waitFor([&] { return closed; });
    };
    const std::shared_ptr<void> ended(nullptr, [&](void *) { end(); });
    // The round whose flows alone a table of each generation may show; the tables are checked
    // as they come (there are thousands).
    std::vector<int> firstRound = {0};
    bool cleared = false;
    std::shared_ptr<const FlowTableSnapshot> last;
    QObject::connect(&engine, &FlowMonitorEngine::tableReady, &engine,
                     [&](std::shared_ptr<const FlowTableSnapshot> t) {
                         for (const FlowRow &row : t->rows)
                             cleared = cleared || row[flowtable::DST_PORT].toInt() - 1000 <
                                                      firstRound[size_t(t->generation)];
                         last = std::move(t);
                     });
    constexpr int kRounds = 40;
    for (int r = 1; r <= kRounds && !cleared; ++r) {
        round = r;
        // A burst of this round is under way: the flows of earlier rounds are all merged.
        ASSERT_TRUE(waitFor([&] { return burstRound.load() == r; }));
        engine.clear();
        firstRound.push_back(r);
        ASSERT_EQ(engine.generation(), r);
        ASSERT_TRUE(waitFor([&] { return last && last->generation == r && !last->rows.isEmpty(); }));
    }
    end();
    EXPECT_FALSE(cleared);
}

// The merge setting changed while flows are held: the table follows it for every flow, both ways,
// whether the answers count in or, as on lo, raw IP and promiscuous captures, out.
TEST(FlowMonitorEngineTest, TheTableFollowsTheMergeSettingForTheFlowsHeld)
{
    for (const bool answersIn : {true, false}) {
        SCOPED_TRACE(answersIn ? "answers in" : "answers out");
        FlowMonitorEngine engine;
        Tables tables(engine);
        engine.m_flowdb.start();
        engine.setView(plainView(flowtable::SRC_PORT, true));
        engine.setMerge(false, false);
        // Ten conversations seen from this machine: two packets out, three answers.
        std::vector<Flow> packets;
        for (int c = 0; c < 10; ++c) {
            Flow out = flowNumber(c);
            out.m_flow.hdr.prot = 6;
            out.m_flow.packets_in = out.m_flow.bytes_in = 0;
            out.m_flow.packets_out = 1, out.m_flow.bytes_out = 100;
            Flow in = out;
            std::swap(in.m_flow.hdr.src_ip, in.m_flow.hdr.dst_ip);
            std::swap(in.m_flow.hdr.src_port, in.m_flow.hdr.dst_port);
            if (answersIn) {
                in.m_flow.packets_out = in.m_flow.bytes_out = 0;
                in.m_flow.packets_in = 1, in.m_flow.bytes_in = 1000;
            } else {
                in.m_flow.bytes_out = 1000;
            }
            for (const Flow &f : {out, in, out, in, in})
                packets.push_back(f);
        }
        engine.addFlows(packets);
        const auto shown = [&](qsizetype rows) {
            return waitFor(
                [&] { return !tables.all.empty() && tables.all.back()->rows.size() == rows; });
        };
        const auto count = [](const FlowRow &row, int key) { return row[key].toInt(); };
        engine.queueRefresh();
        ASSERT_TRUE(shown(20));
        // Ticked: each conversation is one row with both directions.
        engine.setMerge(true, false);
        ASSERT_TRUE(shown(10));
        for (const FlowRow &row : tables.all.back()->rows) {
            EXPECT_EQ(count(row, flowtable::PACKETS_OUT), answersIn ? 2 : 5);
            EXPECT_EQ(count(row, flowtable::PACKETS_IN), answersIn ? 3 : 0);
            EXPECT_EQ(count(row, flowtable::BYTES_IN), answersIn ? 3000 : 0);
            EXPECT_EQ(count(row, flowtable::BYTES_OUT), answersIn ? 200 : 3200);
        }
        EXPECT_EQ(engine.m_flowdb.stats().m_total_size, 10);
        // Unticked: each conversation parts into its two directions again.
        engine.setMerge(false, false);
        ASSERT_TRUE(shown(20));
        for (const FlowRow &row : tables.all.back()->rows) {
            const bool answers = row[flowtable::SRC_PORT] == QLatin1String("443");
            EXPECT_EQ(count(row, flowtable::PACKETS_OUT), answers ? (answersIn ? 0 : 3) : 2);
            EXPECT_EQ(count(row, flowtable::PACKETS_IN), answers && answersIn ? 3 : 0);
            EXPECT_EQ(count(row, flowtable::BYTES_IN), answers && answersIn ? 3000 : 0);
            EXPECT_EQ(count(row, flowtable::BYTES_OUT), answers ? (answersIn ? 0 : 3000) : 200);
        }
        // The same setting again changes nothing.
        const size_t before = tables.all.size();
        engine.setMerge(false, false);
        EXPECT_FALSE(waitFor([&] { return tables.all.size() > before; }, 300));
    }
}

// What the bound evicted is counted since the last start or clear: a clear starts it again at
// once, and so does a new start (the life-long count stays for the inspector).
TEST(FlowMonitorEngineTest, EvictionsCountSinceTheLastStartOrClear)
{
    FlowMonitorEngine engine;
    engine.m_flowdb.setLimit(80);
    engine.m_flowdb.start();
    for (int i = 0; i < 100; ++i)
        engine.addFlow(flowNumber(i));
    engine.FlowMonitorUpdate();
    EXPECT_EQ(engine.evicted(), 20);
    engine.clear();
    EXPECT_EQ(engine.evicted(), 0);
    engine.FlowMonitorUpdate();
    EXPECT_EQ(engine.evicted(), 0);
    for (int i = 0; i < 90; ++i)
        engine.addFlow(flowNumber(i));
    EXPECT_EQ(engine.m_flowdb.stats().m_evicted_since_clear, 10);
    engine.m_flowdb.stop();
    engine.m_flowdb.start();
    const FlowdbStats db = engine.m_flowdb.stats();
    EXPECT_EQ(db.m_evicted_since_clear, 0);
    EXPECT_EQ(db.m_evicted, 30);
}

TEST(FlowMonitorEngineTest, StartsThatDoNotStart)
{
    struct Case {
        const char *what;
        bool netflow;
        QString title;
        QString exporter;
        FlowMonitorEngine::StartResult result;
        QString reason;
    };
    const Case cases[] = {
        {"no interface", false, {}, {}, FlowMonitorEngine::StartResult::NotStarted,
         QStringLiteral("no interface selected")},
        {"unknown interface", false, QStringLiteral("nosuch0"), {},
         FlowMonitorEngine::StartResult::NotStarted, QStringLiteral("interface nosuch0 not found")},
        {"exporter not an address", true, {}, QStringLiteral("exporter.example"),
         FlowMonitorEngine::StartResult::BadExporter, {}},
        {"exporter out of range", true, {}, QStringLiteral(" 10.0.0.300 "),
         FlowMonitorEngine::StartResult::BadExporter, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FlowMonitorEngine engine;
        int changes = 0;
        QObject::connect(&engine, &FlowMonitorEngine::stateChanged, [&] { ++changes; });
        FlowMonitorEngine::Source source;
        source.netflow = c.netflow;
        source.title = c.title;
        source.exporter = c.exporter;
        EXPECT_EQ(engine.start(source), c.result);
        EXPECT_EQ(engine.state(), FlowMonitorEngine::State::Idle);
        EXPECT_FALSE(engine.running());
        EXPECT_EQ(engine.collector(), nullptr);
        EXPECT_EQ(engine.netflow(), nullptr);
        EXPECT_EQ(engine.netflowWorker(), nullptr);
        EXPECT_EQ(engine.stopReason(), c.reason);
        EXPECT_GE(changes, 1);
        // Nothing runs: a stop does nothing.
        engine.stop();
        EXPECT_EQ(engine.state(), FlowMonitorEngine::State::Idle);
    }
}

TEST(FlowMonitorEngineNetflow, RecordsThroughNfacctdUntilAStopThatReturnsAtOnce)
{
#if defined(__SANITIZE_THREAD__)
    // The test's body runs in a child forked from a threaded process, which ThreadSanitizer
    // cannot follow; the other builds run it.
    GTEST_SKIP() << "runs in a forked child, which ThreadSanitizer does not support";
#endif
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::ScopedNetns ns("flen");
        testnet::runCurrentTestIn(ns.name(), CHILD_ENV);
        return;
    }
    FlowMonitorEngine engine;
    Tables tables(engine);
    engine.setView(plainView(flowtable::BYTES_OUT, true));
    const int port = testnet::freeUdpPort();
    FlowMonitorEngine::Source source;
    source.netflow = true;
    source.title = QStringLiteral("Netflow :%1").arg(port);
    source.mapTitle = QStringLiteral("Flow Monitor ") + source.title;
    source.netflowPort = port;
    source.exporter = QStringLiteral("0.0.0.0");
    source.updateSeconds = 1;
    ASSERT_EQ(engine.start(source), FlowMonitorEngine::StartResult::Started);
    EXPECT_EQ(engine.state(), FlowMonitorEngine::State::Running);
    EXPECT_TRUE(engine.running());
    EXPECT_GT(engine.startUsec(), 0);
    // A second start while running starts nothing.
    EXPECT_EQ(engine.start(source), FlowMonitorEngine::StartResult::NotStarted);
    ASSERT_TRUE(waitFor([&] { return engine.netflow() && engine.netflow()->listening(); }, 30000));

    const auto send = [&](int first, int count) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QStringLiteral("/usr/bin/python3"),
                {PATHLARK_NETFLOW_SENDER, "--dest", "127.0.0.1", "--port", QString::number(port),
                 "--first", QString::number(first), "--count", QString::number(count)});
        return p.waitForFinished(30000) && p.exitCode() == 0;
    };
    const auto rows = [&] { return tables.all.empty() ? 0 : tables.all.back()->rows.size(); };
    // The collector's print plug-in starts a while after it listens: one record, sent until it
    // shows, tells it ready.
    ASSERT_TRUE(waitFor(
        [&] {
            EXPECT_TRUE(send(999, 1));
            return waitFor(
                [&] {
                    engine.queueRefresh();
                    return rows() > 0;
                },
                12000);
        },
        45000));
    ASSERT_TRUE(send(0, 5));
    ASSERT_TRUE(waitFor(
        [&] {
            engine.queueRefresh();
            return rows() == 6;
        },
        30000));
    // Ascending by what each source sent (an exporter's record counts from its source's side):
    // record i has (i + 1) * 100 bytes.
    const QList<FlowRow> shown = tables.all.back()->rows;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(shown[i][flowtable::BYTES_OUT].toLongLong(), (i + 1) * 100) << i;
    EXPECT_EQ(tables.all.back()->madeUnder->map_title, source.mapTitle);

    // The stop returns at once; the collector ends on its worker and the engine is Idle then.
    QElapsedTimer t;
    t.start();
    engine.stop();
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.startUsec(), 0);
    EXPECT_TRUE(waitFor([&] { return engine.state() == FlowMonitorEngine::State::Idle; }, 30000));
    EXPECT_EQ(engine.netflow(), nullptr);
    EXPECT_EQ(engine.m_flowdb.stats().m_total_size, 0);
}

int main(int argc, char **argv)
{
    static QTemporaryDir root;
    testenv::useXdgRoot(QFile::encodeName(root.path()));
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Pathlark"));
    return RUN_ALL_TESTS();
}
