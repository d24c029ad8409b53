// rtnetlink queries and the change listener. Replies are read defensively: every header and
// attribute length is checked before it is read.
#include "NetlinkMonitor.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
constexpr int kReplyTimeoutMs = 2000;

class NetlinkSocket
{
public:
    NetlinkSocket() : m_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Sends a dump request (header + payload) and calls visit for every message of the answer.
// False when the request fails, the kernel reports an error or the answer does not finish in
// time.
bool dump(uint16_t type, const void *payload, size_t payloadLen,
          const std::function<void(const nlmsghdr *)> &visit)
{
    NetlinkSocket sock;
    if (sock.fd() < 0)
        return false;
    std::vector<char> req(NLMSG_SPACE(payloadLen), 0);
    auto *hdr = reinterpret_cast<nlmsghdr *>(req.data());
    hdr->nlmsg_len = NLMSG_LENGTH(payloadLen);
    hdr->nlmsg_type = type;
    hdr->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    hdr->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(hdr), payload, payloadLen);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.fd(), req.data(), hdr->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
        return false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        pollfd p{sock.fd(), POLLIN, 0};
        const int r = poll(&p, 1, kReplyTimeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t n = recv(sock.fd(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Walk the messages by hand: every header must fit, and claim no more than is left.
        const size_t total = static_cast<size_t>(n);
        size_t off = 0;
        while (off + sizeof(nlmsghdr) <= total) {
            const auto *m = reinterpret_cast<const nlmsghdr *>(buf.data() + off);
            if (m->nlmsg_len < sizeof(nlmsghdr) || m->nlmsg_len > total - off)
                break;
            off += NLMSG_ALIGN(m->nlmsg_len);
            if (m->nlmsg_seq != 1)
                continue;
            if (m->nlmsg_type == NLMSG_DONE)
                return true;
            if (m->nlmsg_type == NLMSG_ERROR)
                return false;
            visit(m);
        }
    }
}

// Calls visit(type, data, length) for each attribute after a fixed header of `fixed` bytes.
template <class F> void attributes(const nlmsghdr *m, size_t fixed, F &&visit)
{
    if (m->nlmsg_len < NLMSG_LENGTH(fixed))
        return;
    int len = static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(fixed));
    auto *rta = reinterpret_cast<const rtattr *>(static_cast<const char *>(NLMSG_DATA(m)) +
                                                 NLMSG_ALIGN(fixed));
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
        visit(rta->rta_type & ~NLA_F_NESTED, RTA_DATA(rta), RTA_PAYLOAD(rta));
}

int addressWidth(int family)
{
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

QString cstring(const void *data, size_t len)
{
    const char *s = static_cast<const char *>(data);
    return QString::fromUtf8(s, static_cast<qsizetype>(strnlen(s, len)));
}
} // namespace

namespace rtnl
{
std::optional<std::vector<Link>> links()
{
    std::vector<Link> out;
    ifinfomsg req{};
    req.ifi_family = AF_UNSPEC;
    const bool ok = dump(RTM_GETLINK, &req, sizeof req, [&](const nlmsghdr *m) {
        if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(m));
        Link link;
        link.index = ifi->ifi_index;
        link.type = ifi->ifi_type;
        attributes(m, sizeof(ifinfomsg), [&](unsigned type, const void *data, size_t len) {
            if (type == IFLA_IFNAME) {
                link.name = cstring(data, len);
            } else if (type == IFLA_LINKINFO) {
                int left = static_cast<int>(len);
                for (auto *a = static_cast<const rtattr *>(data); RTA_OK(a, left);
                     a = RTA_NEXT(a, left)) {
                    if ((a->rta_type & ~NLA_F_NESTED) == IFLA_INFO_KIND)
                        link.kind = cstring(RTA_DATA(a), RTA_PAYLOAD(a));
                }
            }
        });
        if (!link.name.isEmpty())
            out.push_back(link);
    });
    if (!ok)
        return std::nullopt;
    return out;
}

std::optional<nadr> defaultGateway(int family, int ifindex)
{
    const int width = addressWidth(family);
    if (width == 0)
        return std::nullopt;
    rtmsg req{};
    req.rtm_family = static_cast<unsigned char>(family);
    std::optional<nadr> best;
    uint32_t bestMetric = 0;
    dump(RTM_GETROUTE, &req, sizeof req, [&](const nlmsghdr *m) {
        if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(m));
        if (rt->rtm_family != family || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST)
            return;
        uint32_t table = rt->rtm_table, metric = 0;
        int oif = 0;
        std::optional<nadr> gateway;
        attributes(m, sizeof(rtmsg), [&](unsigned type, const void *data, size_t len) {
            if (type == RTA_TABLE && len >= 4)
                std::memcpy(&table, data, 4);
            else if (type == RTA_PRIORITY && len >= 4)
                std::memcpy(&metric, data, 4);
            else if (type == RTA_OIF && len >= 4)
                std::memcpy(&oif, data, 4);
            else if (type == RTA_GATEWAY && len == static_cast<size_t>(width))
                gateway = nadr_make(family, data);
            else if (type == RTA_MULTIPATH && !gateway) {
                // The first next hop of a multipath route stands for it.
                if (len < sizeof(rtnexthop))
                    return;
                const auto *nh = static_cast<const rtnexthop *>(data);
                if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > len)
                    return;
                oif = nh->rtnh_ifindex;
                int left = nh->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
                for (auto *a = reinterpret_cast<const rtattr *>(RTNH_DATA(nh)); RTA_OK(a, left);
                     a = RTA_NEXT(a, left)) {
                    if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == static_cast<size_t>(width))
                        gateway = nadr_make(family, RTA_DATA(a));
                }
            }
        });
        if (table != RT_TABLE_MAIN || !gateway || (ifindex != 0 && oif != ifindex))
            return;
        if (!best || metric < bestMetric) {
            best = gateway;
            bestMetric = metric;
        }
    });
    return best;
}

