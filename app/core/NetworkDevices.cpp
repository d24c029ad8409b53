// The interface table over getifaddrs (through the library) and rtnetlink. Linux has no
// network-service names: an interface's display name is a readable prefix for its link type,
// followed by its name in parentheses, which keeps every display name unique.
#include "NetworkDevices.h"

#include "NetlinkMonitor.h"
#include "PathlarkHelper.h"

#include <QFileInfo>

#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{
constexpr int kMaxAddresses = 16;
constexpr uint16_t kEchoIdent = 12345;
constexpr uint8_t kEchoTTL = 10;
constexpr auto kProbeSpacing = std::chrono::milliseconds(10);
constexpr int kProbeBuffer = 2048;

void collectName(void *context, const char *name, uint32_t flags)
{
    if (context == nullptr || name == nullptr)
        return;
    auto *names = static_cast<QMap<QString, uint32_t> *>(context);
    const QByteArray raw(name);
    const QString decoded = QString::fromUtf8(raw);
    if (decoded.toUtf8() != raw)
        return; // not valid UTF-8
    names->insert(decoded, flags);
}
} // namespace

NetworkDevices::NetworkDevices() = default;

NetworkDevices::~NetworkDevices()
{
    if (m_check_interface_handle >= 0)
        fd_close(m_check_interface_handle);
}

QString NetworkDevices::displayName(const QString &name, unsigned arphrdType, const QString &kind)
{
    if (arphrdType == ARPHRD_LOOPBACK)
        return QStringLiteral("Loopback");
    if (kind == QLatin1String("bridge"))
        return QStringLiteral("Bridge");
    if (kind == QLatin1String("tun") || kind == QLatin1String("wireguard") ||
        arphrdType == ARPHRD_NONE || arphrdType == ARPHRD_PPP)
        return QStringLiteral("VPN");
    if (arphrdType == ARPHRD_ETHER) {
        // Wireless devices show themselves in sysfs only (of the namespace sysfs was mounted
        // for, which is where a wireless device lives in practice).
        const QString sys = QStringLiteral("/sys/class/net/") + name;
        if (!name.contains(QLatin1Char('/')) &&
            (QFileInfo::exists(sys + QStringLiteral("/wireless")) ||
             QFileInfo::exists(sys + QStringLiteral("/phy80211"))))
            return QStringLiteral("Wi-Fi");
        return QStringLiteral("Ethernet");
    }
    return {};
}

void NetworkDevices::scandevices()
{
    m_devattrs.clear();
    QMap<QString, uint32_t> names;
    getifnames(&names, &collectName);

    QMap<QString, QString> displayNames;
    if (const auto links = rtnl::links()) {
        for (const rtnl::Link &l : *links) {
            const QString d = displayName(l.name, l.type, l.kind);
            if (!d.isEmpty())
                displayNames.insert(l.name, d);
        }
    }

    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        dev_attr a;
        a.name = it.key();
        a.flags = it.value();
        const QString d = displayNames.value(a.name);
        a.friendly_name = d.isEmpty() ? a.name : d + QStringLiteral(" (") + a.name + ')';
        a.ip_masks = loadinterfaceaddresses(a.name);
        uint8_t mac[6] = {};
        if (getmacaddr(a.name.toUtf8().constData(), mac) == 1)
            a.mac = MACAddress(mac);
        m_devattrs.insert(a.name, a);
    }
    m_defaultGateway = findDefaultGateway();
}

QStringList NetworkDevices::getdevicenames(uint32_t flags) const
{
    QStringList out;
    for (const dev_attr &a : m_devattrs) {
        if ((a.flags & flags) == flags)
            out << a.name;
    }
    out.sort();
    return out;
}

std::optional<QList<netmask_t>> NetworkDevices::getinterfaceaddresses(const QString &name) const
{
    const auto it = m_devattrs.constFind(name);
    if (it == m_devattrs.cend())
        return std::nullopt;
    return it->ip_masks;
}

QList<netmask_t> NetworkDevices::getlocaladdresses() const
{
    QList<netmask_t> out;
    for (const QString &name : getdevicenames(0)) {
        if (const auto masks = getinterfaceaddresses(name))
            out += *masks;
    }
    return out;
}

QString NetworkDevices::getfriendlyname(const QString &name) const
{
    const auto it = m_devattrs.constFind(name);
    return it == m_devattrs.cend() ? name : it->friendly_name;
}

std::optional<QString> NetworkDevices::getdevicename(const QString &friendly) const
{
    for (const dev_attr &a : m_devattrs) {
        if (a.friendly_name == friendly)
            return a.name;
    }
    return std::nullopt;
}

std::optional<QString> NetworkDevices::getdevicename(const MACAddress &mac) const
{
    for (const dev_attr &a : m_devattrs) {
        if (a.mac == mac)
            return a.name;
    }
    return std::nullopt;
}

MACAddress NetworkDevices::getmacaddress(const QString &name) const
{
    const auto it = m_devattrs.constFind(name);
    return it == m_devattrs.cend() ? MACAddress() : it->mac;
}

std::optional<NetworkDevices::dev_attr> NetworkDevices::attributes(const QString &name) const
{
    const auto it = m_devattrs.constFind(name);
    if (it == m_devattrs.cend())
        return std::nullopt;
    return *it;
}

