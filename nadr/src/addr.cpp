// libnadrdyn: the dual-stack address type nadr: construction, text conversion, comparison,
// arithmetic, masks, classification and reverse (PTR) names.
#include "nadr_addr.h"
#include "nadr_internal.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

using nadr_internal::fail_family;
using nadr_internal::set_lasterror;

namespace
{

// Bytes of the family's address, or 0 for a family the library does not know.
int width_bytes(int32_t family)
{
    if (family == AF_INET)
        return 4;
    if (family == AF_INET6)
        return 16;
    return 0;
}

nadr empty_nadr()
{
    nadr n;
    memset(&n, 0, sizeof n);
    return n;
}

// The address as one unsigned number (IPv4 in the low 32 bits).
unsigned __int128 to_number(const nadr &a, int width)
{
    unsigned __int128 v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | a.addr[i];
    return v;
}

nadr from_number(unsigned __int128 v, int width, int32_t family)
{
    nadr n = empty_nadr();
    n.family = family;
    for (int i = width - 1; i >= 0; --i) {
        n.addr[i] = static_cast<uint8_t>(v & 0xff);
        v >>= 8;
    }
    return n;
}

// The netmask of a prefix over the family's width, as raw bytes in network order. A negative
// prefix is taken as 0 and one past the width as the whole width, so no shift ever leaves the
// mask.
void make_mask(int32_t prefixlen, int width, uint8_t mask[16])
{
    int bits = width * 8;
    int p = prefixlen < 0 ? 0 : (prefixlen > bits ? bits : prefixlen);
    memset(mask, 0, 16);
    for (int i = 0; i < width; ++i) {
        int left = p - i * 8;
        if (left >= 8)
            mask[i] = 0xff;
        else if (left > 0)
            mask[i] = static_cast<uint8_t>(0xff << (8 - left));
    }
}

int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Orders two families: AF_INET before AF_INET6, others by their number.
int family_order(int32_t a, int32_t b)
{
    if (a == b)
        return 0;
    return a < b ? -1 : 1;
}

} // namespace

extern "C" {

nadr nadr_make(int32_t family, const void *bytes)
{
    int w = width_bytes(family);
    if (w == 0) {
        fail_family();
        return empty_nadr();
    }
    nadr n = empty_nadr();
    n.family = family;
    if (bytes == nullptr) {
        set_lasterror("%s", "No address bytes given");
        return empty_nadr();
    }
    memcpy(n.addr, bytes, w);
    return n;
}

nadr nadr_anyaddr(int32_t family)
{
    nadr n = empty_nadr();
    if (width_bytes(family) == 0) {
        fail_family();
        return n;
    }
    n.family = family;
    return n;
}

int is_anyaddr(nadr a)
{
    int w = width_bytes(a.family);
    if (w == 0)
        return 0;
    for (int i = 0; i < w; ++i)
        if (a.addr[i] != 0)
            return 0;
    return 1;
}

nadr nadr_fromsockaddr(const struct sockaddr *sa)
{
    if (sa == nullptr)
        return empty_nadr();
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin;
        memcpy(&sin, sa, sizeof sin);
        return nadr_make(AF_INET, &sin.sin_addr);
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof sin6);
        return nadr_make(AF_INET6, &sin6.sin6_addr);
    }
    return empty_nadr();
}

