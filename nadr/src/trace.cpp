// libnadrdyn: traceroute and ping probes on the wire: socket preparation, sending, the wait for
// an answer, and the classification of ICMP, ICMPv6 and captured TCP answers. Every offset read
// from a received packet is checked against the bytes actually received first: answers come
// from the network and may be short, truncated or hostile.
#include "nadr_capture.h"
#include "nadr_internal.h"
#include "nadr_trace.h"
#include "probe_internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using nadr_internal::fail_errno;
using nadr_internal::fail_family;
using nadr_internal::set_lasterror;

namespace nadr_probe
{

bool frame_l3(const bpf_packet_data *packet, L3 *out)
{
    if (packet == nullptr || packet->frame == nullptr || packet->len <= 0)
        return false;
    const uint8_t *f = packet->frame;
    const auto len = static_cast<size_t>(packet->len);
    size_t off = 0;
    int family = 0;
    switch (packet->dlt) {
    case NADR_DLT_EN10MB: {
        if (len < 14)
            return false;
        const unsigned type = (f[12] << 8) | f[13];
        family = type == 0x0800 ? AF_INET : type == 0x86dd ? AF_INET6 : 0;
        off = 14;
        break;
    }
    case NADR_DLT_RAW:
        family = (f[0] >> 4) == 4 ? AF_INET : (f[0] >> 4) == 6 ? AF_INET6 : 0;
        break;
    case NADR_DLT_NULL: {
        if (len < 4)
            return false;
        uint32_t word;
        memcpy(&word, f, 4);
        family = word == AF_INET ? AF_INET : word == AF_INET6 ? AF_INET6 : 0;
        off = 4;
        break;
    }
    default:
        return false;
    }
    if (family == 0)
        return false;
    out->ip = f + off;
    out->len = len - off;
    out->family = family;
    return true;
}

socklen_t to_sockaddr(nadr a, uint16_t port, sockaddr_storage *ss)
{
    memset(ss, 0, sizeof *ss);
    if (a.family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        memcpy(&sin->sin_addr, a.addr, 4);
        return sizeof(sockaddr_in);
    }
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    memcpy(&sin6->sin6_addr, a.addr, 16);
    return sizeof(sockaddr_in6);
}

} // namespace nadr_probe

namespace
{

using nadr_probe::frame_l3;
using nadr_probe::L3;
using nadr_probe::monotonic_ms;
using nadr_probe::rd16;
using nadr_probe::to_sockaddr;

bool valid_family(nadr a)
{
    return a.family == AF_INET || a.family == AF_INET6;
}

bool valid_kind(int kind)
{
    return kind == IPPROTO_ICMP || kind == IPPROTO_TCP || kind == IPPROTO_UDP;
}

int64_t tv_usec(const timeval &t)
{
    return int64_t{t.tv_sec} * 1000000 + t.tv_usec;
}

timeval now_tv()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

// An echo reply carries the send time its probe was built with. It is believed only when this
// process could have written it: not in the future, and not older than the probe's own send
// time less the wait's time-out. Anything else (a forged or foreign payload) leaves the local
// send time standing.
void take_echoed_time(const uint8_t *p, trace_result_t *r, int timeout_ms)
{
    int64_t sec;
    int32_t usec;
    memcpy(&sec, p, 8);
    memcpy(&usec, p + 8, 4);
    if (usec < 0 || usec > 999999 || sec < 0 || sec > INT64_MAX / 2000000)
        return;
    const int64_t echoed = sec * 1000000 + usec;
    const int64_t window = int64_t{timeout_ms > 0 ? timeout_ms : 0} * 1000;
    if (echoed > tv_usec(now_tv()) || echoed < tv_usec(r->time_tx) - window)
        return;
    r->time_tx.tv_sec = static_cast<time_t>(sec);
    r->time_tx.tv_usec = usec;
}

// When the answer arrived: the kernel's receive time on a socket that keeps one (SO_TIMESTAMP),
// which a waiter that was slow to read it does not move; else now. Control data the kernel cut
// short (MSG_CTRUNC) is not read at all: which of its messages were left out is the kernel's
// choice, so the moment of reading stands in for a time it may not hold.
timeval arrival(msghdr &msg)
{
    if ((msg.msg_flags & MSG_CTRUNC) != 0)
        return now_tv();
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            timeval t;
            memcpy(&t, CMSG_DATA(c), sizeof t);
            return t;
        }
    }
    return now_tv();
}

