// libnadrdyn: packet capture. A capture descriptor is an AF_PACKET raw socket bound to one
// interface, made with a memory-mapped TPACKET_V3 ring (capture_ring.cpp); the loop reads the
// ring's frames in place (copied reads only where there is no ring it can map), cuts frames to
// the snap length with a classic BPF program in the kernel, and presents lo's traffic as
// loopback frames, once per packet.
#include "capture_internal.h"
#include "nadr_capture.h"
#include "nadr_internal.h"

#include <arpa/inet.h>
#include <net/if.h> // before the linux/ headers, which then skip their own copies
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

using nadr_internal::fail_errno;
using nadr_internal::set_lasterror;
using namespace nadr_capture;

namespace
{

// Frames read per wake by copied reads.
constexpr unsigned kBatch = 16;
// Socket receive buffer, for copied reads. The kernel charges each queued packet with its
// buffer overhead (several hundred bytes for a 60-byte frame), so this is far above the
// 128 KiB a BSD capture buffer would need for the same burst.
constexpr int kRcvBuf = 4 << 20;
// Largest frame kept when the caller asks for "everything" (snap length 0 or less); also the
// cap of any snap length, which covers offloaded (GSO/GRO) frames of up to 64 KiB.
constexpr int kMaxSnap = 65535 + 64;

// Running PACKET_STATISTICS sums per descriptor: the kernel resets its counts on every read.
// The socket's inode tells a reused descriptor number from the one the sums belong to.
struct StatSums {
    ino_t inode = 0;
    uint64_t received = 0;
    uint64_t dropped = 0;
};
std::mutex s_stats_mutex;
std::unordered_map<int, StatSums> s_stats; // guarded by s_stats_mutex

ino_t socketInode(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The interface a capture descriptor is bound to, as the kernel reports it.
bool boundLink(int fd, sockaddr_ll *sll)
{
    socklen_t len = sizeof *sll;
    memset(sll, 0, sizeof *sll);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(sll), &len) != 0) {
        fail_errno();
        return false;
    }
    if (sll->sll_family != AF_PACKET) {
        set_lasterror("%s", "Not a packet capture descriptor");
        return false;
    }
    return true;
}

// Data-link type presented for an ARPHRD hardware type, or -1 when it has none.
int dltForHatype(unsigned hatype)
{
    switch (hatype) {
    case ARPHRD_ETHER:
        return NADR_DLT_EN10MB;
    case ARPHRD_LOOPBACK:
        return NADR_DLT_NULL;
    case ARPHRD_NONE: // tun, WireGuard
    case ARPHRD_RAWIP:
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
        return NADR_DLT_RAW;
    default:
        return -1;
    }
}

int linkDlt(const sockaddr_ll &sll)
{
    if (sll.sll_ifindex <= 0) {
        set_lasterror("%s", "The capture interface no longer exists");
        return -1;
    }
    const int dlt = dltForHatype(sll.sll_hatype);
    if (dlt < 0)
        set_lasterror("Unsupported link type %u", static_cast<unsigned>(sll.sll_hatype));
    return dlt;
}

// The link a capture descriptor is bound to and its data-link type, or -1 with the reason in
// the last-error text.
int boundDlt(int fd, sockaddr_ll *sll)
{
    return boundLink(fd, sll) ? linkDlt(*sll) : -1;
}

// True when the bound interface is gone: the kernel unbinds a socket from an unregistered
// device (its index reads -1). A device that is merely down keeps the binding, and capture
// resumes once it is up again.
bool interfaceGone(int fd)
{
    sockaddr_ll sll;
    return !boundLink(fd, &sll) || sll.sll_ifindex <= 0;
}

// Snap-length program: accept up to snap bytes; on lo also drop the outgoing copy of every
// packet, so each one is seen once.
bool attachSnapFilter(int fd, int dlt, unsigned snap)
{
    sock_filter lo_prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, snap),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_filter plain_prog[] = {
        BPF_STMT(BPF_RET | BPF_K, snap),
    };
    sock_fprog prog;
    if (dlt == NADR_DLT_NULL) {
        prog.len = sizeof lo_prog / sizeof lo_prog[0];
        prog.filter = lo_prog;
    } else {
        prog.len = 1;
        prog.filter = plain_prog;
    }
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

