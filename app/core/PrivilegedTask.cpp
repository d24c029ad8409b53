// Privileged processes: the helper starts the child, a reader queue hands its output to the
// main thread.
#include "PrivilegedTask.h"

#include "ExitGate.h"
#include "Logger.h"
#include "MainThread.h"
#include "PathlarkHelper.h"
#include "nadr_addr.h"
#include "nadr_internal.h"

#include <QByteArray>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace
{
// The tasks launched in this process, for the quit.
std::mutex s_liveMutex;
std::vector<std::weak_ptr<PrivilegedTask>> s_live;

// The wait status in the helper's answer to the reap of pid ("reaped: pid: P, status: S").
std::optional<int> reapedStatus(const QString &answer, int32_t pid)
{
    int reaped = 0;
    int status = 0;
    char end = 0;
    if (std::sscanf(answer.toUtf8().constData(), "reaped: pid: %d, status: %d%c", &reaped, &status,
                    &end) != 2 ||
        reaped != pid)
        return std::nullopt;
    return status;
}
} // namespace

size_t utf8CompletePrefix(const char *data, size_t size)
{
    // Look back over at most 3 continuation bytes for the lead byte of the last sequence.
    size_t back = 0;
    while (back < 3 && back < size &&
           (static_cast<unsigned char>(data[size - 1 - back]) & 0xC0) == 0x80)
        back++;
    if (back == size)
        return size; // continuation bytes only: nothing to wait for
    const auto lead = static_cast<unsigned char>(data[size - 1 - back]);
    size_t need = 1;
    if ((lead & 0xE0) == 0xC0)
        need = 2;
    else if ((lead & 0xF0) == 0xE0)
        need = 3;
    else if ((lead & 0xF8) == 0xF0)
        need = 4;
    if (need > back + 1)
        return size - 1 - back; // the sequence is still incomplete
    return size;
}

PrivilegedTask::PrivilegedTask(std::shared_ptr<PrivilegedTaskDelegate> delegate)
    : m_delegate(std::move(delegate))
{
}

PrivilegedTask::~PrivilegedTask()
{
    stopListening();
    if (m_wake >= 0)
        close(m_wake);
}

bool PrivilegedTask::helperLost()
{
    return m_mutex.acquire_block([this] { return m_helper_lost; });
}

void PrivilegedTask::connectionEnded(uint64_t connection)
{
    // On the client's reader thread: only marks and wakes; the reader ends the task.
    m_mutex.acquire_block([&] {
        if (m_terminated || connection != m_connection)
            return;
        m_helper_lost = true;
        if (m_wake >= 0) {
            const uint64_t one = 1;
            if (write(m_wake, &one, sizeof one) < 0) {
            }
        }
    });
}

void PrivilegedTask::stopListening()
{
    const int listener = m_mutex.acquire_block([this] { return std::exchange(m_listener, 0); });
    if (listener != 0)
        PathlarkHelper::shared().client().removeConnectionListener(listener);
}

int32_t PrivilegedTask::pid()
{
    return m_mutex.acquire_block([this] { return m_pid; });
}

std::optional<int> PrivilegedTask::exitStatus()
{
    return m_mutex.acquire_block([this] { return m_exit_status; });
}

int32_t PrivilegedTask::inputFd()
{
    return m_mutex.acquire_block([this] { return m_fds ? (*m_fds)[1] : -1; });
}

