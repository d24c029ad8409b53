// libnadrdyn: one DNS query on the wire. A connected UDP socket takes the query and keeps only
// the server's datagrams; a truncated answer is asked again over TCP with its two-byte length.
// Every wait is bounded by the caller's deadline and ends when the query is cancelled, and a
// datagram that is not the reply to our question (a stray or forged one) is dropped.
#include "dns_exchange.h"

#include <arpa/nameser.h>
#include <poll.h>
#include <resolv.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using nadr_dns::ms_until;
using nadr_dns::steady;

namespace
{

// Whether a datagram is the reply to our query: same id, a response, and the same question
// (compared without case; label lengths are below 64 and unaffected by tolower). A server that
// refuses the query outright may leave the question out.
bool is_reply_to(const unsigned char *query, int question_end, const unsigned char *reply, int n)
{
    if (n < HFIXEDSZ || reply[0] != query[0] || reply[1] != query[1] || !(reply[2] & 0x80))
        return false;
    const int qdcount = (reply[4] << 8) | reply[5];
    const int rcode = reply[3] & 0x0f;
    if (qdcount == 0)
        return rcode != ns_r_noerror;
    if (qdcount != 1 || n < question_end)
        return false;
    for (int i = HFIXEDSZ; i < question_end; ++i)
        if (tolower(query[i]) != tolower(reply[i]))
            return false;
    return true;
}

constexpr int CANCELLED = -2;

// Waits for one poll event until the deadline, or until one of `cancel` is readable (poll
// passes over the negative ones); 1 ready, 0 timed out, -1 error (errno), CANCELLED.
int wait_fd(int fd, short events, steady::time_point deadline, nadr_dns::cancel_fds cancel)
{
    for (;;) {
        pollfd p[3] = {{fd, events, 0}, {cancel.handle, POLLIN, 0}, {cancel.all, POLLIN, 0}};
        const int rc = poll(p, 3, ms_until(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc > 0 && (p[1].revents != 0 || p[2].revents != 0))
            return CANCELLED;
        return rc;
    }
}

// Why a wait_fd that did not give 1 ended, in err.
void wait_failed(int ready, char *err, size_t err_size)
{
    snprintf(err, err_size, "%s",
             ready == CANCELLED ? "DNS query cancelled"
             : ready < 0        ? strerror(errno)
                                : "DNS query timed out");
}

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The TCP exchange after a truncated UDP answer: two-byte length, then the message.
int exchange_tcp(const sockaddr_storage &server, socklen_t server_len, const unsigned char *query,
                 int query_len, int question_end, unsigned char *answer, int size,
                 steady::time_point deadline, nadr_dns::cancel_fds cancel, char *err, size_t err_size)
{
    fd_guard s{socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        snprintf(err, err_size, "%s", strerror(errno));
        return -1;
    }
    if (connect(s.fd, reinterpret_cast<const sockaddr *>(&server), server_len) != 0) {
        if (errno != EINPROGRESS) {
            snprintf(err, err_size, "%s", strerror(errno));
            return -1;
        }
        if (const int ready = wait_fd(s.fd, POLLOUT, deadline, cancel); ready <= 0) {
            wait_failed(ready, err, err_size);
            return -1;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
            snprintf(err, err_size, "%s", strerror(soerr));
            return -1;
        }
    }
    unsigned char out[2 + NS_PACKETSZ * 2];
    if (query_len + 2 > static_cast<int>(sizeof out)) {
        snprintf(err, err_size, "%s", "DNS query too long");
        return -1;
    }
    out[0] = static_cast<unsigned char>(query_len >> 8);
    out[1] = static_cast<unsigned char>(query_len);
    memcpy(out + 2, query, query_len);
    for (int sent = 0; sent < query_len + 2;) {
        const ssize_t n = send(s.fd, out + sent, query_len + 2 - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            snprintf(err, err_size, "%s", strerror(errno));
            return -1;
        } else if (const int ready = wait_fd(s.fd, POLLOUT, deadline, cancel); ready <= 0) {
            wait_failed(ready, err, err_size);
            return -1;
        }
    }
    // Reads exactly len bytes into buf.
    auto read_all = [&](unsigned char *buf, int len) -> bool {
        for (int got = 0; got < len;) {
            const ssize_t n = recv(s.fd, buf + got, len - got, 0);
            if (n > 0) {
                got += static_cast<int>(n);
                continue;
            }
            if (n == 0) {
                snprintf(err, err_size, "%s", "DNS server closed the connection");
                return false;
            }
            if (errno != EAGAIN && errno != EINTR) {
                snprintf(err, err_size, "%s", strerror(errno));
                return false;
            }
            if (const int ready = wait_fd(s.fd, POLLIN, deadline, cancel); ready <= 0) {
                wait_failed(ready, err, err_size);
                return false;
            }
        }
        return true;
    };
    unsigned char lenbuf[2];
    if (!read_all(lenbuf, 2))
        return -1;
    const int len = (lenbuf[0] << 8) | lenbuf[1];
    if (len > size) {
        snprintf(err, err_size, "%s", "DNS answer too large");
        return -1;
    }
    if (!read_all(answer, len))
        return -1;
    if (!is_reply_to(query, question_end, answer, len)) {
        snprintf(err, err_size, "%s", "DNS server sent an answer to another question");
        return -1;
    }
    return len;
}

} // namespace

namespace nadr_dns
{

int exchange(const sockaddr_storage &server, socklen_t server_len, const unsigned char *query,
             int query_len, int question_end, unsigned char *answer, int size,
             steady::time_point deadline, nadr_dns::cancel_fds cancel, char *err, size_t err_size)
{
    fd_guard s{socket(server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        snprintf(err, err_size, "%s", strerror(errno));
        return -1;
    }
    // Connected, so that only the server's datagrams arrive and its port errors are reported.
    if (connect(s.fd, reinterpret_cast<const sockaddr *>(&server), server_len) != 0 ||
        send(s.fd, query, query_len, MSG_NOSIGNAL) != query_len) {
        snprintf(err, err_size, "%s", strerror(errno));
        return -1;
    }
    for (;;) {
        const int ready = wait_fd(s.fd, POLLIN, deadline, cancel);
        if (ready <= 0) {
            wait_failed(ready, err, err_size);
            return -1;
        }
        const ssize_t n = recv(s.fd, answer, size, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            snprintf(err, err_size, "%s", strerror(errno));
            return -1;
        }
        if (!is_reply_to(query, question_end, answer, static_cast<int>(n)))
            continue;         // a stray or forged datagram: keep waiting for the real reply
        if (answer[2] & 0x02) // TC: the answer did not fit
            return exchange_tcp(server, server_len, query, query_len, question_end, answer, size,
                                deadline, cancel, err, err_size);
        return static_cast<int>(n);
    }
}

int make_query(const char *name, int type, unsigned char *query, int size)
{
    if (size < HFIXEDSZ + QFIXEDSZ)
        return -1;
    memset(query, 0, HFIXEDSZ);
    const uint32_t id = arc4random();
    query[0] = static_cast<unsigned char>(id >> 8);
    query[1] = static_cast<unsigned char>(id);
    query[2] = 0x01; // RD
    query[5] = 1;    // one question
    const int encoded =
        dn_comp(name, query + HFIXEDSZ, size - HFIXEDSZ - QFIXEDSZ, nullptr, nullptr);
    if (encoded < 0)
        return -1;
    unsigned char *p = query + HFIXEDSZ + encoded;
    *p++ = static_cast<unsigned char>(type >> 8);
    *p++ = static_cast<unsigned char>(type);
    *p++ = 0;
    *p++ = ns_c_in;
    return static_cast<int>(p - query);
}

} // namespace nadr_dns
