/* libnadrdyn: traceroute and ping probes on the wire (socket preparation, sending, waiting for
 * the answer and classifying ICMP, ICMPv6 and captured TCP answers) and TCP/UDP port probing. */
#pragma once

#include "nadr_addr.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One captured frame (defined with the capture facility). */
struct bpf_packet_data;

/* The verdict on one received packet or one wait. */
typedef enum trace_response_t {
    TRACE_NOT_MINE = 1024,     /* the packet does not answer this probe (keep waiting) */
    TRACE_TTL_EXCEEDED = 1025, /* a router on the way answered */
    TRACE_REACHED = 1026,      /* the destination answered */
    TRACE_UNREACHABLE = 1027,  /* destination unreachable, reason in icmp_reason */
    TRACE_TIMEOUT = 1028,      /* nothing answering the probe arrived in time */
    TRACE_ERROR = 1029         /* a socket call failed; text in the last error */
} trace_response_t;

/* One probe and its answer. Callers fill ttl, seq, port, time_tx, dst_ip and bytes_tx and clear
 * bytes_rx and valid_from_addr before a wait; the wait and the analysers fill the rest. */
typedef struct trace_result_t {
    uint8_t prot;            /* probe kind: 1 ICMP, 6 TCP, 17 UDP */
    uint8_t ttl;             /* TTL (hop limit) of the probe */
    uint8_t valid_from_addr; /* 1 once from_ip holds the sender of an answer */
    int16_t seq;             /* the probe's sequence number; echo answers must carry it */
    uint16_t port;           /* probed destination port; 0 accepts any (UDP, TCP) */
    struct timeval time_tx;  /* send time; replaced by the time an echo reply carries back */
    nadr dst_ip;             /* destination of the probe */
    uint8_t icmp_type;
    uint8_t icmp_code;
    char icmp_reason;       /* reason letter with TRACE_UNREACHABLE */
    struct timeval time_rx; /* when the answer (or the time-out) was taken */
    nadr from_ip;           /* sender of the answer */
    uint16_t from_port;     /* UDP/TCP: destination port quoted in the ICMP answer; TCP
                               answers: the probe's source port */
    uint8_t tcp_flags;      /* flags byte of a TCP answer */
    uint16_t bytes_tx;
    uint16_t bytes_rx; /* IPv4: the whole datagram; ICMPv6: the message; captured
                          answers: the IPv4 total length or IPv6 payload length */
    trace_response_t response;
} trace_result_t;

/* Prepares the probe sockets: binds send_socket to `interface` (when non-empty and known) or
 * to the source address towards `destination`; IPv4 sets IP_HDRINCL on the send socket; the
 * receive socket is bound to the any-address. A negative IPv4 socket is skipped. 0 or -1. */
int setupsockets(const char *interface, int send_socket, int receive_socket, nadr destination);

/* The local address the system would use towards `destination` (no packet is sent). 0 or -1. */
int net_getsourceaddress(nadr *source, nadr destination);

/* The name (at most 15 characters and a terminator, 16 bytes) of the interface holding that
 * source address; empty when none does. 0, or -1 when the source cannot be found. */
int net_getsourceinterface(char *name_out, nadr destination);

/* Sends one probe with the given TTL (IPv6 sets the hop limit; IPv4 carries it in the probe's
 * own header). Bytes sent, 0 when length is 0, -1 on failure. */
int send_packet(int socket, uint16_t port, uint8_t ttl, const void *data, int length,
                nadr destination);

/* Waits up to timeout_ms for the ICMP/ICMPv6 answer to one probe on `socket`, skipping packets
 * that answer something else. `ident` is the probe's source port (UDP, TCP) or echo identifier
 * (ICMP); `kind` 1, 6 or 17. An answer's time_rx is the kernel's receive time when the socket
 * has SO_TIMESTAMP set, else (or when the kernel cut its control data short) the moment it was
 * read. */
