// The configuration monitor over an rtnetlink listener (NetlinkMonitor), which stands in for
// the system's one "commit" callback per change.
#include "NetworkConfigMonitor.h"

#include "Bus.h"
#include "Logger.h"
#include "MainThread.h"
#include "NetlinkMonitor.h"

const QString KEY_NETCONFIG = QStringLiteral("network.config.monitor");

NetworkConfigMonitor &NetworkConfigMonitor::shared()
{
    // Never destroyed: queued timers and the listener may still refer to it at exit.
    static NetworkConfigMonitor *instance = [] {
        auto *m = new NetworkConfigMonitor;
        m->start();
        return m;
    }();
    return *instance;
}

NetworkConfigMonitor::NetworkConfigMonitor() : m_queue(QStringLiteral("NetworkConfigMonitor")) {}

NetworkConfigMonitor::~NetworkConfigMonitor()
{
    stop();
}

void NetworkConfigMonitor::start()
{
    QString error;
    auto listener = std::make_unique<NetlinkMonitor>();
    const bool ok = listener->start([this] { changed(); }, &error);
    if (ok) {
        log(QStringLiteral("SystemConfiguration monitor scheduled"));
    } else {
        log(QStringLiteral("SystemConfiguration monitor has failed"));
        log(QStringLiteral("rtnetlink listener: ") + error);
    }

    auto devices = std::make_shared<NetworkDevices>();
    devices->scandevices();
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (ok)
            m_preferences = std::move(listener);
        m_devices = std::move(devices);
        ++m_devices_sequence;
    }
    Broadcast(KEY_NETCONFIG);
}

void NetworkConfigMonitor::changed()
{
    double settle;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_stopped || m_armed)
            return;
        m_armed = true;
        settle = m_settle;
    }
    m_queue.asyncAfter(settle, [this] {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_armed = false;
            if (m_stopped)
                return;
        }
        main_async([this] { update(); });
    });
}

void NetworkConfigMonitor::update()
{
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_stopped || !m_devices)
            return;
    }
    // Built aside and published whole: readers keep whichever snapshot they took.
    auto devices = std::make_shared<NetworkDevices>();
    devices->scandevices();
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_stopped)
            return;
        m_devices = std::move(devices);
        ++m_devices_sequence;
    }
    Broadcast(KEY_NETCONFIG);
}

void NetworkConfigMonitor::stop()
{
    std::unique_ptr<NetlinkMonitor> listener;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_stopped = true;
        listener = std::move(m_preferences);
        m_devices.reset();
    }
    if (listener)
        listener->stop();
}

std::optional<nadr> NetworkConfigMonitor::deviceAddress(int family, const QString &name)
{
    update();
    const std::shared_ptr<const NetworkDevices> devices = currentDevices();
    if (!devices)
        return std::nullopt;
    const auto masks = devices->getinterfaceaddresses(name);
    if (!masks)
        return std::nullopt;
    for (const netmask_t &m : *masks) {
        if (m.addr.family == family && !ip_islinklocal(m.addr))
            return m.addr;
    }
    return std::nullopt;
}

std::shared_ptr<const NetworkDevices> NetworkConfigMonitor::currentDevices() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_devices;
}

std::shared_ptr<const NetworkDevices> NetworkConfigMonitor::devices() const
{
    if (auto d = currentDevices())
        return d;
    return std::make_shared<const NetworkDevices>();
}

int64_t NetworkConfigMonitor::sequence() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_devices_sequence;
}

void NetworkConfigMonitor::setSettleDelay(double seconds)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_settle = seconds;
}

bool NetworkConfigMonitor::monitoring() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_preferences != nullptr;
}
