// The shared capture monitor: capture descriptors come from the privileged helper ("bpf"
// request, an AF_PACKET socket on Linux with the memory-mapped ring that the loop reads). Linux
// has no pktap interfaces, so every capture reads the real interface and packets carry pid -1;
// process attribution comes from socket listings.
#include "NetworkMonitor.h"

#include "PathlarkHelper.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace
{
constexpr int kLoopTimeoutMs = 100;
constexpr int kSnapLength = 128;

// Packet loops still running (a stopped capture's loop is woken and ends at once), so that
// shutdown can wait for them before the process tears down the library's state.
std::mutex s_loopsMutex;
std::condition_variable s_loopsDone;
int s_loops = 0;
} // namespace

// What a running loop knows of its capture: the monitor (kept alive until the loop ends, which
// is at once after a stop) and the generation it belongs to.
struct BPFMonitor::LoopContext {
    std::shared_ptr<BPFMonitor> monitor;
    uint64_t generation;
};

BPFMonitor::BPFMonitor(const QString &intf, bool promisc, bool answers)
    : m_interface(intf), m_answers(answers), m_promisc(promisc)
{
}

int BPFMonitor::idleTickMs() const
{
    return kLoopTimeoutMs;
}

QString BPFMonitor::queueLabel() const
{
    return QStringLiteral("netmonitor.") + m_interface;
}

void BPFMonitor::waitIdle()
{
    while (m_busy || m_starting)
        m_cond.wait(m_mutex);
}

void BPFMonitor::tellEnded(const std::vector<BPFMonitorHandler *> &handlers, const QString &why)
{
    if (handlers.empty())
        return;
    m_busy = true;
    m_mutex.release_block([&] {
        for (BPFMonitorHandler *h : handlers)
            h->captureEnded(why);
    });
    m_busy = false;
    m_cond.broadcast();
}

bool BPFMonitor::addContext(BPFMonitorHandler *ctx, bool promisc, QString *error)
{
    std::lock_guard<Mutex> hold(m_mutex);
    waitIdle();
    if (m_retired)
        return false;
    if (addContextLocked(ctx, promisc, true))
        return true;
    if (error != nullptr)
        *error = m_error;
    return false;
}

bool BPFMonitor::addContextLocked(BPFMonitorHandler *ctx, bool promisc, bool append)
{
    if (append)
        m_contexts.push_back(ctx);
    if (m_queue && (m_promisc || !promisc))
        return true;
    // Not running, or running plain while this client wants promiscuous: (re)start, keeping
    // the handlers that the stop empties.
    std::vector<BPFMonitorHandler *> keep = m_contexts;
    stopMonitor();
    m_promisc = promisc;
    startMonitor();
    if (!m_queue) {
        // No capture: nobody is registered. Those that were lose theirs and are told; the
        // handler being added hears it from the caller's answer.
        m_contexts.clear();
        if (append)
            keep.erase(std::find(keep.begin(), keep.end(), ctx));
        tellEnded(keep, m_error);
        return false;
    }
    m_contexts = std::move(keep);
    return true;
}

void BPFMonitor::restartMonitor(bool promisc)
{
    addContextLocked(nullptr, promisc, false);
}

void BPFMonitor::removeContext(BPFMonitorHandler *ctx)
{
    std::lock_guard<Mutex> hold(m_mutex);
    waitIdle();
    removeContextLocked(ctx);
}

void BPFMonitor::removeContextLocked(BPFMonitorHandler *ctx)
{
    if (m_contexts.empty()) {
        stopMonitor();
        return;
    }
    const auto it = std::find(m_contexts.begin(), m_contexts.end(), ctx);
    if (it == m_contexts.end())
        return;
    m_contexts.erase(it);
    if (m_contexts.empty())
        stopMonitor();
}

CaptureStats BPFMonitor::stats()
{
    CaptureStats s;
    std::lock_guard<Mutex> hold(m_mutex);
    if (m_bpf >= 0 && bpf_stats(m_bpf, &s.received, &s.dropped) != 0)
        s = CaptureStats{};
    return s;
}

bool BPFMonitor::running()
{
    std::lock_guard<Mutex> hold(m_mutex);
    return m_queue.has_value();
}