// Port and protocol unreachables say "reached" only when the destination itself sent them: a
// firewall's plain reject on the way sends the same message from its own address, and that
// router is no more the target than one saying "host unreachable". 'P' is taken (protocol
// unreachable in IPv4, prohibited in IPv6), so a port unreachable from a router is marked 'p'.
// A caller that names no destination (a sweep over many hosts) gets the one the quoted probe
// was sent to.
bool from_destination(const nadr *sender, const nadr &quoted_dst, const trace_result_t *r)
{
    const nadr &dst = r->dst_ip.family != 0 ? r->dst_ip : quoted_dst;
    return sender != nullptr && sender->family == dst.family && ip_compare(*sender, dst) == 0;
}

trace_response_t reason4(uint8_t type, uint8_t code, const nadr *sender, const nadr &quoted_dst,
                         trace_result_t *r)
{
    if (type == 11)
        return TRACE_TTL_EXCEEDED;
    if (type != 3)
        return TRACE_NOT_MINE;
    static const char letters[] = {'N', 'H', 'P', 'p', 'F', 'S'};
    if ((code == 2 || code == 3) && from_destination(sender, quoted_dst, r))
        return TRACE_REACHED;
    r->icmp_reason = code < sizeof letters ? letters[code] : 'U';
    return TRACE_UNREACHABLE;
}

trace_response_t reason6(uint8_t type, uint8_t code, const nadr *sender, const nadr &quoted_dst,
                         trace_result_t *r)
{
    if (type == 3)
        return TRACE_TTL_EXCEEDED;
    if (type != 1)
        return TRACE_NOT_MINE;
    static const char letters[] = {'N', 'P', 'S', 'A', 'p'};
    if (code == 4 && from_destination(sender, quoted_dst, r))
        return TRACE_REACHED;
    r->icmp_reason = code < sizeof letters ? letters[code] : 'U';
    return TRACE_UNREACHABLE;
}

// IPv4 ICMP analysis into r (a scratch copy; the caller commits it on a match).
trace_response_t icmp4(const uint8_t *pkt, size_t length, uint16_t ident, int kind, int timeout_ms,
                       trace_result_t *r)
{
    if (length < 20 || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_ICMP)
        return TRACE_NOT_MINE;
    // The header length field is believed only within what was received; the total-length
    // field trims link-layer padding.
    const size_t h = (pkt[0] & 0x0f) * 4u;
    const size_t total = rd16(pkt + 2);
    if (total >= h && total < length)
        length = total;
    if (h < 20 || length < h + 8)
        return TRACE_NOT_MINE;
    const uint8_t *m = pkt + h;
    const size_t mlen = length - h;
    const nadr sender = nadr_make(AF_INET, pkt + 12);
    const uint8_t type = m[0], code = m[1];
    r->icmp_type = type;
    r->icmp_code = code;

    if (kind == IPPROTO_UDP || kind == IPPROTO_TCP) {
        if (type != 3 && type != 11)
            return TRACE_NOT_MINE;
    }
    if (type == 11 && code != 0)
        return TRACE_NOT_MINE; // fragment reassembly time exceeded: not a hop's answer
    if (type != 3 && type != 11) {
        // ICMP probes: the echo reply to this identifier and sequence.
        if (type != 0 || rd16(m + 4) != ident || rd16(m + 6) != static_cast<uint16_t>(r->seq))
            return TRACE_NOT_MINE;
        if (mlen >= 28 + 16)
            take_echoed_time(m + 28, r, timeout_ms);
        return TRACE_REACHED;
    }

    // The quoted packet: its IP header at message offset 8, then 8 bytes of its transport.
    if (mlen < 8 + 20)
        return TRACE_NOT_MINE;
    const uint8_t *q = m + 8;
    const size_t qh = (q[0] & 0x0f) * 4u;
    if ((q[0] >> 4) != 4 || qh < 20 || mlen < 8 + qh + 8)
        return TRACE_NOT_MINE;
    const uint8_t *t = q + qh;
    const nadr quoted_dst = nadr_make(AF_INET, q + 16);
    if (kind == IPPROTO_ICMP) {
        if (q[9] != IPPROTO_ICMP || rd16(t + 4) != ident ||
            rd16(t + 6) != static_cast<uint16_t>(r->seq))
            return TRACE_NOT_MINE;
        return reason4(type, code, &sender, quoted_dst, r);
    }
    if (q[9] != kind || rd16(t) != ident)
        return TRACE_NOT_MINE;
    r->from_port = rd16(t + 2);
    if (r->port != 0 && r->port != r->from_port)
        return TRACE_NOT_MINE;
    return reason4(type, code, &sender, quoted_dst, r);
}

