// StallProbe: shows whether the GUI thread kept serving events while something went on (a Stop,
// a window closing). A 10 ms timer on the GUI thread records the gaps between its ticks. What a
// gap holds is split with the thread's scheduler counters (/proc/thread-self/schedstat): time on
// a CPU, time waiting for one, and the rest, time the thread was blocked. Only the blocked part
// is held to the bound: a loaded machine or a sanitizer makes work take longer and makes the
// thread wait for a CPU, but only a wait (on a worker, a child, the helper, a lock, a disk)
// blocks it.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <string>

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
        m_longest = m_longestBlocked = m_longestEnd = 0;
        m_over = 0;
        m_span.start();
        m_last = sample();
        m_timer.start();
    }

    // Stops, counting the time since the last tick as a gap too.
    void stop()
    {
        if (m_timer.isActive()) {
            tick();
            m_timer.stop();
        }
    }

    // The longest gap between ticks (wall clock, the 10 ms period included), in milliseconds.
    qint64 longestGapMs() const { return m_longest; }
    // The longest time the thread was blocked within one gap, and when that gap ended (counted
    // from start()).
    qint64 longestBlockedMs() const { return m_longestBlocked; }
    qint64 longestGapEndMs() const { return m_longestEnd; }
    qint64 boundMs() const { return kBoundMs; }
    bool heldUp() const { return longestBlockedMs() > boundMs(); }
    // How many gaps had the thread blocked for longer than kBoundMs: a wait on another thread's
    // work comes back with that work (at each refresh, say), a loaded machine's preempted lock
    // holder now and then.
    int gapsOverBound() const { return m_over; }
    // What a failed check says: the longest blocked time against a bound, and when it was.
    std::string describe(qint64 bound = kBoundMs) const
    {
        return std::to_string(longestBlockedMs()) + " ms blocked (gap " +
               std::to_string(longestGapMs()) + " ms) > " + std::to_string(bound) +
               " ms, ending " + std::to_string(longestGapEndMs()) + " ms after the start";
    }

private:
    struct Sample {
        qint64 wallNs = 0;
        qint64 runNs = -1; // on a CPU plus waiting for one; -1 when the kernel does not say
    };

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

    void tick()
    {
        const Sample now = sample();
        const qint64 gap = (now.wallNs - m_last.wallNs) / 1000000;
        const qint64 blocked =
            now.runNs < 0 || m_last.runNs < 0
                ? gap
                : (now.wallNs - m_last.wallNs - (now.runNs - m_last.runNs)) / 1000000;
        m_longest = std::max(m_longest, gap);
        m_over += blocked > kBoundMs;
        if (blocked > m_longestBlocked) {
            m_longestBlocked = blocked;
            m_longestEnd = now.wallNs / 1000000;
        }
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_span;
    Sample m_last;
    qint64 m_longest = 0;
    qint64 m_longestBlocked = 0;
    qint64 m_longestEnd = 0;
    int m_over = 0;
};
