// FlowMonitors::shared(): the registry of the open flow monitors. It hands each monitor its
// identifier, keeps them in order of last activation (index 0 is the front monitor, the one the
// map, the usage window and the inspector follow), stores the list of open monitors for the next
// launch, and stops or suspends them all at once. Tools that make traffic of their own (the port
// scan) hold a TrafficSuspension while they run; the registry follows it, suspending every
// monitor's collection from the first hold to the end of the last, so that their probes and the
// answers are not taken for the host's traffic.
#pragma once

#include "Mutex.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

class FlowMonitor;

// What the registry needs of a flow monitor. A monitor without a running capture ignores
// suspend; the defaults suit a member that is no monitor window (it never saves a key).
class FlowCollection
{
public:
    virtual ~FlowCollection() = default;
    virtual void suspend(bool flag) = 0;
    // The monitor's settings prefix without the final "." (its data-source title); empty for a
    // monitor that has never had a source, which is not saved.
    virtual QString monitorKey() const { return {}; }
    virtual bool usesNetflow() const { return false; }
    virtual void stopMonitor() {}
    virtual FlowMonitor *monitorWindow() { return nullptr; }

    // Given by the registry as the monitor joins: 0, 1, 2, ... never reused in one run.
    int64_t m_monitor_id = 0;
};

class FlowMonitors final
{
public:
    static inline const QString KEYS = QStringLiteral("FlowMonitor_keys");

    static FlowMonitors &shared();

    // The front monitor (index 0), none when the list is empty or the front member is no
    // monitor window. GUI thread.
    FlowMonitor *first();
    // The identifier of first(), none without one. GUI thread.
    std::optional<int64_t> firstMonitorId();
    // Joining twice changes nothing; a new member gets the next identifier and goes last.
    // Leaving removes every entry of this very monitor. A monitor leaves before it is destroyed.
    void add(FlowCollection *monitor);
    void remove(FlowCollection *monitor);
    // Moves the monitor to the front unless it is there already.
    void moveToFront(FlowCollection *monitor);
    int count();
    QList<FlowCollection *> monitors();

    // The keys of the open monitors that have one (settings prefix + "."), without repeats, in
    // list order;
    // saveKeys stores them under "FlowMonitor_keys".
    QStringList keys();
    void saveKeys();
    // Suspends (true) or resumes (false) the collection of every monitor, in list order. Called
    // as the TrafficSuspension's holds begin and end, from tool run queues as well as the GUI
    // thread.
    void suspendAll(bool flag);
    // Stops every monitor; they stay registered. GUI thread.
    void stopAll();
    // Whether the front-most capture monitor (NetFlow monitors skipped) has this identifier.
    bool isFirstInterface(int64_t monitorId);
    // Forgets every monitor (at quit, after saveKeys).
    void clear();

private:
    FlowMonitors();

    // Guards the fields below. Held while the monitors are told to suspend, so none leaves (and
    // is destroyed) half-way; taken after the TrafficSuspension's lock and before any monitor's
    // own locks.
    Mutex m_mutex;
    std::vector<FlowCollection *> m_monitors;
    int64_t m_next_monitor_id = 0;
};
