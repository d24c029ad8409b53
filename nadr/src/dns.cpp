// libnadrdyn: DNS lookups with a bound on the wait. Handles stand for the system's configuration or
// for one server that is asked alone. A query of the system's configuration runs on a reusable
// worker thread (dns_workers.cpp) while its caller waits on the query's lock with one absolute
// deadline; a server handle's query ends by the deadline itself and runs on the caller's thread.
// Replies are read with the resolver library's message parser. Putting one query on the wire is
// dns_exchange.cpp's part.
#include "dns_exchange.h"
#include "dns_workers.h"
#include "nadr_dns.h"
#include "nadr_internal.h"
#include "probe_internal.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

using nadr_dns::exchange;
using nadr_dns::make_query;
using nadr_dns::ms_until;
using nadr_dns::NO_DEADLINE;
using nadr_dns::steady;
using nadr_internal::set_lasterror;

namespace
{

// Room for one reply; 40 A records need about 700 bytes.
constexpr int REPLY_SIZE = 8192;
// The UDP payload size announced with EDNS0, so that large answers need no TCP retry.
constexpr int EDNS_PAYLOAD = 4096;
// A server handle's own limit on one query when the caller sets none.
constexpr int DEFAULT_QUERY_SECONDS = 5;
constexpr int DNS_PORT = 53;

// Copies a text into a fixed buffer, always terminated.
template <size_t N> void copy_text(char (&to)[N], const char *from)
{
    snprintf(to, N, "%s", from ? from : "");
}

} // namespace

// ---- lock ----

int lock::wait(int ms)
{
    if (ms < 0) {
        std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
        m_cond.wait(held);
        held.release();
        return 0;
    }
    return wait_until(steady::now() + std::chrono::milliseconds(ms));
}

int lock::wait_until(deadline_t deadline)
{
    std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
    int timedout = 0;
    if (deadline == NO_DEADLINE)
        m_cond.wait(held);
    else
        timedout = m_cond.wait_until(held, deadline) == std::cv_status::timeout ||
                   steady::now() >= deadline;
    held.release();
    return timedout;
}

// ---- the resolver instance of a handle ----

namespace
{

// The C library keeps one parsed configuration for all resolver states and guards it with a lock
// of its own, which ThreadSanitizer cannot see; opening and closing states under this lock too
// makes that order visible to it (and costs nothing beside the file read it guards).
std::mutex &resolver_states_lock()
{
    static std::mutex m;
    return m;
}

int open_state(struct __res_state *state)
{
    std::lock_guard<std::mutex> hold(resolver_states_lock());
    return res_ninit(state);
}

void close_state(struct __res_state *state)
{
    std::lock_guard<std::mutex> hold(resolver_states_lock());
    res_nclose(state);
}

} // namespace

namespace
{
// dns_cancel_all's state. Never destroyed: the exit uses it while other threads still wait.
struct cancel_all_state {
    std::mutex mutex; // guards waiters; taken before a waiter's own lock
    std::set<resolver *> waiters;
    std::atomic<bool> cancelled{false};
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // written once cancelled, never read
};

cancel_all_state &cancel_all()
{
    static cancel_all_state *state = new cancel_all_state;
    return *state;
}

// A wait of resolver::run, known to dns_cancel_all while it lasts.
class cancellable_wait
{
public:
    explicit cancellable_wait(resolver *r) : m_r(r)
    {
        std::lock_guard<std::mutex> hold(cancel_all().mutex);
        cancel_all().waiters.insert(m_r);
    }
    ~cancellable_wait()
    {
        std::lock_guard<std::mutex> hold(cancel_all().mutex);
        cancel_all().waiters.erase(m_r);
    }
    cancellable_wait(const cancellable_wait &) = delete;
    cancellable_wait &operator=(const cancellable_wait &) = delete;

private:
    resolver *m_r;
};
} // namespace

