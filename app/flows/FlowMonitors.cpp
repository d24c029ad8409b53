// The flow monitor registry (see FlowMonitors.h).
#include "FlowMonitors.h"

#include "Defaults.h"
#include "TrafficSuspension.h"

#include <algorithm>

FlowMonitors &FlowMonitors::shared()
{
    static FlowMonitors instance;
    return instance;
}

FlowMonitors::FlowMonitors()
{
    // For the life of the program: the registry is a function-local static made after the
    // suspension's own, so it is gone before that one is.
    TrafficSuspension::shared().addObserver([this](bool suspended) { suspendAll(suspended); });
}

FlowMonitor *FlowMonitors::first()
{
    FlowCollection *front =
        m_mutex.acquire_block([&] { return m_monitors.empty() ? nullptr : m_monitors.front(); });
    return front != nullptr ? front->monitorWindow() : nullptr;
}

std::optional<int64_t> FlowMonitors::firstMonitorId()
{
    return m_mutex.acquire_block([&]() -> std::optional<int64_t> {
        FlowCollection *front = m_monitors.empty() ? nullptr : m_monitors.front();
        if (front == nullptr || front->monitorWindow() == nullptr)
            return std::nullopt;
        return front->m_monitor_id;
    });
}

void FlowMonitors::add(FlowCollection *monitor)
{
    m_mutex.acquire_block([&] {
        if (monitor != nullptr &&
            std::find(m_monitors.begin(), m_monitors.end(), monitor) == m_monitors.end()) {
            monitor->m_monitor_id = m_next_monitor_id++;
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

void FlowMonitors::moveToFront(FlowCollection *monitor)
{
    m_mutex.acquire_block([&] {
        if (!m_monitors.empty() && m_monitors.front()->m_monitor_id == monitor->m_monitor_id)
            return;
        m_monitors.erase(std::remove(m_monitors.begin(), m_monitors.end(), monitor),
                         m_monitors.end());
        m_monitors.insert(m_monitors.begin(), monitor);
    });
}

int FlowMonitors::count()
{
    return m_mutex.acquire_block([&] { return int(m_monitors.size()); });
}

QList<FlowCollection *> FlowMonitors::monitors()
{
    return m_mutex.acquire_block(
        [&] { return QList<FlowCollection *>(m_monitors.begin(), m_monitors.end()); });
}

QStringList FlowMonitors::keys()
{
    QStringList keys;
    for (FlowCollection *monitor : monitors()) {
        // A monitor without a key (it has never had a source) is not saved: an entry "." would
        // reopen it on whatever interface is preferred at the next launch.
        if (monitor->monitorKey().isEmpty())
            continue;
        const QString key = monitor->monitorKey() + QLatin1Char('.');
        if (!keys.contains(key))
            keys.append(key);
    }
    return keys;
}

void FlowMonitors::saveKeys()
{
    Defaults::shared().saveStringArray(KEYS, keys());
}

void FlowMonitors::suspendAll(bool flag)
{
    m_mutex.acquire_block([&] {
        for (FlowCollection *monitor : m_monitors) {
            monitor->suspend(flag);
        }
    });
}

void FlowMonitors::stopAll()
{
    // Not under the lock: a stop calls into the monitor's sources, and the port scanner's thread
    // may want the registry meanwhile. Monitors leave only on the GUI thread, which runs this.
    for (FlowCollection *monitor : monitors())
        monitor->stopMonitor();
}

bool FlowMonitors::isFirstInterface(int64_t monitorId)
{
    for (FlowCollection *monitor : monitors()) {
        if (monitor->usesNetflow())
            continue;
        return monitor->m_monitor_id == monitorId;
    }
    return false;
}

void FlowMonitors::clear()
{
    m_mutex.acquire_block([&] { m_monitors.clear(); });
}