// ICMPv6 analysis into r (a scratch copy). The buffer starts with the ICMPv6 message, which does
// not name its sender: the caller does (null when it cannot tell).
trace_response_t icmp6(const uint8_t *m, size_t length, uint16_t ident, int kind, int timeout_ms,
                       const nadr *sender, trace_result_t *r)
{
    if (length < 8)
        return TRACE_NOT_MINE;
    const uint8_t type = m[0], code = m[1];
    r->icmp_type = type;
    r->icmp_code = code;
    if (kind == IPPROTO_UDP || kind == IPPROTO_TCP) {
        if (type != 1 && type != 3)
            return TRACE_NOT_MINE;
    }
    if (type == 3 && code != 0)
        return TRACE_NOT_MINE;
    if (type != 1 && type != 3) {
        if (type != 129 || rd16(m + 4) != ident || rd16(m + 6) != static_cast<uint16_t>(r->seq))
            return TRACE_NOT_MINE;
        if (length >= 24)
            take_echoed_time(m + 8, r, timeout_ms);
        return TRACE_REACHED;
    }

    // The quoted IPv6 header at offset 8 (next header at 14), its transport part at 48.
    if (length < 48 + 8 || (m[8] >> 4) != 6)
        return TRACE_NOT_MINE;
    const uint8_t next = m[14];
    const nadr quoted_dst = nadr_make(AF_INET6, m + 32);
    if (kind == IPPROTO_ICMP) {
        if (next != IPPROTO_ICMPV6 || rd16(m + 52) != ident ||
            rd16(m + 54) != static_cast<uint16_t>(r->seq))
            return TRACE_NOT_MINE;
        return reason6(type, code, sender, quoted_dst, r);
    }
    if (kind == IPPROTO_TCP) {
        if (next != IPPROTO_TCP || rd16(m + 48) != ident)
            return TRACE_NOT_MINE;
    } else {
        // UDP probes leave from a datagram socket whose port the kernel chose; the probe
        // record in the payload (at 56) carries the identifying source port.
        if (next != IPPROTO_UDP || length < 60 || rd16(m + 58) != ident)
            return TRACE_NOT_MINE;
    }
    r->from_port = rd16(m + 50);
    if (r->port != 0 && r->port != r->from_port)
        return TRACE_NOT_MINE;
    return reason6(type, code, sender, quoted_dst, r);
}

// A packet that does not answer the probe leaves the caller's record as it was (but for the
// verdict): an unrelated packet must not pass its sender off as the probe's answerer.
trace_response_t commit(trace_response_t v, const trace_result_t &scratch, trace_result_t *r)
{
    if (v != TRACE_NOT_MINE)
        *r = scratch;
    r->response = v;
    return v;
}

trace_response_t fail_result(trace_result_t *r, const char *why)
{
    set_lasterror("%s", why);
    if (r != nullptr)
        r->response = TRACE_ERROR;
    return TRACE_ERROR;
}

} // namespace

extern "C" trace_response_t traceroute_icmp_analyse(const uint8_t *packet, size_t length,
                                                    uint16_t ident, int kind, int timeout_ms,
                                                    trace_result_t *result)
{
    if (result == nullptr)
        return fail_result(result, "Invalid argument");
    if (packet == nullptr)
        return commit(TRACE_NOT_MINE, *result, result);
    trace_result_t scratch = *result;
    return commit(icmp4(packet, length, ident, kind, timeout_ms, &scratch), scratch, result);
}

extern "C" trace_response_t traceroute_icmp6_analyse(const uint8_t *message, size_t length,
                                                     uint16_t ident, int kind, int timeout_ms,
                                                     trace_result_t *result)
{
    if (result == nullptr)
        return fail_result(result, "Invalid argument");
    if (message == nullptr)
        return commit(TRACE_NOT_MINE, *result, result);
    trace_result_t scratch = *result;
    const nadr *sender = result->valid_from_addr != 0 ? &result->from_ip : nullptr;
    return commit(icmp6(message, length, ident, kind, timeout_ms, sender, &scratch), scratch,
                  result);
}

