// The flow monitor's engine (see FlowMonitorEngine.h).
#include "FlowMonitorEngine.h"

#include "Bus.h"
#include "ExitGate.h"
#include "FlowCollector.h"
#include "FlowDistributionData.h"
#include "FlowUsageState.h"
#include "GeoLocation.h"
#include "InspectorFlowData.h"
#include "MACdataStats.h"
#include "MainThread.h"
#include "MapTrajectories.h"
#include "Netflow.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Repeater.h"
#include "Strings.h"
#include "Timeval.h"
#include "TrafficSuspension.h"
#include "Worker.h"
#include "WrapDispatchQueue.h"

#include <QPointer>

#include <algorithm>
#include <utility>

using namespace flowtable;

// Hands the collector's flows to the engine; the collector stops before the engine goes.
class FlowMonitorEngine::Sink final : public FlowCollectorDelegate
{
public:
    explicit Sink(FlowMonitorEngine *engine) : m_engine(engine) {}
    void addFlow(const Flow &flow) override { m_engine->addFlow(flow); }
    void addFlows(std::span<const Flow> flows) override { m_engine->addFlows(flows); }

private:
    FlowMonitorEngine *m_engine;
};

FlowMonitorEngine::FlowMonitorEngine(QObject *parent)
    : QObject(parent), m_flowprocesses(std::make_unique<FlowProcesses>()),
      m_view(std::make_shared<const FlowRowsView>()),
      m_refresh_queue(
          std::make_unique<WrapDispatchQueue>(QStringLiteral("org.pathlark.flowmonitor.rows")))
{
}

std::shared_ptr<FlowCollectorDelegate> FlowMonitorEngine::collectorSink()
{
    return std::make_shared<Sink>(this);
}

FlowMonitorEngine::~FlowMonitorEngine()
{
    stopTicking();
    m_closing = true;
    stop();
}

// ---- Start and stop ----

void FlowMonitorEngine::failStart(const QString &reason)
{
    m_flow_source.clear();
    m_flowdb.stop();
    m_stop_reason = reason;
    emit stateChanged();
}

FlowMonitorEngine::StartResult FlowMonitorEngine::start(const Source &source)
{
    if (m_state != State::Idle || m_closing.load())
        return StartResult::NotStarted;
    m_stop_reason.clear();
    m_flowdb.start();
    m_evicted = 0;
    // NetFlow records count from their source's side (see NetflowReader).
    m_flowdb.setMerge(source.merge, source.netflow);
    {
        std::lock_guard<std::mutex> hold(m_view_mutex);
        m_interface_addresses.clear();
    }
    m_paused = false;

    if (!source.netflow) {
        const std::shared_ptr<const NetworkDevices> devices =
            NetworkConfigMonitor::shared().devices();
        const QString &title = source.title;
        const std::optional<QString> device =
            title.isEmpty() ? std::nullopt : devices->getdevicename(title);
        if (!device) {
            failStart(title.isEmpty() ? tr("no interface selected")
                                      : tr("interface %1 not found").arg(title));
            return StartResult::NotStarted;
        }
        m_flow_source = title;
        if (const auto addresses = devices->getinterfaceaddresses(*device)) {
            std::lock_guard<std::mutex> hold(m_view_mutex);
            m_interface_addresses = *addresses;
        }
        auto collector = std::make_shared<FlowCollector>();
        collector->delegate = collectorSink();
        // The engine outlives the collector's run: a closed window is freed only after this.
        if (collector->start(*device, devices->getmacaddress(*device), source.promiscuous,
                             [self = QPointer<FlowMonitorEngine>(this)] {
                                 if (!self.isNull())
                                     self->sourceEnded();
                             }) != 0) {
            failStart(tr("the capture did not start"));
            return StartResult::NotStarted;
        }
        ++m_live_sources;
        {
            std::lock_guard<std::mutex> hold(m_collector_mutex);
            m_collector = collector;
        }
        // A port scan may be running already; in order with its start and end.
        TrafficSuspension::shared().apply([&](bool suspended) { collector->suspend(suspended); });
    } else {
        m_flow_source = NETFLOW_SOURCE;
        QString exporter = trim(source.exporter);
        if (exporter == QLatin1String("0.0.0.0"))
            exporter.clear();
        if (!exporter.isEmpty()) {
            nadr addr{};
            if (string_to_address(exporter.toUtf8().constData(), &addr) == nullptr) {
                failStart(QString());
                return StartResult::BadExporter;
            }
        }
        auto netflow = std::make_shared<Netflow>();
        Netflow *raw = netflow.get();
        // Told on the GUI thread. The engine outlives the worker (a closed window is freed
        // after it), so the receiver may hold it; the guard is for an engine destroyed at once.
        const auto endFor = [self = QPointer<FlowMonitorEngine>(this), raw](bool failedStart,
                                                                            const QString &reason) {
            if (self.isNull() || self->m_netflow.get() != raw)
                return;
            self->stopFor(reason);
            if (failedStart)
                emit self->netflowFailed();
        };
        netflow->setEndHandler([endFor](bool failedStart, const QString &reason) {
            endFor(failedStart, reason.isEmpty() ? tr("the Netflow collector ended") : reason);
        });
        // The collector starts, listens and is stopped on a worker: its start waits for it to
        // listen and its stop for it to end, neither of which the GUI thread may wait for.
        m_netflow_worker = std::make_unique<Worker>(QStringLiteral("FlowMonitor.netflow"));
        m_netflow_worker->start(
            [this, netflow, endFor, port = source.netflowPort, exporter](const StopToken &token) {
                token.onStop([netflow] { netflow->abandonStart(); });
                if (!netflow->start(port, exporter,
                                    [this](flow_t record) { netflowReceiver(record); })) {
                    if (!token.stopRequested())
                        main_async(
                            [endFor] { endFor(true, tr("the Netflow collector did not start")); });
                    return;
                }
                token.wait();
                netflow->stop();
            },
            [self = QPointer<FlowMonitorEngine>(this)] {
                if (!self.isNull())
                    self->sourceEnded();
            });
        ++m_live_sources;
        m_netflow = std::move(netflow);
    }

    m_start_usec = Timeval().usec();
    m_state = State::Running;
    m_running = true;
    m_update_seconds = source.updateSeconds;
    m_timer = std::make_unique<Repeater>(QStringLiteral("org.pathlark.flowmonitor"));
    m_timer->start(source.updateSeconds, [this] { queueRefresh(); });
    m_map_title = source.mapTitle;
    setView(*currentView());
    emit stateChanged();
    return StartResult::Started;
}

