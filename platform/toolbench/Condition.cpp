// Condition waits on top of std::condition_variable, adopting the Mutex's own std::mutex.
#include "Condition.h"

#include <chrono>

bool Condition::wait(Mutex &mutex, int64_t usecs)
{
    // A broadcast moves the generation on; waking without that is spurious and waits on.
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    const uint64_t generation = m_generation.load();
    const auto woken = [&] { return m_generation.load() != generation; };
    bool result = true;
    if (usecs < 0) {
        m_cond.wait(lock, woken);
    } else {
        result = m_cond.wait_for(lock, std::chrono::microseconds(usecs), woken);
    }
    lock.release(); // the caller keeps holding the mutex
    return result;
}

bool Condition::waituntil(Mutex &mutex, const Timeval &deadline)
{
    // The deadline is a wall-clock value; wait for the remaining span on the steady clock so that
    // a clock step does not stretch the wait.
    const int64_t remaining = -deadline.elapsed();
    if (remaining <= 0) {
        return false;
    }
    return wait(mutex, remaining);
}

void Condition::broadcast()
{
    ++m_generation;
    m_cond.notify_all();
}

void Condition::signal()
{
    ++m_generation;
    m_cond.notify_one();
}

void Condition::waitloop(Mutex &mutex, const std::function<void()> &initialise,
                         const std::function<bool()> &predicate, const std::function<void()> &body,
                         int64_t usecs)
{
    std::lock_guard<Mutex> hold(mutex);
    if (initialise) {
        initialise();
    }
    while (predicate()) {
        if (body) {
            body();
        }
        if (!predicate()) {
            break;
        }
        wait(mutex, usecs);
    }
}
