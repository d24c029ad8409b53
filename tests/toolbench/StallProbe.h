// StallProbe: shows whether the GUI thread kept serving events while something went on (a Stop,
// a window closing). A 10 ms timer on the GUI thread records the longest gap between its ticks;
// a plain thread beside it, sleeping 10 ms at a time, records how late the machine itself woke
// it in the same span, so that a loaded machine is not taken for a GUI thread that waited.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

class StallProbe final : public QObject
{
public:
    // The longest gap the GUI thread may show beyond the machine's own lateness. The blocking
    // waits this guards against last from a helper round trip to seconds; a sanitizer build
    // runs event handling several times slower, so it is given more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr qint64 kBoundMs = 150;
#else
    static constexpr qint64 kBoundMs = 50;
#endif

    StallProbe()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_longest = std::max(m_longest, m_since.restart());
        });
    }
    ~StallProbe() override { stop(); }

    // Starts (again) from no gap.
    void start()
    {
        stop();
        m_longest = 0;
        m_since.start();
        m_timer.start();
        m_late = 0;
        m_running = true;
        m_reference = std::thread([this] {
            while (m_running.load()) {
                const auto before = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - before)
                                      .count();
                m_late = std::max<qint64>(m_late.load(), took - 10);
            }
        });
    }

    // Stops, counting the time since the last tick as a gap too.
    void stop()
    {
        if (m_timer.isActive()) {
            m_longest = std::max(m_longest, m_since.elapsed());
            m_timer.stop();
        }
        m_running = false;
        if (m_reference.joinable())
            m_reference.join();
    }

    // The longest gap between ticks, in milliseconds (the 10 ms period included).
    qint64 longestGapMs() const { return m_longest; }
    // How late the reference thread woke at worst in the same span.
    qint64 machineLatenessMs() const { return m_late.load(); }
    // The bound a gap is held to in this span: the allowance and the machine's lateness.
    qint64 boundMs() const { return kBoundMs + machineLatenessMs(); }
    bool heldUp() const { return longestGapMs() > boundMs(); }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
    std::thread m_reference;
    std::atomic<bool> m_running{false};
    std::atomic<qint64> m_late{0};
};
