// The exit gate: a count of holds and a closed flag. A hold counts itself before it looks at the
// flag and the close sets the flag before it looks at the count (both sequentially consistent),
// so either the hold sees the gate closed or the close sees the hold.
#include "ExitGate.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace
{
std::atomic<bool> g_closed{false};
std::atomic<long> g_holds{0};
std::atomic<bool> g_drained{false};

struct Waiter {
    std::mutex mutex;
    std::condition_variable cond;
    // Stopped by the close, after the flag is set.
    std::stop_source closing;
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

// ---- HandedCall

struct ExitGate::HandedCall::State {
    enum class Phase { Queued, Running, Done, GivenUp };
    std::mutex mutex;
    std::condition_variable_any cond;
    Phase phase = Phase::Queued;
    const std::function<void()> *work;
    std::exception_ptr error;
};

ExitGate::HandedCall::HandedCall(const std::function<void()> &work)
    : m_state(std::make_shared<State>())
{
    m_state->work = &work;
}

std::function<void()> ExitGate::HandedCall::task() const
{
    return [state = m_state] {
        {
            std::lock_guard<std::mutex> hold(state->mutex);
            if (state->phase != State::Phase::Queued)
                return;
            state->phase = State::Phase::Running;
        }
        std::exception_ptr error;
        try {
            (*state->work)();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(state->mutex);
        state->error = error;
        state->phase = State::Phase::Done;
        state->cond.notify_all();
    };
}

bool ExitGate::HandedCall::wait()
{
    State &s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto done = [&s] { return s.phase == State::Phase::Done; };
    if (!s.cond.wait(lock, closingToken(), done)) {
        if (s.phase == State::Phase::Queued) {
            s.phase = State::Phase::GivenUp;
            return false;
        }
        s.cond.wait(lock, done);
    }
    if (s.error)
        std::rethrow_exception(s.error);
    return true;
}

// ---- The gate

bool ExitGate::closing()
{
    return g_closed.load();
}

std::stop_token ExitGate::closingToken()
{
    return waiter().closing.get_token();
}

bool ExitGate::close(std::chrono::steady_clock::time_point deadline)
{
    Waiter &w = waiter();
    std::unique_lock<std::mutex> lock(w.mutex);
    g_closed.store(true);
    // Outside the lock: the callbacks it runs (calls waiting on the GUI thread or on the pool)
    // take locks of their own.
    lock.unlock();
    w.closing.request_stop();
    lock.lock();
    if (!w.cond.wait_until(lock, deadline, [] { return g_holds.load() == 0; }))
        return false;
    g_drained.store(true);
    return true;
}

bool ExitGate::drained()
{
    return g_drained.load();
}
