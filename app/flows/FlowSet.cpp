// The flow monitor's flow store over the library's locked flow set.
#include "FlowSet.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{
// Positions a step of a purge, an eviction or a remerge passes at most, and records it removes
// or moves: each hold of the locks stays under half a millisecond in a full set.
constexpr size_t kStep = 1024;
} // namespace

FlowSet::~FlowSet()
{
    stop();
}

FlowSet::Retired FlowSet::made() const
{
    // Made with its room for the bound before any lock is taken rather than grown under the
    // lock: some 4 MiB of index for the default bound, mapped here but first touched by the
    // capture as flows fill it, so that a start costs the GUI thread no pass over it.
    Retired set(flowset_new(), flowset_delete);
    if (set != nullptr)
        flowset_set_limit(set.get(), m_limit);
    return set;
}

void FlowSet::start()
{
    Retired old, fresh = made();
    std::lock_guard<Mutex> hold(m_mutex);
    // A second start must not leak the set it replaces.
    old = forget();
    m_quit = false;
    if (fresh != nullptr) {
        m_flowset = std::move(fresh);
        // Again under the lock, for a bound changed while the set was made (cheap otherwise).
        flowset_set_limit(m_flowset.get(), m_limit);
    }
    ++m_sets;
}

FlowSet::Retired FlowSet::forget()
{
    if (m_flowset == nullptr)
        return {};
    m_created_before += int64_t(flowset_created(m_flowset.get()));
    m_evicted_before += int64_t(flowset_evicted(m_flowset.get()));
    return std::exchange(m_flowset, nullptr);
}

int FlowSet::mergeMode() const
{
    return !m_merge        ? FLOW_MERGE_APART
           : m_source_view ? FLOW_MERGE_BOTH_SOURCE_VIEW
                           : FLOW_MERGE_BOTH;
}

void FlowSet::setLimit(size_t limit)
{
    ahead([&] {
        m_limit = limit;
        if (m_flowset != nullptr)
            flowset_set_limit(m_flowset.get(), limit);
    });
}

FlowSet::Retired FlowSet::stop()
{
    return ahead([&] {
        m_quit = true;
        return forget();
    });
}

void FlowSet::addFlow(const Flow &flow)
{
    addFlows(std::span<const Flow>(&flow, 1));
}

void FlowSet::addFlows(std::span<const Flow> flows)
{
    // Flow is its record and nothing else: the library reads the records in place.
    static_assert(sizeof(Flow) == sizeof(flow_t) && std::is_standard_layout_v<Flow>);
    if (flows.empty())
        return;
    size_t done = 0;
    while (done < flows.size()) {
        while (m_waiting.load() != 0)
            std::this_thread::yield();
        m_wanting.fetch_add(1);
        // 1: a new flow found the set full, and the flows from `done` on wait for room.
        const int result = m_mutex.acquire_block([&] {
            m_wanting.fetch_sub(1);
            if (m_quit || m_flowset == nullptr)
                return -1;
            size_t merged = 0;
            const int r = flow_merge_some(m_flowset.get(), mergeMode(), &flows[done].m_flow,
                                          flows.size() - done, sizeof(Flow), &merged);
            m_flows_added += int64_t(merged);
            done += merged;
            return r;
        });
        if (result != 1 || !evict())
            return;
    }
}

void FlowSet::letOthersIn() const
{
    // Bounded: a waiter that has not taken the lock after this many turns is not waited for.
    for (int turn = 0; turn < 2000 && m_wanting.load() > 0; ++turn)
        std::this_thread::yield();
}

bool FlowSet::evict()
{
    // The set's lock is taken for each step alone: the capture waits for the room it needs,
    // while Stop, Clear, the refresh and the other callers get in between the steps.
    const std::shared_ptr<flowset> set = ahead([&] { return m_flowset; });
    if (set == nullptr)
        return false;
    for (;;) {
        const int more = flowset_evict_step(set.get(), kStep);
        if (more != 1)
            return more == 0;
        letOthersIn();
        // A clear or a stop took the set out of use: its room is no longer wanted.
        if (ahead([&] { return m_flowset != set; }))
            return true;
    }
}

void FlowSet::purgeInactive(int64_t msecs)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    size_t cursor = 0;
    uint64_t walked = 0;
    for (;;) {
        const int more = ahead([&] {
            if (m_flowset == nullptr)
                return 0;
            // A clear or a start since the last step: the new set is purged from its start.
            if (walked != m_sets)
                cursor = 0, walked = m_sets;
            return flow_purge_step(m_flowset.get(), msecs, &now, &cursor, kStep);
        });
        if (more != 1)
            return;
        letOthersIn();
    }
}