bool BPFMonitor::promiscuous()
{
    std::lock_guard<Mutex> hold(m_mutex);
    return m_promisc;
}

QString BPFMonitor::actualInterface()
{
    std::lock_guard<Mutex> hold(m_mutex);
    return m_actual_interface;
}

int BPFMonitor::contextCount()
{
    std::lock_guard<Mutex> hold(m_mutex);
    return static_cast<int>(m_contexts.size());
}

QString BPFMonitor::lastError()
{
    std::lock_guard<Mutex> hold(m_mutex);
    return m_error;
}

int BPFMonitor::ringSize()
{
    std::lock_guard<Mutex> hold(m_mutex);
    return m_bpf >= 0 ? bpf_ring_size(m_bpf) : 0;
}

void BPFMonitor::startMonitor()
{
    if (m_queue)
        return;
    m_uses_pktap = false; // no pktap on Linux: always the real interface
    // The helper may take long to answer: other clients of this monitor wait for the start
    // through m_starting, not on the lock.
    m_starting = true;
    const QString intf = m_interface;
    const bool promisc = m_promisc;
    const bool answers = m_answers;
    QString why;
    const int fd = m_mutex.release_block([&] {
        const int got = PathlarkHelper::shared().socket_BPF(intf, promisc);
        if (got < 0)
            why = QString::fromUtf8(getlastnetworkerror());
        // Answers are read as they come. Should the ring stay, they still come, a little late.
        else if (answers)
            bpf_immediate(got);
        return got;
    });
    m_starting = false;
    m_cond.broadcast();
    if (fd < 0) {
        m_error = why.isEmpty() ? QStringLiteral("no capture descriptor for %1").arg(intf) : why;
        return;
    }
    m_actual_interface = m_interface;
    m_queue.emplace(queueLabel());
    m_bpf = fd;
    // Without it (no descriptor left) a stopped loop still ends, at its next tick.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_wake = wake;
    const int tick = idleTickMs();
    const uint64_t generation = ++m_generation;
    auto context = std::make_shared<LoopContext>(LoopContext{shared_from_this(), generation});
    {
        std::lock_guard<std::mutex> hold(s_loopsMutex);
        ++s_loops;
    }
    m_queue->async([context, fd, wake, tick] {
        const int rc = bpf_burst_loop_wakeable(fd, wake, tick, kSnapLength, context.get(),
                                               &BPFMonitor::loopCallback);
        const QString why = rc < 0 ? QString::fromUtf8(getlastnetworkerror()) : QString();
        {
            BPFMonitor &self = *context->monitor;
            std::lock_guard<Mutex> hold(self.m_mutex);
            self.waitIdle();
            if (self.m_generation == context->generation) {
                // The capture ended on its own: its handlers learn why.
                self.m_error = why.isEmpty() ? QStringLiteral("the capture on %1 ended")
                                                   .arg(self.m_interface)
                                             : why;
                const std::vector<BPFMonitorHandler *> ended = self.m_contexts;
                self.m_bpf = -1; // closed below
                self.stopMonitor();
                self.tellEnded(ended, self.m_error);
            }
        }
        // The loop owns its descriptor until here, so the number cannot be reused by another
        // capture while this loop might still read it, nor read by stats() once closed.
        bpf_close(fd);
        // Written only under the lock and while current, which it is no longer.
        if (wake >= 0)
            close(wake);
        // The loop's reference may be the last one: drop it only with the lock released.
        context->monitor.reset();
        std::lock_guard<std::mutex> hold(s_loopsMutex);
        if (--s_loops == 0)
            s_loopsDone.notify_all();
    });
}

void BPFMonitor::stopMonitor()
{
    if (!m_queue)
        return;
    // The descriptor is closed by its loop as it ends, at once: it is woken for the stop, which
    // it sees in its next record. A pktap interface would be destroyed here, but none is ever
    // made on Linux.
    if (m_bpf >= 0 && m_uses_pktap)
        PathlarkHelper::shared().pktapDestroy(m_actual_interface);
    if (m_wake >= 0)
        eventfd_write(m_wake, 1);
    m_wake = -1;
    m_bpf = -1;
    ++m_generation;
    m_actual_interface.clear();
    m_queue.reset();
    m_contexts.clear();
}

