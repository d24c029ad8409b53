// libnadrdyn: TCP and UDP port probing: the scan types and their flags, the TCP probe builder,
// the recogniser of captured answers, a UDP exchange and a TCP connect with a time-out.
#include "nadr_capture.h"
#include "nadr_internal.h"
#include "nadr_packet.h"
#include "nadr_trace.h"
#include "probe_internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using nadr_internal::fail_errno;
using nadr_internal::fail_family;

namespace
{

constexpr uint8_t TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_ACK = 0x10;

using nadr_probe::monotonic_ms;
using nadr_probe::rd16;
using nadr_probe::to_sockaddr;

// The longest single wait of a UDP exchange that its caller may stop.
constexpr int64_t kKeepGoingSliceMs = 20;

bool valid_family(nadr a)
{
    return a.family == AF_INET || a.family == AF_INET6;
}

} // namespace

extern "C" int tcp_scan_probe_flags(unsigned type)
{
    // The probe flags of types 0 to 4 are the bytes of 0x2902010002 (type 3 builds nothing).
    switch (type) {
    case 0:
        return TH_SYN;
    case 1:
        return 0x00;
    case 2:
        return TH_FIN;
    case 4:
        return 0x29; // FIN, PSH, URG
    default:
        return -1;
    }
}

extern "C" int tcp_scan_accepts(unsigned type, uint8_t flags)
{
    switch (type) {
    case 0:
        return (flags & (TH_SYN | TH_ACK)) != 0 || (flags & TH_RST) != 0;
    case 1:
    case 2:
    case 4:
    case 7:
        return (flags & TH_RST) != 0;
    default:
        return 0;
    }
}

extern "C" void create_tcp_with_flags(const uint8_t *destination_mac, unsigned type,
                                      uint16_t destination_port, uint8_t *buffer, uint16_t *length,
                                      nadr source, nadr destination)
{
    const int flags = tcp_scan_probe_flags(type);
    if (flags < 0 || buffer == nullptr || length == nullptr)
        return;
    // Source port 0 asks create_tcp for a random one.
    (void)create_tcp(destination_mac, 0, destination_port, 64, buffer, length, source, destination,
                     static_cast<uint8_t>(flags));
}

namespace
{

// The source port of a captured TCP answer from expected_source that counts for scan `type`;
// with any_port false the segment must also be addressed to destination_port.
uint16_t tcp_answer_port(const bpf_packet_data *packet, unsigned type, uint8_t *flags_out,
                         nadr expected_source, bool any_port, uint16_t destination_port)
{
    nadr_probe::L3 l3;
    if (!valid_family(expected_source) || !nadr_probe::frame_l3(packet, &l3) ||
        l3.family != expected_source.family)
        return 0;
    const uint8_t *ip = l3.ip;
    const uint8_t *tcp;
    nadr sender;
    if (l3.family == AF_INET6) {
        if (l3.len < 40 + 14 || (ip[0] >> 4) != 6 || ip[6] != IPPROTO_TCP)
            return 0;
        sender = nadr_make(AF_INET6, ip + 8);
        tcp = ip + 40;
    } else {
        if (l3.len < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP)
            return 0;
        const size_t h = (ip[0] & 0x0f) * 4u;
        if (h < 20 || l3.len < h + 14)
            return 0;
        sender = nadr_make(AF_INET, ip + 12);
        tcp = ip + h;
    }
    if (ip_compare(sender, expected_source) != 0)
        return 0;
    if (!any_port && rd16(tcp + 2) != destination_port)
        return 0;
    // Port 0 is no valid TCP source, and 0 is the "no answer" result: refuse it outright so
    // that a refusal never reports flags.
    const uint8_t flags = tcp[13];
    if (rd16(tcp) == 0 || !tcp_scan_accepts(type, flags))
        return 0;
    if (flags_out != nullptr)
        *flags_out = flags;
    return rd16(tcp);
}

} // namespace

extern "C" uint16_t TCPGetPort(const bpf_packet_data *packet, unsigned type, uint8_t *flags_out,
                               nadr expected_source)
{
    return tcp_answer_port(packet, type, flags_out, expected_source, true, 0);
}

extern "C" uint16_t TCPGetPortTo(const bpf_packet_data *packet, unsigned type, uint8_t *flags_out,
                                 nadr expected_source, uint16_t destination_port)
{
    return tcp_answer_port(packet, type, flags_out, expected_source, false, destination_port);
}

extern "C" int trysendingUDP_while(uint16_t port, int timeout_ms, nadr destination,
                                   int (*keep_going)(void *context), void *context)
{
    if (!valid_family(destination))
        return fail_family();
    const int fd = socket(destination.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_errno();
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(destination, port, &ss);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }
    const uint8_t zeros[256] = {};
    const ssize_t sent = send(fd, zeros, sizeof zeros, MSG_NOSIGNAL);
    if (sent < 0) {
        const int err = errno;
        close(fd);
        return fail_errno(err);
    }
    int result = -1;
    const int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            fail_errno(ETIMEDOUT);
            break;
        }
        if (keep_going != nullptr && keep_going(context) == 0) {
            fail_errno(ECANCELED);
            break;
        }
        // With a check, the wait goes in slices so that the caller's stop is seen soon.
        const int64_t slice =
            keep_going != nullptr && left > kKeepGoingSliceMs ? kKeepGoingSliceMs : left;
        pollfd pfd{fd, POLLIN, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(slice));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            fail_errno();
            break;
        }
        if (rc == 0)
            continue; // the deadline check above ends the wait
        // A port-unreachable answer shows as a pending ECONNREFUSED on the connected socket.
        uint8_t buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0) {
            result = static_cast<int>(n);
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail_errno();
            break;
        }
    }
    close(fd);
    return result;
}

extern "C" int trysendingUDP(uint16_t port, int timeout_ms, nadr destination)
{
    return trysendingUDP_while(port, timeout_ms, destination, nullptr, nullptr);
}

extern "C" int connect_async(int socket, uint16_t port, int timeout_ms, void *context,
                             connect_async_callback callback, nadr destination)
{
    if (!valid_family(destination))
        return fail_family();
    int result = -1, err = 0, timed_out = 0;
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(destination, port, &ss);
    // No byte is ever written to the service, so no SIGPIPE can arise and no signal
    // disposition is touched; the outcome is read from SO_ERROR once the socket is writable.
    if (fd_setblocking(socket, 0) < 0) {
        err = errno;
    } else if (connect(socket, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
        result = 0;
    } else if (errno != EINPROGRESS) {
        err = errno;
    } else {
        const int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
        for (;;) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                timed_out = 1;
                err = ETIMEDOUT;
                break;
            }
            pollfd pfd{socket, POLLOUT, 0};
            const int rc = poll(&pfd, 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0) {
                err = errno;
                break;
            }
            if (rc == 0)
                continue; // the deadline check above ends the wait
            int soerr = 0;
            socklen_t slen = sizeof soerr;
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &soerr, &slen) != 0) {
                err = errno;
                break;
            }
            if (soerr == 0) {
                result = 0;
                break;
            }
            if (soerr != EINPROGRESS && soerr != EALREADY) {
                err = soerr;
                break;
            }
        }
    }
    if (result != 0)
        fail_errno(err);
    if (callback != nullptr)
        callback(port, result, result == 0 ? 0 : err, timed_out, context);
    errno = result == 0 ? 0 : err;
    return result;
}
