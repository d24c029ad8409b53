/* libnadrdyn: interface addresses, state, link speed and traffic counters. Addresses come from
 * getifaddrs, counters from rtnetlink (the kernel's 64-bit counters), link speed from sysfs. */
#pragma once

#include "nadr_addr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One interface's traffic counters. The kernel keeps them in 64 bits, so they do not wrap in
 * practice; a reader still treats a sample smaller than the previous one as a reset. */
typedef struct interface_stats {
    uint64_t bytes_in;
    uint64_t bytes_out;
    uint64_t packets_in;
    uint64_t packets_out;
} interface_stats;

/* Flag bits passed by getifnames. */
#define IFNAMES_FLAG_INET 1u /* this entry is an IPv4 or IPv6 address */
#define IFNAMES_FLAG_UP 2u   /* the interface is up */

/* The IPv4 and IPv6 addresses of interface `name` with their prefix lengths, in the system's
 * order, at most `count` of them. Returns the number filled, -1 when the list cannot be read. */
int getifaddresses(const char *name, netmask_t *entries, int count);

/* Calls `callback` once for every interface that is up and holds an IPv4 or IPv6 address, with
 * its counters (valid only during the call). Returns the number of calls, -1 when the interface
 * list cannot be read (no call is made then). */
typedef void (*getifstats_callback)(void *context, const char *name, const interface_stats *stats);
int getifstats(void *context, getifstats_callback callback);

/* Calls `callback` for every entry of the interface list that has an address (a name appears
 * once per entry) with the IFNAMES_FLAG_* bits. Returns the number of calls, -1 on failure. */
typedef void (*getifnames_callback)(void *context, const char *name, uint32_t flags);
int getifnames(void *context, getifnames_callback callback);

/* The 6-byte link-level address of interface `name` into mac_out: 1, or 0 when it has none. */
int getmacaddr(const char *name, uint8_t *mac_out);

/* Link speed of interface `name` in bit/s; 0 when the interface reports none (lo, or an
 * interface that is down); -1 for an unknown or invalid name (last error set). */
int64_t linkspeed(const char *name);

/* 1 when the interface is up, running (has carrier) and holds an IPv4 or IPv6 address; else 0.
 * `socket` is any datagram or stream socket used for the flags request; negative gives 0. */
int net_interfaceactive(int socket, const char *name);

#ifdef __cplusplus
}
#endif
