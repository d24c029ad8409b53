// Small helpers shared by the probe tools (ping and traceroute).
#pragma once

#include "nadr.h"

#include <QString>

#include <functional>

#include <cstdint>
#include <cstring>
#include <sys/time.h>

namespace toolutil {

// Longest single wait of a probe tool on a socket, the capture queue or the window's condition:
// Stop, whose broadcast is sent without the window lock and so may fall between a check and a
// wait, is noticed within this.
constexpr int WAIT_SLICE_MS = 20;

// Numeric text of an address; empty when it holds none.
inline QString addressText(const nadr &a)
{
    char buf[INET6_ADDRSTRLEN + 1];
    if (a.family != AF_INET && a.family != AF_INET6) {
        return {};
    }
    if (address_to_string(buf, sizeof buf, a) == nullptr) {
        return {};
    }
    return QString::fromLatin1(buf);
}

inline int64_t usecBetween(const struct timeval &from, const struct timeval &to)
{
    return (int64_t(to.tv_sec) - from.tv_sec) * 1000000 + (int64_t(to.tv_usec) - from.tv_usec);
}

// Compares only the bytes the family uses.
inline bool sameAddress(const nadr &a, const nadr &b)
{
    if (a.family != b.family) {
        return false;
    }
    const size_t n = a.family == AF_INET ? 4 : a.family == AF_INET6 ? 16 : sizeof a.addr;
    return std::memcmp(a.addr, b.addr, n) == 0;
}

// The raw sockets of one ICMP or UDP probe run, from the privileged helper and set up for the
// target (and the chosen interface, when one is given); closed when the object ends. Over IPv6
// an echo probe is sent and answered on one ICMPv6 socket, a UDP probe leaves from a datagram
// socket. A socket the helper could not give stays -1.
class ProbeSockets
{
public:
    ProbeSockets(const nadr &dst, uint32_t protocol, const QString &interface);
    ~ProbeSockets();
    ProbeSockets(const ProbeSockets &) = delete;
    ProbeSockets &operator=(const ProbeSockets &) = delete;

    int send = -1;
    int recv = -1;
    // Why a socket is missing (the helper's reason), empty when both are there.
    QString error;
    // True when both sockets are there; otherwise tells the run's networkError why, once.
    bool ready(const std::function<void(const QString &)> &networkError) const;
};

} // namespace toolutil
