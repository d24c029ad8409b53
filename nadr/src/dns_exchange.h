// libnadrdyn internals of the DNS client: one query put on the wire to one server and its
// reply read back, and the monotonic deadlines the client's waits share.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace nadr_dns
{

using steady = std::chrono::steady_clock;

constexpr steady::time_point NO_DEADLINE = steady::time_point::max();

// Milliseconds left until the deadline for poll: -1 (wait without end) for none, never below 0.
inline int ms_until(steady::time_point deadline)
{
    if (deadline == NO_DEADLINE)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

// A recursive query for one name and type with a random identifier and room left for an EDNS0
// record: its length, or -1 when the name does not encode. A server handle needs no resolver
// state for it (reading the configuration for each query cost more than the query).
int make_query(const char *name, int type, unsigned char *query, int size);

// Descriptors whose turning readable ends every wait of an exchange (-1: none).
struct cancel_fds {
    int handle = -1; // the handle's (dns_cancel_handle)
    int all = -1;    // the process's (dns_cancel_all)
};

// Asks one server: UDP first, TCP when the answer comes back truncated. The reply's length, or
// -1 with the reason in err. Every wait also ends once one of `cancel` is readable.
int exchange(const sockaddr_storage &server, socklen_t server_len, const unsigned char *query,
             int query_len, int question_end, unsigned char *answer, int size,
             steady::time_point deadline, cancel_fds cancel, char *err, size_t err_size);

} // namespace nadr_dns
