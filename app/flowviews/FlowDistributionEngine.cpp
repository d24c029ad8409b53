// The response-time analysis of the flow distribution window.
#include "FlowDistributionEngine.h"

#include "FlowDistributionData.h"
#include "Logger.h"
#include "Timeval.h"

#include <algorithm>
#include <utility>

namespace
{
int64_t usecOf(const timeval &tv)
{
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool isTcpOrUdp(const Flow &flow)
{
    return flow.m_flow.hdr.prot == 6 || flow.m_flow.hdr.prot == 17;
}

bool hasPort(const Flow &flow, uint64_t port)
{
    return flow.m_flow.hdr.src_port == port || flow.m_flow.hdr.dst_port == port;
}

Flow reversed(const Flow &flow)
{
    Flow r = flow;
    std::swap(r.m_flow.hdr.src_ip, r.m_flow.hdr.dst_ip);
    std::swap(r.m_flow.hdr.src_port, r.m_flow.hdr.dst_port);
    return r;
}
} // namespace

const Flow *WaitingFlows::find(const Flow &flow) const
{
    const auto it = m_index.find(flow);
    return it == m_index.end() ? nullptr : &**it;
}

bool WaitingFlows::insert(const Flow &flow)
{
    if (m_index.find(flow) != m_index.end())
        return false;
    m_order.push_back(flow);
    m_index.insert(std::prev(m_order.cend()));
    return true;
}

void WaitingFlows::erase(const Flow &flow)
{
    const auto it = m_index.find(flow);
    if (it == m_index.end())
        return;
    const Entry entry = *it;
    m_index.erase(it);
    m_order.erase(entry);
}

void WaitingFlows::eraseOldest()
{
    if (m_order.empty())
        return;
    m_index.erase(m_order.cbegin());
    m_order.pop_front();
}

size_t WaitingFlows::eraseStartedBefore(int64_t nowUsec, int64_t limitUsec)
{
    size_t removed = 0;
    for (auto it = m_order.cbegin(); it != m_order.cend();) {
        if (nowUsec - usecOf(it->m_flow.ts_start) >= limitUsec) {
            m_index.erase(it);
            it = m_order.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

void WaitingFlows::clear()
{
    m_index.clear();
    m_order.clear();
}

FlowDistributionEngine::FlowDistributionEngine(Publisher publish)
    : m_queue(QStringLiteral("org.pathlark.flowdistribution.analysis")),
      m_publish(std::move(publish))
{
}

void FlowDistributionEngine::flowBatch(const QString &source, const Flow &flow)
{
    flowBatch(source, std::span<const Flow>(&flow, 1));
}

void FlowDistributionEngine::flowBatch(const QString &source, std::span<const Flow> flows)
{
    // Every collected flow of every port passes here on a capture thread. The protocol test
    // takes no lock, so a burst without a TCP or UDP flow takes none; the chosen port changes
    // with the analysis and is tested under the lock, beside the append.
    const auto first = std::find_if(flows.begin(), flows.end(), isTcpOrUdp);
    if (first == flows.end())
        return;
    std::lock_guard hold(m_mutex);
    FlowBatch *batch = nullptr;
    for (auto it = first; it != flows.end(); ++it) {
        if (!isTcpOrUdp(*it) || !hasPort(*it, m_filter_port))
            continue;
        if (m_batch_size >= kMaxBatch) {
            ++m_batch_dropped;
            continue;
        }
        if (batch == nullptr)
            batch = &m_flow_batch[source];
        batch->push_back(*it);
        ++m_batch_size;
    }
}

void FlowDistributionEngine::setControls(const Controls &controls)
{
    m_controls = controls;
    // A new port is taken for the flows that arrive from now on.
    std::lock_guard hold(m_mutex);
    m_filter_port = controls.port;
}

void FlowDistributionEngine::analyseFlowBatch()
{
    const uint16_t port = m_controls.port;
    {
        // The capture threads wait for this swap only, never for the pairing below.
        std::lock_guard hold(m_mutex);
        m_filter_port = port;
        m_spare_batch.swap(m_flow_batch);
        m_batch_size = 0;
    }
    for (auto &entry : m_spare_batch) {
        const QString &source = entry.first;
        entry.second.forEach([&](const Flow &flow) { analyseFlow(source, flow, port); });
        entry.second.clear();
    }
    if (m_rebuild) {
        m_rebuild = false;
        buildHistogram();
    }
}

void FlowDistributionEngine::analyseFlow(const QString &source, const Flow &flow, uint16_t port)
{
    if (!isTcpOrUdp(flow) || !hasPort(flow, port))
        return;
    const Flow *held = m_flows.find(reversed(flow));
    if (held == nullptr) {
        if (m_flows.find(flow) == nullptr && m_flows.size() >= kMaxWaiting) {
            // A flood of queries that get no answer would otherwise hold one entry per packet
            // until the cleaner: the oldest waiting flow gives way.
            m_flows.eraseOldest();
            ++m_drops.waiting;
        }
        m_flows.insert(flow);
        return;
    }
    const int64_t usec = usecOf(flow.m_flow.ts_end) - usecOf(held->m_flow.ts_start);
    const Flow heldKey = *held;
    if (usec > 0)
        record(source, usec);
    m_flows.erase(heldKey);
}

void FlowDistributionEngine::record(const QString &source, int64_t usec)
{
    std::deque<dist_response> &list = m_responses[source];
    list.push_back(dist_response{usec, Timeval::nowTv()});
    addHistogram(source, usec);
    if (list.size() > kMaxResponses) {
        list.pop_front();
        ++m_drops.responses;
        // The histogram counts exactly the kept responses: rebuilt once the batch is done.
        if (isSelected(source))
            m_rebuild = true;
    }
}

bool FlowDistributionEngine::isSelected(const QString &source) const
{
    switch (m_controls.source_index) {
    case 0:
        return true;
    case 1:
        return source == NETFLOW_SOURCE;
    default:
        return !m_controls.source_title.isEmpty() && source == m_controls.source_title;
    }
}

int64_t FlowDistributionEngine::binIndex(int64_t usec, int64_t classwidth_usec)
{
    if (classwidth_usec <= 0)
        return 0;
    const double k = double(usec) / double(classwidth_usec) + 0.5;
    if (!(k < double(kMaxClasses - 1)))
        return kMaxClasses - 1;
    return std::max<int64_t>(0, int64_t(k));
}

void FlowDistributionEngine::addHistogram(const QString &source, int64_t usec)
{
    if (!isSelected(source))
        return;
    ++m_histogram.histogram[binIndex(usec, m_controls.classwidth_ms * 1000)];
    // The first response sets both ends: the empty value's minimum (1,000 s) would stand below
    // a response of hours that never had it.
    if (m_histogram.count == 0) {
        m_histogram.minimum = usec;
        m_histogram.maximum = usec;
    } else {
        m_histogram.minimum = std::min(m_histogram.minimum, usec);
        m_histogram.maximum = std::max(m_histogram.maximum, usec);
    }
    ++m_histogram.count;
}

void FlowDistributionEngine::buildHistogram()
{
    m_histogram = hist_data{};
    for (const auto &[source, list] : m_responses) {
        if (!isSelected(source))
            continue;
        for (const dist_response &r : list)
            addHistogram(source, r.usec);
    }
}

void FlowDistributionEngine::cleaner()
{
    const int64_t now = Timeval().usec();
    m_flows.eraseStartedBefore(now, kWaitUsec);
    const int64_t period = m_controls.period_s * 1000000;
    bool rebuild = false;
    for (auto &[source, list] : m_responses) {
        if (list.empty() || now - usecOf(list.front().when) <= period)
            continue;
        while (!list.empty() && now - usecOf(list.front().when) > period)
            list.pop_front();
        rebuild = rebuild || isSelected(source);
    }
    if (rebuild)
        buildHistogram();
}

void FlowDistributionEngine::display()
{
    analyseFlowBatch();
    const Drops now = drops();
    if (now.batch != m_logged.batch || now.waiting != m_logged.waiting ||
        now.responses != m_logged.responses) {
        log(QStringLiteral("Flow distribution: gave up %1 flows beyond the batch limit, %2 "
                           "waiting flows and %3 responses beyond their limits")
                .arg(now.batch - m_logged.batch)
                .arg(now.waiting - m_logged.waiting)
                .arg(now.responses - m_logged.responses));
        m_logged = now;
    }
    publish();
}

void FlowDistributionEngine::clear()
{
    m_responses.clear();
    m_flows.clear();
    m_histogram = hist_data{};
    publish();
}

void FlowDistributionEngine::publish()
{
    if (m_publish)
        m_publish(m_histogram);
}

size_t FlowDistributionEngine::batched()
{
    std::lock_guard hold(m_mutex);
    return m_batch_size;
}

FlowDistributionEngine::Drops FlowDistributionEngine::drops()
{
    Drops d = m_drops;
    std::lock_guard hold(m_mutex);
    d.batch = m_batch_dropped;
    return d;
}
