// Starting services in order and stopping them in reverse.
#include "ServiceOrder.h"

void ServiceOrder::add(const QString &name, std::function<void()> start, std::function<void()> stop)
{
    m_services.append({name, std::move(start), std::move(stop)});
}

void ServiceOrder::startAll()
{
    while (m_started < m_services.size()) {
        const Service &s = m_services[m_started++];
        if (s.start)
            s.start();
    }
}

void ServiceOrder::stopAll()
{
    while (m_started > 0) {
        const Service &s = m_services[--m_started];
        if (s.stop)
            s.stop();
    }
}

QStringList ServiceOrder::names() const
{
    QStringList out;
    for (const Service &s : m_services)
        out.append(s.name);
    return out;
}

QStringList ServiceOrder::started() const
{
    return names().mid(0, m_started);
}
