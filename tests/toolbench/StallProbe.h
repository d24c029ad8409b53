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
// thread was seen asleep in the test's own 10 ms pause for 100 ms; a stop of the whole process
// holds every thread alike. A control blocked beyond its sleep was held by the machine, and that
// time, where it falls inside a gap, is the machine's, not a wait of the GUI thread: it is taken
// off the gap's blocked time, and the rest is held to the bound. A gap is never left out whole,
// so a long wait of the GUI thread shows however often the machine held a control meanwhile.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <latch>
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
    ~StallProbe() override
    {
        stop();
        for (int fd : {m_quit, m_stat})
            if (fd >= 0)
                close(fd);
    }

    // Starts (again) from no gap; call it on the GUI thread.
    void start()
    {
        stop();
        m_longest = 0;
        m_gaps.clear();
        m_span.start();
        if (m_stat < 0)
            m_stat = openStat();
        if (m_quit < 0)
            m_quit = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        uint64_t told = 0;
        (void)!read(m_quit, &told, sizeof told);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
            CPU_SET(0, &cpus);
        std::vector<int> mine;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &cpus))
                mine.push_back(cpu);
        m_held.clear();
        for (size_t i = 0; i < mine.size(); ++i)
            m_held.emplace_back();
        // The controls are watching before anything is measured.
        std::latch watching(std::ptrdiff_t(mine.size()));
        for (size_t i = 0; i < mine.size(); ++i)
            m_controls.emplace_back(
                [this, cpu = mine[i], i, &watching] { control(cpu, i, watching); });
        watching.wait();
        m_last = sample(m_stat);
        m_timer.start();
    }

    // Stops, counting the time since the last tick as a gap too.
    void stop()
    {
        if (m_timer.isActive()) {
            tick();
            m_timer.stop();
        }
        const uint64_t quit = 1;
        if (!m_controls.empty())
            (void)!write(m_quit, &quit, sizeof quit);
        for (std::thread &t : m_controls)
            t.join();
        m_controls.clear();
    }

    // The longest gap between ticks (wall clock, the 10 ms period included), in milliseconds.
    qint64 longestGapMs() const { return m_longest; }
    // The longest time the thread was blocked within one gap, less the time the machine held a
    // control there, and when that gap ended (counted from start()).
    qint64 longestBlockedMs() const { return longestCharged().blockedNs / 1000000; }
    qint64 longestGapEndMs() const { return longestCharged().endNs / 1000000; }
    // The machine's time taken off that gap.
    qint64 longestCreditedMs() const { return longestCharged().creditNs / 1000000; }
    qint64 boundMs() const { return kBoundMs; }
    bool heldUp() const { return longestBlockedMs() > boundMs(); }
    // How many gaps had the thread blocked for longer than kBoundMs: a wait on another thread's
    // work comes back with that work (at each refresh, say), a loaded machine's preempted lock
    // holder now and then.
    int gapsOverBound() const
    {
        int over = 0;
        for (const Charged &c : charged())
            over += c.blockedNs / 1000000 > kBoundMs;
        return over;
    }
    // What a failed check says: the longest blocked time against a bound, when it was, and what
    // the machine's holds took off the gaps.
    std::string describe(qint64 bound = kBoundMs) const
    {
        const std::vector<Charged> all = charged();
        Charged longest;
        size_t credited = 0;
        qint64 creditNs = 0;
        for (const Charged &c : all) {
            if (c.blockedNs > longest.blockedNs)
                longest = c;
            credited += c.creditNs > 0;
            creditNs += c.creditNs;
        }
        return std::to_string(longest.blockedNs / 1000000) + " ms blocked (and " +
               std::to_string(longest.creditNs / 1000000) +
               " ms more the machine held a control) > " + std::to_string(bound) +
               " ms, in a gap ending " + std::to_string(longest.endNs / 1000000) +
               " ms after the start; longest gap " + std::to_string(longestGapMs()) +
               " ms; the machine's holds took " + std::to_string(creditNs / 1000000) + " ms off " +
               std::to_string(credited) + " gap(s)";
    }

