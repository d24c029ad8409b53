// Per-hardware-address traffic totals fed from flow records.
#include "MACdataStats.h"

#include <algorithm>
#include <vector>

MACdataStats &MACdataStats::shared()
{
    // Never destroyed: a flow table refresh still running on its worker at exit purges it.
    static MACdataStats *instance = new MACdataStats;
    return *instance;
}

MACdataStats::flowStats &MACdataStats::entry_locked(const MACAddress &mac, const Timeval &now,
                                                   Recent &recent)
{
    // A burst mostly comes from or goes to a few addresses (the gateway's): the last one
    // found is tried first.
    for (const auto &[seen, stats] : recent.entries)
        if (stats != nullptr && seen == mac)
            return *stats;
    auto it = m_stats.find(mac);
    if (it == m_stats.end()) {
        // Making room drops entries: the remembered ones may be among them.
        recent = Recent{};
        if (m_stats.size() >= kMaxEntries)
            dropOldest_locked(m_stats.size() / 8);
        flowStats fresh;
        fresh.first = now;
        fresh.last = now;
        it = m_stats.emplace(mac, fresh).first;
    }
    // Elements keep their place in an unordered_map until erased, even when it rehashes.
    recent.entries[recent.next] = {mac, &it->second};
    recent.next = (recent.next + 1) % recent.entries.size();
    return it->second;
}

void MACdataStats::addFlow_locked(const flow_t &flow, Recent &recent)
{
    // The flow's own last packet: no clock read for every captured packet.
    const Timeval now = flow.ts_end.tv_sec != 0 ? Timeval(flow.ts_end) : Timeval();
    const auto count = [&](const uint8_t (&mac)[6], uint64_t bytes, uint64_t packets,
                           bool source) {
        flowStats &s = entry_locked(MACAddress(mac), now, recent);
        // A record may arrive after a later one (an exporter's): the latest time stays.
        if (s.last < now)
            s.last = now;
        (source ? s.src_bytes : s.dst_bytes) += static_cast<int64_t>(bytes);
        (source ? s.src_packets : s.dst_packets) += static_cast<int64_t>(packets);
    };
    if (flow.packets_in != 0)
        count(flow.src_mac, flow.bytes_in, flow.packets_in, true);
    if (flow.packets_out != 0)
        count(flow.dst_mac, flow.bytes_out, flow.packets_out, false);
}

void MACdataStats::addFlow(const flow_t &flow)
{
    addFlows(&flow, 1);
}

void MACdataStats::addFlows(const flow_t *flows, size_t count, size_t stride)
{
    if (count == 0)
        return;
    const auto *bytes = reinterpret_cast<const char *>(flows);
    m_mutex.acquire_block([&] {
        Recent recent;
        for (size_t i = 0; i < count; ++i)
            addFlow_locked(*reinterpret_cast<const flow_t *>(bytes + i * stride), recent);
    });
}

void MACdataStats::dropOldest_locked(size_t n)
{
    std::vector<std::pair<int64_t, MACAddress>> seen;
    seen.reserve(m_stats.size());
    for (const auto &[mac, s] : m_stats)
        seen.emplace_back(s.last.usec(), mac);
    n = std::min(n, seen.size());
    std::nth_element(seen.begin(), seen.begin() + ptrdiff_t(n), seen.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < n; ++i)
        m_stats.erase(seen[i].second);
}

void MACdataStats::purge(int64_t age_ms)
{
    const int64_t limit = Timeval().usec() - age_ms * 1000;
    m_mutex.acquire_block([&] {
        std::erase_if(m_stats, [limit](const auto &entry) { return entry.second.last.usec() < limit; });
    });
}

size_t MACdataStats::size()
{
    return m_mutex.acquire_block([&] { return m_stats.size(); });
}

void MACdataStats::clear()
{
    m_mutex.acquire_block([&] { m_stats.clear(); });
}

std::optional<MACdataStats::flowStats> MACdataStats::lookupStats(const MACAddress &mac)
{
    return m_mutex.acquire_block([&]() -> std::optional<flowStats> {
        const auto it = m_stats.find(mac);
        if (it == m_stats.end())
            return std::nullopt;
        return it->second;
    });
}

void MACdataStats::bandwidth(const MACAddress &mac, int64_t &src_kbps, int64_t &dst_kbps)
{
    src_kbps = 0;
    dst_kbps = 0;
    const std::optional<flowStats> s = lookupStats(mac);
    if (!s)
        return;
    const int64_t elapsed = s->first.elapsed();
    if (elapsed > 0) {
        src_kbps = s->src_bytes * 8 * 1000 / elapsed;
        dst_kbps = s->dst_bytes * 8 * 1000 / elapsed;
    }
}

void MACdataStats::packetRate(const MACAddress &mac, int64_t &src_pps, int64_t &dst_pps)
{
    src_pps = 0;
    dst_pps = 0;
    const std::optional<flowStats> s = lookupStats(mac);
    if (!s)
        return;
    const int64_t elapsed = s->first.elapsed();
    if (elapsed > 0) {
        src_pps = s->src_packets * 1000000 / elapsed;
        dst_pps = s->dst_packets * 1000000 / elapsed;
    }
}
