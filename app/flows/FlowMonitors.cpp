// The flow monitor registry (see FlowMonitors.h).
#include "FlowMonitors.h"

#include <algorithm>

FlowMonitors &FlowMonitors::shared()
{
    static FlowMonitors instance;
    return instance;
}

void FlowMonitors::add(FlowCollection *monitor)
{
    m_mutex.acquire_block([&] {
        if (monitor != nullptr &&
            std::find(m_monitors.begin(), m_monitors.end(), monitor) == m_monitors.end()) {
            m_monitors.push_back(monitor);
        }
    });
}

void FlowMonitors::remove(FlowCollection *monitor)
{
    m_mutex.acquire_block(
        [&] { m_monitors.erase(std::remove(m_monitors.begin(), m_monitors.end(), monitor),
                               m_monitors.end()); });
}

int FlowMonitors::count()
{
    return m_mutex.acquire_block([&] { return int(m_monitors.size()); });
}

void FlowMonitors::suspendAll(bool flag)
{
    m_mutex.acquire_block([&] {
        for (FlowCollection *monitor : m_monitors) {
            monitor->suspend(flag);
        }
    });
}
