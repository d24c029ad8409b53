#include "ToolUtil.h"

#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "PathlarkHelper.h"

#include <QByteArray>
#include <QCoreApplication>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace toolutil {

nadr probeSource(const nadr &runSource, const QString &interface, const nadr &dst)
{
    nadr src = runSource;
    if (!interface.isEmpty()) {
        const std::optional<nadr> a =
            NetworkConfigMonitor::shared().deviceAddress(dst.family, interface);
        if (a && a->family == dst.family) {
            src = *a;
        }
    }
    if (src.family != dst.family || is_anyaddr(src)) {
        nadr routed{};
        if (net_getsourceaddress(&routed, dst) == 0) {
            src = routed;
        }
    }
    return src;
}

std::optional<MACAddress> nextHopMACDiscovering(const QString &intf, const nadr &dst,
                                                const std::function<bool()> &stopped)
{
    const auto known = [](const std::optional<MACAddress> &mac) {
        return mac && mac->bytes() != MACAddress::Bytes{};
    };
    std::optional<MACAddress> mac = NetworkDevices::nextHopMAC(intf, dst);
    if (known(mac) || dst.family != AF_INET6) {
        return known(mac) ? mac : std::nullopt;
    }
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(9);
        std::memcpy(&sa.sin6_addr, dst.addr, 16);
        const char nothing = 0;
        ::sendto(s, &nothing, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::close(s);
    }
    for (int i = 0; i < 10 && !(stopped && stopped()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mac = NetworkDevices::nextHopMAC(intf, dst);
        if (known(mac)) {
            return mac;
        }
    }
    return std::nullopt;
}

ProbeSockets::ProbeSockets(const nadr &dst, uint32_t protocol, const QString &interface)
{
    PathlarkHelper &helper = PathlarkHelper::shared();
    if (dst.family == AF_INET) {
        recv = helper.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        send = helper.socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    } else if (dst.family == AF_INET6) {
        recv = helper.socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        // The UDP probe socket is an ordinary one, made with the user's own rights.
        send = protocol == IPPROTO_ICMP ? recv : ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (send < 0 || recv < 0) {
        error = QString::fromUtf8(getlastnetworkerror());
        return;
    }
    const QByteArray intf = interface.toUtf8();
    setupsockets(intf.constData(), send, recv, dst);
}

bool ProbeSockets::ready(const std::function<void(const QString &)> &networkError) const
{
    if (send >= 0 && recv >= 0) {
        return true;
    }
    if (networkError) {
        networkError(error.isEmpty() ? QStringLiteral("no probe socket") : error);
    }
    return false;
}

ProbeSockets::~ProbeSockets()
{
    if (recv >= 0) {
        ::close(recv);
    }
    if (send >= 0 && send != recv) {
        ::close(send);
    }
}

QString unreachableReason(const trace_result_t &r)
{
    if (r.from_ip.family == AF_INET6) {
        switch (r.icmp_code) {
        case 0:
            return QCoreApplication::translate("TraceRoute", "no route to the destination");
        case 1:
            return QCoreApplication::translate("TraceRoute",
                                               "communication administratively prohibited");
        case 2:
            return QCoreApplication::translate("TraceRoute",
                                               "beyond the scope of the source address");
        case 3:
            return QCoreApplication::translate("TraceRoute", "address unreachable");
        case 4:
            return QCoreApplication::translate("TraceRoute", "port unreachable");
        default:
            return QCoreApplication::translate("TraceRoute", "destination unreachable");
        }
    }
    switch (r.icmp_code) {
    case 0:
    case 6:
    case 9:
    case 11:
        return QCoreApplication::translate("TraceRoute", "network unreachable");
    case 1:
    case 7:
    case 10:
    case 12:
        return QCoreApplication::translate("TraceRoute", "host unreachable");
    case 2:
        return QCoreApplication::translate("TraceRoute", "protocol unreachable");
    case 3:
        return QCoreApplication::translate("TraceRoute", "port unreachable");
    case 4:
        return QCoreApplication::translate("TraceRoute", "fragmentation needed");
    case 5:
        return QCoreApplication::translate("TraceRoute", "source route failed");
    case 13:
        return QCoreApplication::translate("TraceRoute",
                                           "communication administratively prohibited");
    default:
        return QCoreApplication::translate("TraceRoute", "destination unreachable");
    }
}

} // namespace toolutil
