/* libnadrdyn: Internet checksums and the hand-made probe packets of traceroute, ping and the
 * port scan. The layouts are wire formats: IPv4 probes are whole IP packets for a raw socket
 * with IP_HDRINCL, IPv6 ICMP and UDP probes are only the transport part (the kernel builds the
 * headers), IPv6 TCP probes are whole Ethernet frames for a packet socket. */
#pragma once

#include "nadr_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Probe kinds, as IP protocol numbers. */
typedef int32_t trace_probe_t;
enum {
    TRACE_PROBE_ICMP = IPPROTO_ICMP, /* 1: ICMP echo (ICMPv6 echo over IPv6) */
    TRACE_PROBE_TCP = IPPROTO_TCP,   /* 6: TCP SYN */
    TRACE_PROBE_UDP = IPPROTO_UDP,   /* 17: UDP datagram */
};

/* The 24-byte record at the start of a UDP probe's payload: sequence (low byte), TTL, source
 * port (network order), 4 zero bytes, send time (int64 seconds, int32 microseconds, 4 zero
 * bytes, host order). The receiving side finds IPv6 UDP probes by its source port. */
#define TRACE_PROBE_RECORD_LEN 24
/* Fixed lengths of the layouts (add the payload length where there is one). */
#define TRACE_ICMP4_LEN 48 /* IPv4 header, echo header, 20 zero bytes */
#define TRACE_UDP4_LEN 56  /* IPv4 header, UDP header, probe record, 4 zero bytes */
#define TRACE_ICMP6_LEN 8  /* echo header */
#define TRACE_TCP4_LEN 64  /* IPv4 header, TCP header with 24 bytes of options */
#define TRACE_TCP6_LEN 98  /* Ethernet header, IPv6 header, TCP header with options */

/* The Internet checksum (RFC 1071) of length bytes, ready to be stored in the packet as it lies
 * in memory; an odd last byte counts as if followed by a zero byte. A block that already holds
 * its correct checksum sums to 0. */
uint16_t in_cksum(const void *data, int32_t length);
/* The TCP or UDP checksum over the IPv4 pseudo-header: source and destination are the 4 address
 * bytes as they lie in the packet; segment is length bytes whose checksum field is zero. */
uint16_t tcpudp4_cksum(const void *source, const void *destination, uint8_t protocol,
                       uint16_t length, const void *segment);
/* The same over the IPv6 pseudo-header (16-byte source and destination). */
uint16_t tcpudp6_cksum(const void *source, const void *destination, uint8_t protocol,
                       uint16_t length, const void *segment);

/* Builds one traceroute probe into buffer and returns its length in bytes:
 *   ICMP over IPv4   48 + payload_length (an IP packet; the send time fills the first 16
 *                    payload bytes when payload_length >= 16)
 *   UDP over IPv4    56 + payload_length (an IP packet with the probe record)
 *   ICMPv6           8 + payload_length (the echo message alone; the kernel sums it)
 *   UDP over IPv6    max(payload_length, 24) (the datagram payload: probe record, filler)
 *   TCP              as create_tcp with the any-address as source and SYN; buffer_length is
 *                    the room it may use.
 * Filler bytes are random unless zero_payload is non-zero. source_port is the echo identifier
 * for ICMP. An unknown kind gives 0; a destination of another family, a missing buffer or a
 * layout longer than buffer_length gives -1 with the last error set. */
int32_t create_trace(trace_probe_t kind, int zero_payload, uint16_t sequence,
                     uint16_t destination_port, uint8_t ttl, uint16_t source_port, nadr destination,
                     uint16_t payload_length, uint8_t *buffer, int32_t buffer_length);

/* Builds one TCP segment with options (MSS, window scale, timestamps, SACK permitted) and the
 * given flags byte: over IPv4 a 64-byte IP packet, over IPv6 a 98-byte Ethernet frame to
 * destination_mac (zero when NULL) with a zero source MAC for the sender to fill. The family of
 * destination chooses the layout; source must be of the same family (or the empty value, which
 * counts as the any-address). A source_port of 0 picks a random one from 32767 to 65533.
 * *length holds the buffer's size on entry and the segment's length on success; on failure
 * (buffer too small, bad family) nothing is built, *length is unchanged and the result is -1
 * with the last error set. The result on success is the new *length. */
int32_t create_tcp(const uint8_t *destination_mac, uint16_t source_port, uint16_t destination_port,
                   uint8_t ttl, uint8_t *buffer, uint16_t *length, nadr source, nadr destination,
                   uint8_t flags);

#ifdef __cplusplus
}
#endif
