// The counted suspension of flow collection (see TrafficSuspension.h).
#include "TrafficSuspension.h"

#include <utility>

TrafficSuspension &TrafficSuspension::shared()
{
    static TrafficSuspension instance;
    return instance;
}

TrafficSuspension::Hold::Hold(const QString &why, TrafficSuspension &to) : m_to(to)
{
    m_to.m_mutex.acquire_block([&] {
        m_entry = m_to.m_holders.insert(m_to.m_holders.end(), why);
        if (m_to.m_count.fetch_add(1) == 0)
            m_to.notify(true);
    });
}

TrafficSuspension::Hold::~Hold()
{
    m_to.m_mutex.acquire_block([&] {
        m_to.m_holders.erase(m_entry);
        if (m_to.m_count.fetch_sub(1) == 1)
            m_to.notify(false);
    });
}

int TrafficSuspension::addObserver(std::function<void(bool)> observer)
{
    return m_mutex.acquire_block([&] {
        const int id = m_next_id++;
        m_observers.emplace(id, std::move(observer));
        return id;
    });
}

void TrafficSuspension::removeObserver(int id)
{
    m_mutex.acquire_block([&] { m_observers.erase(id); });
}

void TrafficSuspension::apply(const std::function<void(bool)> &fn)
{
    m_mutex.acquire_block([&] { fn(m_count.load() > 0); });
}

QString TrafficSuspension::why() const
{
    return m_mutex.acquire_block([&] { return m_holders.empty() ? QString() : m_holders.front(); });
}

void TrafficSuspension::notify(bool suspended)
{
    for (const auto &[id, observer] : m_observers)
        observer(suspended);
}
