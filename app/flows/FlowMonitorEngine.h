// FlowMonitorEngine: the run-time side of one flow monitor, without a window. It starts and stops
// its flow source (a capture on one interface, or NetFlow records from an exporter), merges every
// flow into its FlowSet (each seen first, synchronously, by the response-time distribution),
// purges idle flows, and refreshes on a serial worker: the rows of the table are chosen and made
// there from a FlowRowsView (the window's controls as an immutable snapshot), the map receives the
// flows behind them (MAPFLOWS_KEY), and the rows are published as an immutable FlowTableSnapshot
// that the window takes on the GUI thread. Every second it checks the capture, feeds the
// inspector (INSPECTOR_KEY) and says so with tick(). Qt Core only; nothing here waits on the GUI
// thread, and the GUI thread never waits on it: a stop returns at once and the sources tell their
// end later.
#pragma once

#include "Flow.h"
#include "FlowCollector.h"
#include "FlowProcesses.h"
#include "FlowRows.h"
#include "FlowSet.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/types.h>
#include <vector>

class Netflow;
class Repeater;
class WrapDispatchQueue;
class Worker;

// The rows of one refresh, as made on the worker: immutable once published.
struct FlowTableSnapshot {
    QList<FlowRow> rows;
    // The engine's clear count when the refresh began: a clear drops the rows of earlier ones.
    int64_t generation = 0;
    // The view the rows were chosen, made and sorted under.
    std::shared_ptr<const FlowRowsView> madeUnder;
};

class FlowMonitorEngine final : public QObject
{
    Q_OBJECT
public:
    // Rows shown in the table and flows sent to the map at most.
    static constexpr int kMaxRows = 100;

    // A monitor is Idle, Running, or Stopping while its source ends on its own worker: stop()
    // returns at once, a second stop while Stopping does nothing, and the engine is Idle (and may
    // start again) once every source has told its end on the GUI thread.
    enum class State { Idle, Running, Stopping };

    // What a start takes from the window's controls.
    struct Source {
        bool netflow = false;
        QString title;    // the data source's title: the interface's pop-up title, or NetFlow's
        QString mapTitle; // sent to the map with the flows
        bool promiscuous = false;
        int netflowPort = 2100;
        QString exporter; // as typed: "0.0.0.0" or empty for any exporter
        bool merge = true;
        int updateSeconds = 4;
    };
    enum class StartResult { Started, NotStarted, BadExporter };

    explicit FlowMonitorEngine(QObject *parent = nullptr);
    ~FlowMonitorEngine() override;

    // GUI thread. A failed start leaves nothing started and its reason in stopReason();
    // BadExporter when the exporter text is no numeric address.
    StartResult start(const Source &source);
    void stop();
    // Ends monitoring for a reason shown in the status line (a capture or collector that ended).
    void stopFor(const QString &reason);
    State state() const { return m_state; }
    bool running() const { return m_running.load(); }
    bool paused() const { return m_paused.load(); }
    void setPaused(bool paused) { m_paused = paused; }
    QString stopReason() const { return m_stop_reason; }
    // When monitoring started (microseconds, 0: not running).
    int64_t startUsec() const { return m_start_usec.load(); }
    // Flows the bounded set had to let go of since the last start or clear, as of the last
    // one-second task.
    int64_t evicted() const { return m_evicted.load(); }
    // The captured interface's addresses with their prefixes (emptied at each start).
    QList<netmask_t> interfaceAddresses() const;

    // The source's side, on its thread: the distribution first, then the set, the per-MAC
    // counters and the process of the pid.
    void addFlow(const Flow &flow);
    // The flows of one burst of packets, as one addFlow each, with one distribution batch and
    // one lock hold per receiver for the burst.
    void addFlows(std::span<const Flow> flows);
    // A collector's delegate that hands its flows to addFlow and addFlows; the collector must
    // stop before the engine goes.
    std::shared_ptr<FlowCollectorDelegate> collectorSink();
    void netflowReceiver(const flow_t &record);
    // Drops every flow; refreshes begun before give no rows.
    void clear();
    // The merge check box (GUI thread), and whether the flows count from their source's side
    // (NetFlow's): new flows follow it at once, and the flows held are folded or parted on the
    // worker, then shown.
    void setMerge(bool merge, bool sourceView);
    int64_t generation() const { return m_generation.load(); }

    // The window's controls as the worker reads them. The engine's own parts of it (the
    // interface's addresses, the map's title) are filled in here.
    void setView(FlowRowsView view);
    std::shared_ptr<const FlowRowsView> currentView() const;
    void setRowHooks(FlowRowHooks hooks);
    // The update interval in seconds: the periodic refresh's, and the length of the first
    // interval after a start, in which the table is refreshed every second.
    void setUpdateSeconds(int seconds);
    // Rows the window shows (the inspector reports them).
    void setDisplayed(int64_t rows) { m_displayed = rows; }
    int64_t displayed() const { return m_displayed.load(); }

