// libnadrdyn: Internet checksums and the probe packets (ICMP echo, UDP and TCP SYN) that the
// traceroute, ping and port-scan tools send.
#include "nadr_packet.h"
#include "nadr_internal.h"

#include <cstdlib>
#include <cstring>

using nadr_internal::fail_family;
using nadr_internal::set_lasterror;

namespace
{

// Adds 16-bit words as they lie in memory; an odd last byte counts as if padded with zero.
uint32_t sum_words(const uint8_t *p, size_t len, uint32_t acc)
{
    while (len >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        acc += w;
        p += 2;
        len -= 2;
    }
    if (len) {
        const uint8_t last[2] = {*p, 0};
        uint16_t w;
        memcpy(&w, last, 2);
        acc += w;
    }
    return acc;
}

uint16_t fold(uint32_t acc)
{
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc & 0xffff);
}

void put16(uint8_t *p, uint16_t v) // network order
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put16_host(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}

// The send time as the probe record carries it: int64 seconds, int32 microseconds and four
// zero bytes, all in host order (the layout of a 64-bit struct timeval).
void put_sendtime(uint8_t *p)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    int64_t sec = tv.tv_sec;
    int32_t usec = static_cast<int32_t>(tv.tv_usec);
    memcpy(p, &sec, 8);
    memcpy(p + 8, &usec, 4);
    memset(p + 12, 0, 4);
}

void fill(uint8_t *p, size_t len, bool zero)
{
    if (zero)
        memset(p, 0, len);
    else
        arc4random_buf(p, len);
}

// The 24-byte record at the start of a UDP probe's payload.
void put_record(uint8_t *p, uint16_t sequence, uint8_t ttl, uint16_t source_port)
{
    p[0] = static_cast<uint8_t>(sequence & 0xff);
    p[1] = ttl;
    put16(p + 2, source_port);
    memset(p + 4, 0, 4);
    put_sendtime(p + 8);
}

// The IPv4 header of a raw-socket probe. The total length is in host order, as BSD raw sockets
// want it; Linux rewrites it, and fills the identification, checksum and source itself.
void put_ip4(uint8_t *p, uint16_t total, uint8_t ttl, uint8_t protocol, const uint8_t *src,
             const uint8_t *dst)
{
    p[0] = 0x45;
    p[1] = 0;
    put16_host(p + 2, total);
    memset(p + 4, 0, 4);
    p[8] = ttl;
    p[9] = protocol;
    memset(p + 10, 0, 2);
    memcpy(p + 12, src, 4);
    memcpy(p + 16, dst, 4);
}

// MSS, NOP, window scale 3, NOP, NOP, timestamps 0/0, SACK permitted, EOL, EOL.
void put_tcp_options(uint8_t *p, uint16_t mss)
{
    static const uint8_t opts[24] = {2, 4, 0, 0, 1, 3, 3, 3, 1, 1, 8, 10,
                                     0, 0, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0};
    memcpy(p, opts, sizeof opts);
    put16(p + 2, mss);
}

// A 44-byte TCP header with options; the checksum is left zero for the caller.
void put_tcp(uint8_t *p, uint16_t sport, uint16_t dport, uint8_t flags, uint16_t mss)
{
    put16(p, sport);
    put16(p + 2, dport);
    uint32_t seq = arc4random();
    memcpy(p + 4, &seq, 4);
    memset(p + 8, 0, 4);
    p[12] = 0xb0; // 11 words of header
    p[13] = flags;
    put16(p + 14, 0xffff);
    memset(p + 16, 0, 4); // checksum, urgent pointer
    put_tcp_options(p + 20, mss);
}

constexpr uint16_t kTcpHeaderLen = 44;

} // namespace