bool PrivilegedTask::launch(const QString &path, const QStringList &in_args, const QString &mode,
                            int32_t sig, std::function<void(const QString &)> action)
{
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.isEmpty()) {
        log(QStringLiteral("launch invalid path: ") + path);
        return false;
    }
    const QString name = pieces.last();
    QStringList argv{name};
    argv += in_args;

    QList<int32_t> fds;
    nadr_internal::set_lasterror("%s", "");
    uint64_t connection = 0;
    const int32_t pid =
        PathlarkHelper::shared().launchPrivCommand(path, argv, mode, fds, &connection);
    if (pid < 1) {
        QString why = QString::fromUtf8(getlastnetworkerror());
        if (why.isEmpty()) {
            why = QStringLiteral("the privileged helper could not start ") + path;
        }
        log(QStringLiteral("launch failed for path: ") + path + QStringLiteral(": ") + why);
        m_mutex.acquire_block([&] { m_launch_error = why; });
        return false;
    }
    int wake = eventfd(0, EFD_CLOEXEC);
    m_mutex.acquire_block([&] {
        m_terminated = false;
        m_launch_error.clear();
        log(QStringLiteral("launch process: %1(pid: %2)").arg(name).arg(pid));
        m_pid = pid;
        m_fds = std::array<int32_t, 2>{fds[0], fds[1]};
        if (m_wake >= 0)
            close(m_wake);
        m_wake = wake;
        m_connection = connection;
        m_helper_lost = false;
        m_exit_status.reset();
    });
    // The child lives only as long as the helper that started it: hear that connection's end,
    // also one that came before the listener did.
    std::weak_ptr<PrivilegedTask> weak = weak_from_this();
    helperclient::HelperClient &client = PathlarkHelper::shared().client();
    const int listener = client.addConnectionListener([weak](uint64_t ended) {
        if (const std::shared_ptr<PrivilegedTask> task = weak.lock())
            task->connectionEnded(ended);
    });
    m_mutex.acquire_block([&] { m_listener = listener; });
    if (client.connectionId() != connection)
        connectionEnded(connection);
    {
        std::lock_guard<std::mutex> hold(s_liveMutex);
        std::erase_if(s_live, [](const std::weak_ptr<PrivilegedTask> &t) { return t.expired(); });
        s_live.push_back(weak_from_this());
    }
    m_queue.emplace(name);
    // The reader owns the output end: it alone reads and closes it, so no other thread closes
    // a descriptor under a pending read.
    auto self = shared_from_this();
    const int out = fds[0];
    m_queue->async(
        [self, out, sig, action = std::move(action)] { self->reader(out, sig, action); });
    return true;
}

QString PrivilegedTask::launchError()
{
    return m_mutex.acquire_block([this] { return m_launch_error; });
}

