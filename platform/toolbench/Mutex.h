// A plain, non-recursive lock with block helpers. Taking it twice on one thread is a bug in the
// caller (it deadlocks), as with the mutexes the rest of the system was designed around.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

class Condition;

class Mutex final
{
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void acquire() { m_mutex.lock(); }
    void release() { m_mutex.unlock(); }
    bool try_acquire() { return m_mutex.try_lock(); }

    // Runs the closure holding the lock and returns its value; the lock is released on the way
    // out, also when the closure throws.
    template <class F> decltype(auto) acquire_block(F &&f)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return std::forward<F>(f)();
    }

    // Runs the closure with the lock released (the caller holds it), taking it back afterwards.
    template <class F> decltype(auto) release_block(F &&f)
    {
        struct Retake {
            std::mutex &m;
            ~Retake() { m.lock(); }
        } retake{m_mutex};
        m_mutex.unlock();
        return std::forward<F>(f)();
    }

    // Lockable, so std::lock_guard and std::unique_lock take it too.
    void lock() { acquire(); }
    void unlock() { release(); }
    bool try_lock() { return try_acquire(); }

private:
    friend class Condition;
    std::mutex m_mutex;
};
