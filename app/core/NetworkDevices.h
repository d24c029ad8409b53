// NetworkDevices: the table of network interfaces by name, with their state flags, friendly
// names ("Ethernet (eth0)"), addresses, hardware address and the IPv4 default gateway; plus the
// static route, next-hop and echo-sweep operations, which read no table.
#pragma once

#include "MACAddress.h"
#include "nadr.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

class NetworkDevices
{
public:
    struct dev_attr {
        QString name;
        uint32_t flags = 0; // IFNAMES_FLAG_UP | IFNAMES_FLAG_INET
        QString friendly_name;
        std::optional<QList<netmask_t>> ip_masks;
        MACAddress mac;
    };

    // An empty table; reads nothing from the system.
    NetworkDevices();
    virtual ~NetworkDevices();
    NetworkDevices(const NetworkDevices &) = delete;
    NetworkDevices &operator=(const NetworkDevices &) = delete;

    // Rebuilds the whole table and the default gateway from the calling thread's namespace.
    virtual void scandevices();
    // The interface of the IPv4 default route, else the first other active one with an address:
    // its name ("eth0"), and its display name ("Ethernet (eth0)"). Empty when there is none.
    QString preferredDevice() const;
    virtual QString preferredInterface() const;
    // Names whose flags hold every bit of `flags`, in ascending order.
    virtual QStringList getdevicenames(uint32_t flags) const;
    virtual QList<netmask_t> getlocaladdresses() const;

    std::optional<QList<netmask_t>> getinterfaceaddresses(const QString &name) const;
    QString getfriendlyname(const QString &name) const;
    std::optional<QString> getdevicename(const QString &friendly) const;
    std::optional<QString> getdevicename(const MACAddress &mac) const;
    MACAddress getmacaddress(const QString &name) const;
    bool interface_active(const QString &friendly) const;
    std::optional<dev_attr> attributes(const QString &name) const;

    static std::optional<QList<netmask_t>> loadinterfaceaddresses(const QString &name);
    static nadr findDefaultGateway();

    // Static operations (no table).
    static QString getsourceinterface(const nadr &dst);
    // The hardware address IPv6 frames for dst leave for on intf: the neighbour entry of dst
    // on that interface, else the interface's IPv6 default router's. None for another family.
    static std::optional<MACAddress> nextHopMAC(const QString &intf, const nadr &dst);
    static std::optional<MACAddress> ipv6_default_gateway_MAC(const QString &intf);
    // One ICMP echo request to every IPv4 address from `from` to `to` inclusive, 10 ms apart,
    // so the neighbour cache learns the hosts. Stops early when `stop` turns true; ends at
    // 255.255.255.255. Returns the number of requests sent.
    static int networkscan(const nadr &from, const nadr &to,
                           const std::atomic<bool> *stop = nullptr);

    // The display-name prefix for a link ("Ethernet", "Wi-Fi", "Loopback", "Bridge", "VPN"), or
    // "" when the kind has none.
    static QString displayName(const QString &name, unsigned arphrdType, const QString &kind);

    QMap<QString, dev_attr> m_devattrs;
    nadr m_defaultGateway{};

private:
    int checkHandle() const;
    mutable std::mutex m_handleMutex;
    mutable int m_check_interface_handle = -1;
};