void PrivilegedTask::reader(int fd, int32_t sig, std::function<void(const QString &)> action)
{
    const int wake = m_mutex.acquire_block([this] { return m_wake; });
    std::vector<char> buffer(32769, 0);
    QByteArray carry; // the start of a UTF-8 sequence that the next read completes
    auto deliver = [&](QByteArray bytes) {
        if (bytes.isEmpty())
            return;
        const QString text = QString::fromUtf8(bytes);
        main_async([action, text] { action(text); });
    };
    for (;;) {
        // Without an output end (mode "w") the reader only waits to be told to stop.
        pollfd p[2];
        nfds_t count = 0, wakeAt = 2;
        if (fd >= 0)
            p[count++] = {fd, POLLIN, 0};
        if (wake >= 0) {
            wakeAt = count;
            p[count++] = {wake, POLLIN, 0};
        }
        if (count == 0)
            break;
        if (poll(p, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (wakeAt < count && (p[wakeAt].revents & POLLIN) != 0)
            break;
        if (fd < 0)
            continue;
        ssize_t n = read(fd, buffer.data(), 32768);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 1)
            break;
        // A zero byte ends the chunk's text, as for a C string.
        size_t len = 0;
        while (len < static_cast<size_t>(n) && buffer[len] != '\0')
            len++;
        carry.append(buffer.data(), static_cast<qsizetype>(len));
        const size_t whole =
            utf8CompletePrefix(carry.constData(), static_cast<size_t>(carry.size()));
        deliver(carry.left(static_cast<qsizetype>(whole)));
        carry.remove(0, static_cast<qsizetype>(whole));
    }
    deliver(carry); // an unfinished sequence at the end is repaired, not lost
    if (fd >= 0)
        close(fd);
    terminate(sig);
}

void PrivilegedTask::terminate(int32_t sig)
{
    // The task's state changes under its lock; the helper is asked with the lock released, so
    // that nobody reading the task's state waits for the helper's answer.
    int32_t pid = 0;
    std::shared_ptr<PrivilegedTaskDelegate> delegate;
    m_mutex.acquire_block([&] {
        if (m_terminated)
            return;
        m_terminated = true;
        if (m_fds) {
            // The output end belongs to the reader: it is woken and closes it itself.
            if ((*m_fds)[1] >= 0)
                close((*m_fds)[1]);
            m_fds.reset();
        }
        if (m_wake >= 0) {
            const uint64_t one = 1;
            if (write(m_wake, &one, sizeof one) < 0) {
            }
        }
        pid = m_pid;
        delegate = m_delegate;
    });
    stopListening();
    if (pid < 1)
        return;
    // Asked outside the task's lock: the client's lock comes first (see connectionEnded).
    helperclient::HelperClient &client = PathlarkHelper::shared().client();
    const uint64_t connection = m_mutex.acquire_block([this] { return m_connection; });
    bool lost = client.connectionId() != connection;
    if (delegate)
        delegate->willTerminate(*this, pid);
    // A request that finds the connection ending under it goes unanswered: that too is the
    // helper going away.
    if (!lost) {
        const QString answer = PathlarkHelper::shared().terminateAndReap(pid, sig);
        if (answer.isEmpty())
            lost = client.connectionId() != connection;
        // Known before the delegate hears of the end, so that it can tell how the child ended.
        if (const std::optional<int> status = reapedStatus(answer, pid))
            m_mutex.acquire_block([&] { m_exit_status = status; });
    }
    if (lost) {
        m_mutex.acquire_block([this] { m_helper_lost = true; });
        log(QStringLiteral("the privileged helper went away; pid %1 ended with it").arg(pid));
    }
    if (delegate)
        delegate->hasTerminated(*this, pid);
    m_mutex.acquire_block([&] {
        if (m_pid == pid)
            m_pid = 0;
    });
}

void PrivilegedTask::launchAsync(const QString &path, const QStringList &in_args,
                                 const QString &mode, int32_t sig,
                                 std::function<void(const QString &)> action,
                                 std::function<void(bool)> started)
{
    m_control.async([self = shared_from_this(), path, in_args, mode, sig,
                     action = std::move(action), started = std::move(started)] {
        const bool ok = self->launch(path, in_args, mode, sig, action);
        if (started)
            main_async([started, ok] { started(ok); });
    });
}

void PrivilegedTask::terminateAsync(int32_t sig)
{
    m_control.async([self = shared_from_this(), sig] { self->terminate(sig); });
}

bool PrivilegedTask::terminateAll(int32_t sig, std::chrono::milliseconds bound)
{
    std::vector<std::shared_ptr<PrivilegedTask>> live;
    {
        std::lock_guard<std::mutex> hold(s_liveMutex);
        for (const std::weak_ptr<PrivilegedTask> &t : s_live)
            if (std::shared_ptr<PrivilegedTask> task = t.lock())
                live.push_back(std::move(task));
        s_live.clear();
    }
    struct Count {
        std::mutex mutex;
        std::condition_variable cond;
        size_t left = 0;
    };
    auto count = std::make_shared<Count>();
    count->left = live.size();
    // Detached: a helper that does not answer holds a thread, not the quit.
    for (const std::shared_ptr<PrivilegedTask> &task : live) {
        std::thread([task = task, sig, count]() mutable {
            {
                // The exit waits for this, within its bound, before the helper's client is gone.
                const ExitGate::Hold open;
                if (open)
                    task->terminate(sig);
                task.reset();
            }
            std::lock_guard<std::mutex> hold(count->mutex);
            --count->left;
            count->cond.notify_all();
        }).detach();
    }
    std::unique_lock<std::mutex> lock(count->mutex);
    return count->cond.wait_for(lock, bound, [&] { return count->left == 0; });
}