void FlowSet::remerge()
{
    size_t cursor = 0;
    uint64_t walked = 0;
    int mode = -1;
    for (;;) {
        const int more = ahead([&] {
            if (m_flowset == nullptr)
                return 0;
            // The setting changed again, or the set did: the walk starts over for it.
            if (mode != mergeMode() || walked != m_sets)
                cursor = 0, walked = m_sets, mode = mergeMode();
            return flow_remerge_step(m_flowset.get(), mode, m_source_view, &cursor, kStep);
        });
        if (more != 1)
            return;
        letOthersIn();
    }
}

std::optional<QList<Flow>> FlowSet::getFlowList(int32_t flags)
{
    // Copied in short locked steps, ordered and wrapped once the locks are released.
    std::vector<flow_t> records;
    snapshot(flags, records);
    if (records.empty())
        return std::nullopt;
    std::sort(records.begin(), records.end(),
              [](const flow_t &a, const flow_t &b) { return flow_less(&a, &b) != 0; });
    QList<Flow> flows;
    flows.reserve(qsizetype(records.size()));
    for (const flow_t &r : records)
        flows.append(Flow(r));
    return flows;
}

int64_t FlowSet::snapshot(int32_t flags, std::vector<flow_t> &out)
{
    // A step copies at most kStep positions: some 150 KB, well under a millisecond.
    int64_t longest = 0;
    // Room for the whole set is made before the walk, outside the locks: a step only copies
    // into memory already touched, and a large set is not moved again and again as `out` grows.
    const size_t live = ahead([&] {
        int count = 0;
        if (m_flowset != nullptr)
            flow_stats(m_flowset.get(), &count);
        return size_t(std::max(count, 0));
    });
    // Its room follows the set: kept between walks, given back when the set has shrunk to
    // less than half of it.
    const size_t room = live + live / 8 + kStep;
    if (out.capacity() > 2 * room)
        std::vector<flow_t>().swap(out);
    out.reserve(room);
    // A clear (a new set) or a compaction moves records under a walk: it starts again (a few
    // times; then the last walk's records are used).
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t have = 0, cursor = 0;
        uint64_t first = 0, firstSet = 0;
        bool moved = false;
        for (int more = 1, step = 0; more == 1; ++step) {
            if (out.size() < have + kStep) {
                // The set grew during the walk: half as much room again.
                if (out.capacity() < have + kStep)
                    out.reserve(std::max(have + kStep, out.capacity() + out.capacity() / 2));
                out.resize(std::max(have + kStep, std::min(out.capacity(), live + kStep)));
            }
            size_t copied = 0;
            uint64_t layout = 0, set = 0;
            const auto began = std::chrono::steady_clock::now();
            more = ahead([&] {
                set = m_sets;
                return m_flowset == nullptr
                           ? -1
                           : flow_copy_step(m_flowset.get(), flags, &cursor, out.data() + have, kStep,
                                            &copied, &layout);
            });
            longest = std::max<int64_t>(
                longest, std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count());
            have += copied;
            if (step == 0)
                first = layout, firstSet = set;
            moved = moved || layout != first || set != firstSet;
            letOthersIn();
        }
        out.resize(have);
        if (!moved)
            break;
    }
    return longest;
}

FlowdbStats FlowSet::stats()
{
    return ahead([&] {
        FlowdbStats s;
        if (m_flowset == nullptr)
            return s;
        int count = 0;
        flow_stats(m_flowset.get(), &count);
        s.m_total_size = count;
        s.m_flows_added = m_flows_added;
        s.m_flows_created = m_created_before + int64_t(flowset_created(m_flowset.get()));
        // Each start and clear makes a new library set: its count is the one since then.
        s.m_evicted_since_clear = int64_t(flowset_evicted(m_flowset.get()));
        s.m_evicted = m_evicted_before + s.m_evicted_since_clear;
        return s;
    });
}

void FlowSet::timeHolds()
{
    ahead([&] {
        if (m_flowset != nullptr)
            flowset_time_holds(m_flowset.get(), 1);
    });
}

std::pair<int64_t, int64_t> FlowSet::longestHold()
{
    return ahead([&] {
        std::pair<int64_t, int64_t> hold{0, 0};
        if (m_flowset != nullptr)
            flowset_longest_hold(m_flowset.get(), &hold.first, &hold.second);
        return hold;
    });
}

FlowSet::Retired FlowSet::clear()
{
    Retired fresh = made();
    return ahead([&]() -> Retired {
        if (m_flowset == nullptr)
            return {};
        if (fresh.get() == nullptr) {
            flow_clearall(m_flowset.get());
            return {};
        }
        Retired old = forget();
        m_flowset = std::move(fresh);
        ++m_sets;
        flowset_set_limit(m_flowset.get(), m_limit);
        return old;
    });
}

bool FlowSet::setMerge(bool merge, bool sourceView)
{
    return ahead([&] {
        const bool changed = m_merge != merge || m_source_view != sourceView;
        m_merge = merge;
        m_source_view = sourceView;
        return changed && m_flowset != nullptr;
    });
}
