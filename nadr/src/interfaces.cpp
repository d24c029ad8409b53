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
#include <unordered_map>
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

// One rtnetlink dump: sends the request (a netlink header followed by its body) and calls
// visit(header) for every answer message until the dump is done. 0, or -1 with the last error.
template <typename Visit> int netlink_dump(NetlinkSocket &nl, nlmsghdr *req, Visit visit)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    req->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    if (sendto(nl.fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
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
            if (h->nlmsg_seq != req->nlmsg_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return fail_errno(EPROTO);
                return fail_errno(err->error < 0 ? -err->error : EPROTO);
            }
            visit(*h);
        }
    }
}

// The indexes of the interfaces that hold at least one IPv4 or IPv6 address (RTM_GETADDR).
int indexes_with_address(NetlinkSocket &nl, std::unordered_set<int> &out)
{
    struct {
        nlmsghdr hdr;
        ifaddrmsg ifa;
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.hdr.nlmsg_type = RTM_GETADDR;
    req.hdr.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_UNSPEC;
    return netlink_dump(nl, &req.hdr, [&](const nlmsghdr &h) {
        if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(&h));
        if (ifa->ifa_family == AF_INET || ifa->ifa_family == AF_INET6)
            out.insert(static_cast<int>(ifa->ifa_index));
    });
}

struct LinkInfo {
    int index;
    unsigned flags;
    std::string name;
};

// Every link's index, flags and name (RTM_GETLINK without counters, which is far lighter).
int link_names(NetlinkSocket &nl, std::vector<LinkInfo> &out)
{
    struct {
        nlmsghdr hdr;
        ifinfomsg ifi;
        rtattr mask_attr;
        uint32_t mask;
    } req{};
    req.hdr.nlmsg_len = sizeof req;
    req.hdr.nlmsg_type = RTM_GETLINK;
    req.hdr.nlmsg_seq = 2;
    req.ifi.ifi_family = AF_UNSPEC;
    req.mask_attr.rta_type = IFLA_EXT_MASK;
    req.mask_attr.rta_len = RTA_LENGTH(sizeof(uint32_t));
    req.mask = RTEXT_FILTER_SKIP_STATS;
    return netlink_dump(nl, &req.hdr, [&](const nlmsghdr &h) {
        if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(&h));
        int alen = static_cast<int>(IFLA_PAYLOAD(&h));
        for (auto *a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
            const size_t plen = RTA_PAYLOAD(a);
            if (a->rta_type == IFLA_IFNAME && plen > 0) {
                const char *data = static_cast<const char *>(RTA_DATA(a));
                out.push_back({ifi->ifi_index, ifi->ifi_flags,
                               std::string(data, strnlen(data, plen < IFNAMSIZ ? plen : IFNAMSIZ - 1))});
                break;
            }
        }
    });
}

// The 64-bit counters of every link by index (RTM_GETSTATS asks for nothing else).
int link_counters(NetlinkSocket &nl, std::unordered_map<int, interface_stats> &out)
{
    struct {
        nlmsghdr hdr;
        if_stats_msg ifsm;
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(if_stats_msg));
    req.hdr.nlmsg_type = RTM_GETSTATS;
    req.hdr.nlmsg_seq = 3;
    req.ifsm.family = AF_UNSPEC;
    req.ifsm.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    return netlink_dump(nl, &req.hdr, [&](const nlmsghdr &h) {
        if (h.nlmsg_type != RTM_NEWSTATS || h.nlmsg_len < NLMSG_LENGTH(sizeof(if_stats_msg)))
            return;
        const auto *ifsm = static_cast<const if_stats_msg *>(NLMSG_DATA(&h));
        const size_t head = NLMSG_ALIGN(sizeof(if_stats_msg));
        int alen = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(head));
        auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(ifsm) + head);
        for (; RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
            if (a->rta_type != IFLA_STATS_LINK_64)
                continue;
            // Older kernels send a shorter record; take what is there.
            rtnl_link_stats64 s{};
            const size_t plen = RTA_PAYLOAD(a);
            memcpy(&s, RTA_DATA(a), plen < sizeof s ? plen : sizeof s);
            out[static_cast<int>(ifsm->ifindex)] = {s.rx_bytes, s.tx_bytes, s.rx_packets,
                                                    s.tx_packets};
        }
    });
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
    // Three light dumps on one socket: which interfaces hold an address, every link's name and
    // flags, and every link's counters. (The address list of getifaddrs, or a link dump with
    // counters, carries every protocol's statistics and costs several times more.)
    NetlinkSocket nl;
    if (nl.fd < 0)
        return fail_errno();
    std::unordered_set<int> addressed;
    std::vector<LinkInfo> links;
    std::unordered_map<int, interface_stats> counters;
    if (indexes_with_address(nl, addressed) != 0 || link_names(nl, links) != 0 ||
        link_counters(nl, counters) != 0)
        return -1;
    int calls = 0;
    // Callbacks run after the dumps so that a slow callback never stalls the netlink socket.
    for (const LinkInfo &link : links) {
        if ((link.flags & IFF_UP) == 0 || addressed.count(link.index) == 0)
            continue;
        const auto it = counters.find(link.index);
        if (it == counters.end())
            continue;
        if (callback != nullptr)
            callback(context, link.name.c_str(), &it->second);
        ++calls;
    }
    return calls;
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