private:
    struct Sample {
        qint64 wallNs = 0;
        qint64 runNs = -1; // on a CPU plus waiting for one; -1 when the kernel does not say
    };
    // A gap between ticks with the thread blocked for a while.
    struct Gap {
        qint64 fromNs = 0, toNs = 0;
        qint64 blockedNs = 0;
    };
    // A control's stretch between two samples in which it was blocked beyond its sleep: the
    // machine held it for heldNs somewhere in [fromNs, toNs].
    struct Held {
        qint64 fromNs = 0, toNs = 0;
        qint64 heldNs = 0;
    };
    // A gap as charged: its blocked time less the machine's.
    struct Charged {
        qint64 blockedNs = 0;
        qint64 creditNs = 0;
        qint64 endNs = 0;
    };
    // The control sleeps this long at a time. Its stretch between two samples holds that sleep
    // and a little of its own work and timer slack (kControlSlackMs): only what it was blocked
    // beyond both is the machine's.
    static constexpr qint64 kControlSleepMs = 5;
    static constexpr qint64 kControlSlackMs = 1;

    // The calling thread's scheduler counters, read again and again through one descriptor
    // without allocating: an allocator's lock, its holder preempted, would block a control.
    static int openStat() { return open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC); }
    Sample sample(int stat) const
    {
        Sample s;
        s.wallNs = m_span.nsecsElapsed();
        char text[128];
        const ssize_t n = stat < 0 ? -1 : pread(stat, text, sizeof text - 1, 0);
        if (n > 0) {
            text[n] = 0;
            char *run = nullptr, *wait = nullptr;
            const long long onCpu = std::strtoll(text, &run, 10);
            const long long queued = std::strtoll(run, &wait, 10);
            if (run != text && wait != run)
                s.runNs = onCpu + queued;
        }
        return s;
    }

    static qint64 blockedNs(const Sample &from, const Sample &to)
    {
        const qint64 wall = to.wallNs - from.wallNs;
        return from.runNs < 0 || to.runNs < 0 ? wall : wall - (to.runNs - from.runNs);
    }

    void tick()
    {
        const Sample now = sample(m_stat);
        m_longest = std::max(m_longest, (now.wallNs - m_last.wallNs) / 1000000);
        const qint64 blocked = blockedNs(m_last, now);
        if (blocked > kControlSleepMs * 1000000) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_gaps.push_back({m_last.wallNs, now.wallNs, blocked});
        }
        m_last = now;
    }

    // A control, on its processor: sleeps, and notes each stretch it was blocked beyond its
    // sleep. It shares no lock with the other controls or the GUI thread: a lock's holder
    // preempted on a busy machine would block it, and that is no hold of the machine.
    void control(int cpu, size_t index, std::latch &watching)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        Control &mine = m_held[index];
        const int stat = openStat();
        Sample last = sample(stat);
        watching.count_down();
        pollfd quit{m_quit, POLLIN, 0};
        while (poll(&quit, 1, int(kControlSleepMs)) == 0 || !(quit.revents & POLLIN)) {
            const Sample now = sample(stat);
            const qint64 held =
                blockedNs(last, now) - (kControlSleepMs + kControlSlackMs) * 1000000;
            if (held > 0) {
                std::lock_guard<std::mutex> hold(mine.mutex);
                mine.held.push_back({last.wallNs, now.wallNs, held});
            }
            last = now;
        }
        if (stat >= 0)
            close(stat);
    }

    // How long a control was surely held within the gap: where in its stretch the machine held
    // it is not known, so a stretch that reaches outside the gap counts only the part of its
    // held time that cannot lie outside. `held` is one control's, in time order.
    static qint64 heldWithin(const std::vector<Held> &held, const Gap &g)
    {
        qint64 within = 0;
        auto s = std::lower_bound(held.begin(), held.end(), g.fromNs,
                                  [](const Held &h, qint64 from) { return h.toNs <= from; });
        for (; s != held.end() && s->fromNs < g.toNs; ++s) {
            const qint64 inside = std::min(s->toNs, g.toNs) - std::max(s->fromNs, g.fromNs);
            const qint64 outside = (s->toNs - s->fromNs) - inside;
            within += std::max<qint64>(0, s->heldNs - outside);
        }
        return within;
    }

    // Every gap, charged. The machine's share of a gap is the longest any one control was surely
    // held within it: the controls' holds may overlap (a stop of the process holds them all at
    // once), so no more than one of them is taken off.
    std::vector<Charged> charged() const
    {
        std::vector<Gap> gaps;
        std::vector<std::vector<Held>> held;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            gaps = m_gaps;
        }
        for (const Control &c : m_held) {
            std::lock_guard<std::mutex> hold(c.mutex);
            held.push_back(c.held);
        }
        std::vector<Charged> all;
        all.reserve(gaps.size());
        for (const Gap &g : gaps) {
            qint64 credit = 0;
            for (const std::vector<Held> &h : held)
                credit = std::max(credit, heldWithin(h, g));
            credit = std::min(credit, g.blockedNs);
            all.push_back({g.blockedNs - credit, credit, g.toNs});
        }
        return all;
    }

    Charged longestCharged() const
    {
        Charged longest;
        for (const Charged &c : charged())
            if (c.blockedNs > longest.blockedNs)
                longest = c;
        return longest;
    }

    QTimer m_timer;
    QElapsedTimer m_span;
    Sample m_last;
    qint64 m_longest = 0;
    mutable std::mutex m_mutex; // guards m_gaps
    std::vector<Gap> m_gaps;    // the GUI thread's, blocked beyond the control's sleep
    int m_stat = -1;            // the GUI thread's counters
    int m_quit = -1;            // readable when the controls are to end
    std::vector<std::thread> m_controls;
    struct Control {
        mutable std::mutex mutex;
        std::vector<Held> held;
    };
    std::deque<Control> m_held; // each control's
};