int NetworkDevices::checkHandle() const
{
    std::lock_guard<std::mutex> hold(m_handleMutex);
    if (m_check_interface_handle < 0)
        m_check_interface_handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_check_interface_handle;
}

bool NetworkDevices::interface_active(const QString &friendly) const
{
    const std::optional<QString> name = getdevicename(friendly);
    if (!name)
        return false;
    if (*name == QLatin1String("lo") || *name == QLatin1String("lo0"))
        return true;
    return net_interfaceactive(checkHandle(), name->toUtf8().constData()) != 0;
}

QString NetworkDevices::preferredInterface() const
{
    const QString name = preferredDevice();
    return name.isEmpty() ? name : getfriendlyname(name);
}

QString NetworkDevices::preferredDevice() const
{
    // Linux keeps no service order: prefer the interface of the IPv4 default route, then the
    // first other active interface that holds an address.
    QStringList candidates;
    if (const auto links = rtnl::links()) {
        for (const rtnl::Link &l : *links) {
            if (l.type == ARPHRD_LOOPBACK)
                continue;
            if (rtnl::defaultGateway(AF_INET, l.index))
                candidates.prepend(l.name);
        }
    }
    candidates += getdevicenames(IFNAMES_FLAG_UP | IFNAMES_FLAG_INET);
    for (const QString &name : candidates) {
        if (name == QLatin1String("lo") || !m_devattrs.contains(name))
            continue;
        if (net_interfaceactive(checkHandle(), name.toUtf8().constData()) < 1)
            continue;
        return name;
    }
    return {};
}

std::optional<QList<netmask_t>> NetworkDevices::loadinterfaceaddresses(const QString &name)
{
    netmask_t entries[kMaxAddresses] = {};
    const int n = getifaddresses(name.toUtf8().constData(), entries, kMaxAddresses);
    if (n < 1)
        return std::nullopt;
    return QList<netmask_t>(entries, entries + std::min(n, kMaxAddresses));
}

nadr NetworkDevices::findDefaultGateway()
{
    return rtnl::defaultGateway(AF_INET, 0).value_or(nadr{});
}

QString NetworkDevices::getsourceinterface(const nadr &dst)
{
    char name[17] = {};
    if (net_getsourceinterface(name, dst) != 0)
        return {};
    name[16] = '\0';
    return QString::fromUtf8(name);
}

std::optional<MACAddress> NetworkDevices::nextHopMAC(const QString &intf, const nadr &dst)
{
    if (dst.family != AF_INET6)
        return std::nullopt;
    const int index = static_cast<int>(if_nametoindex(intf.toUtf8().constData()));
    // A router address such as fe80::1 may sit on several links: only this interface counts.
    if (index > 0) {
        if (auto mac = rtnl::neighbour(dst, index))
            return mac;
    }
    return ipv6_default_gateway_MAC(intf);
}

std::optional<MACAddress> NetworkDevices::ipv6_default_gateway_MAC(const QString &intf)
{
    const int index = static_cast<int>(if_nametoindex(intf.toUtf8().constData()));
    if (index <= 0)
        return std::nullopt;
    const std::optional<nadr> router = rtnl::defaultGateway(AF_INET6, index);
    if (!router)
        return std::nullopt;
    return rtnl::neighbour(*router, index);
}

int NetworkDevices::networkscan(const nadr &from, const nadr &to, const std::atomic<bool> *stop)
{
    if (from.family != AF_INET || to.family != AF_INET)
        return 0;
    const int receive = PathlarkHelper::shared().socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    const int send = PathlarkHelper::shared().socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    int sent = 0;
    if (receive >= 0 && send >= 0 && setupsockets("", send, receive, from) == 0) {
        // Probes to hosts that do not answer ARP wait in the neighbour queue charged to the
        // socket; a blocking send would then stall the sweep (and its stop) for seconds.
        // A large buffer keeps a sweep of silent hosts from running out of room.
        const int room = 4 * 1024 * 1024;
        if (setsockopt(send, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
            setsockopt(send, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        const int fl = fcntl(send, F_GETFL);
        if (fl >= 0)
            fcntl(send, F_SETFL, fl | O_NONBLOCK);
        std::vector<uint8_t> buffer(kProbeBuffer, 0);
        uint16_t sequence = 0;
        nadr addr = from;
        while (ip_compare(addr, to) <= 0) {
            if (stop != nullptr && stop->load())
                break;
            const int32_t len = create_trace(TRACE_PROBE_ICMP, 0, sequence, 0, kEchoTTL, kEchoIdent,
                                             addr, 0, buffer.data(), kProbeBuffer);
            sequence = static_cast<uint16_t>(sequence + 1);
            if (len > 0) {
                send_packet(send, 0, kEchoTTL, buffer.data(), len, addr);
                ++sent;
            }
            // The last address of the space has no successor (the increment wraps to 0.0.0.0).
            const nadr next = ip_increment(1, addr);
            if (ip_compare(next, addr) <= 0)
                break;
            addr = next;
            if (ip_compare(addr, to) <= 0)
                std::this_thread::sleep_for(kProbeSpacing);
        }
    }
    if (receive >= 0)
        fd_close(receive);
    if (send >= 0 && send != receive)
        fd_close(send);
    return sent;
}
