/* libnadrdyn: the host's TCP and UDP sockets, read from the kernel's socket tables
 * (NETLINK_SOCK_DIAG) without privileges, and the processes that hold given sockets (by their
 * inode, from /proc: every process for root, one's own otherwise). Process attribution of
 * captured flows is built on these, since no packet carries its process on Linux. */
#pragma once

#include "nadr_addr.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One socket of the table. */
typedef struct nadr_socket {
    int32_t prot;          /* IPPROTO_TCP or IPPROTO_UDP */
    nadr local;            /* local address (the any-address for a wildcard) */
    nadr remote;           /* remote address (the any-address when not connected) */
    uint16_t local_port;   /* host order */
    uint16_t remote_port;  /* host order; 0 when not connected */
    uint8_t state;         /* the kernel's TCP state (1 established ... 10 listen); 7 for UDP */
    uint32_t uid;
    uint64_t inode;
} nadr_socket;

typedef void (*nadr_socket_callback)(void *context, const nadr_socket *socket);

/* Calls callback with every IPv4 and IPv6 socket of protocol (IPPROTO_TCP or IPPROTO_UDP) in the
 * calling thread's network namespace. Returns the number of sockets, or -1 with the last error
 * set (the table could not be read). */
int nadr_socket_list(int protocol, void *context, nadr_socket_callback callback);

/* For each of n socket inodes, the pid of a process holding it (0 when none is found or it
 * cannot be seen), scanning /proc/PID/fd and stopping once every inode is found. Returns how
 * many were found, or -1 on bad arguments. */
int nadr_socket_owners(const uint64_t *inodes, size_t n, int32_t *pids);

/* The text of a TCP state number ("ESTABLISHED", "SYN_SENT", ...); "" for an unknown one. */
const char *nadr_tcp_state_name(int state);

#ifdef __cplusplus
}
#endif
