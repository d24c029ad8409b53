// Small helpers shared by the probe tools (ping and traceroute).
#pragma once

#include "Condition.h"
#include "MACAddress.h"
#include "Mutex.h"
#include "WrapDispatchQueue.h"
#include "nadr.h"

#include <QString>

#include <functional>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sys/time.h>

namespace toolutil {

// Longest single wait of a probe tool on a socket, the capture queue or the window's condition:
// Stop, whose broadcast is sent without the run lock and so may fall between a check and a
// wait, is noticed within this.
constexpr int WAIT_SLICE_MS = 20;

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

// Runs a lookup on a queue of its own and waits for it only while `running` holds (checked every
// WAIT_SLICE_MS), so that Stop ends the wait at once; a lookup left behind finishes into its
// cache. Empty when the run stopped first.
template <typename T>
std::optional<T> whileRunning(const std::function<bool()> &running, const QString &queue,
                              std::function<T()> work)
{
    struct Lookup {
        Mutex mutex; // guards result
        Condition condition;
        std::optional<T> result;
    };
    auto lookup = std::make_shared<Lookup>();
    WrapDispatchQueue(queue).async([lookup, work = std::move(work)] {
        T found = work();
        lookup->mutex.acquire_block([&] { lookup->result = std::move(found); });
        lookup->condition.broadcast();
    });
    return lookup->mutex.acquire_block([&] {
        while (!lookup->result && running()) {
            lookup->condition.wait(lookup->mutex, int64_t(WAIT_SLICE_MS) * 1000);
        }
        return lookup->result;
    });
}
// The source address of TCP probes built by hand towards dst: the chosen interface's address
// of the family, else the run's source, else the one the system routes from. Their checksums
// cover it, so it must be the address they really leave from.
nadr probeSource(const nadr &runSource, const QString &interface, const nadr &dst);

// The hardware address of the next hop towards dst on intf for frames written to a capture
// device. When the neighbour table has none yet, one ordinary datagram provokes neighbour
// discovery and the table is asked again for about a second (until `stopped` says so); none
// when it stays unknown.
std::optional<MACAddress> nextHopMACDiscovering(const QString &intf, const nadr &dst,
                                                const std::function<bool()> &stopped);

// What an ICMP destination-unreachable answer says, in words ("port unreachable").
QString unreachableReason(const trace_result_t &r);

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