nadr *string_to_address(const char *text, nadr *out)
{
    if (text == nullptr || out == nullptr) {
        set_lasterror("%s", "No address text given");
        return nullptr;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM; // one answer per address, not one per socket type
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(text, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        set_lasterror("Not a numeric address: %s",
                      rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        if (res)
            freeaddrinfo(res);
        return nullptr;
    }
    nadr n = nadr_fromsockaddr(res->ai_addr);
    freeaddrinfo(res);
    if (n.family == 0) {
        fail_family();
        return nullptr;
    }
    *out = n;
    return out;
}

char *address_to_string(char *buffer, size_t size, nadr a)
{
    if (buffer == nullptr || size == 0) {
        set_lasterror("%s", "No room for the address text");
        return nullptr;
    }
    buffer[0] = '\0';
    if (width_bytes(a.family) == 0) {
        fail_family();
        return nullptr;
    }
    // inet_ntop writes the same numeric text as getnameinfo(NI_NUMERICHOST) and never a scope.
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(a.family, a.addr, text, sizeof text) == nullptr) {
        nadr_internal::fail_errno();
        return nullptr;
    }
    size_t len = strlen(text);
    if (len >= size) {
        set_lasterror("%s", "No room for the address text");
        return nullptr;
    }
    memcpy(buffer, text, len + 1);
    return buffer;
}

int ip4_to_bytes(uint8_t *bytes, nadr a)
{
    if (a.family != AF_INET)
        return fail_family();
    memcpy(bytes, a.addr, 4);
    return 0;
}

int ip6_to_nybbles(uint8_t *nybbles, nadr a)
{
    if (a.family != AF_INET6)
        return fail_family();
    for (int i = 0; i < 16; ++i) {
        nybbles[2 * i] = a.addr[i] >> 4;
        nybbles[2 * i + 1] = a.addr[i] & 0x0f;
    }
    return 0;
}

int ip_compare(nadr a, nadr b)
{
    if (int f = family_order(a.family, b.family))
        return f;
    int w = width_bytes(a.family);
    return sign(memcmp(a.addr, b.addr, w ? w : 16));
}

int ip_less(nadr a, nadr b)
{
    return ip_compare(a, b) < 0 ? 1 : 0;
}

nadr ip_increment(int32_t count, nadr a)
{
    int w = width_bytes(a.family);
    if (w == 0) {
        fail_family();
        return empty_nadr();
    }
    // Two's-complement arithmetic modulo 2^width: a negative count borrows, and a carry or
    // borrow out of the top word is lost.
    unsigned __int128 v =
        to_number(a, w) + static_cast<unsigned __int128>(static_cast<__int128>(count));
    if (w == 4)
        v &= 0xffffffffu;
    return from_number(v, w, a.family);
}

// The network part of an address (host bits cleared), or its broadcast address (host bits set).
static nadr masked(int32_t prefixlen, const nadr &a, bool hostBitsSet)
{
    int w = width_bytes(a.family);
    if (w == 0) {
        fail_family();
        return empty_nadr();
    }
    uint8_t mask[16];
    make_mask(prefixlen, w, mask);
    nadr n = empty_nadr();
    n.family = a.family;
    for (int i = 0; i < w; ++i)
        n.addr[i] = hostBitsSet ? (a.addr[i] | static_cast<uint8_t>(~mask[i]))
                                : (a.addr[i] & mask[i]);
    return n;
}

nadr ip_mask(int32_t prefixlen, nadr a)
{
    return masked(prefixlen, a, false);
}

nadr ip_broadcast(int32_t prefixlen, nadr a)
{
    return masked(prefixlen, a, true);
}

int ip_match(int32_t prefixlen, nadr a, nadr b)
{
    if (int f = family_order(a.family, b.family))
        return f;
    int w = width_bytes(a.family);
    if (w == 0)
        return fail_family();
    // Comparing the masked bytes in order is the same as comparing the masked big-endian words.
    uint8_t mask[16];
    make_mask(prefixlen, w, mask);
    for (int i = 0; i < w; ++i) {
        uint8_t x = a.addr[i] & mask[i];
        uint8_t y = b.addr[i] & mask[i];
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

int match_network(const char *text, int32_t prefixlen, nadr a)
{
    if (width_bytes(a.family) == 0)
        return fail_family();
    if (text == nullptr) {
        set_lasterror("%s", "No network text given");
        return -1;
    }
    nadr parsed = empty_nadr();
    parsed.family = a.family;
    if (inet_pton(a.family, text, parsed.addr) != 1) {
        set_lasterror("Not an %s address: %s", a.family == AF_INET ? "IPv4" : "IPv6", text);
        return -1;
    }
    return ip_match(prefixlen, a, parsed);
}

int ip_masklen(nadr mask)
{
    int w = width_bytes(mask.family);
    if (w == 0)
        return fail_family();
    int zeros = 0;
    for (int i = w - 1; i >= 0; --i) {
        if (mask.addr[i] == 0) {
            zeros += 8;
            continue;
        }
        zeros += __builtin_ctz(mask.addr[i]);
        break;
    }
    return w * 8 - zeros;
}

int ip_ismulticast(nadr a)
{
    if (a.family == AF_INET)
        return (a.addr[0] & 0xf0) == 0xe0;
    if (a.family == AF_INET6)
        return a.addr[0] == 0xff;
    return 0;
}

int ip_islinklocal(nadr a)
{
    if (a.family == AF_INET)
        return a.addr[0] == 169 && a.addr[1] == 254;
    if (a.family == AF_INET6)
        return a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80;
    return 0;
}

int ip_isloopback(nadr a)
{
    if (a.family == AF_INET)
        return a.addr[0] == 127;
    if (a.family == AF_INET6) {
        static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(a.addr, loop, 16) == 0;
    }
    return 0;
}

} // extern "C"

namespace
{

// Appends the half-bytes from index `from` down to 0 as "%x." labels; the length or -1.
int put_nybbles(char *buffer, size_t size, const uint8_t nyb[32], int from)
{
    size_t pos = 0;
    for (int i = from; i >= 0; --i) {
        if (pos + 3 > size) // the label, its dot and the terminator
            return -1;
        buffer[pos++] = "0123456789abcdef"[nyb[i]];
        buffer[pos++] = '.';
    }
    buffer[pos] = '\0';
    return static_cast<int>(pos);
}

int too_small(char *buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = '\0';
    set_lasterror("%s", "Buffer too small for the reverse name");
    return -1;
}

// The reverse labels of an IPv6 address; all 32 half-bytes, or without the zero low end.
int reverse_v6(char *buffer, size_t size, nadr a, bool all)
{
    if (a.family != AF_INET6)
        return fail_family();
    if (buffer == nullptr || size == 0)
        return too_small(buffer, size);
    uint8_t nyb[32];
    ip6_to_nybbles(nyb, a);
    int from = 31;
    if (!all)
        while (from >= 0 && nyb[from] == 0)
            --from;
    int len = put_nybbles(buffer, size, nyb, from);
    return len < 0 ? too_small(buffer, size) : len;
}

} // namespace

extern "C" {

int reverse_ip_v4(char *buffer, size_t size, nadr a)
{
    if (a.family != AF_INET)
        return fail_family();
    if (buffer == nullptr || size == 0)
        return too_small(buffer, size);
    size_t pos = 0;
    buffer[0] = '\0';
    for (int i = 3; i >= 0; --i) {
        int n = snprintf(buffer + pos, size - pos, "%d.", a.addr[i]);
        if (n < 0 || static_cast<size_t>(n) >= size - pos)
            return too_small(buffer, size);
        pos += n;
    }
    return static_cast<int>(pos);
}

int reverse_ip_v6(char *buffer, size_t size, nadr a)
{
    return reverse_v6(buffer, size, a, false);
}

int reverse_address(char *buffer, size_t size, nadr a)
{
    int len;
    const char *suffix;
    if (a.family == AF_INET) {
        len = reverse_ip_v4(buffer, size, a);
        suffix = "in-addr.arpa.";
    } else if (a.family == AF_INET6) {
        // A PTR name needs every half-byte: 2001:db8::10 must not lose its trailing zeros.
        len = reverse_v6(buffer, size, a, true);
        suffix = "ip6.arpa.";
    } else {
        return fail_family();
    }
    if (len < 0)
        return -1;
    size_t slen = strlen(suffix);
    if (static_cast<size_t>(len) + slen + 1 > size)
        return too_small(buffer, size);
    memcpy(buffer + len, suffix, slen + 1);
    return len + static_cast<int>(slen);
}

} // extern "C"
