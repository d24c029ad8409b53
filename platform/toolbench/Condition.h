// A condition variable used with a Mutex: timed waits in microseconds, an absolute wait until a
// Timeval, broadcast, and a wait loop that repeats work until a predicate turns false.
#pragma once

#include "Mutex.h"
#include "Timeval.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>

class Condition final
{
public:
    Condition() = default;
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;

    // The caller holds `mutex`; it is released while waiting and held again on return.
    // usecs < 0 waits without a time-out. Returns true when woken by broadcast() or signal(),
    // false when the time-out passed first. As with any condition, the state it stands for is
    // changed under `mutex` before the broadcast, and callers re-check it.
    bool wait(Mutex &mutex, int64_t usecs = -1);

    // Waits until the given wall-clock time (of the Timeval clock) or a broadcast; false when
    // the time was reached.
    bool waituntil(Mutex &mutex, const Timeval &deadline);

    void broadcast();
    void signal();

    // Takes `mutex`, runs `initialise`, then while `predicate` holds runs `body` and waits up to
    // `usecs` (or until a broadcast) before the next pass; releases `mutex` at the end. All three
    // closures run holding the mutex.
    void waitloop(Mutex &mutex, const std::function<void()> &initialise,
                  const std::function<bool()> &predicate, const std::function<void()> &body,
                  int64_t usecs);

private:
    std::condition_variable m_cond;
    std::atomic<uint64_t> m_generation{0}; // moves on at every broadcast or signal
};
