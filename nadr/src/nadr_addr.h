/* libnadrdyn: the dual-stack address type, networks, the library's error convention and the
 * small descriptor, time, header and name utilities.
 *
 * Conventions of the whole library: status results are int, 0 on success and -1 on failure;
 * predicates give 1 or 0; counts are 0 or more and -1 on failure. A failure leaves its reason in
 * the calling thread's last-error text (getlastnetworkerror); a success leaves the text alone.
 * A nadr whose family is neither AF_INET nor AF_INET6 is refused by every operation that needs
 * the address width, with the text "Invalid network family". */
#pragma once

#include <stddef.h>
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

/* ---- construction and conversion ---- */

/* A nadr holding 4 (AF_INET) or 16 (AF_INET6) bytes taken from bytes. Any other family, or no
 * bytes, gives the empty value (family 0, all zero) and sets the last error. */
nadr nadr_make(int32_t family, const void *bytes);
/* The all-zero address of the family (the empty value for another family). */
nadr nadr_anyaddr(int32_t family);
/* 1 when the family is AF_INET or AF_INET6 and all its bytes are zero, else 0. */
int is_anyaddr(nadr a);
/* The address of a sockaddr_in or sockaddr_in6; any other socket family (or NULL) gives the
 * empty value. */
nadr nadr_fromsockaddr(const struct sockaddr *sa);
/* Parses a numeric IPv4 or IPv6 address (never a name, never a lookup) into *out and returns
 * out; NULL with the last error set when text is no numeric address. A scope ("%eth0") is
 * accepted and dropped. */
nadr *string_to_address(const char *text, nadr *out);
/* The numeric text of the address, without a scope, in buffer; returns buffer. On failure the
 * buffer holds "" (when it has room for it) and the result is NULL. */
char *address_to_string(char *buffer, size_t size, nadr a);
/* Copies the 4 bytes of an IPv4 address; 0, or -1 for another family. */
int ip4_to_bytes(uint8_t *bytes, nadr a);
/* The 16 bytes of an IPv6 address as 32 half-bytes, high half first; 0, or -1 for another
 * family. */
int ip6_to_nybbles(uint8_t *nybbles, nadr a);

/* ---- comparison and arithmetic ---- */

/* -1, 0 or 1: by family first (AF_INET before AF_INET6), then by the address bytes of the
 * family's width as unsigned numbers (numeric order). Values of another family compare by
 * family number, then by all 16 bytes, so that sorting stays a total order. */
int ip_compare(nadr a, nadr b);
/* 1 when ip_compare(a, b) is -1. */
int ip_less(nadr a, nadr b);
/* The address plus count (which may be negative), as one big-endian number of the family's
 * width; the carry or borrow out of the top is lost (255.255.255.255 + 1 = 0.0.0.0). Another
 * family gives the empty value. */
nadr ip_increment(int32_t count, nadr a);
/* The address with all bits past the prefix cleared (the network address). A negative prefix
 * counts as 0, one at or above the width as the whole width. Another family: the empty value. */
nadr ip_mask(int32_t prefixlen, nadr a);
/* The address with all bits past the prefix set (the last address of the network). */
nadr ip_broadcast(int32_t prefixlen, nadr a);
/* -1, 0 or 1: by family as ip_compare, then the two addresses masked to the prefix; 0 = same
 * network. Two values of the same unknown family give -1 with the last error set. */
int ip_match(int32_t prefixlen, nadr a, nadr b);
/* 0 when text is an address of a's family in a's network of the given prefix; otherwise the
 * order of the two networks (-1 or 1) as ip_match gives it. A text that is no address of a's
 * family gives -1 with the last error set (never 0: a bad text matches nothing). */
int match_network(const char *text, int32_t prefixlen, nadr a);
/* The prefix length of a netmask: the width less its trailing zero bits (holes are not
 * checked); -1 for another family. */
int ip_masklen(nadr mask);

/* ---- classification (1 or 0; another family gives 0) ---- */

int ip_ismulticast(nadr a); /* 224.0.0.0/4, ff00::/8 */
int ip_islinklocal(nadr a); /* 169.254.0.0/16, fe80::/10 */
int ip_isloopback(nadr a);  /* 127.0.0.0/8, ::1 */

/* ---- reverse names ---- */

/* "4.3.2.1." for 1.2.3.4; the text's length, or -1 when it does not fit. */
int reverse_ip_v4(char *buffer, size_t size, nadr a);
/* The 32 half-bytes last first, each "%x."; zero half-bytes at the low end are skipped up to
 * the first non-zero one, so a network prefix gives the labels of its zone (:: gives ""). The
 * text's length, or -1 when it does not fit. */
int reverse_ip_v6(char *buffer, size_t size, nadr a);
/* The PTR name: "4.3.2.1.in-addr.arpa." or all 32 half-bytes followed by "ip6.arpa.". The
 * total length, or -1 for another family or when it does not fit. */
int reverse_address(char *buffer, size_t size, nadr a);

/* ---- names of services and protocols ---- */

/* The service name of a port (host order) for a protocol text ("tcp", "udp"; "" or NULL for
 * any) copied into buffer and always terminated; returns buffer, or NULL when unknown (the
 * buffer then holds ""). */
char *getservicebyport(int port, const char *protocol, char *buffer, size_t length);
/* The name of an IP protocol number, as getservicebyport. */
char *getprotocolbynumber(int number, char *buffer, size_t length);

/* ---- descriptors ---- */

/* 1 when an IPv4 datagram socket of the protocol cannot be made or bound to the port on the
 * any-address (the port is in use), 0 when it can. The trial socket is closed at once. */
int port_inuse(int protocol, int port);
/* Clears (blocking != 0) or sets O_NONBLOCK; 1 when the descriptor was blocking before, 0 when
 * not, -1 on failure. */
int fd_setblocking(int fd, int blocking);
/* Adds FD_CLOEXEC; 0 or -1. */
int fd_setcloexec(int fd);
/* close(); 0 or -1. */
int fd_close(int fd);

/* A set of descriptors 0..1023 in 32-bit words (descriptor n is bit n % 32 of word n / 32). */
#define NADR_FD_SETSIZE 1024
typedef struct nadr_fdset {
    uint32_t words[NADR_FD_SETSIZE / 32];
} nadr_fdset;
void fd_zero(nadr_fdset *set);
/* 0, or -1 when n lies outside 0..1023 (the set is then unchanged). */
int fd_set_fd(int n, nadr_fdset *set);
/* 1 when n is in the set; 0 when not or when n lies outside 0..1023. */
int fd_isset(int n, const nadr_fdset *set);

/* ---- IP headers ---- */

/* IPv4: the total length; IPv6: the payload length (without the 40-byte header); -1 for another
 * version. The packet must hold at least 6 bytes. */
int iphdr_len(const void *packet);
/* IPv4: the protocol; IPv6: the next header; -1 for another version. */
int iphdr_prot(const void *packet);

/* ---- system and time ---- */

/* The running kernel's version as major * 10000 + minor * 100 + patch (minor and patch capped
 * at 99); 0 when it cannot be read. */
int OSVersion(void);
/* Microseconds from t to now (wall clock, the clock of gettimeofday). */
int64_t elapsed_usec(struct timeval t);
/* Sums and differences of time values; microseconds normalised into 0..999999. */
struct timeval time_add(struct timeval a, struct timeval b);
struct timeval time_add_usec(struct timeval a, int64_t usec);
struct timeval time_sub(struct timeval a, struct timeval b);

#ifdef __cplusplus
}
#endif
