/* libnadrdyn: packet capture devices (AF_PACKET sockets bound to one interface), the capture
 * loop, captured-packet records and the frame writer. pktap interfaces cannot exist on Linux:
 * their calls report that plainly and every packet carries pid -1. */
#pragma once

#include "nadr_addr.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data-link types of captured frames. Loopback frames start with a 4-byte family word in host
 * order (AF_INET or AF_INET6) followed by the IP packet. */
#define NADR_DLT_NULL 0
#define NADR_DLT_EN10MB 1
#define NADR_DLT_RAW 12

/* One captured packet as given to the loop's callback; valid only during the call. */
typedef struct bpf_packet_data {
    const uint8_t *frame; /* first byte of the link-level frame; NULL in a tick */
    int32_t len;          /* captured bytes of the frame */
    int32_t dlt;          /* data-link type of the frame */
    int32_t pid;          /* owning process id; always -1 on Linux */
    struct timeval rx;    /* capture time stamp (kernel's) */
} bpf_packet_data;

/* Called once per packet (and with a NULL frame after timeout_ms of silence); a non-zero
 * return ends the loop at once. */
typedef int (*bpf_packet_callback)(void *context, const bpf_packet_data *packet);

/* Opens a capture descriptor bound to interface (name cut to 15 characters), promiscuous when
 * asked, with a memory-mapped ring of 4 MiB for the loop to read (none where the kernel refuses
 * it; then the loop reads copies through a 4 MiB receive buffer). Returns the descriptor or -1
 * with the last-error text set. */
int bpf_open(const char *interface, int promiscuous);
/* Turns promiscuous mode on when on is non-zero (it is never turned off here): 0 or -1. */
int bpf_promisc(int fd, int on);
/* -1 for a negative descriptor, else close's result. */
int bpf_close(int fd);
/* Packets received (dropped ones included) and dropped by the kernel since the descriptor was
 * opened, summed across reads. 0 on success, -1 on failure with the counts untouched. */
int bpf_stats(int fd, uint32_t *received, uint32_t *dropped);
/* The data-link type the loop presents for this descriptor (0, 1 or 12), or -1. */
int bpf_dlt(int fd);
/* The bytes of the descriptor's ring that the loop reads in place, or 0 when the loop would
 * read copies (no ring, or one this process cannot map). */
int bpf_ring_size(int fd);
/* For a reader that waits on a few answers: every packet is handed over as it arrives. The
 * ring hands its packets over a block at a time (when a block is full or some 2 ms after its
 * first packet); it is given back, with what it held, and the loop reads copies through the
 * receive buffer set at open. 0, or -1 with the last-error text (not a capture descriptor, or its
 * ring is mapped). */
int bpf_immediate(int fd);
/* Runs on the caller's thread, handing each captured packet (cut to snap_length bytes) to
 * callback, and a tick after every timeout_ms without traffic. Returns 0 when the callback
 * asked to stop, -1 with the last-error text when the device fails (interface removed, read
 * error, not a capture descriptor). */
int bpf_packet_loop(int fd, int timeout_ms, int snap_length, void *context,
                    bpf_packet_callback callback);
/* The same loop handing over each read's packets at once: callback gets the packets of one
 * read, a block of the ring or a batch of copies (count >= 1, at most 256, in arrival order),
 * or one tick record (NULL frame) after timeout_ms without traffic. Nothing is held back for a
 * later call. A non-zero return ends the loop at once; the rest of that read is dropped. */
typedef int (*bpf_burst_callback)(void *context, const bpf_packet_data *packets, int count);
int bpf_burst_loop(int fd, int timeout_ms, int snap_length, void *context,
                   bpf_burst_callback callback);
/* bpf_burst_loop that a stop can wake: whenever wake_fd (an eventfd; -1 for none) turns
 * readable, the loop reads its count off and hands the callback a tick at once, so that a stop
 * meant for the callback does not wait for the next idle tick. wake_fd stays the caller's. */
int bpf_burst_loop_wakeable(int fd, int wake_fd, int timeout_ms, int snap_length, void *context,
                            bpf_burst_callback callback);

/* A heap copy of a packet record whose frame copy holds at most max_length bytes (NULL for
 * NULL or when memory runs out). Free it with free_bpf_packet_data. */
bpf_packet_data *copy_bpf_packet_data(const bpf_packet_data *packet, int max_length);
void free_bpf_packet_data(bpf_packet_data *copy);

/* Writes one frame (in the descriptor's data-link type) to the interface the descriptor is
 * bound to. Ethernet frames leave with the interface's own source hardware address in bytes
 * 6-11 (the caller's bytes there are ignored); a loopback frame (family word + IP packet) is
 * sent on lo with the Ethernet header lo expects. Returns the bytes written or -1. */
int bpf_write_frame(int fd, const void *frame, size_t len);

/* Size of the IP header buffer bpf_ip_hdr fills: 40. */
int ip_hdr_size(void);
/* Clears header_out (ip_hdr_size() bytes), copies the capture time and the IP header of an
 * Ethernet (type 1) or loopback (type 0) frame: 20 bytes of IPv4, 40 of IPv6. 0 or -1. */
int bpf_ip_hdr(const bpf_packet_data *packet, struct timeval *time_out, uint8_t *header_out);

/* pktap: per-packet process tagging has no Linux counterpart. pktap_create gives NULL,
 * pktap_set_if and pktap_destroy -1, each with a last-error text that says so. */
char *pktap_create(char *name_out, size_t size);
int pktap_set_if(const char *pktap_name, const char *const *names, int count);
int pktap_destroy(const char *name);

/* The layout of a pktap header as other systems deliver it (156 bytes), for pktap_print. */
typedef struct pktap_header {
    uint32_t pth_length;
    uint32_t pth_type_next;
    uint32_t pth_dlt;
    char pth_ifname[24];
    uint32_t pth_flags;
    uint32_t pth_protocol_family;
    uint32_t pth_frame_pre_length;
    uint32_t pth_frame_post_length;
    int32_t pth_pid;
    char pth_comm[17];
    uint32_t pth_svc;
    uint16_t pth_iftype;
    uint16_t pth_ifunit;
    int32_t pth_epid;
    char pth_ecomm[17];
    uint8_t pth_reserved[51];
} pktap_header;
/* Prints the header's fields to the standard error, one per line. */
void pktap_print(const pktap_header *header);

#ifdef __cplusplus
}
#endif
