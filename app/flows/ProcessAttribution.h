// ProcessAttribution::shared(): which local process holds the socket of a flow, one service for
// every flow monitor window. Captured packets carry no process on Linux, so the service reads
// the kernel's TCP and UDP socket tables (complete, cheap and without privilege through the
// library's socket table) every few seconds, and sooner when a shown flow found no socket or no
// owner; the process holding a socket is looked for by the socket's inode, only for the sockets
// that rows asked about, and kept until the socket goes. Lookups read the published tables and
// start nothing.
#pragma once

#include "Flow.h"
#include "Timeval.h"
#include "WrapDispatchQueue.h"
#include "nadr.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One process as seen at one moment.
struct FlowProcInfo {
    Timeval when;       // when the record was made
    int32_t pid = -1;   // -1 in the empty record
    QString state;      // TCP state (ESTABLISHED, ...); empty for pid and UDP records
    QString proc_name;  // pidname
    QString proc_path;  // pidpath
    QString bundlepath; // bundlepathforpid (the executable: no bundles here)
};

class ProcessAttribution final
{
public:
    static ProcessAttribution &shared();
    ProcessAttribution();
    ~ProcessAttribution();

    // Tables older than this are read again when a window wants attribution.
    static constexpr int64_t kRefreshUsec = 3'000'000;
    // Sooner, when a lookup found no socket or no owner, but not more often than this.
    static constexpr int64_t kEagerUsec = 1'000'000;
    // An owner not found is looked for again only after this.
    static constexpr int64_t kRetryOwnerUsec = 10'000'000;

    // A window shows process columns: tables are read again when due (on the service's queue).
    void want();
    // The process holding the flow's socket, or none: TCP by the connection (either direction),
    // UDP by the port of the local side (the side whose address is one of `netmasks`).
    std::optional<FlowProcInfo> lookup(const Flow &flow, const QList<netmask_t> &netmasks);
    // The record of a pid, made on first use and kept while the pid owns a socket.
    FlowProcInfo pidInfo(int32_t pid);

    // How the owners of socket inodes are found (tests and a non-root application replace it):
    // by default /proc is scanned here.
    using OwnerFinder = std::function<std::vector<int32_t>(const std::vector<uint64_t> &inodes)>;
    void setOwnerFinder(OwnerFinder finder);
    // Puts tables in place as a refresh would, with the owners found for them (tests).
    void store(std::vector<nadr_socket> sockets, const QHash<uint64_t, int32_t> &owners);
    // One reading of the tables and owners on the caller's thread, in its network namespace
    // (benchmarks).
    void refreshNow() { refresh(); }
    // Waits until the queued refresh has run; refreshes since creation; forgets everything.
    void drain();
    int refreshCount() const { return m_refreshes.load(); }
    void reset();
    // Sockets in the tables, owners known.
    size_t socketCount();
    size_t ownerCount();

private:
    struct Tables;
    void refresh();
    void publish(std::shared_ptr<const Tables> tables);
    void resolveOwners();

    WrapDispatchQueue m_queue;
    // Guards every field below; held for map reads and stores only, never across a table read,
    // a /proc scan or the helper.
    std::mutex m_mutex;
    std::shared_ptr<const Tables> m_tables;
    QHash<uint64_t, int32_t> m_owners;    // socket inode -> pid
    QHash<uint64_t, int64_t> m_tried;     // inode -> when its owner was last looked for
    QSet<uint64_t> m_unowned;             // inodes asked about without a known owner
    QHash<int32_t, FlowProcInfo> m_pids;  // process records of owners
    OwnerFinder m_finder;
    bool m_missing = false;               // a lookup found no socket since the last refresh
    int64_t m_last_refresh = 0;           // usec; 0: never
    std::atomic<bool> m_queued{false};
    std::atomic<int> m_refreshes{0};
};
