// StallProbe: shows whether the GUI thread kept serving events while something went on (a Stop,
// a window closing). A 10 ms timer on the GUI thread records the gaps between its ticks. What a
// gap holds is split with the thread's scheduler counters (/proc/thread-self/schedstat): time on
// a CPU, time waiting for one, and the rest, time the thread was blocked. Only the blocked part
// is held to the bound: a loaded machine or a sanitizer makes work take longer and makes the
// thread wait for a CPU, but only a wait (on a worker, a child, the helper, a lock, a disk)
// blocks it.
//
// Threads that only sleep run beside the GUI thread as controls, one on each processor. The
// machine itself can hold a processor's threads: on a loaded virtual machine, sleeps that should
// end after 10 ms were seen to end after 100 ms, in a process of nothing but sleeps, and the GUI
// thread was seen asleep in the test's own 10 ms pause for 100 ms. A gap while a control was
// held up as well is the machine's, not a wait of the GUI thread, and is not counted.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StallProbe final : public QObject
{
public:
    // The longest the GUI thread may be blocked within one gap. Nothing the GUI thread does on
    // Stop or close waits (settings reach the disk on a thread of their own); what is left is
    // the kernel's and the allocator's share: page faults, a memory map lock, a short lock
    // whose holder was preempted. Six of these tests side by side at a load of 20 on 8 cores
    // (sanitizer build) showed at most 19 ms of it, so 50 ms leaves room for that and still
    // catches any wait on a worker, a child, the helper or the disk.
    static constexpr qint64 kBoundMs = 50;

    StallProbe()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    }
    ~StallProbe() override { stop(); }

    // Starts (again) from no gap; call it on the GUI thread.
    void start()
    {
        stop();
        m_longest = 0;
        m_gaps.clear();
        m_stalls.clear();
        m_span.start();
        m_last = sample();
        m_quit = false;
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
            CPU_SET(0, &cpus);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &cpus))
                m_controls.emplace_back([this, cpu] { control(cpu); });
        m_timer.start();
    }

    // Stops, counting the time since the last tick as a gap too.
    void stop()
    {
        if (m_timer.isActive()) {
            tick();
            m_timer.stop();
        }
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_controls)
            t.join();
        m_controls.clear();
    }

    // The longest gap between ticks (wall clock, the 10 ms period included), in milliseconds.
    qint64 longestGapMs() const { return m_longest; }
    // The longest time the thread was blocked within one gap, and when that gap ended (counted
    // from start()); gaps a control shared are left out.
    qint64 longestBlockedMs() const { return longestOwn().blockedMs; }
    qint64 longestGapEndMs() const { return longestOwn().endMs; }
    qint64 boundMs() const { return kBoundMs; }
    bool heldUp() const { return longestBlockedMs() > boundMs(); }
    // How many gaps had the thread blocked for longer than kBoundMs: a wait on another thread's
    // work comes back with that work (at each refresh, say), a loaded machine's preempted lock
    // holder now and then.
    int gapsOverBound() const
    {
        int over = 0;
        for (const Gap &g : ownGaps())
            over += g.blockedMs > kBoundMs;
        return over;
    }
    // What a failed check says: the longest blocked time against a bound, and when it was.
    std::string describe(qint64 bound = kBoundMs) const
    {
        size_t shared = 0;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            for (const Gap &g : m_gaps)
                shared += g.blockedMs > kBoundMs && sharedWithControl(g);
        }
        return std::to_string(longestBlockedMs()) + " ms blocked (gap " +
               std::to_string(longestGapMs()) + " ms) > " + std::to_string(bound) +
               " ms, ending " + std::to_string(longestGapEndMs()) + " ms after the start; " +
               std::to_string(shared) + " gap(s) over " + std::to_string(kBoundMs) +
               " ms shared with a control";
    }

private:
    struct Sample {
        qint64 wallNs = 0;
        qint64 runNs = -1; // on a CPU plus waiting for one; -1 when the kernel does not say
    };
    // A gap between ticks with the thread blocked for a while, or the control's time held up.
    struct Gap {
        qint64 fromNs = 0, toNs = 0;
        qint64 blockedMs = 0;
        qint64 endMs = 0;
    };
    // The control sleeps this long at a time; held up beyond kControlHeldMs, the machine held it.
    static constexpr qint64 kControlSleepMs = 5;
    static constexpr qint64 kControlHeldMs = 25;

    Sample sample() const
    {
        Sample s;
        s.wallNs = m_span.nsecsElapsed();
        QFile f(QStringLiteral("/proc/thread-self/schedstat"));
        if (f.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = f.readAll().simplified().split(' ');
            if (fields.size() >= 2)
                s.runNs = fields[0].toLongLong() + fields[1].toLongLong();
        }
        return s;
    }

    static qint64 blockedMs(const Sample &from, const Sample &to)
    {
        const qint64 wall = to.wallNs - from.wallNs;
        return (from.runNs < 0 || to.runNs < 0 ? wall : wall - (to.runNs - from.runNs)) / 1000000;
    }

    void tick()
    {
        const Sample now = sample();
        m_longest = std::max(m_longest, (now.wallNs - m_last.wallNs) / 1000000);
        const qint64 blocked = blockedMs(m_last, now);
        if (blocked > kControlSleepMs) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_gaps.push_back({m_last.wallNs, now.wallNs, blocked, now.wallNs / 1000000});
        }
        m_last = now;
    }

    // A control, on its processor: sleeps, and notes each stretch it was blocked far beyond its
    // sleep. Its files are read outside the lock, which the GUI thread takes at every tick.
    void control(int cpu)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        Sample last = sample();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_wake.wait_for(lock, std::chrono::milliseconds(kControlSleepMs),
                                    [this] { return m_quit; }))
                    return;
            }
            const Sample now = sample();
            const qint64 held = blockedMs(last, now);
            if (held > kControlHeldMs) {
                std::lock_guard<std::mutex> hold(m_mutex);
                m_stalls.push_back({last.wallNs, now.wallNs, held, now.wallNs / 1000000});
            }
            last = now;
        }
    }

    // Whether a control was held up during the gap; m_mutex is held.
    bool sharedWithControl(const Gap &g) const
    {
        return std::any_of(m_stalls.begin(), m_stalls.end(), [&](const Gap &s) {
            return s.fromNs < g.toNs && g.fromNs < s.toNs;
        });
    }

    std::vector<Gap> ownGaps() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<Gap> own;
        for (const Gap &g : m_gaps)
            if (!sharedWithControl(g))
                own.push_back(g);
        return own;
    }

    Gap longestOwn() const
    {
        Gap longest;
        for (const Gap &g : ownGaps())
            if (g.blockedMs > longest.blockedMs)
                longest = g;
        return longest;
    }

    QTimer m_timer;
    QElapsedTimer m_span;
    Sample m_last;
    qint64 m_longest = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    std::vector<std::thread> m_controls;
    std::vector<Gap> m_gaps;   // the GUI thread's, blocked beyond the control's sleep
    std::vector<Gap> m_stalls; // the controls'
};
