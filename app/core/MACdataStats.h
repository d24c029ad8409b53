// MACdataStats.shared(): when each hardware address seen in captured flows was first and last
// seen, and the bytes and packets it sent and received, for the local network map.
#pragma once

#include "MACAddress.h"
#include "Mutex.h"
#include "Timeval.h"
#include "nadr.h"

#include <array>
#include <optional>
#include <unordered_map>

class MACdataStats
{
public:
    struct flowStats {
        Timeval first;
        Timeval last;
        int64_t src_bytes = 0;
        int64_t dst_bytes = 0;
        int64_t src_packets = 0;
        int64_t dst_packets = 0;
    };

    static MACdataStats &shared();
    MACdataStats() = default;
    virtual ~MACdataStats() = default;

    // One flow record: its incoming side counts for the source address, its outgoing side for
    // the destination address. A flow value of the flow monitor passes the flow_t it carries.
    virtual void addFlow(const flow_t &flow);
    // Many records under one hold of the lock; `stride` is the distance in bytes from one
    // record to the next (records kept inside larger values are read in place).
    void addFlows(const flow_t *flows, size_t count, size_t stride = sizeof(flow_t));
    virtual void clear();
    // Drops the addresses not seen for more than age_ms: they leave with their flows, so
    // randomised or spoofed hardware addresses do not pile up for the life of the application.
    void purge(int64_t age_ms);
    // The most addresses kept: past it the least recently seen eighth goes.
    static constexpr size_t kMaxEntries = 65536;
    size_t size();

    std::optional<flowStats> lookupStats(const MACAddress &mac);
    // Average rates since the address was first seen; 0 and 0 without a record or time.
    void bandwidth(const MACAddress &mac, int64_t &src_kbps, int64_t &dst_kbps);
    void packetRate(const MACAddress &mac, int64_t &src_pps, int64_t &dst_pps);

private:
    // The entries a batch of records touched last (valid while m_mutex is held and nothing is
    // erased).
    struct Recent {
        std::array<std::pair<MACAddress, flowStats *>, 2> entries{};
        size_t next = 0;
    };
    // The address's record, started at `now` when it has none (m_mutex held). A record is
    // looked up and updated in one hold of the lock, so two monitors adding flows for the same
    // address at once lose nothing.
    flowStats &entry_locked(const MACAddress &mac, const Timeval &now, Recent &recent);
    // Both sides of one record (m_mutex held).
    void addFlow_locked(const flow_t &flow, Recent &recent);

    // Drops the n least recently seen addresses (m_mutex held).
    void dropOldest_locked(size_t n);

    std::unordered_map<MACAddress, flowStats> m_stats;
    Mutex m_mutex; // guards m_stats
};
