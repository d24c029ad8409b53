// libnadrdyn internals shared by the probe facilities (trace.cpp, portprobe.cpp) and the DNS
// client: reading a captured frame down to its IP packet, socket addresses, and the monotonic
// clock of deadlines.
#pragma once

#include "nadr_addr.h"
#include "nadr_capture.h"
#include "nadr_internal.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace nadr_probe
{

// Where the IP packet of a captured frame starts and which family it is.
struct L3 {
    const uint8_t *ip = nullptr;
    size_t len = 0; // captured bytes from ip on
    int family = 0;
};

// Ethernet frames (a NIC or veth capture), raw IP and loopback frames are understood; false
// for anything else, a tick (no frame) or a frame too short for its link header.
bool frame_l3(const bpf_packet_data *packet, L3 *out);

// A big-endian 16-bit field.
inline uint16_t rd16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The socket address of an AF_INET or AF_INET6 nadr and a port; returns its length.
socklen_t to_sockaddr(nadr a, uint16_t port, sockaddr_storage *ss);

// Milliseconds of CLOCK_MONOTONIC, the clock of every wait's deadline.
using nadr_internal::monotonic_ms;

} // namespace nadr_probe
