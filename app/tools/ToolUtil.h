// Small helpers shared by the probe tools (ping and traceroute).
#pragma once

#include "nadr.h"

#include <QString>

#include <cstdint>
#include <cstring>
#include <sys/time.h>

namespace toolutil {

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

} // namespace toolutil
