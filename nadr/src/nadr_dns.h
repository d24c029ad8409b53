/* libnadrdyn: DNS lookups with a bound on the wait. Every query runs on a worker thread of its own
 * while the caller waits with a time-out; a handle stands for the system's resolver configuration
 * or for one chosen server, which is then asked alone (for the DNS server benchmark). */
#pragma once

#include "nadr_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most addresses one query keeps; answers beyond it are ignored. */
#define DNS_MAX_ADDRESSES 32
/* The TTL reported when no answer carried one. */
#define DNS_NO_TTL 1000000000
/* dns_hostbyaddr's result when no server answered (a time-out, a server failure, no server):
 * whether the address has a name is not known, unlike -1, an answer that it has none. */
#define DNS_NO_ANSWER (-2)
/* Query types asked by the library. */
#define DNS_TYPE_A 1
#define DNS_TYPE_PTR 12
#define DNS_TYPE_AAAA 28

/* A resolver configuration: the system's, or one server. Reference counted; dns_close_handle
 * drops the caller's reference, and a query still running on it keeps it alive until it ends. */
typedef struct dnshandle dnshandle;

/* The system's resolver addresses (at most 3, IPv4 and IPv6, in the system's order), at most
 * count of them stored in servers. The number stored, or -1 when the configuration cannot be
 * read. */
int dnsdefaultservers(nadr *servers, int count);

/* A handle whose queries go to that server alone (port 53, UDP with a TCP retry when the answer
 * is truncated). NULL for an address of another family. */
dnshandle *dns_open_handle(nadr server);
/* Drops one reference; NULL is ignored. */
void dns_close_handle(dnshandle *handle);
/* Ends the query waiting on the handle's server at once, and every later query of the handle:
 * each fails as one that timed out does, its last error saying it was cancelled. Any thread;
 * NULL is ignored. */
void dns_cancel_handle(dnshandle *handle);
/* Ends at once every query of the process that is waited for, and fails every later one at once
 * (as one that timed out, the last error saying it was cancelled): for the process's exit. Any
 * thread; never waits. */
void dns_cancel_all(void);

/* The addresses of a name: the A query first, then, while count leaves room, the AAAA query, its
 * addresses after the IPv4 ones. handle NULL uses the system's configuration. timeout_ms bounds
 * the whole call (negative: no limit). A numeric name is stored as the single result without a
 * query and leaves elapsed_out and ttl_out untouched. Otherwise elapsed_out gets the mean
 * duration in microseconds of the queries that were answered (0 when none was) and ttl_out the
 * smallest TTL of the addresses kept (DNS_NO_TTL when none); either may be NULL.
 * Returns the number of addresses stored (1 or more), or -1 when there are none. */
int dnslookupname(dnshandle *handle, const char *name, nadr *addresses, int count, int timeout_ms,
                  int *elapsed_out, int *ttl_out);
/* The name of an address (PTR query) in buffer, cut to size. 0, or -1 (buffer "") when the
 * address has no name or the query failed or timed out. Outputs as dnslookupname. */
int dnslookupaddr(dnshandle *handle, char *buffer, size_t size, int timeout_ms, int *elapsed_out,
                  int *ttl_out, nadr address);

/* dnslookupname and dnslookupaddr with the system's configuration and a limit in whole seconds;
 * *ttl_out starts at 300, so a numeric name leaves 300. dns_hostbyaddr gives DNS_NO_ANSWER
 * instead of -1 when no server answered. */
int dns_hostbyname(const char *name, nadr *addresses, int count, int timeout_s, int *ttl_out);
int dns_hostbyaddr(char *buffer, size_t size, int timeout_s, int *ttl_out, nadr address);

/* Host resolution through the C library's name services (getaddrinfo_a, getnameinfo), bounded
 * by timeout_s seconds. dns_lookup_name gives the number of addresses stored (at most capacity),
 * 0 on failure; dns_lookup_addr gives 0 with the host's name in buffer, or -1 with "". */
int dns_lookup_name(const char *name, nadr *addresses, int capacity, int timeout_s);
int dns_lookup_addr(const struct sockaddr *address, char *buffer, size_t size, int timeout_s);

#ifdef __cplusplus
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

/* A mutex and a condition variable. The mutex must be held around wait. */
class lock
{
public:
    using deadline_t = std::chrono::steady_clock::time_point;

    lock() = default;
    ~lock() = default;
    lock(const lock &) = delete;
    lock &operator=(const lock &) = delete;

