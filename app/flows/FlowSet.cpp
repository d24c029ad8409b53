// The flow monitor's flow store over the library's locked flow set.
#include "FlowSet.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

FlowSet::~FlowSet()
{
    stop();
}

void FlowSet::start()
{
    Retired old;
    std::lock_guard<Mutex> hold(m_mutex);
    // A second start must not leak the set it replaces.
    old = forget();
    m_quit = false;
    m_flowset = flowset_new();
    ++m_sets;
    flowset_set_limit(m_flowset, m_limit);
}

FlowSet::Retired FlowSet::forget()
{
    if (m_flowset == nullptr)
        return {};
    m_created_before += int64_t(flowset_created(m_flowset));
    m_evicted_before += int64_t(flowset_evicted(m_flowset));
    return Retired(std::exchange(m_flowset, nullptr), flowset_delete);
}

void FlowSet::setLimit(size_t limit)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_limit = limit;
    if (m_flowset != nullptr)
        flowset_set_limit(m_flowset, limit);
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
    while (m_waiting.load() != 0)
        std::this_thread::yield();
    m_mutex.acquire_block([&] {
        if (m_quit || m_flowset == nullptr)
            return;
        m_flows_added += int64_t(flows.size());
        flow_merge_many(m_flowset,
                        !m_merge        ? FLOW_MERGE_APART
                        : m_source_view ? FLOW_MERGE_BOTH_SOURCE_VIEW
                                        : FLOW_MERGE_BOTH,
                        &flows.front().m_flow, flows.size(), sizeof(Flow));
    });
}

void FlowSet::purgeInactive(int64_t msecs)
{
    ahead([&] {
        if (m_flowset != nullptr)
            flow_purgeinactive(m_flowset, msecs);
    });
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
    // A step copies at most this many positions: some 300 KB, well under a millisecond.
    constexpr size_t kStep = 2048;
    int64_t longest = 0;
    // Room for the whole set is made before the walk, outside the locks: a step only copies
    // into memory already touched, and a large set is not moved again and again as `out` grows.
    const size_t live = ahead([&] {
        int count = 0;
        if (m_flowset != nullptr)
            flow_stats(m_flowset, &count);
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
                           : flow_copy_step(m_flowset, flags, &cursor, out.data() + have, kStep,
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
        flow_stats(m_flowset, &count);
        s.m_total_size = count;
        s.m_flows_added = m_flows_added;
        s.m_flows_created = m_created_before + int64_t(flowset_created(m_flowset));
        s.m_evicted = m_evicted_before + int64_t(flowset_evicted(m_flowset));
        return s;
    });
}

FlowSet::Retired FlowSet::clear()
{
    return ahead([&]() -> Retired {
        if (m_flowset == nullptr)
            return {};
        flowset *fresh = flowset_new();
        if (fresh == nullptr) {
            flow_clearall(m_flowset);
            return {};
        }
        Retired old = forget();
        m_flowset = fresh;
        ++m_sets;
        flowset_set_limit(m_flowset, m_limit);
        return old;
    });
}

void FlowSet::setMerge(bool merge, bool sourceView)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_merge = merge;
    m_source_view = sourceView;
}
