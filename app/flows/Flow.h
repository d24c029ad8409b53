// Flow: the application's value over one library flow record (a conversation key with byte and
// packet counters per direction), hashed and ordered by the library so it can live in sets and
// maps and cross threads.
#pragma once

#include "MACAddress.h"
#include "nadr.h"

#include <QList>

#include <cstddef>
#include <functional>
#include <optional>

class Flow final
{
public:
    Flow() : m_flow{} {}
    explicit Flow(const flow_t &flow) : m_flow(flow) {}

    // Average throughput of both directions in kbit/s (kilo = 1000) and packets per second,
    // from the first packet to now (Timeval's clock). A direction with fewer than two packets
    // adds nothing, so a single packet never shows a rate.
    double totalKbps() const;
    double totalPPS() const;

    // The sum of two records of one flow: counters added, the earlier start and the later end;
    // key, hardware addresses, pid and signature are `other`'s.
    Flow combine(const Flow &other) const;

    // The flow with local or unspecified endpoints replaced by the host's public address
    // (ExternalIP), so that it can be placed on a map. `localNets` are the local networks; only
    // their IPv4 entries count. Unchanged while the public address is unknown.
    Flow fixExternalIP(const QList<netmask_t> &localNets) const;
    Flow fixExternalIP(const QList<netmask_t> &localNets,
                       const std::optional<nadr> &external) const;

    size_t hashValue() const { return flow_hash(&m_flow.hdr); }

    // Identity is the key alone (protocol, addresses, ports), in the library's order.
    friend bool operator<(const Flow &a, const Flow &b) { return flow_less(&a.m_flow, &b.m_flow); }
    friend bool operator>(const Flow &a, const Flow &b) { return b < a; }
    friend bool operator<=(const Flow &a, const Flow &b) { return !(b < a); }
    friend bool operator>=(const Flow &a, const Flow &b) { return !(a < b); }
    friend bool operator==(const Flow &a, const Flow &b) { return !(a < b) && !(b < a); }
    friend bool operator!=(const Flow &a, const Flow &b) { return !(a == b); }

    flow_t m_flow;
};

template <> struct std::hash<Flow> {
    size_t operator()(const Flow &f) const noexcept { return f.hashValue(); }
};

inline size_t qHash(const Flow &f, size_t seed = 0) noexcept
{
    return f.hashValue() ^ seed;
}