// One open resolver: for the system's configuration a state of the C library's resolver, which
// carries the servers; for a server handle the server's socket address.
struct dnsinstance {
    struct __res_state res;
    bool initialised = false;
    bool system = true;
    sockaddr_storage server{};
    socklen_t server_len = 0;
    int cancel_fd = -1; // the handle's, for a server's exchange

    dnsinstance() { memset(&res, 0, sizeof res); }
    ~dnsinstance()
    {
        if (initialised)
            close_state(&res);
    }
    dnsinstance(const dnsinstance &) = delete;
    dnsinstance &operator=(const dnsinstance &) = delete;

    // Runs the query; the reply's length or -1. answered: a server replied (including "no such
    // name" and "no data").
    int query(const char *name, int type, int timeout_s, steady::time_point deadline,
              unsigned char *answer, int size, bool *answered, char *err, size_t err_size);
};

int dnsinstance::query(const char *name, int type, int timeout_s, steady::time_point deadline,
                       unsigned char *answer, int size, bool *answered, char *err, size_t err_size)
{
    *answered = false;
    if (system) {
        const int n = res_nquery(&res, name, ns_c_in, type, answer, size);
        const int h = res.res_h_errno;
        *answered = n >= 0 || h == HOST_NOT_FOUND || h == NO_DATA;
        if (n < 0) {
            snprintf(err, err_size, "%s", hstrerror(h));
            return -1;
        }
        return std::min(n, size);
    }

    unsigned char query[NS_PACKETSZ];
    // Leave room for the EDNS0 record (11 bytes).
    const int qlen = make_query(name, type, query, sizeof query - 11);
    if (qlen < HFIXEDSZ) {
        snprintf(err, err_size, "Cannot make a DNS query for \"%s\"", name);
        return -1;
    }
    // EDNS0 OPT record: root owner, type 41, class = UDP payload size, TTL 0, no data.
    unsigned char *p = query + qlen;
    const unsigned char opt[11] = {0, 0, 41, EDNS_PAYLOAD >> 8, EDNS_PAYLOAD & 0xff, 0, 0, 0,
                                   0, 0, 0};
    memcpy(p, opt, sizeof opt);
    const int arcount = ((query[10] << 8) | query[11]) + 1;
    query[10] = static_cast<unsigned char>(arcount >> 8);
    query[11] = static_cast<unsigned char>(arcount);

    // The query's own limit, or the caller's deadline when that comes first.
    const int secs = timeout_s > 0 ? timeout_s : DEFAULT_QUERY_SECONDS;
    const auto until = std::min(deadline, steady::now() + std::chrono::seconds(secs));
    const int n = exchange(server, server_len, query, qlen + 11, qlen, answer, size, until,
                           {cancel_fd, cancel_all().fd}, err, err_size);
    if (n >= HFIXEDSZ) {
        const int rcode = answer[3] & 0x0f;
        *answered = rcode == ns_r_noerror || rcode == ns_r_nxdomain;
        if (!*answered)
            snprintf(err, err_size, "DNS server answered with error %d", rcode);
    }
    return n;
}

// ---- dnshandle ----