void FlowMonitorEngine::stop()
{
    // Only a running engine stops: a second stop while its sources end does nothing.
    if (m_state != State::Running)
        return;
    m_state = State::Stopping;
    m_paused = false;
    m_running = false;
    if (m_timer)
        m_timer->stop();
    // Each source is asked to end and returns at once; it tells its end through sourceEnded.
    if (const std::shared_ptr<FlowCollector> c = collector()) {
        c->stop();
        std::lock_guard<std::mutex> holdCollector(m_collector_mutex);
        m_collector.reset();
    }
    if (m_netflow_worker)
        m_netflow_worker->stop();
    // m_flow_source stays: a source may still deliver until it tells its end.
    m_start_usec = 0;
    retire(m_flowdb.stop());
    emit stateChanged();
    if (m_live_sources == 0)
        sourceEnded();
}

void FlowMonitorEngine::sourceEnded()
{
    if (m_live_sources > 0)
        --m_live_sources;
    if (m_state != State::Stopping || m_live_sources > 0)
        return;
    m_state = State::Idle;
    m_netflow_worker.reset();
    m_netflow.reset();
    emit stateChanged();
}

void FlowMonitorEngine::stopFor(const QString &reason)
{
    if (!running())
        return;
    stop();
    m_stop_reason = reason;
    emit stateChanged();
}

void FlowMonitorEngine::retire(FlowSet::Retired set)
{
    if (set)
        m_refresh_queue->async([set = std::move(set)]() mutable { set.reset(); });
}

std::shared_ptr<FlowCollector> FlowMonitorEngine::collector() const
{
    std::lock_guard<std::mutex> hold(m_collector_mutex);
    return m_collector;
}

QList<netmask_t> FlowMonitorEngine::interfaceAddresses() const
{
    std::lock_guard<std::mutex> hold(m_view_mutex);
    return m_interface_addresses;
}

// ---- Flows ----

// The distribution has the flows before they are merged: a single flow by value, a burst as the
// span of the sender's buffer.
void FlowMonitorEngine::addFlow(const Flow &flow)
{
    Broadcast(FLOWDISTRIBUTION_KEY, FlowDistributionData{m_flow_source, flow}, false);
    merge(std::span<const Flow>(&flow, 1));
}

void FlowMonitorEngine::addFlows(std::span<const Flow> flows)
{
    if (flows.empty())
        return;
    Broadcast(FLOWDISTRIBUTION_KEY, FlowDistributionBatch{m_flow_source, flows}, false);
    merge(flows);
}

void FlowMonitorEngine::merge(std::span<const Flow> flows)
{
    m_flowdb.addFlows(flows);
    MACdataStats::shared().addFlows(&flows.front().m_flow, flows.size(), sizeof(Flow));
    for (const Flow &flow : flows)
        if (flow.m_flow.pid > 0)
            m_flowprocesses->addPid(flow.m_flow.pid);
}