int BPFMonitor::loopCallback(void *context, const bpf_packet_data *packets, int count)
{
    auto *loop = static_cast<LoopContext *>(context);
    return loop->monitor->handleBurst(packets, size_t(std::max(count, 0)), loop->generation) != 0
               ? 1
               : 0;
}

intptr_t BPFMonitor::handleBurst(const bpf_packet_data *packets, size_t count,
                                 uint64_t generation)
{
    std::vector<BPFMonitorHandler *> removals;
    {
        std::lock_guard<Mutex> hold(m_mutex);
        if (generation != m_generation)
            return -1; // this loop's capture was stopped or replaced
        m_busy = true;
        // No copy of the list is needed: while m_busy is set, adding and removing wait, so the
        // list stays as it is for the whole hand-out even with m_mutex released.
        for (size_t i = 0; i < m_contexts.size(); ++i) {
            BPFMonitorHandler *handler = m_contexts[i];
            const intptr_t answer =
                m_mutex.release_block([&] { return handler->actionBurst(packets, count); });
            if (answer < 0)
                removals.push_back(handler);
        }
        m_busy = false;
        m_cond.broadcast();
    }
    if (removals.empty())
        return 0;
    std::lock_guard<Mutex> hold(m_mutex);
    for (BPFMonitorHandler *handler : removals) {
        waitIdle();
        if (generation != m_generation)
            break; // stopped meanwhile: the handlers are gone already
        removeContextLocked(handler);
    }
    return (m_contexts.empty() || generation != m_generation) ? -1 : 0;
}

NetworkMonitor &NetworkMonitor::shared()
{
    static NetworkMonitor instance;
    return instance;
}

bool NetworkMonitor::waitForLoops(int msecs)
{
    std::unique_lock<std::mutex> hold(s_loopsMutex);
    return s_loopsDone.wait_for(hold, std::chrono::milliseconds(msecs),
                                [] { return s_loops == 0; });
}

std::shared_ptr<BPFMonitor> NetworkMonitor::monitor(const QString &intf, bool answers)
{
    std::lock_guard<Mutex> hold(m_mutex);
    return m_monitors.value(Key(intf, answers));
}

std::shared_ptr<BPFMonitor> NetworkMonitor::registerHandler(const QString &intf, bool promisc,
                                                            BPFMonitorHandler *context,
                                                            QString *error)
{
    const Key key(intf, context != nullptr && context->awaitsAnswers());
    for (;;) {
        std::shared_ptr<BPFMonitor> mon;
        {
            std::lock_guard<Mutex> hold(m_mutex);
            mon = m_monitors.value(key);
            if (!mon) {
                mon = std::make_shared<BPFMonitor>(intf, promisc, key.second);
                m_monitors.insert(key, mon);
            }
        }
        // Outside the registry's lock: adding waits for the current hand-out, whose handlers
        // may themselves register or deregister other interfaces.
        QString why;
        if (mon->addContext(context, promisc, &why))
            return mon;
        if (!why.isEmpty()) {
            if (error != nullptr)
                *error = why;
            forgetIfIdle(mon);
            return nullptr;
        }
    }
}

void NetworkMonitor::deregister(const QString &intf, BPFMonitorHandler *context)
{
    std::shared_ptr<BPFMonitor> mon = monitor(intf, context != nullptr && context->awaitsAnswers());
    if (!mon)
        return;
    mon->removeContext(context);
    forgetIfIdle(mon);
}

void NetworkMonitor::forgetIfIdle(const std::shared_ptr<BPFMonitor> &mon)
{
    const Key key(mon->m_interface, mon->m_answers);
    std::lock_guard<Mutex> hold(m_mutex);
    if (m_monitors.value(key) != mon)
        return;
    std::lock_guard<Mutex> holdMonitor(mon->m_mutex);
    if (mon->m_contexts.empty() && !mon->m_queue && !mon->m_starting) {
        mon->m_retired = true;
        m_monitors.remove(key);
    }
}