dnshandle::dnshandle(const nadr *server)
{
    if (server) {
        m_has_server = true;
        m_server = *server;
        m_cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
}

dnshandle::~dnshandle()
{
    if (m_cancel_fd >= 0)
        ::close(m_cancel_fd);
}

void dnshandle::cancel()
{
    m_lock.acquire();
    m_cancelled = true;
    // Never read: every later wait on it ends at once too.
    if (m_cancel_fd >= 0)
        (void)eventfd_write(m_cancel_fd, 1);
    m_lock.broadcast();
    m_lock.release();
}

bool dnshandle::cancelled()
{
    m_lock.acquire();
    const bool cancelled = m_cancelled;
    m_lock.release();
    return cancelled;
}

void dnshandle::addref()
{
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void dnshandle::deref()
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void dnshandle::set_reply(std::unique_ptr<unsigned char[]> reply, int length)
{
    m_reply = std::move(reply);
    m_reply_length = m_reply ? length : 0;
}

int dnshandle::open(int timeout_s)
{
    auto inst = std::make_unique<dnsinstance>();
    if (m_has_server) {
        inst->system = false;
        inst->server_len = nadr_probe::to_sockaddr(m_server, DNS_PORT, &inst->server);
        inst->cancel_fd = m_cancel_fd;
    } else {
        if (open_state(&inst->res) != 0) {
            copy_text(m_error, "Cannot read the resolver configuration");
            return -1;
        }
        inst->initialised = true;
        // One attempt per server, each bounded by the caller's limit, so that a worker behind a
        // dead server ends soon after its caller gave up.
        if (timeout_s > 0) {
            inst->res.retrans = timeout_s;
            inst->res.retry = 1;
        }
        inst->res.options |= RES_USE_EDNS0;
    }
    m_instance = std::move(inst);
    return 0;
}

void dnshandle::close()
{
    m_instance.reset();
}

int dnshandle::lookup(const char *name, int type, int timeout_s, deadline_t deadline,
                      callback_t callback, void *context)
{
    m_lock.acquire();
    // One query at a time per handle. A worker whose caller has given up asks nothing, nor does
    // a query of a cancelled handle.
    while (m_instance || m_cancelled) {
        if (m_cancelled || (m_lock.wait_until(deadline) && m_instance)) {
            m_lock.release();
            return -1;
        }
    }
    if (open(timeout_s) != 0) {
        m_duration = 0;
        m_answered = false;
        set_reply(nullptr, 0);
        callback(context, this);
        m_lock.release();
        return 0;
    }
    dnsinstance *inst = m_instance.get();
    m_lock.release();

    auto answer = std::make_unique<unsigned char[]>(REPLY_SIZE);
    bool answered = false;
    char err[128] = "";
    const auto start = steady::now();
    const int n = inst->query(name, type, timeout_s, deadline, answer.get(), REPLY_SIZE, &answered,
                              err, sizeof err);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - start);

    m_lock.acquire();
    m_duration = took.count();
    m_answered = answered;
    copy_text(m_error, err);
    set_reply(n > 0 ? std::move(answer) : nullptr, n);
    callback(context, this);
    set_reply(nullptr, 0);
    close();
    m_lock.broadcast();
    m_lock.release();
    return 0;
}

// ---- the answer analysis ----

void dns_analyse_reply(const unsigned char *reply, int length, dnsresult *result)
{
    result->status = -1;
    result->ttl = DNS_NO_TTL;
    result->name[0] = '\0';
    result->count = 0;
    if (!reply || length < HFIXEDSZ)
        return;
    ns_msg msg;
    if (ns_initparse(reply, length, &msg) < 0)
        return;
    if (ns_msg_getflag(msg, ns_f_rcode) != ns_r_noerror)
        return;
    const int answers = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < answers; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0)
            break;
        if (ns_rr_class(rr) != ns_c_in)
            continue;
        // A TTL with the top bit set counts as 0.
        const uint32_t raw_ttl = ns_rr_ttl(rr);
        const int32_t ttl = raw_ttl > INT32_MAX ? 0 : static_cast<int32_t>(raw_ttl);
        const int type = ns_rr_type(rr);
        if (type == ns_t_a || type == ns_t_aaaa) {
            const int width = type == ns_t_a ? 4 : 16;
            if (ns_rr_rdlen(rr) != width || result->count >= DNS_MAX_ADDRESSES)
                continue;
            result->addresses[result->count++] =
                nadr_make(type == ns_t_a ? AF_INET : AF_INET6, ns_rr_rdata(rr));
            result->ttl = std::min(result->ttl, ttl);
        } else if (type == ns_t_ptr) {
            char name[NS_MAXDNAME];
            if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), name, sizeof name) <
                0)
                name[0] = '\0';
            snprintf(result->name, sizeof result->name, "%s", name);
            if (result->name[0] != '\0') {
                result->status = 0;
                result->ttl = std::min(result->ttl, ttl);
            }
            break;
        }
    }
}