uint16_t ethertypeForFamily(uint32_t family)
{
    if (family == AF_INET)
        return ETH_P_IP;
    if (family == AF_INET6)
        return ETH_P_IPV6;
    return 0;
}

enum class Wait { Ready, Tick, Failed };

// Waits until fd is readable, a wake-up comes (wake_fd, when there is one, turns readable: its
// count is read off) or timeout_ms (< 0: no limit) has passed; a wake-up counts as a tick. A
// failure leaves the reason in the last-error text.
Wait waitReadable(int fd, int wake_fd, int timeout_ms, short *revents)
{
    const int64_t deadline = nadr_internal::monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t watched = wake_fd >= 0 ? 2 : 1;
    int ready;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0)
            wait = static_cast<int>(std::max<int64_t>(0, deadline - nadr_internal::monotonic_ms()));
        ready = poll(pfd, watched, wait);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready < 0) {
        fail_errno();
        return Wait::Failed;
    }
    if (ready == 0)
        return Wait::Tick;
    if ((pfd[0].revents | pfd[1].revents) & POLLNVAL) {
        fail_errno(EBADF);
        return Wait::Failed;
    }
    if (pfd[1].revents & POLLIN) {
        eventfd_t count;
        eventfd_read(wake_fd, &count);
        return Wait::Tick;
    }
    *revents = pfd[0].revents;
    return Wait::Ready;
}

} // namespace

namespace nadr_capture
{

// Waits for traffic; after timeout_ms of silence, or when woken, hands the callback a tick
// instead (Again: wait once more; Stopped: the callback asked to end).
Traffic awaitTraffic(int fd, int wake_fd, const Presenter &how, int timeout_ms, void *context,
                     bpf_burst_callback callback, short *revents)
{
    switch (waitReadable(fd, wake_fd, timeout_ms, revents)) {
    case Wait::Ready:
        return Traffic::Read;
    case Wait::Failed:
        return Traffic::Failed;
    case Wait::Tick:
        break;
    }
    const bpf_packet_data tick = how.tick();
    if (callback(context, &tick, 1) != 0)
        return Traffic::Stopped;
    // The device's ENETDOWN may have been read before it was unregistered.
    if (interfaceGone(fd)) {
        set_lasterror("%s", "The capture interface was removed");
        return Traffic::Failed;
    }
    return Traffic::Again;
}

// A socket error (ENETDOWN when the interface goes down or away): true when the loop goes on.
bool survivesError(int fd, int err)
{
    if (err == ENETDOWN) {
        if (!interfaceGone(fd))
            return true;
        set_lasterror("%s", "The capture interface was removed");
        return false;
    }
    fail_errno(err);
    return false;
}

} // namespace nadr_capture

namespace
{

// The loop over copied reads, for a descriptor without a ring this process can map.
int copyLoop(int fd, int wake_fd, const Presenter &how, int wire_snap, int timeout_ms,
             void *context, bpf_burst_callback callback)
{
    const size_t bufsize = static_cast<size_t>(wire_snap);
    std::vector<uint8_t> buffers(bufsize * kBatch);
    std::vector<sockaddr_ll> names(kBatch);
    // Room for one SCM_TIMESTAMP per message.
    constexpr size_t kCtlSize = CMSG_SPACE(sizeof(timeval)) + 64;
    std::vector<uint8_t> controls(kCtlSize * kBatch);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];

    for (;;) {
        short revents = 0;
        const Traffic traffic =
            awaitTraffic(fd, wake_fd, how, timeout_ms, context, callback, &revents);
        if (traffic == Traffic::Stopped)
            return 0;
        if (traffic == Traffic::Failed)
            return -1;
        if (traffic == Traffic::Again)
            continue;

        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i].iov_base = buffers.data() + i * bufsize;
            iov[i].iov_len = bufsize;
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = controls.data() + i * kCtlSize;
            msgs[i].msg_hdr.msg_controllen = kCtlSize;
        }
        const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            if (survivesError(fd, errno))
                continue;
            return -1;
        }

        bpf_packet_data burst[kBatch];
        int count = 0;
        for (int i = 0; i < n; ++i) {
            timeval rx;
            bool stamped = false;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
                    c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
                    memcpy(&rx, CMSG_DATA(c), sizeof(timeval));
                    stamped = true;
                }
            }
            if (!stamped)
                gettimeofday(&rx, nullptr);
            const int len = static_cast<int>(std::min<size_t>(msgs[i].msg_len, bufsize));
            if (how.present(static_cast<uint8_t *>(iov[i].iov_base), len, names[i].sll_pkttype, rx,
                            &burst[count]))
                ++count;
        }
        if (count > 0 && callback(context, burst, count) != 0)
            return 0;
    }
}

} // namespace