    void acquire() { m_mutex.lock(); }
    void release() { m_mutex.unlock(); }
    void broadcast() { m_cond.notify_all(); }
    /* ms < 0: waits for a broadcast and gives 0. Otherwise waits until now + ms: 1 when the
     * time ran out, 0 when woken. */
    int wait(int ms);
    /* Waits until a broadcast or the deadline: 1 when the deadline has passed, 0 when woken. */
    int wait_until(deadline_t deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

/* The result of one query. */
struct dnsresult {
    int32_t status;  /* 0 when a PTR name was found, else -1 */
    int32_t elapsed; /* the query's duration in microseconds */
    int32_t ttl;     /* the smallest TTL of the records used; DNS_NO_TTL when none */
    char name[256];  /* the PTR answer */
    int32_t count;   /* addresses kept */
    nadr addresses[DNS_MAX_ADDRESSES];
};

/* Reads one DNS reply (the whole message as received) into result: A and AAAA records are
 * appended (at most DNS_MAX_ADDRESSES), the first PTR record gives the name. Only a well-formed
 * reply with response code NOERROR is used; anything else leaves result as a failure with no
 * addresses. elapsed is left as it was. Safe on any bytes. */
void dns_analyse_reply(const unsigned char *reply, int length, dnsresult *result);

struct dnsinstance;

/* A resolver configuration: the system's (no server) or one server. Reference counted from 1;
 * one query runs on a handle at a time. */
struct dnshandle {
public:
    using deadline_t = lock::deadline_t;
    /* Called with the handle's lock held once a query has ended, with the reply if one came. */
    using callback_t = void (*)(void *context, dnshandle *handle);

    /* server NULL: the system's configuration. */
    explicit dnshandle(const nadr *server);
    dnshandle(const dnshandle &) = delete;
    dnshandle &operator=(const dnshandle &) = delete;

    void addref();
    void deref();
    /* dns_cancel_handle: the running query's exchange ends, later lookups fail at once. */
    void cancel();
    bool cancelled();

    /* Runs one query of the name and type. The wait for the handle's instance ends at deadline
     * (nothing is asked then, and -1 is returned); the query itself gives up after timeout_s
     * seconds (one attempt; <= 0 keeps the configuration's own limits), a server handle's also at
     * deadline. Returns 0 when the query ran and callback was called. */
    int lookup(const char *name, int type, int timeout_s, deadline_t deadline, callback_t callback,
               void *context);
    /* Whether a query on this handle ends by the caller's deadline by itself (a server handle's
     * exchange does; the system resolver keeps its own limits). */
    bool keeps_deadline() const { return m_has_server; }

    /* For the callback: the kept reply (NULL when none), its length, whether a server answered
     * (any reply, including "no such name"), the duration of the latest query in microseconds,
     * and why it failed when it did. */
    const unsigned char *reply() const { return m_reply.get(); }
    int reply_length() const { return m_reply_length; }
    bool answered() const { return m_answered; }
    int64_t duration() const { return m_duration; }
    const char *error() const { return m_error; }
    /* Frees any kept reply and keeps the given one (length bytes, or none). */
    void set_reply(std::unique_ptr<unsigned char[]> reply, int length);

private:
    ~dnshandle();
    int open(int timeout_s);
    void close();

    lock m_lock;
    std::atomic<int> m_refs{1};
    std::unique_ptr<dnsinstance> m_instance; /* the open resolver instance, or none */
    std::unique_ptr<unsigned char[]> m_reply;
    int m_reply_length = 0;
    bool m_answered = false;
    int64_t m_duration = 0;
    char m_error[128] = "";
    bool m_has_server = false;
    nadr m_server{};
    bool m_cancelled = false; /* guarded by m_lock */
    int m_cancel_fd = -1;     /* a server handle's eventfd, written once cancelled */
};

/* One query, run on a worker thread of its own while the caller waits, or on the caller's thread
 * when the handle keeps the deadline by itself. Reference counted from 1; a worker holds a second
 * reference while it runs. */
class resolver
{
public:
    using deadline_t = lock::deadline_t;

    resolver(dnshandle *handle, const char *name, int type);
    resolver(const resolver &) = delete;
    resolver &operator=(const resolver &) = delete;

    void addref();
    void deref();

    /* Starts the worker (or asks on this thread) and waits for it until deadline
     * (deadline_t::max(): no limit). 0 when the query finished in time (result() then holds its
     * answer), -1 when it timed out or could not be started (the last error says which). */
    int run(deadline_t deadline, int timeout_s);
    const dnsresult &result() const { return m_result; }
    /* dns_cancel_all: wakes the caller's wait in run. */
    void wake();
    /* Whether a server answered the query (any reply, including "no such name"). */
    bool answered() const { return m_answered; }
    /* Why the query failed, when it did ("" otherwise). */
    const char *error() const { return m_error; }

private:
    ~resolver();
    void worker();
    static void callback(void *context, dnshandle *handle);

    lock m_lock;
    std::atomic<int> m_refs{1};
    dnshandle *m_handle;
    char m_name[256];
    int m_type;
    int m_timeout_s = 0;
    deadline_t m_deadline{};
    bool m_finished = false;
    bool m_timedout = false;
    bool m_answered = false;
    char m_error[128] = "";
    dnsresult m_result{};
};

/* Host resolution through the C library's name services with a bound on the wait: the objects
 * behind dns_lookup_name and dns_lookup_addr. */
class _dnsresolver
{
public:
    explicit _dnsresolver(int timeout_s);
    /* As dns_lookup_name and dns_lookup_addr. */
    int lookup_name(const char *name, nadr *addresses, int capacity);
    int lookup_address(const struct sockaddr *address, char *buffer, size_t size);

private:
    struct request;
    static void runquery(std::shared_ptr<request> req);
    static void callback(const std::shared_ptr<request> &req, int status, const char *name);
    bool wait(const std::shared_ptr<request> &req);

    std::chrono::steady_clock::time_point m_deadline;
};

#endif
