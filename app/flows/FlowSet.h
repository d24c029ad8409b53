// FlowSet: a flow monitor's store of merged flows, one library flow set behind a lock of its
// own, with a count of the flows offered to it and filtered snapshots as lists of Flow.
#pragma once

#include "Condition.h"
#include "Flow.h"
#include "Mutex.h"

#include <QList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

struct FlowdbStats {
    int64_t m_total_size = 0;  // records now held
    int64_t m_flows_added = 0; // flows accepted by addFlow over the set's life
    // Records those flows made anew: every packet is offered as a flow of its own, and most
    // fold into a record the set already holds.
    int64_t m_flows_created = 0;
    int64_t m_evicted = 0; // records the bound pushed out over the set's life
    // Of those, the records pushed out since the last start or clear.
    int64_t m_evicted_since_clear = 0;
};

class FlowSet final
{
public:
    // The most flows a set holds by default: some 36 MB of records. A flood of new flows (a
    // scan, spoofed sources) evicts the least recently active ones rather than growing without
    // end; what is evicted is counted and shown.
    static constexpr size_t kDefaultLimit = 250000;

    // A library set taken out of use, freed with its last holder. Freeing a full set takes tens
    // of milliseconds: a window hands it to a worker rather than free it on the GUI thread.
    using Retired = std::shared_ptr<flowset>;

    FlowSet() = default;
    ~FlowSet();
    FlowSet(const FlowSet &) = delete;
    FlowSet &operator=(const FlowSet &) = delete;

    // A new empty set (an existing one is freed first); m_flows_added carries on.
    void start();
    // Takes the set out of use; later flows are refused until the next start.
    Retired stop();
    void addFlow(const Flow &flow);
    // The flows of one burst, merged in order under one hold of the locks.
    void addFlows(std::span<const Flow> flows);
    // Drops every record whose last packet lies more than msecs in the past, in short steps
    // (a mostly empty set is then packed, in steps too).
    void purgeInactive(int64_t msecs);
    // The records passing the FLOW_FILTER_* bits, in flow order; none when there is no set or
    // nothing passes (never an empty list).
    std::optional<QList<Flow>> getFlowList(int32_t flags);
    // The records passing `flags` into `out` (its room is reused), in the set's own order. The
    // set is walked in short steps, each holding the locks for a bounded copy, so the capture
    // path never waits for a whole copy. Returns the longest a step held the locks (ns).
    int64_t snapshot(int32_t flags, std::vector<flow_t> &out);
    // The bound for this and later starts (0: none).
    void setLimit(size_t limit);
    size_t limit() const { return m_limit.load(); }
    FlowdbStats stats();
    // For measurements: times every hold of the library set's lock from now on, and the longest
    // since, in nanoseconds of wall-clock and of the holder's processor time (zeros without a
    // set).
    void timeHolds();
    std::pair<int64_t, int64_t> longestHold();
    // Empties the set: an empty one takes the place of the old, which is given back.
    Retired clear();
    // Whether a flow is folded into the record of its opposite direction, and whether the flows
    // count from their source's side (NetFlow records) rather than this machine's (captures).
    // True when that changed: the records held then follow it through remerge().
    bool setMerge(bool merge, bool sourceView = false);
    // Folds or parts the records held as the merge setting now says, in short steps.
    void remerge();

private:
    // Takes out the library set, keeping its counts (m_mutex held).
    Retired forget();
    // The library's merge mode for the setting in force (m_mutex held).
    int mergeMode() const;
    // Makes room in a full set, in steps; the steps' choice is made without m_mutex, on the
    // set as it was when the room was wanted (held for the while). False when none was made.
    bool evict();
    // Runs f holding m_mutex, ahead of the flows waiting to be added: the capture path takes
    // the lock for every packet, and would otherwise take it again before a waiting walk step,
    // Stop or Clear is woken (for seconds under a flood). Their sections are short.
    // A new library set with the current bound, or null when memory ran out.
    Retired made() const;
    template <class F> decltype(auto) ahead(F &&f)
    {
        m_waiting.fetch_add(1);
        m_wanting.fetch_add(1);
        return m_mutex.acquire_block([&]() -> decltype(auto) {
            m_wanting.fetch_sub(1);
            m_waiting.fetch_sub(1);
            return std::forward<F>(f)();
        });
    }
    // Between two steps of a long task: whoever waits for m_mutex takes it first. A thread that
    // lets go of a lock and takes it again at once would otherwise keep it from a waiter still
    // waking, for many steps in a row.
    void letOthersIn() const;

    Mutex m_mutex; // guards the fields below; taken before the library set's own lock
    std::atomic<int> m_waiting{0}; // callers of ahead() waiting for m_mutex
    std::atomic<int> m_wanting{0}; // every caller waiting for m_mutex
    Condition m_cond;
    // Shared with an eviction that runs its steps between holds of m_mutex.
    std::shared_ptr<flowset> m_flowset;
    uint64_t m_sets = 0; // library sets made: a walk spanning two starts again
    bool m_quit = false;
    bool m_merge = false;
    bool m_source_view = false;
    int64_t m_flows_added = 0;
    // Made and evicted by the library sets of earlier starts.
    int64_t m_created_before = 0;
    int64_t m_evicted_before = 0;
    std::atomic<size_t> m_limit{kDefaultLimit}; // written under m_mutex
};
