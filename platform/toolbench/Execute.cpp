// posix_spawn with the descriptor plumbing done by the spawn itself: nothing of the parent leaks
// into the child, and the parent never runs code between fork and exec. The child is watched
// through a pidfd as well as the pipe, so a grandchild that keeps the pipe open does not hold
// back the completion once the child itself has ended.
#include "Execute.h"
#include "ExitGate.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

struct Process::State {
    pid_t pid = -1;
    std::mutex mutex;
    std::condition_variable endedCond;
    bool ended = false; // reaped; once true the pid must not be signalled
};

namespace
{
// Output beyond this is read and dropped, so a runaway child cannot exhaust memory.
constexpr qsizetype kMaxOutput = 64 * 1024 * 1024;

int statusOf(int wstatus)
{
    if (WIFEXITED(wstatus)) {
        return WEXITSTATUS(wstatus);
    }
    if (WIFSIGNALED(wstatus)) {
        return 128 + WTERMSIG(wstatus);
    }
    return -1;
}

// Starts the program; on failure returns false and puts the reason into `error`.
bool spawn(const QString &path, const QStringList &args, pid_t &pid, int &readFd, QString &error,
           bool keepStderr = true)
{
    if (!path.startsWith(QLatin1Char('/'))) {
        error = QStringLiteral("%1: not an absolute path").arg(path);
        return false;
    }
    const QByteArray file = QFile::encodeName(path);
    if (file.contains('\0')) {
        error = QStringLiteral("invalid program path");
        return false;
    }
    std::vector<QByteArray> argBytes;
    argBytes.push_back(file);
    for (const QString &a : args) {
        argBytes.push_back(a.toUtf8());
    }
    std::vector<char *> argv;
    for (auto &a : argBytes) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (keepStderr) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const int rc = posix_spawn(&pid, file.constData(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(rc)));
        return false;
    }
    readFd = fds[0];
    return true;
}

void appendChunk(QByteArray &out, const char *buf, ssize_t n,
                 const std::function<void(const QByteArray &)> &onOutput)
{
    if (out.size() < kMaxOutput) {
        out.append(buf, std::min<qsizetype>(n, kMaxOutput - out.size()));
    }
    if (onOutput) {
        onOutput(QByteArray(buf, n));
    }
}

// Reads the child's output until it has ended, then reaps it. Returns the exit status.
int collect(Process::State &state, int fd, QByteArray &out,
            const std::function<void(const QByteArray &)> &onOutput)
{
    const int pidfd = int(syscall(SYS_pidfd_open, state.pid, 0));
    char buf[16384];
    bool childGone = false;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int n = poll(p, pidfd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                appendChunk(out, buf, got, onOutput);
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            break; // end of output
        }
        if (pidfd >= 0 && (p[1].revents & POLLIN)) {
            childGone = true;
            break;
        }
    }
    if (childGone) {
        // The child has ended; take what it wrote and leave descendants' output behind.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (;;) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                appendChunk(out, buf, got, onOutput);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    }
    ::close(fd);
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    // Wait for the end without reaping, then reap under the state's lock so that no signal
    // can reach a recycled pid.
    siginfo_t info;
    while (waitid(P_PID, id_t(state.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int wstatus = 0;
    pid_t r;
    std::lock_guard<std::mutex> hold(state.mutex);
    while ((r = waitpid(state.pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    state.ended = true;
    state.endedCond.notify_all();
    return r == state.pid ? statusOf(wstatus) : -1;
}
// Calls the completion on the reader thread; an exception from it must not end the process. Once
// the application's exit has begun it is not called: it could reach what the exit destroys.
void complete(const std::function<void(const QString &, int)> &completion, const QString &output,
              int status)
{
    const ExitGate::Hold open;
    if (!completion || !open) {
        return;
    }
    try {
        completion(output, status);
    } catch (const std::exception &e) {
        qWarning("ExecuteAsync: completion threw: %s", e.what());
    } catch (...) {
        qWarning("ExecuteAsync: completion threw");
    }
}
} // namespace

Process::~Process() = default;

bool Process::running() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return !m_state->ended;
}

void Process::signal(int sig)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    if (!m_state->ended && m_state->pid > 0) {
        ::kill(m_state->pid, sig);
    }
}

void Process::cleanup(int graceMs)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->ended || m_state->pid <= 0) {
        return;
    }
    ::kill(m_state->pid, SIGTERM);
    if (!m_state->endedCond.wait_for(lock, std::chrono::milliseconds(std::max(graceMs, 0)),
                                     [this] { return m_state->ended; })) {
        ::kill(m_state->pid, SIGKILL);
    }
}

namespace
{
QByteArray run(const QString &path, const QStringList &args, int *status, bool keepStderr)
{
    pid_t pid = -1;
    int fd = -1;
    QString error;
    if (!spawn(path, args, pid, fd, error, keepStderr)) {
        if (status) {
            *status = -1;
        }
        return error.toUtf8();
    }
    Process::State state;
    state.pid = pid;
    QByteArray out;
    const int st = collect(state, fd, out, {});
    if (status) {
        *status = st;
    }
    return out;
}
} // namespace

QByteArray ExecuteBytes(const QString &path, const QStringList &args, int *status)
{
    return run(path, args, status, true);
}

QString Execute(const QString &path, const QStringList &args, int *status)
{
    return QString::fromUtf8(ExecuteBytes(path, args, status));
}

QString ExecuteStdout(const QString &path, const QStringList &args, int *status)
{
    return QString::fromUtf8(run(path, args, status, false));
}

std::shared_ptr<Process> ExecuteAsync(const QString &path, const QStringList &args,
                                      std::function<void(const QString &, int)> completion,
                                      std::function<void(const QByteArray &)> onOutput)
{
    std::shared_ptr<Process> process(new Process);
    process->m_state = std::make_shared<Process::State>();
    pid_t pid = -1;
    int fd = -1;
    QString error;
    if (!spawn(path, args, pid, fd, error)) {
        process->m_state->ended = true;
        std::thread([completion = std::move(completion), error] {
            complete(completion, error, -1);
        }).detach();
        return process;
    }
    process->m_pid = pid;
    process->m_state->pid = pid;
    std::thread([state = process->m_state, fd, completion = std::move(completion),
                 onOutput = std::move(onOutput)] {
        QByteArray out;
        const int st = collect(*state, fd, out, onOutput);
        complete(completion, QString::fromUtf8(out), st);
    }).detach();
    return process;
}

QString syscmd(const QString &command, int *status)
{
    return Execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, status);
}

QString pidname(pid_t pid)
{
    if (pid <= 0) {
        return {};
    }
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.read(256)).trimmed();
}

QString pidpath(pid_t pid)
{
    if (pid <= 0) {
        return {};
    }
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

QString bundlepathforpid(pid_t pid)
{
    return pidpath(pid);
}
