// The flow monitor's flow store over the library's locked flow set.
#include "FlowSet.h"

#include <vector>

FlowSet::~FlowSet()
{
    stop();
}

void FlowSet::start()
{
    std::lock_guard<Mutex> hold(m_mutex);
    // A second start must not leak the set it replaces.
    flowset_delete(m_flowset);
    m_quit = false;
    m_flowset = flowset_new();
}

void FlowSet::stop()
{
    std::lock_guard<Mutex> hold(m_mutex);
    flowset_delete(m_flowset);
    m_flowset = nullptr;
    m_quit = true;
}

void FlowSet::addFlow(const Flow &flow)
{
    m_mutex.acquire_block([&] {
        if (m_quit || m_flowset == nullptr)
            return;
        ++m_flows_added;
        int before = 0;
        int after = 0;
        flow_stats(m_flowset, &before);
        flow_merge(m_flowset,
                   !m_merge        ? FLOW_MERGE_APART
                   : m_source_view ? FLOW_MERGE_BOTH_SOURCE_VIEW
                                   : FLOW_MERGE_BOTH,
                   &flow.m_flow);
        flow_stats(m_flowset, &after);
        if (after > before)
            ++m_flows_created;
    });
}

void FlowSet::purgeInactive(int64_t msecs)
{
    m_mutex.acquire_block([&] {
        if (m_flowset != nullptr)
            flow_purgeinactive(m_flowset, msecs);
    });
}

std::optional<QList<Flow>> FlowSet::getFlowList(int32_t flags)
{
    // Records are copied under the locks and wrapped once they are released, so the capture
    // path waits only for the copy.
    std::vector<flow_t> records;
    const bool exists = m_mutex.acquire_block([&] {
        if (m_flowset == nullptr)
            return false;
        flow_foreach(m_flowset, flags, &records, [](void *context, flow_t flow) {
            static_cast<std::vector<flow_t> *>(context)->push_back(flow);
        });
        return true;
    });
    if (!exists || records.empty())
        return std::nullopt;
    QList<Flow> flows;
    flows.reserve(qsizetype(records.size()));
    for (const flow_t &r : records)
        flows.append(Flow(r));
    return flows;
}

FlowdbStats FlowSet::stats()
{
    return m_mutex.acquire_block([&] {
        FlowdbStats s;
        if (m_flowset == nullptr)
            return s;
        int count = 0;
        flow_stats(m_flowset, &count);
        s.m_total_size = count;
        s.m_flows_added = m_flows_added;
        s.m_flows_created = m_flows_created;
        return s;
    });
}

void FlowSet::clear()
{
    m_mutex.acquire_block([&] {
        if (m_flowset != nullptr)
            flow_clearall(m_flowset);
    });
}

void FlowSet::setMerge(bool merge, bool sourceView)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_merge = merge;
    m_source_view = sourceView;
}
