// FlowMonitors::shared(): the registry of the open flow monitors. Tools that make traffic of
// their own (the port scan) suspend every monitor's collection while they run, so that their
// probes and the answers are not taken for the host's traffic.
#pragma once

#include "Mutex.h"

#include <vector>

// What the registry needs of a flow monitor: to stop and resume turning captured packets into
// flows. A monitor without a running capture ignores it.
class FlowCollection
{
public:
    virtual ~FlowCollection() = default;
    virtual void suspend(bool flag) = 0;
};

class FlowMonitors final
{
public:
    static FlowMonitors &shared();

    // Joining twice changes nothing; leaving removes every entry of this very monitor. A monitor
    // leaves before it is destroyed.
    void add(FlowCollection *monitor);
    void remove(FlowCollection *monitor);
    int count();

    // Suspends (true) or resumes (false) the collection of every monitor, in joining order.
    // Called from tool run queues as well as the GUI thread.
    void suspendAll(bool flag);

private:
    FlowMonitors() = default;

    // Guards m_monitors. Held while the monitors are told, so none leaves (and is destroyed)
    // half-way; taken before any monitor's own locks.
    Mutex m_mutex;
    std::vector<FlowCollection *> m_monitors;
};