extern "C" {

uint16_t in_cksum(const void *data, int32_t length)
{
    if (data == nullptr || length <= 0)
        return 0xffff;
    return fold(sum_words(static_cast<const uint8_t *>(data), static_cast<size_t>(length), 0));
}

uint16_t tcpudp4_cksum(const void *source, const void *destination, uint8_t protocol,
                       uint16_t length, const void *segment)
{
    uint8_t pseudo[12];
    memcpy(pseudo, source, 4);
    memcpy(pseudo + 4, destination, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    put16(pseudo + 10, length);
    uint32_t acc = sum_words(pseudo, sizeof pseudo, 0);
    return fold(sum_words(static_cast<const uint8_t *>(segment), length, acc));
}

uint16_t tcpudp6_cksum(const void *source, const void *destination, uint8_t protocol,
                       uint16_t length, const void *segment)
{
    uint8_t pseudo[40];
    memcpy(pseudo, source, 16);
    memcpy(pseudo + 16, destination, 16);
    memset(pseudo + 32, 0, 8);
    put16(pseudo + 34, length); // the 32-bit upper-layer length
    pseudo[39] = protocol;
    uint32_t acc = sum_words(pseudo, sizeof pseudo, 0);
    return fold(sum_words(static_cast<const uint8_t *>(segment), length, acc));
}

int32_t create_tcp(const uint8_t *destination_mac, uint16_t source_port, uint16_t destination_port,
                   uint8_t ttl, uint8_t *buffer, uint16_t *length, nadr source, nadr destination,
                   uint8_t flags)
{
    if (destination.family != AF_INET && destination.family != AF_INET6)
        return fail_family();
    if (source.family == 0) // no source yet: the any-address, as the kernel will see it
        source = nadr_anyaddr(destination.family);
    if (source.family != destination.family) {
        set_lasterror("%s", "Source and destination are of different families");
        return -1;
    }
    if (buffer == nullptr || length == nullptr) {
        set_lasterror("%s", "No buffer for the TCP probe");
        return -1;
    }
    const uint16_t need = destination.family == AF_INET ? TRACE_TCP4_LEN : TRACE_TCP6_LEN;
    if (*length < need) {
        set_lasterror("Buffer too small for the TCP probe: %u bytes, %u needed",
                      static_cast<unsigned>(*length), static_cast<unsigned>(need));
        return -1;
    }
    if (source_port == 0)
        source_port = static_cast<uint16_t>(arc4random() % 0x7fff + 0x7fff);

    memset(buffer, 0, need);
    if (destination.family == AF_INET) {
        put_ip4(buffer, TRACE_TCP4_LEN, ttl, IPPROTO_TCP, source.addr, destination.addr);
        uint8_t *tcp = buffer + 20;
        put_tcp(tcp, source_port, destination_port, flags, 512);
        uint16_t sum =
            tcpudp4_cksum(source.addr, destination.addr, IPPROTO_TCP, kTcpHeaderLen, tcp);
        memcpy(tcp + 16, &sum, 2);
    } else {
        // A whole Ethernet frame: the sender fills the source MAC before writing it.
        if (destination_mac)
            memcpy(buffer, destination_mac, 6);
        put16(buffer + 12, 0x86dd);
        uint8_t *ip6 = buffer + 14;
        ip6[0] = 0x60;
        put16(ip6 + 4, kTcpHeaderLen);
        ip6[6] = IPPROTO_TCP;
        ip6[7] = ttl;
        memcpy(ip6 + 8, source.addr, 16);
        memcpy(ip6 + 24, destination.addr, 16);
        uint8_t *tcp = ip6 + 40;
        put_tcp(tcp, source_port, destination_port, flags, 1024);
        uint16_t sum =
            tcpudp6_cksum(source.addr, destination.addr, IPPROTO_TCP, kTcpHeaderLen, tcp);
        memcpy(tcp + 16, &sum, 2);
    }
    *length = need;
    return need;
}

int32_t create_trace(trace_probe_t kind, int zero_payload, uint16_t sequence,
                     uint16_t destination_port, uint8_t ttl, uint16_t source_port, nadr destination,
                     uint16_t payload_length, uint8_t *buffer, int32_t buffer_length)
{
    if (kind != TRACE_PROBE_ICMP && kind != TRACE_PROBE_UDP && kind != TRACE_PROBE_TCP) {
        set_lasterror("Unknown probe kind %d", static_cast<int>(kind));
        return 0;
    }
    const int32_t family = destination.family;
    if (family != AF_INET && family != AF_INET6)
        return fail_family();
    if (buffer == nullptr || buffer_length < 0) {
        set_lasterror("%s", "No buffer for the probe");
        return -1;
    }
    const bool zero = zero_payload != 0;

    if (kind == TRACE_PROBE_TCP) {
        uint16_t len = buffer_length > 0xffff ? 0xffff : static_cast<uint16_t>(buffer_length);
        return create_tcp(nullptr, source_port, destination_port, ttl, buffer, &len,
                          nadr_anyaddr(family), destination, 0x02 /* SYN */);
    }

    int32_t need;
    if (kind == TRACE_PROBE_ICMP)
        need = (family == AF_INET ? TRACE_ICMP4_LEN : TRACE_ICMP6_LEN) + payload_length;
    else
        need = family == AF_INET
                   ? TRACE_UDP4_LEN + payload_length
                   : (payload_length > TRACE_PROBE_RECORD_LEN ? payload_length
                                                              : TRACE_PROBE_RECORD_LEN);
    if (family == AF_INET && need > 0xffff) {
        set_lasterror("Probe too long for an IPv4 packet: %d bytes", static_cast<int>(need));
        return -1;
    }
    if (need > buffer_length) {
        set_lasterror("Buffer too small for the probe: %d bytes, %d needed",
                      static_cast<int>(buffer_length), static_cast<int>(need));
        return -1;
    }

    const uint8_t any4[4] = {0, 0, 0, 0};
    if (kind == TRACE_PROBE_ICMP) {
        const int hdr = family == AF_INET ? TRACE_ICMP4_LEN : TRACE_ICMP6_LEN;
        uint8_t *icmp = family == AF_INET ? buffer + 20 : buffer;
        memset(buffer, 0, hdr);
        if (family == AF_INET)
            put_ip4(buffer, static_cast<uint16_t>(need), ttl, IPPROTO_ICMP, any4, destination.addr);
        icmp[0] = family == AF_INET ? 8 : 128; // echo request
        icmp[1] = 0;
        put16(icmp + 4, source_port); // identifier
        put16(icmp + 6, sequence);
        uint8_t *payload = buffer + hdr;
        fill(payload, payload_length, zero);
        if (payload_length >= 16)
            put_sendtime(payload);
        // The kernel sums ICMPv6 on a raw ICMPv6 socket itself (it needs the pseudo-header).
        if (family == AF_INET) {
            uint16_t sum = in_cksum(icmp, need - 20);
            memcpy(icmp + 2, &sum, 2);
        }
        return need;
    }

    // UDP
    if (family == AF_INET) {
        memset(buffer, 0, TRACE_UDP4_LEN);
        put_ip4(buffer, static_cast<uint16_t>(need), ttl, IPPROTO_UDP, any4, destination.addr);
        uint8_t *udp = buffer + 20;
        put16(udp, source_port);
        put16(udp + 2, destination_port);
        put16(udp + 4, static_cast<uint16_t>(need - 20));
        // No UDP checksum (0): the source is only known once the kernel picks it.
        put_record(udp + 8, sequence, ttl, source_port);
        fill(buffer + TRACE_UDP4_LEN, payload_length, zero);
        return need;
    }
    // IPv6 UDP: the payload of a datagram socket; the kernel builds the headers.
    put_record(buffer, sequence, ttl, source_port);
    fill(buffer + TRACE_PROBE_RECORD_LEN, need - TRACE_PROBE_RECORD_LEN, zero);
    return need;
}

} // extern "C"
