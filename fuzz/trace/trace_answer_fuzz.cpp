// Feeds arbitrary packets to the answer analysers of traceroute and the port scan: the ICMP and
// ICMPv6 analysers, the captured-frame TCP analyser (Ethernet, raw IP and loopback frames) and
// the scan answer recogniser. Input: a selector byte, identifier, sequence, port and scan type,
// then the packet. Besides memory safety it checks that "not mine" leaves the record alone.
#include "nadr.h"
#include "trace_record.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

nadr fixed(int family)
{
    // The destination the probes went to; the fuzzer finds these bytes through its comparisons.
    static const uint8_t v4[4] = {10, 99, 3, 2};
    static const uint8_t v6[16] = {0xfd, 0x99, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    return nadr_make(family, family == AF_INET ? v4 : v6);
}

// A captured frame of the packet under one of the link types the analysers read.
bpf_packet_data frame_of(const std::vector<uint8_t> &packet, uint8_t sel)
{
    static const int dlts[] = {NADR_DLT_EN10MB, NADR_DLT_RAW, NADR_DLT_NULL};
    bpf_packet_data frame{};
    frame.frame = packet.empty() ? nullptr : packet.data();
    frame.len = static_cast<int32_t>(packet.size());
    frame.dlt = dlts[(sel >> 4) % 3];
    frame.pid = -1;
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    const uint8_t sel = data[0];
    const auto ident = static_cast<uint16_t>((data[1] << 8) | data[2]);
    const auto seq = static_cast<int16_t>((data[3] << 8) | data[4]);
    const auto port = static_cast<uint16_t>((data[5] << 8) | data[6]);
    const unsigned scan_type = data[7] % 10;
    // An exact-size copy, so that any read past the packet is caught.
    const std::vector<uint8_t> packet(data + 8, data + size);
    const uint8_t *p = packet.empty() ? nullptr : packet.data();

    static const int kinds[] = {IPPROTO_ICMP, IPPROTO_TCP, IPPROTO_UDP};
    const int kind = kinds[sel % 3];
    trace_result_t r{};
    r.seq = seq;
    r.port = port;
    r.dst_ip = fixed((sel & 0x80) ? AF_INET6 : AF_INET);
    gettimeofday(&r.time_tx, nullptr);
    const trace_result_t before = r;

    trace_response_t v = TRACE_NOT_MINE;
    switch ((sel >> 2) & 3) {
    case 0:
        v = traceroute_icmp_analyse(p, packet.size(), ident, kind, 1000, &r);
        break;
    case 1:
        v = traceroute_icmp6_analyse(p, packet.size(), ident, kind, 1000, &r);
        break;
    case 2: {
        bpf_packet_data frame = frame_of(packet, sel);
        v = traceroute_tcp_analyse(&frame, ident, &r);
        break;
    }
    default: {
        bpf_packet_data frame = frame_of(packet, sel);
        uint8_t flags = 0xee;
        const uint16_t got = TCPGetPort(&frame, scan_type, &flags, r.dst_ip);
        if (got == 0 && flags != 0xee)
            abort(); // a refused answer must not report flags
        if (got != 0 && !tcp_scan_accepts(scan_type, flags))
            abort();
        // Held to the scan's own port, an answer is one TCPGetPort takes as well.
        uint8_t toFlags = 0xee;
        const uint16_t to = TCPGetPortTo(&frame, scan_type, &toFlags, r.dst_ip, ident);
        if (to != 0 && (to != got || toFlags != flags))
            abort();
        if (to == 0 && toFlags != 0xee)
            abort();
        return 0;
    }
    }
    if (v != r.response)
        abort();
    if (v < TRACE_NOT_MINE || v > TRACE_UNREACHABLE)
        abort(); // an analyser never times out or fails on a packet
    if (v == TRACE_NOT_MINE) {
        trace_result_t want = before;
        want.response = TRACE_NOT_MINE;
        if (!same_trace_record(want, r))
            abort();
    }
    if (v == TRACE_UNREACHABLE && r.icmp_reason == 0)
        abort();
    return 0;
}
