// FlowCollector: turns the packets of one capture interface into flows. It registers as a
// handler of the shared capture monitor from a queue of its own, builds one Flow per packet and
// hands it to its delegate, and leaves the capture again when stopped.
#pragma once

#include "Condition.h"
#include "Flow.h"
#include "MACAddress.h"
#include "Mutex.h"
#include "NetworkMonitor.h"
#include "WrapDispatchQueue.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

// Receives the collector's flows, on the capture's thread with the collector's lock held: it
// must not call back into the collector.
class FlowCollectorDelegate
{
public:
    virtual ~FlowCollectorDelegate() = default;
    virtual void addFlow(const Flow &flow) = 0;
};

class FlowCollector final : public BPFMonitorHandler
{
public:
    // Every wait of the collector wakes at least this often (microseconds).
    static constexpr int64_t POLL_INTERVAL = 1000000;

    FlowCollector() = default;
    ~FlowCollector() override;
    FlowCollector(const FlowCollector &) = delete;
    FlowCollector &operator=(const FlowCollector &) = delete;

    // Starts collecting on the device (its system name); returns 0 at once, the registration
    // happens on the collector's queue. A collector is started once.
    int start(const QString &interface, const MACAddress &mac, bool promiscuous);
    // Ends collecting; returns once the collector has left the capture monitor. On the GUI
    // thread the wait keeps running work queued for that thread, so a handler waiting for it
    // cannot deadlock the stop.
    void stop();
    // While suspended, packets are dropped without building flows.
    void suspend(bool flag);
    // Whether frames neither to nor from this host count, from the next packet on.
    void promiscuous(bool flag);
    // The capture's kernel counters; zeros while not registered.
    CaptureStats GetStats();
    // Why the capture could not be opened; empty while it runs (or has not been tried yet).
    QString lastError();

    intptr_t action(const bpf_packet_data *packet) override;
    // The capture ended on its own (the interface went away): the reason is kept for the owner.
    void captureEnded(const QString &why) override;

    std::shared_ptr<FlowCollectorDelegate> delegate;

private:
    void runFlowCollector(const QString &interface);

    Mutex m_mutex; // guards the fields below and serialises packet handling; never held while
                   // registering with the capture monitor (which holds its own lock around action)
    Condition m_cond;
    bool m_running = false;
    std::atomic<bool> m_stopping{false}; // set by stop before it takes the lock
    std::atomic<bool> m_completed{false}; // also read without the lock by a stop on the GUI thread
    std::optional<WrapDispatchQueue> m_queue;
    bool m_promiscuous = false;
    MACAddress m_macaddress;
    std::shared_ptr<BPFMonitor> m_bpf_monitor;
    bool m_suspended = false;
    QString m_last_error;
};
