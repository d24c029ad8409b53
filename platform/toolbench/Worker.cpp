// The worker's shared state: the stop request, its waiters and wakers, and the end.
#include "Worker.h"

#include "MainThread.h"

#include <QDebug>

#include <condition_variable>
#include <mutex>
#include <vector>

struct StopToken::State {
    std::mutex mutex; // guards the fields below; never held while a waker or the work runs
    std::condition_variable cond;
    bool stop = false;
    bool done = false;
    std::vector<std::function<void()>> wakers;

    void requestStop()
    {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (stop)
                return;
            stop = true;
            wake.swap(wakers);
        }
        cond.notify_all();
        for (const auto &w : wake)
            w();
    }
};

bool StopToken::stopRequested() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->stop;
}

bool StopToken::waitFor(std::chrono::microseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cond.wait_for(lock, timeout, [this] { return m_state->stop; });
}

void StopToken::wait() const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->cond.wait(lock, [this] { return m_state->stop; });
}

void StopToken::onStop(std::function<void()> wake) const
{
    {
        std::lock_guard<std::mutex> hold(m_state->mutex);
        if (!m_state->stop) {
            m_state->wakers.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

Worker::Worker(const QString &label) : m_state(std::make_shared<StopToken::State>()), m_queue(label)
{
}

Worker::~Worker()
{
    m_state->requestStop();
}

void Worker::start(Work work, std::function<void()> finished)
{
    if (m_started) {
        qWarning("Worker %s: started twice", qPrintable(m_queue.label()));
        return;
    }
    m_started = true;
    m_queue.async([state = m_state, work = std::move(work), finished = std::move(finished)] {
        try {
            work(StopToken(state));
        } catch (const std::exception &e) {
            qWarning("Worker: work threw: %s", e.what());
        } catch (...) {
            qWarning("Worker: work threw");
        }
        {
            std::lock_guard<std::mutex> hold(state->mutex);
            state->done = true;
            state->wakers.clear(); // what they would wake has ended
        }
        if (finished)
            main_async(finished);
    });
}

void Worker::stop()
{
    m_state->requestStop();
}

bool Worker::stopping() const
{
    return StopToken(m_state).stopRequested();
}

bool Worker::finished() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->done;
}

StopToken Worker::token() const
{
    return StopToken(m_state);
}
