// libnadrdyn: small utilities: service and protocol names, descriptor flags and sets, IP header
// fields, the kernel version and time-value arithmetic.
#include "nadr_addr.h"
#include "nadr_internal.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

using nadr_internal::fail_errno;
using nadr_internal::set_lasterror;

namespace
{

// Copies name into buffer, cut to its length and always terminated.
char *copy_name(const char *name, char *buffer, size_t length)
{
    snprintf(buffer, length, "%s", name);
    return buffer;
}

// The re-entrant database calls want a scratch buffer, which holds the answer's strings: grow
// it while they answer ERANGE, and read the answer before the scratch goes away.
template <typename Lookup> bool with_scratch(std::vector<char> &scratch, Lookup lookup)
{
    scratch.resize(1024);
    for (;;) {
        int rc = lookup(scratch.data(), scratch.size());
        if (rc != ERANGE)
            return rc == 0;
        if (scratch.size() >= (1u << 20))
            return false;
        scratch.resize(scratch.size() * 2);
    }
}

constexpr int64_t kUsecPerSec = 1000000;

timeval from_usec(int64_t sec, int64_t usec)
{
    // Floor division keeps the microseconds in 0..999999 for negative values too.
    int64_t carry = usec / kUsecPerSec;
    usec %= kUsecPerSec;
    if (usec < 0) {
        usec += kUsecPerSec;
        carry -= 1;
    }
    timeval tv;
    tv.tv_sec = static_cast<time_t>(sec + carry);
    tv.tv_usec = static_cast<suseconds_t>(usec);
    return tv;
}

} // namespace

extern "C" {

char *getservicebyport(int port, const char *protocol, char *buffer, size_t length)
{
    if (buffer == nullptr || length == 0) {
        set_lasterror("%s", "No buffer for the service name");
        return nullptr;
    }
    buffer[0] = '\0';
    if (port < 0 || port > 0xffff) {
        set_lasterror("Port out of range: %d", port);
        return nullptr;
    }
    const char *proto = (protocol && *protocol) ? protocol : nullptr;
    servent entry;
    servent *found = nullptr;
    std::vector<char> scratch;
    bool ok = with_scratch(scratch, [&](char *buf, size_t len) {
        return getservbyport_r(htons(static_cast<uint16_t>(port)), proto, &entry, buf, len, &found);
    });
    if (!ok || found == nullptr || found->s_name == nullptr) {
        set_lasterror("Unknown service port %d", port);
        return nullptr;
    }
    return copy_name(found->s_name, buffer, length);
}

char *getprotocolbynumber(int number, char *buffer, size_t length)
{
    if (buffer == nullptr || length == 0) {
        set_lasterror("%s", "No buffer for the protocol name");
        return nullptr;
    }
    buffer[0] = '\0';
    protoent entry;
    protoent *found = nullptr;
    std::vector<char> scratch;
    bool ok = with_scratch(scratch, [&](char *buf, size_t len) {
        return getprotobynumber_r(number, &entry, buf, len, &found);
    });
    if (!ok || found == nullptr || found->p_name == nullptr) {
        set_lasterror("Unknown protocol %d", number);
        return nullptr;
    }
    return copy_name(found->p_name, buffer, length);
}

int port_inuse(int protocol, int port)
{
    if (port < 0 || port > 0xffff) {
        set_lasterror("Port out of range: %d", port);
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail_errno();
        return 1;
    }
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    if (rc != 0)
        fail_errno();
    close(fd);
    return rc != 0 ? 1 : 0;
}

int fd_setblocking(int fd, int blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return fail_errno();
    int was_blocking = (flags & O_NONBLOCK) ? 0 : 1;
    int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (want != flags && fcntl(fd, F_SETFL, want) < 0)
        return fail_errno();
    return was_blocking;
}

int fd_setcloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        return fail_errno();
    return 0;
}

int fd_close(int fd)
{
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (close(fd) != 0)
        return fail_errno();
    return 0;
}

void fd_zero(nadr_fdset *set)
{
    if (set)
        memset(set, 0, sizeof *set);
}

int fd_set_fd(int n, nadr_fdset *set)
{
    if (set == nullptr || n < 0 || n >= NADR_FD_SETSIZE) {
        set_lasterror("Descriptor %d outside the set", n);
        return -1;
    }
    set->words[n / 32] |= 1u << (n % 32);
    return 0;
}

int fd_isset(int n, const nadr_fdset *set)
{
    if (set == nullptr || n < 0 || n >= NADR_FD_SETSIZE)
        return 0;
    return (set->words[n / 32] >> (n % 32)) & 1u;
}

int iphdr_len(const void *packet)
{
    if (packet == nullptr)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(packet);
    switch (p[0] >> 4) {
    case 4:
        return (p[2] << 8) | p[3];
    case 6:
        return (p[4] << 8) | p[5];
    default:
        return -1;
    }
}

int iphdr_prot(const void *packet)
{
    if (packet == nullptr)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(packet);
    switch (p[0] >> 4) {
    case 4:
        return p[9];
    case 6:
        return p[6];
    default:
        return -1;
    }
}

int OSVersion(void)
{
    utsname u;
    if (uname(&u) != 0)
        return 0;
    // The kernel release, e.g. "6.1.0-18-amd64": the numbers before the first other character.
    int part[3] = {0, 0, 0};
    const char *s = u.release;
    for (int i = 0; i < 3; ++i) {
        if (*s < '0' || *s > '9')
            break;
        long v = 0;
        while (*s >= '0' && *s <= '9') {
            if (v < 100000)
                v = v * 10 + (*s - '0');
            ++s;
        }
        part[i] = static_cast<int>(v);
        if (*s != '.')
            break;
        ++s;
    }
    if (part[0] == 0 || part[0] > 9999)
        return 0;
    auto cap = [](int v) { return v > 99 ? 99 : v; };
    return part[0] * 10000 + cap(part[1]) * 100 + cap(part[2]);
}

int64_t elapsed_usec(struct timeval t)
{
    timeval now;
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - t.tv_sec) * kUsecPerSec +
           (static_cast<int64_t>(now.tv_usec) - t.tv_usec);
}

struct timeval time_add(struct timeval a, struct timeval b)
{
    return from_usec(static_cast<int64_t>(a.tv_sec) + b.tv_sec,
                     static_cast<int64_t>(a.tv_usec) + b.tv_usec);
}

struct timeval time_add_usec(struct timeval a, int64_t usec)
{
    // Split first so that adding a large count cannot overflow the microsecond sum.
    return from_usec(static_cast<int64_t>(a.tv_sec) + usec / kUsecPerSec,
                     static_cast<int64_t>(a.tv_usec) + usec % kUsecPerSec);
}

struct timeval time_sub(struct timeval a, struct timeval b)
{
    return from_usec(static_cast<int64_t>(a.tv_sec) - b.tv_sec,
                     static_cast<int64_t>(a.tv_usec) - b.tv_usec);
}

} // extern "C"