extern "C" int bpf_open(const char *interface, int promiscuous)
try {
    if (!interface || !*interface) {
        set_lasterror("%s", "No capture interface given");
        return -1;
    }
    char name[IF_NAMESIZE] = {};
    strncpy(name, interface, IF_NAMESIZE - 1);
    const unsigned ifindex = if_nametoindex(name);
    if (ifindex == 0)
        return fail_errno();

    // Protocol 0 until bound: no packet of another interface is queued in between.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_errno();

    const int one = 1;
    // Both bounds are set here, by the maker of the descriptor: the ring, and the receive
    // buffer that bounds copied reads should the ring be given up (a kernel without
    // TPACKET_V3, or no memory for the ring: then there is none and the copies are read).
    setupRing(fd);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRcvBuf, sizeof kRcvBuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRcvBuf, sizeof kRcvBuf);
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one) != 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }

    sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }
    // A fanout group of its own: a socket joins one group for its life, so whoever holds the
    // descriptor can neither join another process's group and take its frames (the kernel
    // checks no privilege for that) nor bind it to another interface.
    const int fanout = (PACKET_FANOUT_CPU | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) != 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }
    if (promiscuous && bpf_promisc(fd, 1) != 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }
    try {
        std::lock_guard<std::mutex> lock(s_stats_mutex);
        s_stats[fd] = StatSums{socketInode(fd), 0, 0};
    } catch (const std::exception &) {
        close(fd);
        throw;
    }
    return fd;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int bpf_promisc(int fd, int on)
{
    if (!on)
        return 0;
    sockaddr_ll sll;
    if (!boundLink(fd, &sll))
        return -1;
    packet_mreq mr = {};
    mr.mr_ifindex = sll.sll_ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
        return fail_errno();
    return 0;
}

