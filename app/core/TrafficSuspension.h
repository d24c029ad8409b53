// TrafficSuspension::shared(): while a tool sends traffic of its own (the port scan), the flow
// collection stops counting what it sees, so the tool's probes and their answers are not taken
// for this host's traffic. Holds are counted and scoped: overlapping scans keep the collection
// suspended until the last of them ends, and a run that ends by an exception lets go as well.
#pragma once

#include "Mutex.h"

#include <QString>

#include <atomic>
#include <functional>
#include <list>
#include <map>

class TrafficSuspension final
{
public:
    static TrafficSuspension &shared();

    // One holder for as long as it lives; `why` is shown to the user meanwhile.
    class Hold final
    {
    public:
        explicit Hold(const QString &why, TrafficSuspension &to = shared());
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        TrafficSuspension &m_to;
        std::list<QString>::iterator m_entry;
    };

    // Told of each change between no hold and some hold, on the thread that made it, in the
    // order of the changes. Called under this registry's lock: an observer only records the
    // state or posts it on; it never takes a hold. Returns the identifier for removeObserver;
    // once that returns the observer is never called again.
    int addObserver(std::function<void(bool suspended)> observer);
    void removeObserver(int id);
    // Calls fn with the present state, in order with the observers' calls (for a collection that
    // starts while holds may come and go).
    void apply(const std::function<void(bool suspended)> &fn);

    bool suspended() const { return m_count.load() > 0; }
    // Why, for the status lines: the earliest present holder's text; empty without holds.
    QString why() const;

    TrafficSuspension() = default;
    TrafficSuspension(const TrafficSuspension &) = delete;
    TrafficSuspension &operator=(const TrafficSuspension &) = delete;

private:
    void notify(bool suspended); // m_mutex held

    // Guards the fields below; taken before the lock of any observer's registry.
    mutable Mutex m_mutex;
    std::list<QString> m_holders;
    std::map<int, std::function<void(bool)>> m_observers;
    int m_next_id = 0;
    std::atomic<int> m_count{0};
};