trace_response_t traceroute_recv(int socket, int timeout_ms, uint16_t ident, int kind,
                                 trace_result_t *result);

/* The analysers behind traceroute_recv, for one received IPv4 packet (starting with its IP
 * header, `length` bytes) or one ICMPv6 message. The verdict is also stored in
 * result->response; a packet that does not answer the probe (1024) changes nothing else in the
 * record. timeout_ms is the wait's time-out: an echo reply's carried send time is believed only
 * when it is not in the future and not older than time_tx less timeout_ms. A port or protocol
 * unreachable is "reached" only from dst_ip, else unreachable ('P' protocol, 'p' port); the
 * ICMPv6 message does not carry its sender, which the caller gives in from_ip with
 * valid_from_addr set (without it the sender is not the destination). */
trace_response_t traceroute_icmp_analyse(const uint8_t *packet, size_t length, uint16_t ident,
                                         int kind, int timeout_ms, trace_result_t *result);
trace_response_t traceroute_icmp6_analyse(const uint8_t *message, size_t length, uint16_t ident,
                                          int kind, int timeout_ms, trace_result_t *result);

/* Classifies one captured frame (Ethernet, raw IP or loopback) as the answer to the TCP probe
 * whose source port is `ident`: a TCP segment from dst_ip to that port (from port `port`, any
 * when 0), or an ICMP/ICMPv6 error quoting the probe. */
trace_response_t traceroute_tcp_analyse(const struct bpf_packet_data *packet, uint16_t ident,
                                        trace_result_t *result);

/* Port probing. Scan types: 0 SYN, 1 no flags, 2 FIN, 4 FIN|PSH|URG carry probes; 3, 5, 6, 7
 * and above build none; type 7 still accepts RST answers. */
/* The flags byte a probe of `type` carries, -1 when the type builds no probe. */
int tcp_scan_probe_flags(unsigned type);
/* 1 when an answering segment with `flags` counts for `type`, else 0. */
int tcp_scan_accepts(unsigned type, uint8_t flags);

/* Builds a TCP probe of scan `type` (random source port, TTL 64) into buffer; `length` is the
 * buffer's size on entry and the probe's length after (unchanged when nothing is built). */
void create_tcp_with_flags(const uint8_t *destination_mac, unsigned type, uint16_t destination_port,
                           uint8_t *buffer, uint16_t *length, nadr source, nadr destination);

/* The source port (host order) of a captured TCP answer from expected_source that counts for
 * scan `type`, with its flags in flags_out; 0 when the frame is no such answer. */
uint16_t TCPGetPort(const struct bpf_packet_data *packet, unsigned type, uint8_t *flags_out,
                    nadr expected_source);

/* The same for the answers to probes that all left from one source port: the segment must also
 * be addressed to destination_port. */
uint16_t TCPGetPortTo(const struct bpf_packet_data *packet, unsigned type, uint8_t *flags_out,
                      nadr expected_source, uint16_t destination_port);

/* Sends 256 zero bytes to the UDP port and waits up to timeout_ms for a datagram back: the
 * bytes received (0 or more), or -1 (silence, refusal by port-unreachable, or failure). */
int trysendingUDP(uint16_t port, int timeout_ms, nadr destination);
/* The same, asking keep_going(context) about every 20 ms while it waits: a 0 ends the wait
 * at once with -1 (the last error then says the operation was cancelled). */
int trysendingUDP_while(uint16_t port, int timeout_ms, nadr destination,
                        int (*keep_going)(void *context), void *context);

/* Connects `socket` to the port with a time-out; no byte is written to the service. The
 * callback (may be NULL) is called once with the result, errno and whether it timed out.
 * 0 connected, -1 not (errno and the last error tell why). */
typedef void (*connect_async_callback)(uint16_t port, int result, int err, int timed_out,
                                       void *context);
int connect_async(int socket, uint16_t port, int timeout_ms, void *context,
                  connect_async_callback callback, nadr destination);

#ifdef __cplusplus
}
#endif
