// libnadrdyn: the reusable workers of the DNS client. An idle worker waits a while for the next
// query, then ends; at most MAX_IDLE wait at once. Threads of one process may sit in different
// network namespaces, and a thread starts in its creator's, so a worker only takes queries from
// callers in its own namespace. A forked child starts with no workers. Where a thread's namespace
// cannot be told, each query gets a worker of its own that ends with it.
#include "dns_workers.h"
#include "nadr_internal.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using nadr_internal::set_lasterror;

namespace
{

constexpr size_t MAX_IDLE = 32;
constexpr auto IDLE_TIME = std::chrono::seconds(30);

struct netns_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const netns_id &o) const { return dev == o.dev && ino == o.ino; }
};

std::optional<netns_id> current_netns()
{
    struct stat st;
    if (stat("/proc/thread-self/ns/net", &st) != 0)
        return std::nullopt;
    return netns_id{st.st_dev, st.st_ino};
}

struct worker {
    std::optional<netns_id> netns; // none: never listed idle
    std::condition_variable wake;
    std::function<void()> task; // set by the hand-over while the worker is idle
};

// The idle workers. A forked child gets a fresh list; the parent's stays reachable through
// `previous`, its threads being the parent's.
struct pool {
    std::mutex mutex;
    std::vector<worker *> idle; // the most recently idle last
    pool *previous = nullptr;
};

pool *g_pool = nullptr;

void before_fork()
{
    g_pool->mutex.lock();
}

void after_fork_parent()
{
    g_pool->mutex.unlock();
}

void after_fork_child()
{
    auto *fresh = new pool;
    fresh->previous = g_pool;
    g_pool = fresh;
}

pool &shared_pool()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_pool = new pool;
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    });
    return *g_pool;
}

void worker_main(worker *self, std::function<void()> task)
{
    for (;;) {
        task();
        task = nullptr;
        if (!self->netns)
            break;
        pool &p = shared_pool();
        std::unique_lock<std::mutex> hold(p.mutex);
        if (p.idle.size() >= MAX_IDLE)
            break;
        p.idle.push_back(self);
        // Named idle only once it can be handed a query: no busy name left means it is listed.
        nadr_dns::name_worker(nullptr);
        if (!self->wake.wait_for(hold, IDLE_TIME, [self] { return bool(self->task); })) {
            p.idle.erase(std::find(p.idle.begin(), p.idle.end(), self));
            break;
        }
        task = std::move(self->task);
        self->task = nullptr;
    }
    delete self;
}

} // namespace

namespace nadr_dns
{

void name_worker(const char *what)
{
    std::string full = what ? std::string("dns.lookup.") + what : std::string("dns.idle");
    full.resize(std::min<size_t>(full.size(), 15));
    pthread_setname_np(pthread_self(), full.c_str());
}

bool run_on_worker(std::function<void()> task)
{
    const std::optional<netns_id> here = current_netns();
    pool &p = shared_pool();
    if (here) {
        std::lock_guard<std::mutex> hold(p.mutex);
        for (auto it = p.idle.rbegin(); it != p.idle.rend(); ++it) {
            worker *w = *it;
            if (w->netns == here) {
                p.idle.erase(std::next(it).base());
                w->task = std::move(task);
                w->wake.notify_one();
                return true;
            }
        }
    }
    auto *w = new worker;
    w->netns = here;
    try {
        std::thread(worker_main, w, std::move(task)).detach();
    } catch (const std::system_error &e) {
        delete w;
        set_lasterror("Cannot start a DNS worker: %s", e.what());
        return false;
    }
    return true;
}

} // namespace nadr_dns
