// FlowCollector: turns the packets of one capture interface into flows. It registers as a
// handler of the shared capture monitor from a worker of its own, builds one Flow per packet and
// hands it to its delegate, and leaves the capture again when stopped. Its stop returns at once;
// the end of the run (the capture left) is told on the GUI thread.
#pragma once

#include "Flow.h"
#include "MACAddress.h"
#include "Mutex.h"
#include "NetworkMonitor.h"
#include "Worker.h"

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

// Receives the collector's flows, on the capture's thread with the collector's lock held: it
// must not call back into the collector, nor wait for the GUI thread.
class FlowCollectorDelegate
{
public:
    virtual ~FlowCollectorDelegate() = default;
    virtual void addFlow(const Flow &flow) = 0;
    // The flows of one burst of packets, in packet order (valid during the call only); a
    // receiver that takes locks per flow takes them once here instead. By default each flow
    // goes to addFlow.
    virtual void addFlows(std::span<const Flow> flows)
    {
        for (const Flow &flow : flows)
            addFlow(flow);
    }
};

// Made with std::make_shared: the run keeps its collector until it has left the capture monitor.
class FlowCollector final : public BPFMonitorHandler,
                            public std::enable_shared_from_this<FlowCollector>
{
public:
    FlowCollector() = default;
    ~FlowCollector() override;
    FlowCollector(const FlowCollector &) = delete;
    FlowCollector &operator=(const FlowCollector &) = delete;

    // Starts collecting on the device (its system name); returns 0 at once, the registration
    // happens on the collector's worker (it may wait for the helper). `ended` runs on the GUI
    // thread once the run has left the capture monitor. A collector is started once.
    int start(const QString &interface, const MACAddress &mac, bool promiscuous,
              std::function<void()> ended = {});
    // Asks the collector to end and returns at once: from now on packets are refused and the
    // delegate gets no new flow; the run leaves the capture monitor on its own worker (after a
    // registration still waiting for the helper) and then tells `ended`. Safe to repeat.
    void stop();
    // True once the run has left the capture monitor, or when it never ran.
    bool completed() const;
    // While suspended, packets are dropped without building flows.
    void suspend(bool flag);
    // Whether frames neither to nor from this host count, from the next packet on.
    void promiscuous(bool flag);
    // The capture's kernel counters; zeros while not registered.
    CaptureStats GetStats();
    // Why the capture could not be opened or ended; empty while it runs (or is not tried yet).
    QString lastError();

    // The most flows handed over at once: a burst longer than this goes in several batches, so
    // that the receiver's locks are held briefly. A batch never waits for later packets.
    static constexpr size_t kMaxBatch = 64;

    intptr_t action(const bpf_packet_data *packet) override;
    // The packets of one read become one batch of flows (or a few, see kMaxBatch).
    intptr_t actionBurst(const bpf_packet_data *packets, size_t count) override;
    // The capture ended on its own (the interface went away): the reason is kept for the owner.
    void captureEnded(const QString &why) override;

    std::shared_ptr<FlowCollectorDelegate> delegate;

private:
    void runFlowCollector(const QString &interface, const StopToken &token);

    Mutex m_mutex; // serialises packet handling; nothing else takes it, so no stop waits on it
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_suspended{false};
    std::atomic<bool> m_promiscuous{false};
    std::atomic<bool> m_completed{true};
    MACAddress m_macaddress; // set before the run begins, read by packet handling
    std::array<Flow, kMaxBatch> m_batch; // the flows of the burst in hand (m_mutex held)
    // Guards the fields below; held only for the copy in or out.
    mutable std::mutex m_state_mutex;
    std::unique_ptr<Worker> m_worker;
    std::shared_ptr<BPFMonitor> m_bpf_monitor;
    QString m_last_error;
};