extern "C" int bpf_close(int fd)
try {
    if (fd < 0) {
        set_lasterror("%s", strerror(EBADF));
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(s_stats_mutex);
        s_stats.erase(fd);
    }
    return close(fd);
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int bpf_stats(int fd, uint32_t *received, uint32_t *dropped)
try {
    tpacket_stats st = {};
    socklen_t len = sizeof st;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
        return fail_errno();
    std::lock_guard<std::mutex> lock(s_stats_mutex);
    StatSums &sums = s_stats[fd];
    const ino_t inode = socketInode(fd);
    if (sums.inode != inode)
        sums = StatSums{inode, 0, 0};
    // tp_packets already includes the drops.
    sums.received += st.tp_packets;
    sums.dropped += st.tp_drops;
    if (received)
        *received = static_cast<uint32_t>(sums.received);
    if (dropped)
        *dropped = static_cast<uint32_t>(sums.dropped);
    return 0;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int bpf_dlt(int fd)
{
    sockaddr_ll sll;
    return boundDlt(fd, &sll);
}

extern "C" int bpf_immediate(int fd)
{
    sockaddr_ll sll;
    if (!boundLink(fd, &sll))
        return -1;
    return dropRing(fd) ? 0 : fail_errno();
}

extern "C" int bpf_burst_loop(int fd, int timeout_ms, int snap_length, void *context,
                              bpf_burst_callback callback)
{
    return bpf_burst_loop_wakeable(fd, -1, timeout_ms, snap_length, context, callback);
}

extern "C" int bpf_burst_loop_wakeable(int fd, int wake_fd, int timeout_ms, int snap_length,
                                       void *context, bpf_burst_callback callback)
try {
    if (!callback) {
        set_lasterror("%s", strerror(EINVAL));
        return -1;
    }
    sockaddr_ll bound;
    const int dlt = boundDlt(fd, &bound);
    if (dlt < 0)
        return -1;
    const bool on_lo = dlt == NADR_DLT_NULL;

    const int snap = (snap_length <= 0 || snap_length > kMaxSnap) ? kMaxSnap : snap_length;
    // What the kernel keeps of each frame: lo frames lose 10 bytes when presented.
    const int wire_snap = on_lo ? snap + kLoTrim : snap;
    // The program only saves copying; frames are also cut below, so a refusal is harmless.
    attachSnapFilter(fd, dlt, static_cast<unsigned>(wire_snap));
    const Presenter how{dlt, on_lo, snap};

    if (const std::optional<int> rc = ringLoop(fd, wake_fd, how, timeout_ms, context, callback))
        return *rc;
    dropRing(fd);
    return copyLoop(fd, wake_fd, how, wire_snap, timeout_ms, context, callback);
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int bpf_packet_loop(int fd, int timeout_ms, int snap_length, void *context,
                               bpf_packet_callback callback)
{
    if (!callback) {
        set_lasterror("%s", strerror(EINVAL));
        return -1;
    }
    struct PerPacket {
        void *context;
        bpf_packet_callback callback;
    } per{context, callback};
    return bpf_burst_loop(fd, timeout_ms, snap_length, &per,
                          [](void *c, const bpf_packet_data *packets, int count) {
                              const auto *p = static_cast<const PerPacket *>(c);
                              for (int i = 0; i < count; ++i)
                                  if (p->callback(p->context, &packets[i]) != 0)
                                      return 1;
                              return 0;
                          });
}

extern "C" bpf_packet_data *copy_bpf_packet_data(const bpf_packet_data *packet, int max_length)
{
    if (!packet)
        return nullptr;
    auto *copy = static_cast<bpf_packet_data *>(malloc(sizeof(bpf_packet_data)));
    if (!copy)
        return nullptr;
    *copy = *packet;
    copy->frame = nullptr;
    if (packet->frame) {
        const int n = std::max(0, std::min(max_length, packet->len));
        auto *frame = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
        if (!frame) {
            free(copy);
            return nullptr;
        }
        if (n > 0)
            memcpy(frame, packet->frame, n);
        copy->frame = frame;
        copy->len = n;
    }
    return copy;
}

extern "C" void free_bpf_packet_data(bpf_packet_data *copy)
{
    if (!copy)
        return;
    free(const_cast<uint8_t *>(copy->frame));
    free(copy);
}

extern "C" int bpf_write_frame(int fd, const void *frame, size_t len)
try {
    if (!frame) {
        set_lasterror("%s", strerror(EINVAL));
        return -1;
    }
    sockaddr_ll bound;
    const int dlt = boundDlt(fd, &bound);
    if (dlt < 0)
        return -1;
    const auto *in = static_cast<const uint8_t *>(frame);

    // The ethertype goes into the destination so that the kernel tags the frame correctly
    // whatever the socket was bound with.
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = bound.sll_ifindex;

    std::vector<uint8_t> out;
    switch (dlt) {
    case NADR_DLT_EN10MB:
        if (len < ETH_HLEN || bound.sll_halen != ETH_ALEN) {
            set_lasterror("%s", "Frame too short for an Ethernet header");
            return -1;
        }
        out.assign(in, in + len);
        // The interface's own source address, as a BSD device completes it.
        memcpy(out.data() + ETH_ALEN, bound.sll_addr, ETH_ALEN);
        to.sll_protocol = htons(static_cast<uint16_t>(in[12] << 8 | in[13]));
        break;
    case NADR_DLT_NULL: {
        uint32_t family = 0;
        if (len >= 4)
            memcpy(&family, in, 4);
        const uint16_t ethertype = ethertypeForFamily(family);
        if (len < 4 || ethertype == 0) {
            set_lasterror("%s", "Loopback frame without an IPv4 or IPv6 family word");
            return -1;
        }
        out.assign(ETH_HLEN, 0);
        out[12] = static_cast<uint8_t>(ethertype >> 8);
        out[13] = static_cast<uint8_t>(ethertype);
        out.insert(out.end(), in + 4, in + len);
        to.sll_protocol = htons(ethertype);
        break;
    }
    default: {
        const unsigned version = len > 0 ? in[0] >> 4 : 0;
        if (version != 4 && version != 6) {
            set_lasterror("%s", "Raw frame is no IPv4 or IPv6 packet");
            return -1;
        }
        out.assign(in, in + len);
        to.sll_protocol = htons(version == 4 ? ETH_P_IP : ETH_P_IPV6);
        break;
    }
    }
    const ssize_t sent = sendto(fd, out.data(), out.size(), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (sent < 0)
        return fail_errno();
    // Report the caller's bytes: a loopback frame's header is 10 bytes shorter than lo's.
    return dlt == NADR_DLT_NULL ? static_cast<int>(len) : static_cast<int>(sent);
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int ip_hdr_size(void)
{
    return 40;
}

extern "C" int bpf_ip_hdr(const bpf_packet_data *packet, struct timeval *time_out,
                          uint8_t *header_out)
{
    if (header_out)
        memset(header_out, 0, 40);
    if (!packet || !packet->frame || !header_out)
        return -1;
    if (time_out)
        *time_out = packet->rx;
    const uint8_t *f = packet->frame;
    const int len = packet->len;
    if (packet->dlt == NADR_DLT_EN10MB) {
        if (len < ETH_HLEN)
            return -1;
        const uint16_t ethertype = static_cast<uint16_t>(f[12] << 8 | f[13]);
        if (ethertype == ETH_P_IPV6 && len >= ETH_HLEN + 40) {
            memcpy(header_out, f + ETH_HLEN, 40);
            return 0;
        }
        if (ethertype == ETH_P_IP && len >= ETH_HLEN + 20) {
            memcpy(header_out, f + ETH_HLEN, 20);
            return 0;
        }
        return -1;
    }
    if (packet->dlt == NADR_DLT_NULL) {
        if (len < 4)
            return -1;
        uint32_t family;
        memcpy(&family, f, 4);
        if (family == AF_INET6 && len >= 4 + 40) {
            memcpy(header_out, f + 4, 40);
            return 0;
        }
        if (family == AF_INET && len >= 4 + 20) {
            memcpy(header_out, f + 4, 20);
            return 0;
        }
    }
    return -1;
}

// pktap interfaces tag packets with their process on another system; Linux has nothing like
// them, so these report it and the capture path gives every packet pid -1.
extern "C" char *pktap_create(char *name_out, size_t size)
{
    if (name_out && size > 0)
        name_out[0] = '\0';
    set_lasterror("%s", "pktap interfaces are not supported on Linux");
    return nullptr;
}

extern "C" int pktap_set_if(const char *, const char *const *, int)
{
    set_lasterror("%s", "pktap interfaces are not supported on Linux");
    return -1;
}

extern "C" int pktap_destroy(const char *)
{
    set_lasterror("%s", "pktap interfaces are not supported on Linux");
    return -1;
}

extern "C" void pktap_print(const pktap_header *h)
{
    if (!h)
        return;
    // The name fields may lack their terminator in a malformed header.
    auto text = [](const char *field, size_t size) {
        return std::string(field, strnlen(field, size));
    };
    fprintf(stderr, "### pktap_debug_print ###\n");
    fprintf(stderr, "pth_length: %u\n", h->pth_length);
    fprintf(stderr, "pth_type_next: %u\n", h->pth_type_next);
    fprintf(stderr, "pth_dlt: %u\n", h->pth_dlt);
    fprintf(stderr, "pth_ifname: %s\n", text(h->pth_ifname, sizeof h->pth_ifname).c_str());
    fprintf(stderr, "pth_flags: %u\n", h->pth_flags);
    fprintf(stderr, "pth_protocol_family: %u\n", h->pth_protocol_family);
    fprintf(stderr, "pth_frame_pre_length: %u\n", h->pth_frame_pre_length);
    fprintf(stderr, "pth_frame_post_length: %u\n", h->pth_frame_post_length);
    fprintf(stderr, "pth_pid: %d\n", h->pth_pid);
    fprintf(stderr, "pth_comm: %s\n", text(h->pth_comm, sizeof h->pth_comm).c_str());
    fprintf(stderr, "pth_svc: %u\n", h->pth_svc);
    fprintf(stderr, "pth_iftype: %u\n", h->pth_iftype);
    fprintf(stderr, "pth_ifunit: %u\n", h->pth_ifunit);
    fprintf(stderr, "pth_epid: %d\n", h->pth_epid);
    fprintf(stderr, "pth_ecomm: %s\n", text(h->pth_ecomm, sizeof h->pth_ecomm).c_str());
}
