// The one timer thread behind every Repeater and delayed queue closure. Deadlines are on the
// steady clock, so a change of the wall clock neither bunches nor stalls periodic work.
// The application starts it at launch and stops it at shutdown; a deadline that falls due after
// stop() is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class MasterTimer final
{
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    static MasterTimer &shared();

    void start();
    void stop();
    bool running() const;

    // Calls `fire` on the timer thread at `when`; it must only hand work on (to a queue).
    // Before the first start() the timer starts itself; after stop() nothing fires.
    Id schedule(Clock::time_point when, std::function<void()> fire);
    Id scheduleAfter(double seconds, std::function<void()> fire);
    // True when the entry was still waiting and is now gone.
    bool cancel(Id id);

private:
    MasterTimer() = default;
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> m_due;
    std::map<Id, decltype(m_due)::iterator> m_byId;
    Id m_next = 1;
    bool m_running = false;
    bool m_stopped = false;
    std::thread m_thread;
};
