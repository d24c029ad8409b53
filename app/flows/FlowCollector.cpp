// The capture flow collector and its stop handshake with the collector's own queue.
#include "FlowCollector.h"

#include "MainThread.h"

#include <chrono>
#include <thread>

namespace
{
// The GUI thread waits in short slices, running queued main-thread work between them.
constexpr int64_t kMainThreadSlice = 2000;
} // namespace

FlowCollector::~FlowCollector()
{
    stop();
}

int FlowCollector::start(const QString &interface, const MACAddress &mac, bool promiscuous)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_running = true;
    m_stopping = false;
    m_completed = false;
    m_queue.emplace(QStringLiteral("FlowCollector"));
    m_promiscuous = promiscuous;
    m_macaddress = mac;
    m_queue->async([this, interface] { runFlowCollector(interface); });
    return 0;
}

void FlowCollector::runFlowCollector(const QString &interface)
{
    bool promisc = m_mutex.acquire_block([&] { return m_promiscuous; });
    QString why;
    std::shared_ptr<BPFMonitor> monitor =
        NetworkMonitor::shared().registerHandler(interface, promisc, this, &why);
    std::lock_guard<Mutex> hold(m_mutex);
    m_bpf_monitor = monitor;
    // A capture that did not open leaves this collector without packets: keep the reason for
    // the owner instead of running silently empty.
    m_last_error = monitor ? QString() : (why.isEmpty() ? QStringLiteral("no capture monitor") : why);
    while (m_running)
        m_cond.wait(m_mutex, POLL_INTERVAL);
    // Packet handling that waits for m_mutex finishes while the handler is removed.
    m_mutex.release_block([&] { NetworkMonitor::shared().deregister(interface, this); });
    m_bpf_monitor.reset();
    m_completed = true;
    m_cond.broadcast();
}

void FlowCollector::stop()
{
    // The delegate may be waiting for the GUI thread with m_mutex held: there the lock is taken
    // only when free, and every wait serves the work queued for that thread.
    const bool onMain = isMainThread();
    // Seen by packet handling before it takes the lock, so a stream of packets cannot keep the
    // lock from this thread.
    m_stopping = true;
    std::unique_lock<Mutex> hold(m_mutex, std::defer_lock);
    const auto serve = [] {
        toolbench_detail::runPendingMainWork();
        std::this_thread::sleep_for(std::chrono::microseconds(kMainThreadSlice));
    };
    const auto take = [&] {
        while (onMain && !hold.try_lock())
            serve();
        if (!onMain)
            hold.lock();
    };
    take();
    if (!m_running)
        return;
    m_running = false;
    m_cond.broadcast();
    if (onMain) {
        hold.unlock();
        while (!m_completed.load())
            serve();
        take();
    }
    while (!m_completed.load())
        m_cond.wait(m_mutex, POLL_INTERVAL);
    m_queue.reset();
}

void FlowCollector::suspend(bool flag)
{
    m_mutex.acquire_block([&] { m_suspended = flag; });
}

void FlowCollector::promiscuous(bool flag)
{
    m_mutex.acquire_block([&] { m_promiscuous = flag; });
}

CaptureStats FlowCollector::GetStats()
{
    // The capture's counters are read under its own lock, not this collector's.
    const std::shared_ptr<BPFMonitor> monitor = m_mutex.acquire_block([&] { return m_bpf_monitor; });
    return monitor ? monitor->stats() : CaptureStats{};
}

void FlowCollector::captureEnded(const QString &why)
{
    std::lock_guard<Mutex> hold(m_mutex);
    m_last_error = why;
}

QString FlowCollector::lastError()
{
    return m_mutex.acquire_block([&] { return m_last_error; });
}

intptr_t FlowCollector::action(const bpf_packet_data *packet)
{
    if (m_stopping.load())
        return -1;
    std::lock_guard<Mutex> hold(m_mutex);
    if (!m_running)
        return -1;
    if (m_suspended)
        return 0;
    if (const std::optional<Flow> flow = MakeFlow_BPF(m_promiscuous, m_macaddress, packet);
        flow && delegate)
        delegate->addFlow(*flow);
    return 0;
}
