// FlowProcesses: which local process owns a flow. Captured packets carry no process here, so
// the owner comes from the socket listing (lsof through the privileged helper), rebuilt on the
// monitor's own queue into a TCP connection map and a UDP port map, plus a record per pid with
// its name and executable. Records age out by the purge, never by a rebuild.
//
// Readers: the flow table's row builder and the flow usage window ask getProcInfoForFlow (from
// any thread); the monitor engine feeds addPid, updateFlowMaps and resetProcesses.
#pragma once

#include "AtomicBool.h"
#include "Flow.h"
#include "LRUDictionary.h"
#include "Mutex.h"
#include "Timeval.h"
#include "WrapDispatchQueue.h"
#include "lsof_parser.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One process as seen at one moment.
struct FlowProcInfo {
    Timeval when;       // when the record was made: the purge's age
    int32_t pid = -1;   // -1 in the empty record
    QString state;      // TCP state as lsof prints it, without parentheses; empty otherwise
    QString proc_name;  // pidname
    QString proc_path;  // pidpath
    QString bundlepath; // bundlepathforpid (the executable: no bundles here)
};

class FlowProcesses final
{
public:
    // One UDP socket: the local address the listing gives (the any-address for "*").
    struct UDPportmap {
        nadr ip{};
        FlowProcInfo info;
    };

    FlowProcesses();
    ~FlowProcesses();
    FlowProcesses(const FlowProcesses &) = delete;
    FlowProcesses &operator=(const FlowProcesses &) = delete;

    // On while a process column is shown or the flow usage window wants process details; off,
    // nothing is built and lookups answer nothing (the maps are kept).
    void setEnabled(bool enabled);
    bool isEnabled() const;

    // The record of a pid, made on first use; the empty record for pid <= 0 or while disabled.
    FlowProcInfo addPid(int32_t pid);
    // Queues one rebuild from the listing while enabled. At most one rebuild waits on the queue:
    // a rebuild asked for while one is waiting is that one.
    void updateFlowMaps();
    // Queues a purge of the records at least maxsecs old (each map from its oldest entry, up to
    // the first younger one).
    void resetProcesses(int maxsecs);

    // The process owning the flow, or none. With `add` false a flow that carries a pid gets that
    // pid's record; otherwise TCP flows are looked up in the connection map (either direction)
    // and UDP flows by the port of their local side, the side whose address is one of
    // `netmasks` (the monitored interface's addresses; only their addresses count).
    std::optional<FlowProcInfo> getProcInfoForFlow(const Flow &flow, bool add,
                                                   const QList<netmask_t> &netmasks);

    // A rebuild's store step, given the two passes' records (the rebuild reads them through the
    // helper). Stores as the rebuild does, whether or not attribution is on.
    void storeListing(const std::vector<LsofTcpRecord> &tcp, const std::vector<LsofUdpRecord> &udp);
    // Waits until the work queued so far has run.
    void drain();
    // Rebuilds run since creation.
    int rebuildCount() const;
    // Entries in the pid, TCP and UDP maps.
    size_t pidCount();
    size_t tcpCount();
    size_t udpCount();

private:
    struct State;
    // Queued work holds the state, not this object: a window may close while a rebuild waits
    // for the helper.
    std::shared_ptr<State> m_state;
    WrapDispatchQueue m_queue;
};
