// Capture handler of the TCP trace (see TCPMonitor.h).
#include "TCPMonitor.h"

TCPMonitor::~TCPMonitor()
{
    clear();
}

intptr_t TCPMonitor::action(const bpf_packet_data *packet)
{
    if (packet != nullptr && packet->frame != nullptr && packet->len > 0) {
        recvPacket(packet);
    }
    return 0;
}

void TCPMonitor::recvPacket(const bpf_packet_data *packet)
{
    bpf_packet_data *copy = copy_bpf_packet_data(packet, COPY_BYTES);
    if (copy == nullptr) {
        return; // the probe then times out
    }
    bpf_packet_data *old = nullptr;
    m_lock.acquire_block([&] {
        if (m_packets.size() >= MAX_QUEUED) {
            old = m_packets.front();
            m_packets.pop_front();
            ++m_dropped;
        }
        m_packets.push_back(copy);
    });
    free_bpf_packet_data(old);
    m_arrived.broadcast();
}

bpf_packet_data *TCPMonitor::take(int64_t usecs)
{
    return m_lock.acquire_block([&]() -> bpf_packet_data * {
        if (m_packets.empty() && usecs > 0 && m_end_reason.isEmpty()) {
            m_arrived.wait(m_lock, usecs);
        }
        if (m_packets.empty()) {
            return nullptr;
        }
        bpf_packet_data *first = m_packets.front();
        m_packets.pop_front();
        return first;
    });
}

size_t TCPMonitor::dropped()
{
    return m_lock.acquire_block([&] { return m_dropped; });
}

void TCPMonitor::clear()
{
    std::deque<bpf_packet_data *> left;
    m_lock.acquire_block([&] { left.swap(m_packets); });
    for (bpf_packet_data *p : left) {
        free_bpf_packet_data(p);
    }
}

void TCPMonitor::captureEnded(const QString &why)
{
    m_lock.acquire_block([&] { m_end_reason = why.isEmpty() ? QStringLiteral("capture ended") : why; });
    m_arrived.broadcast();
}

QString TCPMonitor::endReason()
{
    return m_lock.acquire_block([&] { return m_end_reason; });
}