// ---- resolver ----

resolver::resolver(dnshandle *handle, const char *name, int type) : m_handle(handle), m_type(type)
{
    m_handle->addref();
    copy_text(m_name, name);
    m_result.status = -1;
    m_result.ttl = DNS_NO_TTL;
}

resolver::~resolver()
{
    m_handle->deref();
}

void resolver::addref()
{
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void resolver::deref()
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

int resolver::run(deadline_t deadline, int timeout_s)
{
    if (cancel_all().cancelled.load()) {
        m_timedout = true;
        set_lasterror("DNS lookup of \"%s\" cancelled", m_name);
        return -1;
    }
    if (m_handle->keeps_deadline()) {
        // The exchange ends by the deadline itself: asked on this thread, a query costs no
        // thread start and no hand-over, which on a fast server is most of its time.
        if (m_handle->lookup(m_name, m_type, timeout_s, deadline, &resolver::callback, this) != 0) {
            m_timedout = true; // the handle stayed busy until the deadline, or was cancelled
            set_lasterror(m_handle->cancelled() ? "DNS lookup of \"%s\" cancelled"
                                                : "DNS lookup of \"%s\" timed out",
                          m_name);
            return -1;
        }
        return 0;
    }
    // Known to dns_cancel_all before this thread takes the query's lock (the lock order).
    const cancellable_wait known(this);
    m_lock.acquire();
    m_deadline = deadline;
    m_timeout_s = timeout_s;
    addref(); // the worker's
    if (!nadr_dns::run_on_worker([this] { worker(); })) {
        m_lock.release();
        deref();
        return -1;
    }
    bool timedout = false;
    bool cancelled = false;
    while (!m_finished) {
        // Read under the query's lock, which dns_cancel_all takes to wake it after setting it.
        cancelled = cancel_all().cancelled.load();
        if (cancelled || m_lock.wait_until(deadline)) {
            timedout = !m_finished;
            break;
        }
    }
    m_timedout = timedout;
    m_lock.release();
    if (timedout) {
        set_lasterror(cancelled ? "DNS lookup of \"%s\" cancelled"
                                : "DNS lookup of \"%s\" timed out",
                      m_name);
        return -1;
    }
    return 0;
}

void resolver::wake()
{
    m_lock.acquire();
    m_lock.broadcast();
    m_lock.release();
}

void resolver::worker()
{
    nadr_dns::name_worker(m_name);
    m_handle->lookup(m_name, m_type, m_timeout_s, m_deadline, &resolver::callback, this);

    m_lock.acquire();
    m_finished = true;
    if (!m_timedout)
        m_lock.broadcast();
    m_lock.release();
    deref();
}

void resolver::callback(void *context, dnshandle *handle)
{
    auto *self = static_cast<resolver *>(context);
    self->m_lock.acquire();
    if (!self->m_timedout) { // a result that arrives after the caller gave up is dropped
        dns_analyse_reply(handle->reply(), handle->reply_length(), &self->m_result);
        self->m_result.elapsed =
            static_cast<int32_t>(std::clamp<int64_t>(handle->duration(), 0, INT32_MAX));
        self->m_answered = handle->answered();
        copy_text(self->m_error, handle->error());
    }
    self->m_lock.release();
}

// ---- the C interface ----

namespace
{

// A query of one type on the handle until the deadline. 0 with *out filled when it finished.
int run_query(dnshandle *handle, const char *name, int type, steady::time_point deadline,
              dnsresult *out, bool *answered, std::string *why)
{
    int timeout_s = 0;
    if (deadline != NO_DEADLINE) {
        const int left = ms_until(deadline);
        if (left <= 0) {
            set_lasterror("DNS lookup of \"%s\" timed out", name);
            return -1;
        }
        timeout_s = (left + 999) / 1000;
    }
    auto *query = new resolver(handle, name, type);
    const int rc = query->run(deadline, timeout_s);
    if (rc == 0) {
        *out = query->result();
        *answered = query->answered();
        *why = query->error();
    }
    query->deref();
    return rc;
}

// Keeps the caller's handle, or a temporary one of the system's configuration.
struct handle_ref {
    dnshandle *h;
    bool owned;
    explicit handle_ref(dnshandle *given)
        : h(given ? given : new dnshandle(nullptr)), owned(given == nullptr)
    {
    }
    ~handle_ref()
    {
        if (owned)
            h->deref();
    }
    handle_ref(const handle_ref &) = delete;
    handle_ref &operator=(const handle_ref &) = delete;
};

steady::time_point deadline_after(int timeout_ms)
{
    return timeout_ms < 0 ? NO_DEADLINE : steady::now() + std::chrono::milliseconds(timeout_ms);
}

int seconds_to_ms(int timeout_s)
{
    if (timeout_s < 0)
        return -1;
    return timeout_s > INT_MAX / 1000 ? INT_MAX : timeout_s * 1000;
}

// dnslookupaddr; answered_out, when given, says whether a server answered (a name, or that there
// is none) rather than the query failing or running out of time.
int lookup_address(dnshandle *handle, char *buffer, size_t size, int timeout_ms, int *elapsed_out,
                   int *ttl_out, nadr address, bool *answered_out)
{
    if (answered_out)
        *answered_out = false;
    if (!buffer || size == 0) {
        set_lasterror("%s", "No room for the name");
        return -1;
    }
    buffer[0] = '\0';
    char rname[80];
    if (reverse_address(rname, sizeof rname, address) < 0)
        return -1;

    handle_ref h(handle);
    dnsresult r;
    bool ok = false;
    std::string why;
    const int rc = run_query(h.h, rname, DNS_TYPE_PTR, deadline_after(timeout_ms), &r, &ok, &why);
    const bool found = rc == 0 && r.status == 0;
    if (answered_out)
        *answered_out = rc == 0 && ok;
    if (elapsed_out)
        *elapsed_out = rc == 0 && ok ? r.elapsed : 0;
    if (ttl_out)
        *ttl_out = found ? r.ttl : DNS_NO_TTL;
    if (!found) {
        if (rc == 0)
            set_lasterror("No name found for %s%s%s", rname, why.empty() ? "" : ": ", why.c_str());
        return -1;
    }
    snprintf(buffer, size, "%s", r.name);
    return 0;
}

} // namespace

extern "C" {

int dnsdefaultservers(nadr *servers, int count)
{
    if (count < 0 || (count > 0 && !servers)) {
        set_lasterror("%s", "No room for the servers");
        return -1;
    }
    auto state = std::make_unique<struct __res_state>();
    memset(state.get(), 0, sizeof *state);
    if (open_state(state.get()) != 0) {
        set_lasterror("%s", "Cannot read the resolver configuration");
        return -1;
    }
    int stored = 0;
    const int asked = std::min(state->nscount, 3);
    for (int i = 0; i < asked && stored < count; ++i) {
        // IPv4 servers sit in nsaddr_list; an IPv6 one leaves its family 0 there and lives in
        // the extension's list.
        const sockaddr *sa = nullptr;
        if (state->nsaddr_list[i].sin_family == AF_INET)
            sa = reinterpret_cast<const sockaddr *>(&state->nsaddr_list[i]);
        else if (state->_u._ext.nsaddrs[i] && state->_u._ext.nsaddrs[i]->sin6_family == AF_INET6)
            sa = reinterpret_cast<const sockaddr *>(state->_u._ext.nsaddrs[i]);
        if (sa)
            servers[stored++] = nadr_fromsockaddr(sa);
    }
    close_state(state.get());
    return stored;
}

dnshandle *dns_open_handle(nadr server)
{
    if (server.family != AF_INET && server.family != AF_INET6) {
        nadr_internal::fail_family();
        return nullptr;
    }
    return new dnshandle(&server);
}

void dns_close_handle(dnshandle *handle)
{
    if (handle)
        handle->deref();
}

void dns_cancel_handle(dnshandle *handle)
{
    if (handle)
        handle->cancel();
}

void dns_cancel_all(void)
{
    cancel_all_state &all = cancel_all();
    all.cancelled.store(true);
    if (all.fd >= 0)
        (void)eventfd_write(all.fd, 1);
    std::lock_guard<std::mutex> hold(all.mutex);
    for (resolver *r : all.waiters)
        r->wake();
}

int dnslookupname(dnshandle *handle, const char *name, nadr *addresses, int count, int timeout_ms,
                  int *elapsed_out, int *ttl_out)
{
    if (!name || !*name) {
        set_lasterror("%s", "No name to look up");
        return -1;
    }
    if (!addresses || count < 1) {
        set_lasterror("%s", "No room for addresses");
        return -1;
    }
    // A numeric address needs no query. string_to_address reports a non-numeric text as a
    // failure; that is no failure of this lookup, so the caller's last error is kept.
    char saved[1024];
    snprintf(saved, sizeof saved, "%s", getlastnetworkerror());
    nadr numeric;
    if (string_to_address(name, &numeric)) {
        addresses[0] = numeric;
        return 1;
    }
    set_lasterror("%s", saved);
    if (strlen(name) > 255) {
        set_lasterror("%s", "Host name too long");
        return -1;
    }

    const auto deadline = deadline_after(timeout_ms);
    handle_ref h(handle);
    int stored = 0, answered = 0, ttl = DNS_NO_TTL;
    int64_t total_us = 0;
    bool timed_out = false;
    std::string why;
    for (const int type : {DNS_TYPE_A, DNS_TYPE_AAAA}) {
        if (stored >= count)
            break;
        dnsresult r;
        bool ok = false;
        if (run_query(h.h, name, type, deadline, &r, &ok, &why) != 0) {
            timed_out = true;
            break; // the deadline has passed: no time is left for the other query
        }
        if (ok) {
            ++answered;
            total_us += r.elapsed;
        }
        const int take = std::min(r.count, count - stored);
        std::copy_n(r.addresses, take, addresses + stored);
        stored += take;
        if (take > 0)
            ttl = std::min(ttl, r.ttl);
    }
    if (elapsed_out)
        *elapsed_out = answered ? static_cast<int>(total_us / answered) : 0;
    if (ttl_out)
        *ttl_out = ttl;
    if (stored == 0) {
        if (!timed_out)
            set_lasterror("No address found for \"%s\"%s%s", name, why.empty() ? "" : ": ",
                          why.c_str());
        return -1;
    }
    return stored;
}

int dnslookupaddr(dnshandle *handle, char *buffer, size_t size, int timeout_ms, int *elapsed_out,
                  int *ttl_out, nadr address)
{
    return lookup_address(handle, buffer, size, timeout_ms, elapsed_out, ttl_out, address, nullptr);
}

int dns_hostbyname(const char *name, nadr *addresses, int count, int timeout_s, int *ttl_out)
{
    if (ttl_out)
        *ttl_out = 300;
    return dnslookupname(nullptr, name, addresses, count, seconds_to_ms(timeout_s), nullptr,
                         ttl_out);
}

int dns_hostbyaddr(char *buffer, size_t size, int timeout_s, int *ttl_out, nadr address)
{
    if (ttl_out)
        *ttl_out = 300;
    bool answered = false;
    const int rc = lookup_address(nullptr, buffer, size, seconds_to_ms(timeout_s), nullptr, ttl_out,
                                  address, &answered);
    return rc != 0 && !answered ? DNS_NO_ANSWER : rc;
}

int dns_lookup_name(const char *name, nadr *addresses, int capacity, int timeout_s)
{
    return _dnsresolver(timeout_s).lookup_name(name, addresses, capacity);
}

int dns_lookup_addr(const struct sockaddr *address, char *buffer, size_t size, int timeout_s)
{
    return _dnsresolver(timeout_s).lookup_address(address, buffer, size);
}

} // extern "C"
