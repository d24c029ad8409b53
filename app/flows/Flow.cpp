// Flow rates, combination and the public-address substitution for the map.
#include "Flow.h"

#include "ExternalIP.h"
#include "Timeval.h"

namespace
{
// Seconds from `start` to now by Timeval's clock, read afresh for each direction.
double secondsSince(const timeval &start)
{
    return double(Timeval(start).elapsed()) / 1e6;
}

// One direction's share: nothing for fewer than two packets or no time passed.
double share(uint64_t amount, uint64_t packets, const timeval &start)
{
    if (packets < 2)
        return 0;
    const double elapsed = secondsSince(start);
    return elapsed > 0 ? double(amount) / elapsed : 0;
}

bool earlier(const timeval &a, const timeval &b)
{
    return Timeval(a) < Timeval(b);
}
} // namespace

double Flow::totalKbps() const
{
    const flow_t &f = m_flow;
    return share(f.bytes_in * 8, f.packets_in, f.ts_start) / 1000 +
           share(f.bytes_out * 8, f.packets_out, f.ts_start) / 1000;
}

double Flow::totalPPS() const
{
    const flow_t &f = m_flow;
    return share(f.packets_in, f.packets_in, f.ts_start) +
           share(f.packets_out, f.packets_out, f.ts_start);
}

Flow Flow::combine(const Flow &other) const
{
    Flow sum = other;
    flow_t &s = sum.m_flow;
    s.bytes_in += m_flow.bytes_in;
    s.packets_in += m_flow.packets_in;
    s.bytes_out += m_flow.bytes_out;
    s.packets_out += m_flow.packets_out;
    if (earlier(m_flow.ts_start, other.m_flow.ts_start))
        s.ts_start = m_flow.ts_start;
    if (earlier(other.m_flow.ts_end, m_flow.ts_end))
        s.ts_end = m_flow.ts_end;
    return sum;
}

Flow Flow::fixExternalIP(const QList<netmask_t> &localNets) const
{
    return fixExternalIP(localNets, ExternalIP::shared().externalAddress());
}

Flow Flow::fixExternalIP(const QList<netmask_t> &localNets,
                         const std::optional<nadr> &external) const
{
    if (!external)
        return *this;
    Flow fixed = *this;
    nadr &src = fixed.m_flow.hdr.src_ip;
    nadr &dst = fixed.m_flow.hdr.dst_ip;
    if (is_anyaddr(dst)) {
        if (is_anyaddr(src))
            src = *external;
        dst = *external;
        return fixed;
    }
    if (is_anyaddr(src)) {
        src = *external;
        return fixed;
    }
    for (const netmask_t &net : localNets) {
        if (net.addr.family != AF_INET)
            continue;
        if (ip_match(net.prefixlen, dst, net.addr) == 0) {
            if (ip_match(net.prefixlen, src, net.addr) == 0)
                src = *external;
            dst = *external;
            return fixed;
        }
        if (ip_match(net.prefixlen, src, net.addr) == 0) {
            src = *external;
            return fixed;
        }
    }
    return *this;
}
