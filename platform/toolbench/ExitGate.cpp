// The exit gate: a count of holds and a closed flag. A hold counts itself before it looks at the
// flag and the close sets the flag before it looks at the count (both sequentially consistent),
// so either the hold sees the gate closed or the close sees the hold.
#include "ExitGate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace
{
std::atomic<bool> g_closed{false};
std::atomic<long> g_holds{0};
std::atomic<bool> g_drained{false};

struct Waiter {
    std::mutex mutex;
    std::condition_variable cond;
};
Waiter &waiter()
{
    // Never destroyed: a hold may be let go of on another thread while the process exits.
    static Waiter *w = new Waiter;
    return *w;
}

void release()
{
    if (g_holds.fetch_sub(1) == 1 && g_closed.load()) {
        std::lock_guard<std::mutex> hold(waiter().mutex);
        waiter().cond.notify_all();
    }
}
} // namespace

ExitGate::Hold::Hold()
{
    g_holds.fetch_add(1);
    m_held = !g_closed.load();
    if (!m_held)
        release();
}

ExitGate::Hold::~Hold()
{
    if (m_held)
        release();
}

bool ExitGate::closing()
{
    return g_closed.load();
}

bool ExitGate::close(std::chrono::steady_clock::time_point deadline)
{
    Waiter &w = waiter();
    std::unique_lock<std::mutex> lock(w.mutex);
    g_closed.store(true);
    if (!w.cond.wait_until(lock, deadline, [] { return g_holds.load() == 0; }))
        return false;
    g_drained.store(true);
    return true;
}

bool ExitGate::drained()
{
    return g_drained.load();
}
