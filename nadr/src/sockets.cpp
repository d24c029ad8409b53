// libnadrdyn: socket tables through NETLINK_SOCK_DIAG and socket owners through /proc.
#include "nadr_sockets.h"
#include "nadr_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

using nadr_internal::fail_errno;
using nadr_internal::set_lasterror;

namespace
{

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

int64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An address of the table: IPv4-mapped IPv6 addresses (dual-stack sockets) read as IPv4, as the
// captured packets carry them.
nadr tableAddress(int family, const uint32_t words[4])
{
    nadr a{};
    const uint8_t *b = reinterpret_cast<const uint8_t *>(words);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == AF_INET6 && memcmp(b, mapped, 12) != 0) {
        a.family = AF_INET6;
        memcpy(a.addr, b, 16);
    } else {
        a.family = AF_INET;
        memcpy(a.addr, family == AF_INET6 ? b + 12 : b, 4);
    }
    return a;
}

// One family's dump; the number of sockets, or -1.
int dumpFamily(int fd, int family, int protocol, void *context, nadr_socket_callback callback)
{
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = uint32_t(family);
    msg.req.sdiag_family = uint8_t(family);
    msg.req.sdiag_protocol = uint8_t(protocol);
    msg.req.idiag_states = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return fail_errno();

    // A dump ends with NLMSG_DONE; it never takes long, but a deadline keeps a wedged table
    // from holding the caller.
    const int64_t deadline = monotonicMs() + 5000;
    alignas(nlmsghdr) static thread_local char buf[64 * 1024];
    int count = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            set_lasterror("socket table: no answer");
            return -1;
        }
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return fail_errno();
        }
        int len = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return count;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e))
                    return fail_errno(EPROTO);
                return fail_errno(-e->error);
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (d->idiag_family != AF_INET && d->idiag_family != AF_INET6)
                continue;
            nadr_socket s{};
            s.prot = protocol;
            s.local = tableAddress(d->idiag_family, d->id.idiag_src);
            s.remote = tableAddress(d->idiag_family, d->id.idiag_dst);
            s.local_port = ntohs(d->id.idiag_sport);
            s.remote_port = ntohs(d->id.idiag_dport);
            s.state = d->idiag_state;
            s.uid = d->idiag_uid;
            s.inode = d->idiag_inode;
            callback(context, &s);
            ++count;
        }
    }
}

} // namespace

extern "C" int nadr_socket_list(int protocol, void *context, nadr_socket_callback callback)
{
    if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || callback == nullptr) {
        set_lasterror("socket table: bad arguments");
        return -1;
    }
    Fd fd{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (fd.fd < 0)
        return fail_errno();
    int total = 0;
    for (int family : {AF_INET, AF_INET6}) {
        const int n = dumpFamily(fd.fd, family, protocol, context, callback);
        if (n < 0)
            return -1;
        total += n;
    }
    return total;
}

extern "C" int nadr_socket_owners(const uint64_t *inodes, size_t n, int32_t *pids)
{
    if ((inodes == nullptr || pids == nullptr) && n != 0)
        return -1;
    std::unordered_map<uint64_t, size_t> wanted;
    for (size_t i = 0; i < n; ++i) {
        pids[i] = 0;
        if (inodes[i] != 0)
            wanted.emplace(inodes[i], i);
    }
    size_t left = wanted.size();
    int found = 0;
    DIR *proc = left ? opendir("/proc") : nullptr;
    if (proc == nullptr)
        return 0;
    char path[64], link[64];
    while (left > 0) {
        const dirent *p = readdir(proc);
        if (p == nullptr)
            break;
        char *end = nullptr;
        const long pid = strtol(p->d_name, &end, 10);
        if (end == p->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX)
            continue;
        snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        Fd dir{open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dir.fd < 0)
            continue; // gone, or another user's while not root
        DIR *fds = fdopendir(dir.fd);
        if (fds == nullptr)
            continue;
        dir.fd = -1; // closedir closes it
        while (const dirent *e = readdir(fds)) {
            if (e->d_name[0] == '.')
                continue;
            const ssize_t len = readlinkat(dirfd(fds), e->d_name, link, sizeof link - 1);
            // "socket:[12345]"
            if (len < 9 || memcmp(link, "socket:[", 8) != 0)
                continue;
            link[len] = '\0';
            const uint64_t inode = strtoull(link + 8, nullptr, 10);
            const auto it = wanted.find(inode);
            if (it == wanted.end() || pids[it->second] != 0)
                continue;
            // One process holds the socket at least; inherited copies name the same socket.
            pids[it->second] = int32_t(pid);
            if (--left == 0)
                break;
        }
        closedir(fds);
    }
    closedir(proc);
    // An inode asked for more than once gets the answer of its first place (a pass over the
    // list, not one per socket found: a request may ask about many).
    for (size_t i = 0; i < n; ++i) {
        if (inodes[i] != 0)
            pids[i] = pids[wanted.find(inodes[i])->second];
        if (pids[i] != 0)
            ++found;
    }
    return found;
}

extern "C" const char *nadr_tcp_state_name(int state)
{
    static const char *const names[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    return state > 0 && state < int(sizeof names / sizeof names[0]) ? names[state] : "";
}
