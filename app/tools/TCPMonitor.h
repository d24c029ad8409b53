// The capture handler of a TCP trace: keeps copies of the packets captured on the probe's
// interface for the run thread to analyse. It has a small lock and queue of its own, bounded
// (the oldest copy goes first), so busy background traffic neither grows memory nor holds up
// the shared capture while the run thread is busy.
#pragma once

#include "Condition.h"
#include "Mutex.h"
#include "NetworkMonitor.h"

#include <QString>

#include <cstddef>
#include <deque>

class TCPMonitor final : public BPFMonitorHandler
{
public:
    static constexpr size_t MAX_QUEUED = 512;
    static constexpr int COPY_BYTES = 128;

    explicit TCPMonitor(const QString &interface) : m_interface(interface) {}
    ~TCPMonitor() override;

    // Capture thread: queues a copy and wakes the waiter; stays registered (0).
    intptr_t action(const bpf_packet_data *packet) override;
    // The trace waits on each probe's answer before it sends the next.
    bool awaitsAnswers() const override { return true; }
    void recvPacket(const bpf_packet_data *packet);

    // Run thread: the oldest queued copy (caller frees it with free_bpf_packet_data), waiting
    // up to usecs for one; null when none came.
    bpf_packet_data *take(int64_t usecs);
    // Copies dropped because the queue was full.
    size_t dropped();
    void clear();

    // Capture thread: the capture ended under the trace; take() then waits no more.
    void captureEnded(const QString &why) override;
    // Why the capture ended, empty while it runs.
    QString endReason();

    const QString m_interface;

private:
    Mutex m_lock; // guards m_packets and m_dropped; never held while calling out
    Condition m_arrived;
    std::deque<bpf_packet_data *> m_packets;
    size_t m_dropped = 0;
    QString m_end_reason;
};
