/* libnadrdyn: flows (one conversation key with per-direction counters), the locked flow set
 * that captured packets are merged into, and the flow hash (SpookyHash V2). */
#pragma once

#include "nadr_addr.h"
#include "nadr_capture.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key of a flow: 48 bytes, no gaps; flow_hash reads these raw bytes, so unused address
 * bytes are always zero. Ports are in host byte order, 0 for protocols other than TCP/UDP. */
typedef struct flow_header {
    nadr src_ip;
    nadr dst_ip;
    int32_t prot;
    uint16_t src_port;
    uint16_t dst_port;
} flow_header;

#define FLOW_SIGNATURE 0x454F464C /* "LFOE" in memory */

/* One flow: 144 bytes. */
typedef struct flow_t {
    flow_header hdr;
    uint8_t src_mac[6];
    uint8_t dst_mac[6];
    uint8_t pad_[4]; /* alignment of the counters; zero in every record handed out */
    uint64_t bytes_in;
    uint64_t packets_in;
    uint64_t bytes_out;
    uint64_t packets_out;
    struct timeval ts_start; /* first packet */
    struct timeval ts_end;   /* last packet */
    int32_t pid;             /* -1 when unknown */
    int32_t signature;       /* FLOW_SIGNATURE on a valid record */
    uint8_t spare[8];
} flow_t;

/* Filter bits of flow_foreach: a flow passes when its (source) family bit and its protocol
 * bit are both set. */
#define FLOW_FILTER_TCP 0x01
#define FLOW_FILTER_UDP 0x02
#define FLOW_FILTER_OTHER 0x04
#define FLOW_FILTER_IPV4 0x08
#define FLOW_FILTER_IPV6 0x10

/* An ordered set of flows (one per key) with its own lock; owned by its creator. */
typedef struct flowset flowset;

flowset *flowset_new(void);
void flowset_delete(flowset *set); /* NULL is ignored */

/* The one-packet flow of a captured packet: 0 with flow_out filled, or -1 when the packet
 * yields no flow (not IP, too short, unknown link type, or on Ethernet neither to, from nor
 * broadcast/multicast relative to own_mac while not promiscuous). own_mac may be NULL. */
int flow_make(int promiscuous, const uint8_t *own_mac, const bpf_packet_data *packet,
              flow_t *flow_out);

/* flow_merge's both_directions. FLOW_MERGE_APART keeps each key to itself. The other two fold
 * a flow whose reversed key is known into that entry (and join two entries kept apart until
 * then), so that both directions of a conversation share one entry:
 * - FLOW_MERGE_BOTH for captured flows, whose in and out say which way a packet crossed the
 *   capturing machine: each packet keeps its direction, whichever key it is folded under;
 * - FLOW_MERGE_BOTH_SOURCE_VIEW for flows counted from their source's side (out: sent by the
 *   source address, as an exporter's records are): a flow folded under the reversed key has its
 *   in and out exchanged, so the entry reads from its own source's side. */
#define FLOW_MERGE_APART 0
#define FLOW_MERGE_BOTH 1
#define FLOW_MERGE_BOTH_SOURCE_VIEW 2

/* Folds a flow into the set: a known key is updated in place (counters summed, times widened,
 * addresses and pid taken from flow unless it lacks them); both_directions as above (any other
 * value counts as FLOW_MERGE_BOTH). Returns 0. */
int flow_merge(flowset *set, int both_directions, const flow_t *flow);
/* Folds count flows into the set, in order, with the same result as one flow_merge call each.
 * The set's lock is taken once for each run of up to 64 flows, and the set's memory for the
 * coming flows is fetched ahead, so a burst of packets costs far less than one call each.
 * stride: bytes from one flow to the next (0: sizeof(flow_t)), so that records held inside
 * larger values are read in place. Returns 0, or -1 when memory ran out (the flows before the
 * failing one are merged). */
int flow_merge_many(flowset *set, int both_directions, const flow_t *flows, size_t count,
                    size_t stride);
/* flow_merge_many for a caller that makes room in steps: a new flow that finds the set full is
 * not merged (nothing is evicted); the flows before it are, *merged says how many, and 1 is
 * returned: flowset_evict_step until it returns 0 makes room, then the rest can follow.
 * Returns 0 when every flow is merged, -1 on bad arguments or when memory ran out. */
int flow_merge_some(flowset *set, int both_directions, const flow_t *flows, size_t count,
                    size_t stride, size_t *merged);