    // A table snapshot whose last reference, wherever it is let go of, frees it on the refresh
    // worker: its rows are thousands of small blocks, and freeing them on the GUI thread takes
    // the allocator's locks the worker and the capture hold, under a flood for tens of ms.
    std::shared_ptr<const FlowTableSnapshot>
    makeSnapshot(QList<FlowRow> rows, int64_t generation,
                 std::shared_ptr<const FlowRowsView> madeUnder) const;
    // Frees rows taken out of the window's table on the refresh worker.
    void dropRows(QList<FlowRow> rows) const;

    // Asks the worker for a refresh; one already waiting is not asked twice.
    void queueRefresh();
    // The refresh itself (on the worker): purge, rows, map flows; its rows reach tableReady.
    void timertask();
    // The one-second task: the first interval's refreshes, process attribution's switch, the
    // inspector's feed, then capture check and tick() on the GUI thread.
    void FlowMonitorUpdate();
    void updateInspector();
    // The one-second task runs on the refresh worker from startTicking to stopTicking; a stop
    // never waits for it, and close()'s drain covers a task still queued or running.
    void startTicking();
    void stopTicking();
    // No refresh is taken from now on; `done` runs on the GUI thread once the worker has
    // finished what it was given, one-second tasks and the refreshes they asked for included
    // (nobody waits for it).
    void close(std::function<void()> done);

    // The longest a refresh held the flow set's locks so far (ns; benchmarks read it).
    int64_t longestSnapshotHold() const { return m_longest_hold_ns.load(); }
    // The thread the refresh worker runs on now (its kernel id, 0 between its tasks): a
    // measurement tells the refresh's own time from other threads' by it.
    pid_t refreshThread() const;
    FlowProcesses &flowProcesses() { return *m_flowprocesses; }
    // The running capture, if any (shared with the threads that read its counters).
    std::shared_ptr<FlowCollector> collector() const;
    Netflow *netflow() const { return m_netflow.get(); }
    Worker *netflowWorker() const { return m_netflow_worker.get(); }

    // The merged flows (the source and the refresh use it from their threads).
    FlowSet m_flowdb;

signals:
    // State, reason or pause changed (GUI thread).
    void stateChanged();
    // A refresh's rows (GUI thread, in the order the refreshes ended).
    void tableReady(std::shared_ptr<const FlowTableSnapshot> table);
    // After each one-second task (GUI thread): the status line may change.
    void tick();
    // The NetFlow collector did not start; the engine has stopped (GUI thread).
    void netflowFailed();

private:
    class Sink;
    struct Ticks;
    // A source told its end (GUI thread); the last one of a stop makes the engine Idle.
    void sourceEnded();
    // A source's flows into the set, the per-MAC counters and process attribution.
    void merge(std::span<const Flow> flows);
    // Frees a flow set taken out of use on the refresh worker, off the GUI thread.
    void retire(FlowSet::Retired set);
    void checkCapture();
    void failStart(const QString &reason);

    std::unique_ptr<FlowProcesses> m_flowprocesses;
    // The source's title, for the distribution. The sources read it on their threads; only a
    // start writes it, while Idle, when no source delivers.
    QString m_flow_source;
    QString m_map_title;
    mutable std::mutex m_collector_mutex; // guards m_collector for other threads' reads
    std::shared_ptr<FlowCollector> m_collector;
    std::shared_ptr<Netflow> m_netflow;
    std::unique_ptr<Worker> m_netflow_worker;
    State m_state = State::Idle; // GUI thread
    int m_live_sources = 0;      // sources started and not yet told their end (GUI thread)
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_paused{false};
    std::atomic<int64_t> m_start_usec{0}; // 0: not started
    std::atomic<int> m_update_seconds{4};
    std::atomic<int64_t> m_displayed{0};
    std::atomic<int64_t> m_generation{0};
    std::atomic<bool> m_refresh_waiting{false};
    std::atomic<bool> m_closing{false};
    mutable std::mutex m_view_mutex; // guards m_view, m_hooks and m_interface_addresses
    std::shared_ptr<const FlowRowsView> m_view;
    FlowRowHooks m_hooks;
    QList<netmask_t> m_interface_addresses;
    std::vector<flow_t> m_snapshot; // the records of a refresh: its room is kept between them
    std::atomic<int64_t> m_longest_hold_ns{0};
    std::atomic<int64_t> m_evicted{0};
    std::unique_ptr<WrapDispatchQueue> m_refresh_queue;
    std::unique_ptr<Repeater> m_timer;
    std::unique_ptr<Repeater> m_onesecond_timer;
    std::shared_ptr<Ticks> m_ticks; // the one-second passes' way to the engine
    QString m_stop_reason;
};
