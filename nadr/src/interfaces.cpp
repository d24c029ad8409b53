// libnadrdyn: interface addresses (getifaddrs), state (interface flags), link speed (sysfs) and
// traffic counters (rtnetlink, the kernel's 64-bit counters, which never wrap at 4 GiB).
#include "nadr_if.h"
#include "nadr_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using nadr_internal::fail_errno;
using nadr_internal::set_lasterror;

namespace
{

// A name the kernel could hold: 1 to 15 characters, no '/' and not "." or "..". Anything else is
// refused before it reaches a path or a request.
bool valid_ifname(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    const size_t len = strnlen(name, IFNAMSIZ);
    if (len >= IFNAMSIZ)
        return false;
    if (strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return true;
}

int fail_name()
{
    set_lasterror("%s", "Invalid interface name");
    return -1;
}

// getifaddrs with ownership: the list is freed on every path.
struct IfList {
    ifaddrs *head = nullptr;
    IfList() = default;
    IfList(const IfList &) = delete;
    IfList &operator=(const IfList &) = delete;
    ~IfList()
    {
        if (head != nullptr)
            freeifaddrs(head);
    }
    bool read()
    {
        if (getifaddrs(&head) != 0) {
            head = nullptr;
            fail_errno();
            return false;
        }
        return true;
    }
};

bool is_inet(const sockaddr *sa)
{
    return sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

int fill_addresses(const ifaddrs *list, const char *name, netmask_t *entries, int count)
{
    int filled = 0;
    for (const ifaddrs *ifa = list; ifa != nullptr && filled < count; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr || strncmp(ifa->ifa_name, name, IFNAMSIZ) != 0)
            continue;
        if (!is_inet(ifa->ifa_addr))
            continue;
        netmask_t entry{};
        entry.addr = nadr_fromsockaddr(ifa->ifa_addr);
        if (ifa->ifa_addr->sa_family == AF_INET) {
            entry.prefixlen = 32;
            // A point-to-point link's netmask describes the peer, not a local network.
            if ((ifa->ifa_flags & IFF_POINTOPOINT) == 0 && ifa->ifa_netmask != nullptr &&
                ifa->ifa_netmask->sa_family == AF_INET)
                entry.prefixlen = ip_masklen(nadr_fromsockaddr(ifa->ifa_netmask));
        } else {
            entry.prefixlen = 128;
            if (is_inet(ifa->ifa_netmask)) {
                const int len = ip_masklen(nadr_fromsockaddr(ifa->ifa_netmask));
                if (len >= 0)
                    entry.prefixlen = len;
            }
        }
        entries[filled++] = entry;
    }
    return filled;
}

// Names of the interfaces that hold at least one IPv4 or IPv6 address.
std::unordered_set<std::string> names_with_address(const ifaddrs *list)
{
    std::unordered_set<std::string> names;
    for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
        if (ifa->ifa_name != nullptr && is_inet(ifa->ifa_addr))
            names.insert(ifa->ifa_name);
    return names;
}

struct NetlinkSocket {
    int fd = -1;
    NetlinkSocket(const NetlinkSocket &) = delete;
    NetlinkSocket &operator=(const NetlinkSocket &) = delete;
    NetlinkSocket() { fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }
    ~NetlinkSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// One RTM_GETLINK dump; calls visit(ifinfomsg, name, stats64 or nullptr) for every link.
template <typename Visit> int dump_links(Visit visit)
{
    NetlinkSocket nl;
    if (nl.fd < 0)
        return fail_errno();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    struct {
        nlmsghdr hdr;
        ifinfomsg ifi;
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.hdr.nlmsg_type = RTM_GETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = 1;
    req.ifi.ifi_family = AF_UNSPEC;
    if (sendto(nl.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
        return fail_errno();

    // Large enough for one batch of a dump with all link attributes.
    constexpr size_t bufsize = 64 * 1024;
    auto buf = std::make_unique<char[]>(bufsize);
    for (;;) {
        const ssize_t n = recv(nl.fd, buf.get(), bufsize, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (n == 0) {
            set_lasterror("%s", "Interface list ended early");
            return -1;
        }
        size_t left = static_cast<size_t>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf.get()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return fail_errno(EPROTO);
                return fail_errno(err->error < 0 ? -err->error : EPROTO);
            }
            if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
            char name[IFNAMSIZ] = {};
            rtnl_link_stats64 stats{};
            bool have_stats = false;
            int alen = static_cast<int>(IFLA_PAYLOAD(h));
            for (auto *a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                const size_t plen = RTA_PAYLOAD(a);
                if (a->rta_type == IFLA_IFNAME && plen > 0) {
                    memcpy(name, RTA_DATA(a), plen < IFNAMSIZ ? plen : IFNAMSIZ - 1);
                    name[IFNAMSIZ - 1] = '\0';
                } else if (a->rta_type == IFLA_STATS64) {
                    // Older kernels send a shorter record; take what is there.
                    memcpy(&stats, RTA_DATA(a), plen < sizeof stats ? plen : sizeof stats);
                    have_stats = true;
                }
            }
            if (name[0] != '\0')
                visit(*ifi, name, have_stats ? &stats : nullptr);
        }
    }
}

} // namespace

extern "C" int getifaddresses(const char *name, netmask_t *entries, int count)
{
    if (name == nullptr || (entries == nullptr && count > 0))
        return fail_name();
    IfList list;
    if (!list.read())
        return -1;
    return count > 0 ? fill_addresses(list.head, name, entries, count) : 0;
}

extern "C" int getifstats(void *context, getifstats_callback callback)
{
    // The address list is read once for all interfaces, then one link dump gives the counters.
    IfList list;
    if (!list.read())
        return -1;
    const auto named = names_with_address(list.head);
    struct Active {
        std::string name;
        interface_stats stats;
    };
    std::vector<Active> active;
    const int rc =
        dump_links([&](const ifinfomsg &ifi, const char *name, const rtnl_link_stats64 *s) {
            if ((ifi.ifi_flags & IFF_UP) == 0 || s == nullptr || named.count(name) == 0)
                return;
            active.push_back({name, {s->rx_bytes, s->tx_bytes, s->rx_packets, s->tx_packets}});
        });
    if (rc != 0)
        return -1;
    // Callbacks run after the dump so that a slow callback never stalls the netlink socket.
    if (callback != nullptr)
        for (const Active &a : active)
            callback(context, a.name.c_str(), &a.stats);
    return static_cast<int>(active.size());
}

extern "C" int getifnames(void *context, getifnames_callback callback)
{
    IfList list;
    if (!list.read())
        return -1;
    int calls = 0;
    for (const ifaddrs *ifa = list.head; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr)
            continue;
        uint32_t flags = 0;
        if (is_inet(ifa->ifa_addr))
            flags |= IFNAMES_FLAG_INET;
        if ((ifa->ifa_flags & IFF_UP) != 0)
            flags |= IFNAMES_FLAG_UP;
        if (callback != nullptr)
            callback(context, ifa->ifa_name, flags);
        ++calls;
    }
    return calls;
}

extern "C" int getmacaddr(const char *name, uint8_t *mac_out)
{
    if (name == nullptr || mac_out == nullptr)
        return 0;
    IfList list;
    if (!list.read())
        return 0;
    for (const ifaddrs *ifa = list.head; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr ||
            ifa->ifa_addr->sa_family != AF_PACKET || strcmp(ifa->ifa_name, name) != 0)
            continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
        if (ll->sll_halen != 6)
            return 0;
        memcpy(mac_out, ll->sll_addr, 6);
        return 1;
    }
    return 0;
}

extern "C" int64_t linkspeed(const char *name)
{
    if (!valid_ifname(name))
        return fail_name();
    if (if_nametoindex(name) == 0)
        return fail_errno();
    // sysfs gives the speed in Mbit/s; reading it fails for interfaces without one (lo) or
    // that are down, and unknown speeds read as -1. All of those are "no speed".
    const std::string path = std::string("/sys/class/net/") + name + "/speed";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    errno = 0;
    const long long mbit = strtoll(text, &end, 10);
    if (errno != 0 || end == text || mbit <= 0)
        return 0;
    // The kernel's speed field is 32 bits of Mbit/s, so this cannot overflow 64 bits.
    return static_cast<int64_t>(mbit) * 1000000;
}

extern "C" int net_interfaceactive(int socket, const char *name)
{
    if (socket < 0 || !valid_ifname(name))
        return 0;
    netmask_t entries[32];
    if (getifaddresses(name, entries, 32) < 1)
        return 0;
    ifreq req{};
    memcpy(req.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    // An interface whose flags cannot be read but which holds an address counts as active.
    if (ioctl(socket, SIOCGIFFLAGS, &req) != 0)
        return 1;
    const auto flags = static_cast<unsigned>(req.ifr_flags);
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 0;
}