void FlowMonitorEngine::netflowReceiver(const flow_t &record)
{
    addFlow(Flow(record));
}

void FlowMonitorEngine::clear()
{
    // The generation moves once the set is the new one: a refresh that read the new generation
    // walks the new set (one that read the old may walk either, and its rows are dropped).
    FlowSet::Retired old = m_flowdb.clear();
    m_generation.fetch_add(1);
    m_evicted = 0;
    retire(std::move(old));
    m_displayed = 0;
}

void FlowMonitorEngine::setMerge(bool merge, bool sourceView)
{
    if (!m_flowdb.setMerge(merge, sourceView) || m_closing.load())
        return;
    // The records held follow the setting on the worker, and the table after them.
    m_refresh_queue->async([this] {
        m_flowdb.remerge();
        if (!m_paused.load())
            timertask();
    });
}

// ---- The view and the refresh ----

void FlowMonitorEngine::setView(FlowRowsView view)
{
    auto made = std::make_shared<FlowRowsView>(std::move(view));
    std::lock_guard<std::mutex> hold(m_view_mutex);
    made->interface_addresses = m_interface_addresses;
    made->map_title = m_map_title;
    m_view = std::move(made);
}

std::shared_ptr<const FlowRowsView> FlowMonitorEngine::currentView() const
{
    std::lock_guard<std::mutex> hold(m_view_mutex);
    return m_view;
}

void FlowMonitorEngine::setRowHooks(FlowRowHooks hooks)
{
    std::lock_guard<std::mutex> hold(m_view_mutex);
    m_hooks = std::move(hooks);
}

void FlowMonitorEngine::setUpdateSeconds(int seconds)
{
    m_update_seconds = seconds;
    if (m_timer && running())
        m_timer->set_interval(seconds);
}

void FlowMonitorEngine::queueRefresh()
{
    if (m_closing.load() || m_refresh_waiting.exchange(true))
        return;
    m_refresh_queue->async([this] {
        m_refresh_waiting = false;
        timertask();
    });
}

void FlowMonitorEngine::timertask()
{
    const std::shared_ptr<const FlowRowsView> view = currentView();
    FlowRowHooks hooks = [this] {
        std::lock_guard<std::mutex> hold(m_view_mutex);
        return m_hooks;
    }();
    // A closing window, or the application's end, takes no more rows: the close's drain and the
    // exit's wait are as short as one row.
    hooks.stopped = [this] { return m_closing.load() || ExitGate::closing(); };
    m_flowdb.purgeInactive(view->inactive_ms);
    GeoLocation::shared().purge(view->inactive_ms);
    // Hardware addresses not seen for as long leave with their flows.
    MACdataStats::shared().purge(view->inactive_ms);
    if (m_paused.load())
        return;
    const int64_t generation = m_generation.load();
    const int64_t held = m_flowdb.snapshot(view->proto_filter_flags, m_snapshot);
    m_longest_hold_ns = std::max(m_longest_hold_ns.load(), held);
    FlowRefresh refresh =
        populateFlowData(*view, m_snapshot.data(), m_snapshot.size(), hooks, kMaxRows);
    if (refresh.stopped)
        return;

    auto map = std::make_shared<MapFlowData>();
    map->title = view->map_title;
    map->monitor_id = view->monitor_id;
    map->use_netflow = view->use_netflow;
    map->flows = std::move(refresh.mapFlows);
    map->max_idle = view->maximum_idle;
    map->addresses = view->interface_addresses;
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(map), true);

    QMetaObject::invokeMethod(
        this,
        [this, table = makeSnapshot(std::move(refresh.rows), generation, view)] {
            emit tableReady(table);
        },
        Qt::QueuedConnection);
}

std::shared_ptr<const FlowTableSnapshot>
FlowMonitorEngine::makeSnapshot(QList<FlowRow> rows, int64_t generation,
                                std::shared_ptr<const FlowRowsView> madeUnder) const
{
    auto *made = new FlowTableSnapshot{std::move(rows), generation, std::move(madeUnder)};
    // The deleter keeps the queue: the pool runs what was queued even after the engine is gone.
    return std::shared_ptr<const FlowTableSnapshot>(
        made, [queue = *m_refresh_queue](const FlowTableSnapshot *table) {
            if (queue.isCurrent())
                delete table;
            else
                queue.async([table] { delete table; });
        });
}

pid_t FlowMonitorEngine::refreshThread() const
{
    return m_refresh_queue->worker();
}

