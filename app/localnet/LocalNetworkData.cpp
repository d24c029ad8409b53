// The neighbour listing, its parser and the sweep and probe choices (see LocalNetworkData.h).
#include "LocalNetworkData.h"

#include "Bus.h"
#include "CacheDNS.h"
#include "Execute.h"
#include "Flow.h"
#include "MACdataStats.h"
#include "Names.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Path.h"
#include "Strings.h"
#include "SettingsSnapshot.h"

#include <sys/socket.h>

const QString LOCALNETWORK_KEY = QStringLiteral("LocalNetworkWindow.neighbours");

namespace
{
// True when `a` lies in one of the IPv4 subnets, and is neither its network nor its broadcast
// address (for prefixes that have them).
bool inLocalSubnet(const nadr &a, const QList<netmask_t> &local)
{
    for (const netmask_t &m : local) {
        if (m.addr.family != AF_INET || a.family != AF_INET || m.prefixlen < 0 ||
            m.prefixlen > 32 || ip_isloopback(m.addr)) {
            continue;
        }
        if (ip_compare(ip_mask(m.prefixlen, a), ip_mask(m.prefixlen, m.addr)) != 0) {
            continue;
        }
        if (m.prefixlen <= 30 && (ip_compare(a, ip_mask(m.prefixlen, m.addr)) == 0 ||
                                  ip_compare(a, ip_broadcast(m.prefixlen, m.addr)) == 0)) {
            continue;
        }
        return true;
    }
    return false;
}
} // namespace

std::shared_ptr<const LocalNetworkData> LocalNetworkData::make(const QString &output)
{
    auto data = std::make_shared<LocalNetworkData>();
    const QString t = trim(output);
    data->neighbours = t.isEmpty() ? QStringLiteral("\n") : t + QLatin1Char('\n');
    return data;
}

void neighbours()
{
    const QString path = Path::script(QStringLiteral("neighbours.sh")).value_or(QString());
    ExecuteAsync(path, {QStringLiteral("-4"), QStringLiteral("-6")},
                 [](const QString &output, int) {
                     Broadcast(LOCALNETWORK_KEY, LocalNetworkData::make(output), true);
                 });
}

void MacAddressDict(const QString &text, NeighbourDict &dict)
{
    const std::shared_ptr<const NetworkDevices> devices =
        NetworkConfigMonitor::shared().devices();
    const bool seen = MACdataStats::shared()
                          .lookupStats(MACAddress(MACAddress::e_bcast))
                          .has_value();
    const int timeout = SettingsSnapshot::current()->dnsTimeout;
    MacAddressDict(text, dict, seen, seen ? broadcastInterfaces(*devices) : QList<QPair<QString, QList<netmask_t>>>{},
                   [timeout](const nadr &a) { (void)getHostByAddress(a, timeout, true); });
}

void MacAddressDict(const QString &text, NeighbourDict &dict, bool broadcastSeen,
                    const QList<QPair<QString, QList<netmask_t>>> &interfaces,
                    const std::function<void(const nadr &)> &startLookup)
{
    for (const QString &line : asLines(text)) {
        std::optional<neighbour_t> n = neighbourFromLine(line);
        if (!n || (n->family != QLatin1String("ipv4") && n->family != QLatin1String("ipv6"))) {
            continue;
        }
        if (startLookup) {
            startLookup(n->address);
        }
        dict[n->mac].append(std::move(*n));
    }
    const MACAddress bcast(MACAddress::e_bcast);
    if (dict.contains(bcast) || !broadcastSeen) {
        return;
    }
    const QList<neighbour_t> entries = broadcastEntries(interfaces);
    if (!entries.isEmpty()) {
        dict[bcast] = entries;
    }
}

QList<QPair<QString, QList<netmask_t>>> broadcastInterfaces(const NetworkDevices &devices)
{
    QList<QPair<QString, QList<netmask_t>>> out;
    for (const QString &name : devices.getdevicenames(IFNAMES_FLAG_UP | IFNAMES_FLAG_INET)) {
        if (const auto addresses = NetworkDevices::loadinterfaceaddresses(name)) {
            out.append({name, *addresses});
        }
    }
    return out;
}

QList<neighbour_t> broadcastEntries(const QList<QPair<QString, QList<netmask_t>>> &interfaces)
{
    QList<neighbour_t> out;
    for (const auto &[name, addresses] : interfaces) {
        for (const netmask_t &m : addresses) {
            if (m.addr.family != AF_INET || m.prefixlen < 0 || m.prefixlen > 30 ||
                ip_isloopback(m.addr)) {
                continue;
            }
            neighbour_t n;
            n.interface = name;
            n.mac = MACAddress(MACAddress::e_bcast);
            n.family = QStringLiteral("ipv4");
            n.address = ip_broadcast(m.prefixlen, m.addr);
            out.append(n);
        }
    }
    return out;
}

QList<SweepRange> sweepRanges(const QList<netmask_t> &local, QStringList *skipped)
{
    QList<SweepRange> out;
    for (const netmask_t &m : local) {
        if (m.addr.family != AF_INET || ip_isloopback(m.addr) || m.prefixlen < 0 ||
            m.prefixlen > 32) {
            continue;
        }
        const int64_t hosts = m.prefixlen >= 31 ? 0 : (int64_t(1) << (32 - m.prefixlen)) - 2;
        if (hosts > kMaxSweepHosts) {
            if (skipped != nullptr) {
                skipped->append(QStringLiteral("Scan skipped: %1/%2 has %3 hosts, more than %4")
                                    .arg(Names::addressToString(m.addr).value_or(QString()))
                                    .arg(m.prefixlen)
                                    .arg(hosts)
                                    .arg(kMaxSweepHosts));
            }
            continue;
        }
        SweepRange r;
        r.first = ip_increment(1, ip_mask(m.prefixlen, m.addr));
        r.last = ip_increment(-1, ip_broadcast(m.prefixlen, m.addr));
        r.firstText = Names::addressToString(r.first).value_or(QString());
        r.lastText = Names::addressToString(r.last).value_or(QString());
        if (r.firstText.isEmpty() || r.lastText.isEmpty()) {
            continue;
        }
        out.append(r);
    }
    return out;
}

QList<nadr> unknownEndpoints(const QList<Flow> &flows, const NeighbourDict &listed,
                             const QList<netmask_t> &local,
                             const std::function<bool(const MACAddress &)> &isLocal)
{
    QList<nadr> out;
    auto consider = [&](const uint8_t (&macBytes)[6], const nadr &address) {
        const MACAddress mac(macBytes);
        if (mac.isEmpty() || (isLocal && isLocal(mac)) || listed.contains(mac) ||
            ip_ismulticast(address) || !inLocalSubnet(address, local)) {
            return;
        }
        for (const nadr &a : out) {
            if (ip_compare(a, address) == 0) {
                return;
            }
        }
        out.append(address);
    };
    for (const Flow &f : flows) {
        consider(f.m_flow.src_mac, f.m_flow.hdr.src_ip);
        consider(f.m_flow.dst_mac, f.m_flow.hdr.dst_ip);
    }
    return out;
}
