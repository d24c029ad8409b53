// NetworkConfigMonitor.shared(): owns the live interface table and keeps it current. Linux
// reports one configuration change as a burst of rtnetlink messages; the first message of a
// burst arms a 4 s timer, later ones before it fires are absorbed, and the timer rebuilds the
// table on the main thread and broadcasts KEY_NETCONFIG.
#pragma once

#include "NetworkDevices.h"
#include "WrapDispatchQueue.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class NetlinkMonitor;

extern const QString KEY_NETCONFIG; // "network.config.monitor"

class NetworkConfigMonitor
{
public:
    // Made on first use: builds the table and broadcasts KEY_NETCONFIG once.
    static NetworkConfigMonitor &shared();
    virtual ~NetworkConfigMonitor();

    // Ends monitoring and drops the table; a stopped monitor is never restarted.
    virtual void stop();
    // Rebuilds the table and broadcasts KEY_NETCONFIG; nothing after stop.
    virtual void update();
    // Rebuilds (as update) and gives the first address of the family on the interface that is
    // not link-local.
    std::optional<nadr> deviceAddress(int family, const QString &name);

    // The live table: an immutable snapshot, safe to keep and read on any thread; null before
    // start and after stop. devices() never answers null (an empty table instead).
    std::shared_ptr<const NetworkDevices> currentDevices() const;
    std::shared_ptr<const NetworkDevices> devices() const;
    // The number of rebuilds so far.
    int64_t sequence() const;

    // The delay between the first message of a burst and the rebuild (4 s; tests shorten it).
    void setSettleDelay(double seconds);
    // True when the change listener is running.
    bool monitoring() const;

protected:
    NetworkConfigMonitor();

private:
    void start();
    void changed(); // on the listener's thread

    mutable std::mutex m_mutex; // guards the fields below
    std::shared_ptr<const NetworkDevices> m_devices;
    int64_t m_devices_sequence = 0;
    bool m_stopped = false;
    bool m_armed = false;
    double m_settle = 4.0;
    std::unique_ptr<NetlinkMonitor> m_preferences;
    WrapDispatchQueue m_queue;
};