std::optional<MACAddress> neighbour(const nadr &dst, int ifindex)
{
    const int width = addressWidth(dst.family);
    if (width == 0)
        return std::nullopt;
    ndmsg req{};
    req.ndm_family = static_cast<unsigned char>(dst.family);
    req.ndm_ifindex = ifindex;
    std::optional<MACAddress> found;
    dump(RTM_GETNEIGH, &req, sizeof req, [&](const nlmsghdr *m) {
        if (found || m->nlmsg_type != RTM_NEWNEIGH || m->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
            return;
        const auto *nd = static_cast<const ndmsg *>(NLMSG_DATA(m));
        // Older kernels ignore the interface in a dump request: filter here as well.
        if (ifindex != 0 && nd->ndm_ifindex != ifindex)
            return;
        if (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP))
            return;
        std::optional<nadr> addr;
        std::optional<MACAddress> mac;
        attributes(m, sizeof(ndmsg), [&](unsigned type, const void *data, size_t len) {
            if (type == NDA_DST && len == static_cast<size_t>(width))
                addr = nadr_make(dst.family, data);
            else if (type == NDA_LLADDR && len == 6)
                mac = MACAddress(*static_cast<const uint8_t(*)[6]>(data));
        });
        if (addr && mac && ip_compare(*addr, dst) == 0)
            found = mac;
    });
    return found;
}
} // namespace rtnl

NetlinkMonitor::~NetlinkMonitor()
{
    stop();
}

bool NetlinkMonitor::start(std::function<void()> onChange, QString *error)
{
    std::lock_guard<std::mutex> hold(m_stopMutex);
    if (m_thread.joinable())
        return true;
    auto fail = [&](const char *what) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(what),
                                                  QString::fromUtf8(strerror(errno)));
        if (m_socket >= 0)
            close(m_socket);
        if (m_wake >= 0)
            close(m_wake);
        m_socket = m_wake = -1;
        return false;
    };
    m_socket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_socket < 0)
        return fail("netlink socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
        return fail("netlink bind");
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        return fail("eventfd");
    m_onChange = std::move(onChange);
    m_thread = std::thread(&NetlinkMonitor::run, this);
    return true;
}

void NetlinkMonitor::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(m_stopMutex);
        if (!m_thread.joinable())
            return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(m_wake, &one, sizeof one);
        thread = std::move(m_thread);
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach(); // run() ends by itself after the callback returns
        return;
    }
    thread.join();
    close(m_socket);
    close(m_wake);
    m_socket = m_wake = -1;
}

void NetlinkMonitor::run()
{
    const int sock = m_socket, wake = m_wake;
    std::vector<char> buf(32 * 1024);
    for (;;) {
        pollfd p[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        bool changed = false;
        for (;;) {
            const ssize_t n = recv(sock, buf.data(), buf.size(), 0);
            if (n > 0) {
                changed = true;
                continue;
            }
            // ENOBUFS: messages were lost to an overflow; that is a change all the same.
            if (n < 0 && errno == ENOBUFS) {
                changed = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        if (changed && m_onChange)
            m_onChange();
    }
}
