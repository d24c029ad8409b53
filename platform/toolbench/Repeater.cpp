// Repeater passes: the timer thread posts a pass to the repeater's queue and books the next
// deadline from the previous one, so the period does not drift with the work's own run time.
#include "Repeater.h"
#include "MasterTimer.h"
#include "Timeval.h"

#include <QDebug>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct Repeater::State : std::enable_shared_from_this<Repeater::State> {
    explicit State(const QString &label) : queue(label), label(label) {}

    WrapDispatchQueue queue;
    const QString label;
    std::mutex mutex;
    std::condition_variable idle;
    std::function<void()> work;
    MasterTimer::Clock::duration period{};
    double seconds = 0;
    MasterTimer::Clock::time_point due{};
    MasterTimer::Id timer = 0;
    uint64_t generation = 0;
    bool running = false;
    bool cancelled = false; // by cancel(): the repeater's end waits for no pass
    bool busy = false;
    std::thread::id worker;
    uint64_t passes = 0;
    uint64_t skipped = 0;
    int64_t totalUsec = 0;
    int64_t maxUsec = 0;

    // Holds `mutex`.
    void arm()
    {
        std::weak_ptr<State> weak = weak_from_this();
        const uint64_t gen = generation;
        timer = MasterTimer::shared().schedule(due, [weak, gen] {
            if (auto self = weak.lock()) {
                self->fire(gen);
            }
        });
    }

    void fire(uint64_t gen)
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (!running || gen != generation) {
            return;
        }
        const auto now = MasterTimer::Clock::now();
        due += period;
        if (due <= now) {
            due = now + period;
        }
        arm();
        if (busy) {
            ++skipped;
            return;
        }
        busy = true;
        std::weak_ptr<State> weak = weak_from_this();
        queue.async([weak, gen] {
            if (auto self = weak.lock()) {
                self->pass(gen);
            }
        });
    }

    void pass(uint64_t gen)
    {
        std::function<void()> todo;
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (!running || gen != generation) {
                busy = false;
                idle.notify_all();
                return;
            }
            todo = work;
            worker = std::this_thread::get_id();
        }
        const auto begin = std::chrono::steady_clock::now();
        try {
            todo();
        } catch (const std::exception &e) {
            qWarning("repeater %s: work threw: %s", qUtf8Printable(label), e.what());
        } catch (...) {
            qWarning("repeater %s: work threw", qUtf8Printable(label));
        }
        const int64_t usec = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count();
        std::lock_guard<std::mutex> hold(mutex);
        ++passes;
        totalUsec += usec;
        maxUsec = std::max(maxUsec, usec);
        worker = std::thread::id();
        busy = false;
        idle.notify_all();
    }
};

namespace
{
std::mutex s_registryMutex;
std::vector<std::weak_ptr<Repeater::State>> s_registry;

MasterTimer::Clock::duration toPeriod(double seconds)
{
    // A period must be positive and finite; anything else becomes one millisecond.
    if (!std::isfinite(seconds) || seconds < 0.001) {
        seconds = 0.001;
    }
    return std::chrono::duration_cast<MasterTimer::Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
}
} // namespace

Repeater::Repeater(const QString &label) : m_state(std::make_shared<State>(label))
{
    std::lock_guard<std::mutex> hold(s_registryMutex);
    std::erase_if(s_registry, [](const auto &w) { return w.expired(); });
    s_registry.push_back(m_state);
}

Repeater::~Repeater()
{
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        cancelled = m_state->cancelled;
    }
    if (!cancelled)
        stop();
}

void Repeater::start(double seconds, std::function<void()> work)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    if (m_state->running) {
        MasterTimer::shared().cancel(m_state->timer);
    }
    ++m_state->generation;
    m_state->cancelled = false;
    m_state->work = std::move(work);
    m_state->seconds = seconds;
    m_state->period = toPeriod(seconds);
    m_state->due = MasterTimer::Clock::now() + m_state->period;
    m_state->running = true;
    m_state->arm();
}

void Repeater::set_interval(double seconds)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    const auto old = m_state->period;
    m_state->seconds = seconds;
    m_state->period = toPeriod(seconds);
    if (!m_state->running) {
        return;
    }
    MasterTimer::shared().cancel(m_state->timer);
    ++m_state->generation;
    // The last pass fell one old period before the pending deadline.
    m_state->due = m_state->due - old + m_state->period;
    const auto now = MasterTimer::Clock::now();
    if (m_state->due < now) {
        m_state->due = now;
    }
    m_state->arm();
}

void Repeater::stop()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->running) {
        MasterTimer::shared().cancel(m_state->timer);
    }
    m_state->running = false;
    ++m_state->generation;
    if (m_state->worker == std::this_thread::get_id()) {
        return; // called from the work itself: the pass ends when the work returns
    }
    // A pass that has not begun yet sees running == false and returns without the work.
    m_state->idle.wait(lock, [this] { return m_state->worker == std::thread::id(); });
}

void Repeater::cancel()
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    if (m_state->running) {
        MasterTimer::shared().cancel(m_state->timer);
    }
    m_state->running = false;
    m_state->cancelled = true;
    ++m_state->generation;
}

bool Repeater::running() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->running;
}

double Repeater::interval() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->seconds;
}

QString Repeater::label() const
{
    return m_state->label;
}

QList<RepeaterStats> Repeater::statistics()
{
    std::vector<std::shared_ptr<State>> live;
    {
        std::lock_guard<std::mutex> hold(s_registryMutex);
        for (const auto &w : s_registry) {
            if (auto s = w.lock()) {
                live.push_back(std::move(s));
            }
        }
    }
    QList<RepeaterStats> out;
    for (const auto &s : live) {
        std::lock_guard<std::mutex> hold(s->mutex);
        out.append(RepeaterStats{s->label, s->seconds, s->running, s->passes, s->skipped,
                                 s->totalUsec, s->maxUsec});
    }
    return out;
}