extern "C" trace_response_t traceroute_tcp_analyse(const bpf_packet_data *packet, uint16_t ident,
                                                   trace_result_t *result)
{
    if (result == nullptr)
        return fail_result(result, "Invalid argument");
    L3 l3;
    if (!frame_l3(packet, &l3))
        return commit(TRACE_NOT_MINE, *result, result);
    trace_result_t s = *result;
    s.time_rx = packet->rx;
    s.valid_from_addr = 1;
    const uint8_t *ip = l3.ip;
    trace_response_t v = TRACE_NOT_MINE;

    if (l3.family == AF_INET6) {
        if (l3.len < 40 || (ip[0] >> 4) != 6)
            return commit(TRACE_NOT_MINE, s, result);
        const uint8_t next = ip[6];
        const size_t payload = rd16(ip + 4);
        const size_t avail = payload < l3.len - 40 ? payload : l3.len - 40;
        s.bytes_rx = static_cast<uint16_t>(payload);
        s.from_ip = nadr_make(AF_INET6, ip + 8);
        if (next == IPPROTO_ICMPV6) {
            v = icmp6(ip + 40, avail, ident, IPPROTO_TCP, 0, &s.from_ip, &s);
        } else if (next == IPPROTO_TCP && avail >= 14) {
            const uint8_t *t = ip + 40;
            if (ip_compare(s.from_ip, s.dst_ip) == 0 && (s.port == 0 || rd16(t) == s.port) &&
                rd16(t + 2) == ident) {
                s.tcp_flags = t[13];
                s.from_port = ident;
                v = TRACE_REACHED;
            }
        }
    } else {
        if (l3.len < 20 || (ip[0] >> 4) != 4)
            return commit(TRACE_NOT_MINE, s, result);
        const uint8_t prot = ip[9];
        const size_t h = (ip[0] & 0x0f) * 4u;
        const size_t total = rd16(ip + 2);
        const size_t avail = total < l3.len ? total : l3.len;
        s.bytes_rx = static_cast<uint16_t>(total);
        s.from_ip = nadr_make(AF_INET, ip + 12);
        if (prot == IPPROTO_ICMP) {
            v = icmp4(ip, avail, ident, IPPROTO_TCP, 0, &s);
        } else if (prot == IPPROTO_TCP && h >= 20 && avail >= h + 14) {
            const uint8_t *t = ip + h;
            if (ip_compare(s.from_ip, s.dst_ip) == 0 && (s.port == 0 || rd16(t) == s.port) &&
                rd16(t + 2) == ident) {
                s.tcp_flags = t[13];
                s.from_port = ident;
                v = TRACE_REACHED;
            }
        }
    }
    return commit(v, s, result);
}

extern "C" trace_response_t traceroute_recv(int socket, int timeout_ms, uint16_t ident, int kind,
                                            trace_result_t *result)
{
    if (result == nullptr)
        return fail_result(result, "Invalid argument");
    if (!valid_kind(kind))
        return fail_result(result, "Invalid probe kind");
    result->prot = static_cast<uint8_t>(kind);
    if (timeout_ms <= 0) {
        result->time_rx = now_tv();
        result->response = TRACE_TIMEOUT;
        return TRACE_TIMEOUT;
    }
    if (socket < 0) {
        fail_errno(EBADF);
        result->response = TRACE_ERROR;
        return TRACE_ERROR;
    }

    // One absolute deadline for the whole wait: unrelated packets never stretch it.
    const int64_t deadline = monotonic_ms() + timeout_ms;
    uint8_t buf[2048];
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            break;
        pollfd pfd{socket, POLLIN, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            fail_errno();
            result->response = TRACE_ERROR;
            return TRACE_ERROR;
        }
        if (rc == 0)
            break;
        if ((pfd.revents & POLLNVAL) != 0) {
            fail_errno(EBADF);
            result->response = TRACE_ERROR;
            return TRACE_ERROR;
        }
        sockaddr_storage from{};
        iovec iov{buf, sizeof buf};
        // Room for every control message a receive socket asks for: the time stamp
        // (SO_TIMESTAMP) and, on IPv6, the packet's destination and interface
        // (IPV6_RECVPKTINFO) and hop limit (IPV6_RECVHOPLIMIT; see setupsockets).
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval)) +
                                      CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            fail_errno();
            result->response = TRACE_ERROR;
            return TRACE_ERROR;
        }
        trace_result_t s = *result;
        trace_response_t v;
        if (from.ss_family == AF_INET6) {
            const nadr sender = nadr_fromsockaddr(reinterpret_cast<const sockaddr *>(&from));
            v = icmp6(buf, static_cast<size_t>(n), ident, kind, timeout_ms, &sender, &s);
        } else if (from.ss_family == AF_INET) {
            v = icmp4(buf, static_cast<size_t>(n), ident, kind, timeout_ms, &s);
        } else {
            fail_family();
            result->response = TRACE_ERROR;
            return TRACE_ERROR;
        }
        if (v != TRACE_NOT_MINE) {
            s.time_rx = arrival(msg);
            s.bytes_rx = static_cast<uint16_t>(n);
            s.from_ip = nadr_fromsockaddr(reinterpret_cast<const sockaddr *>(&from));
            s.valid_from_addr = 1;
            return commit(v, s, result);
        }
    }
    result->time_rx = now_tv();
    result->response = TRACE_TIMEOUT;
    return TRACE_TIMEOUT;
}

