// The application's services in the one order they come up at launch; at quit they go down in
// the reverse order, so that nothing stops before a service that still uses it. Each service
// stays reachable through its own accessor; this list only says when it starts and stops.
// GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class ServiceOrder
{
public:
    // A service brought up by start and taken down by stop (either may be empty).
    void add(const QString &name, std::function<void()> start, std::function<void()> stop);

    // Starts every service not yet started, in order.
    void startAll();
    // Stops the started services, last started first; a second call does nothing.
    void stopAll();

    QStringList names() const;
    // The services started and not yet stopped, in start order.
    QStringList started() const;

private:
    struct Service {
        QString name;
        std::function<void()> start;
        std::function<void()> stop;
    };
    QList<Service> m_services;
    qsizetype m_started = 0; // the first m_started services are up
};
