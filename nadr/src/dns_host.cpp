// libnadrdyn: host resolution through the C library's name services (hosts file, DNS, whatever
// nsswitch.conf names) with a bound on the wait: getaddrinfo_a for names, getnameinfo on a worker
// thread for addresses, since the C library has no asynchronous form of it.
#include "nadr_dns.h"
#include "nadr_internal.h"

#include <netdb.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

using nadr_internal::set_lasterror;
using steady = std::chrono::steady_clock;

// One reverse resolution shared by the caller and its worker thread; whoever is last frees it.
struct _dnsresolver::request {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    int status = -1;
    char name[NI_MAXHOST] = "";
    char error[128] = "";
    sockaddr_storage address{};
    socklen_t length = 0;
};

_dnsresolver::_dnsresolver(int timeout_s)
    : m_deadline(steady::now() + std::chrono::seconds(std::max(timeout_s, 0)))
{
}

int _dnsresolver::lookup_name(const char *name, nadr *addresses, int capacity)
{
    if (!name || !*name || !addresses || capacity < 1) {
        set_lasterror("%s", "No name to look up or no room for addresses");
        return 0;
    }
    // The control block must outlive a lookup that cannot be cancelled; it is then handed to a
    // thread that waits for it.
    struct block {
        gaicb cb{};
        addrinfo hints{};
        std::string host;
    };
    auto b = std::make_unique<block>();
    b->host = name;
    b->hints.ai_family = AF_UNSPEC;
    b->hints.ai_socktype = SOCK_STREAM; // one answer per address
    b->cb.ar_name = b->host.c_str();
    b->cb.ar_request = &b->hints;
    gaicb *list[1] = {&b->cb};
    const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        set_lasterror("%s", gai_strerror(rc));
        return 0;
    }
    int status = EAI_INPROGRESS;
    for (;;) {
        status = gai_error(&b->cb);
        if (status != EAI_INPROGRESS)
            break;
        const auto left = m_deadline - steady::now();
        if (left <= steady::duration::zero())
            break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        gai_suspend(list, 1, &ts);
    }
    // An answer that comes at or after the limit counts as a failure.
    if (status == EAI_INPROGRESS || steady::now() >= m_deadline) {
        if (status == EAI_INPROGRESS && gai_cancel(&b->cb) == EAI_NOTCANCELED) {
            try {
                std::thread([late = std::move(b)] {
                    const gaicb *wait_list[1] = {&late->cb};
                    while (gai_error(&late->cb) == EAI_INPROGRESS)
                        gai_suspend(wait_list, 1, nullptr);
                    if (late->cb.ar_result)
                        freeaddrinfo(late->cb.ar_result);
                }).detach();
            } catch (const std::system_error &) {
                // No thread for the wait: keep the block alive rather than free it under the
                // C library's feet.
                (void)b.release();
            }
        } else if (b->cb.ar_result) {
            freeaddrinfo(b->cb.ar_result);
        }
        set_lasterror("Lookup of \"%s\" timed out", name);
        return 0;
    }
    if (status != 0) {
        set_lasterror("%s", gai_strerror(status));
        return 0;
    }
    int stored = 0;
    for (const addrinfo *ai = b->cb.ar_result; ai && stored < capacity; ai = ai->ai_next) {
        const nadr a = nadr_fromsockaddr(ai->ai_addr);
        if (a.family == AF_INET || a.family == AF_INET6)
            addresses[stored++] = a;
    }
    freeaddrinfo(b->cb.ar_result);
    if (stored == 0)
        set_lasterror("No address found for \"%s\"", name);
    return stored;
}

void _dnsresolver::runquery(std::shared_ptr<request> req)
{
    pthread_setname_np(pthread_self(), "dns.lookup.addr");
    char host[NI_MAXHOST];
    const int rc = getnameinfo(reinterpret_cast<const sockaddr *>(&req->address), req->length, host,
                               sizeof host, nullptr, 0, NI_NAMEREQD);
    callback(req, rc, rc == 0 ? host : gai_strerror(rc));
}

void _dnsresolver::callback(const std::shared_ptr<request> &req, int status, const char *text)
{
    std::lock_guard<std::mutex> held(req->mutex);
    req->status = status;
    if (status == 0)
        snprintf(req->name, sizeof req->name, "%s", text);
    else
        snprintf(req->error, sizeof req->error, "%s", text);
    req->done = true;
    req->cond.notify_all();
}

bool _dnsresolver::wait(const std::shared_ptr<request> &req)
{
    std::unique_lock<std::mutex> held(req->mutex);
    return req->cond.wait_until(held, m_deadline, [&] { return req->done; });
}

int _dnsresolver::lookup_address(const struct sockaddr *address, char *buffer, size_t size)
{
    if (!buffer || size == 0) {
        set_lasterror("%s", "No room for the name");
        return -1;
    }
    buffer[0] = '\0';
    auto req = std::make_shared<request>();
    if (address && address->sa_family == AF_INET)
        req->length = sizeof(sockaddr_in);
    else if (address && address->sa_family == AF_INET6)
        req->length = sizeof(sockaddr_in6);
    else {
        nadr_internal::fail_family();
        return -1;
    }
    memcpy(&req->address, address, req->length);
    try {
        std::thread(&_dnsresolver::runquery, req).detach();
    } catch (const std::system_error &e) {
        set_lasterror("Cannot start a lookup: %s", e.what());
        return -1;
    }
    if (!wait(req) || steady::now() >= m_deadline) {
        set_lasterror("%s", "Address lookup timed out");
        return -1;
    }
    std::lock_guard<std::mutex> held(req->mutex);
    if (req->status != 0) {
        set_lasterror("%s", req->error);
        return -1;
    }
    // At most size - 1 bytes; a cut never splits a character of the name, which the resolver
    // keeps to printable ASCII.
    snprintf(buffer, size, "%s", req->name);
    return 0;
}
