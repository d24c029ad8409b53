// The shared worker pool behind the serial queues. A queue with work is put on the pool's ready
// list once; a worker drains a batch of it and hands it back, so queues take turns. The pool grows
// when every worker is busy (queued work may block, as the helper's reply queue does) and idle
// workers beyond a small core leave after a while.
#include "WrapDispatchQueue.h"
#include "ExitGate.h"
#include "MasterTimer.h"

#include <QDebug>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

class DispatchQueue
{
public:
    explicit DispatchQueue(const QString &label)
        : m_label(label), m_threadName(label.toUtf8().left(15))
    {
    }
    const QString m_label;
    const QByteArray m_threadName;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_scheduled = false; // on the pool's ready list or being drained
    size_t m_running = 0;     // closures taken from m_tasks and not yet finished
    // The worker draining the queue now (its kernel id), 0 when none.
    std::atomic<pid_t> m_worker{0};
};

namespace
{
thread_local const DispatchQueue *t_current = nullptr;

class Pool
{
public:
    static Pool &shared()
    {
        // Never destroyed: workers may still be blocked in a closure when the process exits.
        static Pool *pool = new Pool;
        return *pool;
    }

    void schedule(std::shared_ptr<DispatchQueue> queue)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_ready.push_back(std::move(queue));
        if (m_ready.size() > m_idle && m_threads < kMaxThreads) {
            ++m_threads;
            std::thread(&Pool::worker, this).detach();
        } else {
            m_cond.notify_one();
        }
    }

private:
    static constexpr size_t kBatch = 16;
    static constexpr size_t kCore = 4;
    // Beyond this many workers, ready queues wait for a worker to come free.
    static constexpr size_t kMaxThreads = 256;

    void worker()
    {
        const pid_t tid = gettid();
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_ready.empty()) {
                ++m_idle;
                const bool woken = m_cond.wait_for(lock, std::chrono::seconds(10),
                                                   [this] { return !m_ready.empty(); });
                --m_idle;
                if (!woken && m_threads > kCore) {
                    --m_threads;
                    return;
                }
                continue;
            }
            std::shared_ptr<DispatchQueue> queue = std::move(m_ready.front());
            m_ready.pop_front();
            lock.unlock();
            const bool more = drain(*queue, tid);
            lock.lock();
            if (more) {
                m_ready.push_back(std::move(queue));
            }
        }
    }

    // Runs up to kBatch closures of the queue on the worker `tid`; true when the queue still has
    // work. Once the application's exit has begun no closure starts (it could reach what the exit
    // destroys): the queue keeps its work and stays marked as scheduled, so nothing puts it on
    // the ready list again.
    static bool drain(DispatchQueue &queue, pid_t tid)
    {
        // Held until the batch's last closure and what it captured are gone; each closure
        // looks at the gate again before it starts.
        const ExitGate::Hold open;
        if (!open)
            return false;
        pthread_setname_np(pthread_self(), queue.m_threadName.constData());
        t_current = &queue;
        queue.m_worker = tid;
        for (size_t n = 0; n < kBatch; ++n) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> hold(queue.m_mutex);
                if (ExitGate::closing()) {
                    queue.m_worker = 0;
                    t_current = nullptr;
                    return false;
                }
                if (queue.m_tasks.empty()) {
                    // Before the queue can be scheduled again and taken by another worker.
                    queue.m_worker = 0;
                    queue.m_scheduled = false;
                    t_current = nullptr;
                    return false;
                }
                task = std::move(queue.m_tasks.front());
                queue.m_tasks.pop_front();
                ++queue.m_running;
            }
            try {
                task();
            } catch (const std::exception &e) {
                qWarning("queue %s: closure threw: %s", queue.m_threadName.constData(), e.what());
            } catch (...) {
                qWarning("queue %s: closure threw", queue.m_threadName.constData());
            }
            task = nullptr; // captured state dies on the queue, before the next closure
            std::lock_guard<std::mutex> hold(queue.m_mutex);
            --queue.m_running;
        }
        t_current = nullptr;
        std::lock_guard<std::mutex> hold(queue.m_mutex);
        queue.m_worker = 0;
        if (queue.m_tasks.empty()) {
            queue.m_scheduled = false;
            return false;
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::shared_ptr<DispatchQueue>> m_ready;
    size_t m_idle = 0;
    size_t m_threads = 0;
};
} // namespace

WrapDispatchQueue::WrapDispatchQueue(const QString &label)
    : m_dispatch(std::make_shared<DispatchQueue>(label))
{
}

void WrapDispatchQueue::async(std::function<void()> work) const
{
    bool schedule = false;
    {
        std::lock_guard<std::mutex> hold(m_dispatch->m_mutex);
        m_dispatch->m_tasks.push_back(std::move(work));
        if (!m_dispatch->m_scheduled) {
            m_dispatch->m_scheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        Pool::shared().schedule(m_dispatch);
    }
}

void WrapDispatchQueue::asyncAfter(double seconds, std::function<void()> work) const
{
    WrapDispatchQueue self = *this;
    MasterTimer::shared().scheduleAfter(
        seconds, [self, work = std::move(work)]() mutable { self.async(std::move(work)); });
}

bool WrapDispatchQueue::isCurrent() const
{
    return t_current == m_dispatch.get();
}

QString WrapDispatchQueue::label() const
{
    return m_dispatch->m_label;
}

size_t WrapDispatchQueue::pending() const
{
    std::lock_guard<std::mutex> hold(m_dispatch->m_mutex);
    return m_dispatch->m_tasks.size() + m_dispatch->m_running;
}

pid_t WrapDispatchQueue::worker() const
{
    return m_dispatch->m_worker.load();
}

bool WrapDispatchQueue::runAndWait(const std::function<void()> &work) const
{
    // After the exit's wait found the pool idle nothing runs there again: the work (a drain, as
    // a destructor at exit asks for) runs here, where it would otherwise wait for ever.
    if (ExitGate::drained()) {
        const DispatchQueue *outer = t_current;
        t_current = m_dispatch.get();
        work();
        t_current = outer;
        return true;
    }
    // While the exit waits for the pool, no closure starts there: the caller goes on without it.
    if (ExitGate::closing())
        return false;
    ExitGate::HandedCall call(work);
    async(call.task());
    return call.wait();
}