extern "C" int net_getsourceaddress(nadr *source, nadr destination)
{
    if (!valid_family(destination))
        return fail_family();
    if (source == nullptr) {
        set_lasterror("%s", "Invalid argument");
        return -1;
    }
    const int fd = ::socket(destination.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_errno();
    // Connecting a datagram socket picks the route and source address; nothing is sent.
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(destination, 18253, &ss);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) != 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }
    close(fd);
    *source = nadr_fromsockaddr(reinterpret_cast<sockaddr *>(&local));
    return 0;
}

extern "C" int net_getsourceinterface(char *name_out, nadr destination)
{
    if (name_out == nullptr) {
        set_lasterror("%s", "Invalid argument");
        return -1;
    }
    name_out[0] = '\0';
    nadr src;
    if (net_getsourceaddress(&src, destination) != 0)
        return -1;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return fail_errno();
    for (const ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr ||
            (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6))
            continue;
        if (ip_compare(nadr_fromsockaddr(ifa->ifa_addr), src) == 0) {
            const size_t n = strnlen(ifa->ifa_name, IFNAMSIZ - 1);
            memcpy(name_out, ifa->ifa_name, n);
            name_out[n] = '\0';
            break;
        }
    }
    freeifaddrs(list);
    return 0;
}

extern "C" int send_packet(int socket, uint16_t port, uint8_t ttl, const void *data, int length,
                           nadr destination)
{
    if (!valid_family(destination))
        return fail_family();
    if (length == 0)
        return 0;
    if (length < 0 || data == nullptr) {
        set_lasterror("%s", "Invalid argument");
        return -1;
    }
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(destination, port, &ss);
    if (destination.family == AF_INET6) {
        const int hops = ttl;
        if (setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0)
            return fail_errno();
    }
    // The buffer must hold the probe; it is never made smaller. Linux charges a packet that
    // waits for its next hop's hardware address to the socket's send buffer, so a buffer cut to
    // one probe would hold every later send until an absent neighbour's resolution fails.
    int current = 0;
    socklen_t size = sizeof current;
    if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &current, &size) != 0 || current < length) {
        const int sndbuf = length;
        (void)setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    }
    const ssize_t n = sendto(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr *>(&ss), len);
    if (n < 0)
        return fail_errno();
    return static_cast<int>(n);
}

extern "C" int setupsockets(const char *interface, int send_socket, int receive_socket,
                            nadr destination)
{
    if (!valid_family(destination))
        return fail_family();
    const int on = 1;
    if (send_socket >= 0) {
        if (interface != nullptr && interface[0] != '\0' && if_nametoindex(interface) != 0) {
            // Linux binds to a device by name; a failure leaves the socket routed normally.
            (void)setsockopt(send_socket, SOL_SOCKET, SO_BINDTODEVICE, interface,
                             static_cast<socklen_t>(strnlen(interface, IFNAMSIZ - 1)));
        } else {
            nadr src;
            if (net_getsourceaddress(&src, destination) == 0) {
                sockaddr_storage ss;
                const socklen_t len = to_sockaddr(src, 0, &ss);
                if (bind(send_socket, reinterpret_cast<sockaddr *>(&ss), len) != 0)
                    fail_errno(); // noted; the socket still sends from the routed source
            }
        }
    }
    sockaddr_storage any;
    const socklen_t anylen = to_sockaddr(nadr_anyaddr(destination.family), 0, &any);
    if (destination.family == AF_INET6) {
        if (setsockopt(receive_socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0 ||
            setsockopt(receive_socket, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0 ||
            setsockopt(receive_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(receive_socket, reinterpret_cast<sockaddr *>(&any), anylen) != 0)
            return fail_errno();
        return 0;
    }
    if (send_socket >= 0 && setsockopt(send_socket, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0)
        return fail_errno();
    if (receive_socket >= 0 &&
        (setsockopt(receive_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
         bind(receive_socket, reinterpret_cast<sockaddr *>(&any), anylen) != 0))
        return fail_errno();
    return 0;
}
