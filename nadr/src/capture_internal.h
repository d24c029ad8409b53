// libnadrdyn: what the capture loop's two readers share, the copied reads (capture.cpp) and the
// ring (capture_ring.cpp): how frames are presented, the wait for traffic, the ring's set-up.
#pragma once

#include "nadr_capture.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace nadr_capture
{

// lo frames carry a 14-byte Ethernet header of zero addresses; the loopback frame presented
// instead has a 4-byte family word, 10 bytes less.
constexpr int kLoTrim = ETH_HLEN - 4;

// How the loop presents the frames of one descriptor.
struct Presenter {
    int dlt;
    bool on_lo;
    int snap;

    // Fills pkt from a captured frame (data is the loop's to change); false when the frame is
    // not handed over: lo's outgoing copy, or a lo frame that is no IP packet.
    bool present(uint8_t *data, int len, unsigned pkttype, const timeval &rx,
                 bpf_packet_data *pkt) const
    {
        if (on_lo && pkttype == PACKET_OUTGOING)
            return false;
        if (on_lo) {
            // Replace the zero-address Ethernet header by the family word.
            if (len < ETH_HLEN)
                return false;
            const uint16_t ethertype = static_cast<uint16_t>(data[12] << 8 | data[13]);
            uint32_t family;
            if (ethertype == ETH_P_IP)
                family = AF_INET;
            else if (ethertype == ETH_P_IPV6)
                family = AF_INET6;
            else
                return false;
            data += kLoTrim;
            len -= kLoTrim;
            memcpy(data, &family, sizeof family);
        }
        *pkt = {};
        pkt->frame = data;
        pkt->len = std::min(len, snap);
        pkt->dlt = dlt;
        pkt->pid = -1;
        pkt->rx = rx;
        return true;
    }

    // The record of an idle tick, handed over after timeout_ms without traffic.
    bpf_packet_data tick() const
    {
        bpf_packet_data t = {};
        t.frame = nullptr;
        t.len = 0;
        t.dlt = dlt;
        t.pid = -1;
        gettimeofday(&t.rx, nullptr);
        return t;
    }
};

enum class Traffic { Read, Again, Stopped, Failed };

// Waits for traffic; after timeout_ms of silence, or when woken, hands the callback a tick
// instead (Again: wait once more; Stopped: the callback asked to end).
Traffic awaitTraffic(int fd, int wake_fd, const Presenter &how, int timeout_ms, void *context,
                     bpf_burst_callback callback, short *revents);
// A socket error (ENETDOWN when the interface goes down or away): true when the loop goes on.
bool survivesError(int fd, int err);

// Sets up the ring on a socket not bound yet.
bool setupRing(int fd);
// Gives the ring back, for copied reads; false (errno set) when a ring stays.
bool dropRing(int fd);
// The loop over the descriptor's ring; nothing when this process cannot map one.
std::optional<int> ringLoop(int fd, int wake_fd, const Presenter &how, int timeout_ms,
                            void *context, bpf_burst_callback callback);

} // namespace nadr_capture