void FlowMonitorEngine::dropRows(QList<FlowRow> rows) const
{
    // The task empties the list itself, so the rows are freed there whichever thread lets go
    // of the task last.
    if (rows.isEmpty())
        return;
    auto held = std::make_shared<QList<FlowRow>>(std::move(rows));
    m_refresh_queue->async([held] { QList<FlowRow>().swap(*held); });
}

void FlowMonitorEngine::close(std::function<void()> done)
{
    m_closing = true;
    // What is on the worker finishes first; nobody waits for it. The drain goes round the queue
    // twice: a one-second task running now may still queue a refresh behind the first round.
    const WrapDispatchQueue queue = *m_refresh_queue;
    queue.async([queue, self = QPointer<FlowMonitorEngine>(this), done = std::move(done)] {
        queue.async([self, done] {
            main_async([self, done] {
                if (!self.isNull() && done)
                    done();
            });
        });
    });
}

// ---- The one-second task ----

// The repeater's pass only queues the task on the refresh worker, where close()'s drain finds
// it: the task takes the flow set's lock, which a flood's capture contends for, and a stop on the
// GUI thread must not wait for that. The pass queues under the lock that stopTicking takes to
// clear the engine, so none queues after a stop, behind a later close's drain; a task still
// waiting then does nothing.
struct FlowMonitorEngine::Ticks {
    std::mutex mutex;
    FlowMonitorEngine *engine = nullptr;
    bool queued = false; // a task waits on the worker: a busy worker gets no pile of them
};

void FlowMonitorEngine::startTicking()
{
    if (m_onesecond_timer)
        return;
    m_ticks = std::make_shared<Ticks>();
    m_ticks->engine = this;
    m_onesecond_timer =
        std::make_unique<Repeater>(QStringLiteral("org.pathlark.flowmonitor.update"));
    m_onesecond_timer->start(1.0, [ticks = m_ticks, queue = *m_refresh_queue] {
        std::lock_guard<std::mutex> hold(ticks->mutex);
        if (ticks->engine == nullptr || std::exchange(ticks->queued, true))
            return;
        queue.async([ticks] {
            FlowMonitorEngine *engine = nullptr;
            {
                std::lock_guard<std::mutex> hold(ticks->mutex);
                ticks->queued = false;
                engine = ticks->engine;
            }
            if (engine != nullptr)
                engine->FlowMonitorUpdate();
        });
    });
}

void FlowMonitorEngine::stopTicking()
{
    if (!m_onesecond_timer)
        return;
    m_onesecond_timer->cancel();
    std::lock_guard<std::mutex> hold(m_ticks->mutex);
    m_ticks->engine = nullptr;
}

void FlowMonitorEngine::FlowMonitorUpdate()
{
    if (m_running.load()) {
        const int64_t started = m_start_usec.load();
        const int64_t secs = started == 0 ? 0 : (Timeval().usec() - started) / 1000000;
        // The first update interval refreshes every second.
        if (secs < m_update_seconds.load())
            queueRefresh();
        // Process attribution runs while a process column is shown or the usage window wants
        // process details.
        const std::shared_ptr<const FlowRowsView> v = currentView();
        // NetFlow rows are other hosts' traffic: no local process owns them.
        const bool wanted = !v->use_netflow &&
                            ((gFlowUsageWindowOpen.load() && gFlowUsageWantsProcInfo.load()) ||
                             !v->colIsHidden(PROC_NAME) || !v->colIsHidden(PID) ||
                             !v->colIsHidden(CONN_STATE));
        m_flowprocesses->setEnabled(wanted);
        if (wanted)
            m_flowprocesses->updateFlowMaps();
    }
    updateInspector();
    QMetaObject::invokeMethod(
        this,
        [this] {
            checkCapture();
            emit tick();
        },
        Qt::QueuedConnection);
}

void FlowMonitorEngine::checkCapture()
{
    const std::shared_ptr<FlowCollector> c = collector();
    if (!c)
        return;
    const QString why = c->lastError();
    if (!why.isEmpty())
        stopFor(why);
}

void FlowMonitorEngine::updateInspector()
{
    InspectorFlowData data;
    data.monitor_id = currentView()->monitor_id;
    const int64_t generation = m_generation.load();
    const FlowdbStats db = m_flowdb.stats();
    // Counted since the last start or clear; a clear during the reading leaves its own zero.
    if (m_generation.load() == generation)
        m_evicted = db.m_evicted_since_clear;
    data.flowstats = FlowStats{db, m_displayed.load()};
    const std::shared_ptr<FlowCollector> c = collector();
    data.capture = c ? c->GetStats() : CaptureStats{};
    Broadcast(INSPECTOR_KEY, data, true);
}
