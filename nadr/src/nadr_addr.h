/* libnadrdyn: the dual-stack address type, networks, the library's error convention and the
 * small descriptor, time, header and name utilities. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One IPv4 or IPv6 address. An IPv4 address fills addr[0..3] and the other 12 bytes are always
 * zero: flows are keyed and hashed on the raw bytes. family is AF_INET, AF_INET6 or 0. */
typedef struct nadr {
    uint8_t addr[16];
    int32_t family;
} nadr;

/* A network: an address and its prefix length. */
typedef struct netmask_t {
    nadr addr;
    int32_t prefixlen;
} netmask_t;

/* The text of this thread's last failure (1,024 bytes at most). */
const char *getlastnetworkerror(void);

#ifdef __cplusplus
}
#endif