/* The eviction of a full set (see flowset_set_limit) in steps, each holding the set's lock for
 * at most `max` positions or records: a scan of the least recently active flows, their choice
 * (made without the set's lock), and their removal. A flow active again since the scan stays. One
 * eviction runs at a time; callers from other threads take their turn. Returns 1 while steps
 * remain, 0 once done (at once when the set is not full), -1 on bad arguments or no memory. */
int flowset_evict_step(flowset *set, size_t max);
/* Removes every flow whose last packet lies more than idle_ms milliseconds in the past. */
int flow_purgeinactive(flowset *set, int64_t idle_ms);
/* The same in steps, each holding the set's lock for at most `max` positions: *cursor starts
 * at 0 and is advanced; now (NULL: the clock) is the same for every step of one purge. When the
 * set is left mostly empty, its records are then packed in further steps of at most `max` moves
 * (the layout changes, see flow_copy_step). Returns 1 while steps remain, 0 when done, -1 on
 * bad arguments or no memory. */
int flow_purge_step(flowset *set, int64_t idle_ms, const struct timeval *now, size_t *cursor,
                    size_t max);
/* Brings the flows held in line with a new both_directions, in steps of at most `max` positions
 * from *cursor (starting at 0): folding (FLOW_MERGE_BOTH, FLOW_MERGE_BOTH_SOURCE_VIEW) joins
 * each pair of records of opposite keys into the one that began first; FLOW_MERGE_APART parts
 * each record that holds both directions into one record per key, each key with the packets
 * folded in under it (a record that folded in flows counted both ways, or a full set, keeps it
 * whole), with source_view nonzero when the flows were folded as FLOW_MERGE_BOTH_SOURCE_VIEW (it
 * is ignored when folding). Returns 1 while positions remain, 0 when done, -1 on bad arguments or
 * no memory. */
int flow_remerge_step(flowset *set, int both_directions, int source_view, size_t *cursor,
                      size_t max);
int flow_clearall(flowset *set);
/* Number of flows in the set. */
int flow_stats(flowset *set, int *count_out);
/* The most flows the set holds (0: no bound, the default). A new flow that finds the set full
 * first evicts the least recently active eighth of it (oldest ts_end first). Returns 0. */
int flowset_set_limit(flowset *set, size_t max_flows);
/* Flows evicted by the bound since the set was made. */
uint64_t flowset_evicted(flowset *set);
/* Records made for new keys since the set was made (most merged flows fold into one). */
uint64_t flowset_created(flowset *set);
/* For measurements: times every hold of the set's lock from now on (on != 0) or no longer, and
 * forgets the longest so far. Returns 0, -1 on bad arguments. */
int flowset_time_holds(flowset *set, int on);
/* The longest hold of the set's lock since timing was turned on, in nanoseconds of wall-clock
 * and of the holding thread's processor time. Returns 0, -1 on bad arguments. */
int flowset_longest_hold(flowset *set, int64_t *wall_ns, int64_t *cpu_ns);
/* A walk of the set in short steps, so that a reader never holds the set's lock for long: each
 * call copies, under the lock, the flows passing filter among the next `max` positions from
 * *cursor into out (room for `max`), sets *copied and advances *cursor. Returns 1 while
 * positions remain, 0 when the walk is complete, -1 on bad arguments. A flow keeps its position
 * for its life, so a walk sees every flow that lived throughout it exactly once; *layout
 * receives the set's layout number, which changes only when a clear or a compaction after a
 * large purge moves flows: a walk that sees it change must start again. */
int flow_copy_step(flowset *set, int filter, size_t *cursor, flow_t *out, size_t max,
                   size_t *copied, uint64_t *layout);
/* Calls callback with each flow that passes filter, in flow_less order. The flows are copied
 * in short steps under the set's lock (flow_copy_step) and the callback runs without it, so it
 * may use the set. */
typedef void (*flow_callback)(void *context, flow_t flow);
int flow_foreach(flowset *set, int filter, void *context, flow_callback callback);

/* 1 when a orders before b: protocol, source address, destination address, source port,
 * destination port. */
int flow_less(const flow_t *a, const flow_t *b);
/* 1 when every key field is equal or a wildcard on either side (protocol 0, the any-address
 * of the family, port 0). */
int flow_matches(const flow_t *flow, const flow_t *pattern);
void flow_set_signature(flow_t *flow);
int flow_validate_signature(const flow_t *flow); /* 0 when valid, else -1 */

/* hash32 of the 48 key bytes. */
uint32_t flow_hash(const flow_header *header);
/* The low 32 bits of the first half of SpookyHash V2's 128-bit hash with both seeds 1. */
uint32_t hash32(const void *data, size_t length);
uint32_t jenkins_spooky(const void *data, size_t length);

#ifdef __cplusplus
}
#endif
