// The capture flow collector: its run on a worker, and packet handling on the capture's thread.
#include "FlowCollector.h"

FlowCollector::~FlowCollector()
{
    // A running collector is kept alive by its run, so only an ended or unstarted one gets here.
    stop();
}

int FlowCollector::start(const QString &interface, const MACAddress &mac, bool promiscuous,
                         std::function<void()> ended)
{
    std::lock_guard<std::mutex> hold(m_state_mutex);
    if (m_worker)
        return 0;
    m_stopping = false;
    m_completed = false;
    m_promiscuous = promiscuous;
    m_macaddress = mac;
    m_worker = std::make_unique<Worker>(QStringLiteral("FlowCollector"));
    m_worker->start([self = shared_from_this(), interface](
                        const StopToken &token) { self->runFlowCollector(interface, token); },
                    std::move(ended));
    return 0;
}

void FlowCollector::runFlowCollector(const QString &interface, const StopToken &token)
{
    // A stop before the registration: there is nothing to leave.
    if (!token.stopRequested()) {
        QString why;
        std::shared_ptr<BPFMonitor> monitor =
            NetworkMonitor::shared().registerHandler(interface, m_promiscuous.load(), this, &why);
        {
            // A capture that did not open leaves this collector without packets: keep the
            // reason for the owner instead of running silently empty.
            std::lock_guard<std::mutex> hold(m_state_mutex);
            m_bpf_monitor = monitor;
            if (!monitor)
                m_last_error = why.isEmpty() ? QStringLiteral("no capture monitor") : why;
        }
        token.wait();
        // Once this returns no packet handling of ours is under way, nor will be.
        if (monitor)
            NetworkMonitor::shared().deregister(interface, this);
        std::lock_guard<std::mutex> hold(m_state_mutex);
        m_bpf_monitor.reset();
    }
    m_completed = true;
}

void FlowCollector::stop()
{
    // Seen by packet handling before it takes its lock: no new flow reaches the delegate.
    m_stopping = true;
    std::lock_guard<std::mutex> hold(m_state_mutex);
    if (m_worker)
        m_worker->stop();
}

bool FlowCollector::completed() const
{
    return m_completed.load();
}

void FlowCollector::suspend(bool flag)
{
    m_suspended = flag;
}

void FlowCollector::promiscuous(bool flag)
{
    m_promiscuous = flag;
}

CaptureStats FlowCollector::GetStats()
{
    // The capture's counters are read under its own lock, not this collector's.
    const std::shared_ptr<BPFMonitor> monitor = [this] {
        std::lock_guard<std::mutex> hold(m_state_mutex);
        return m_bpf_monitor;
    }();
    return monitor ? monitor->stats() : CaptureStats{};
}

void FlowCollector::captureEnded(const QString &why)
{
    std::lock_guard<std::mutex> hold(m_state_mutex);
    m_last_error = why;
}

QString FlowCollector::lastError()
{
    std::lock_guard<std::mutex> hold(m_state_mutex);
    return m_last_error;
}

intptr_t FlowCollector::action(const bpf_packet_data *packet)
{
    return actionBurst(packet, 1);
}

intptr_t FlowCollector::actionBurst(const bpf_packet_data *packets, size_t count)
{
    if (m_stopping.load())
        return -1;
    std::lock_guard<Mutex> hold(m_mutex);
    if (m_stopping.load())
        return -1;
    if (m_suspended.load() || !delegate)
        return 0;
    const int promiscuous = m_promiscuous.load() ? 1 : 0;
    const uint8_t *own = m_macaddress.bytes().data();
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        // Built in place: no copy and no allocation per packet.
        if (flow_make(promiscuous, own, &packets[i], &m_batch[n].m_flow) == 0 && ++n == kMaxBatch) {
            delegate->addFlows(std::span<const Flow>(m_batch.data(), n));
            n = 0;
        }
    }
    if (n != 0)
        delegate->addFlows(std::span<const Flow>(m_batch.data(), n));
    return 0;
}
