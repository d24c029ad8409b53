// fork and exec by hand: the child must set its parent-death signal and its own process group
// between the two, which posix_spawn cannot do. Only async-signal-safe calls run in the child.
#include "ChildProcess.h"
#include "ExitGate.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <deque>
#include <functional>
#include <vector>

extern char **environ;

namespace
{
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// In the child, after fork: never returns.
[[noreturn]] void execChild(const char *file, char *const argv[], pid_t parent, int outFd,
                            int errFd, int reportFd)
{
    int failure = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127); // the parent went before the death signal was armed
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) {
        failure = errno;
    } else {
        // Everything but the report pipe, which closes itself at exec.
        if (reportFd > 3)
            syscall(SYS_close_range, 3U, unsigned(reportFd - 1), 0U);
        syscall(SYS_close_range, unsigned(reportFd + 1), ~0U, 0U);
        execve(file, argv, environ);
        failure = errno;
    }
    [[maybe_unused]] const ssize_t n = write(reportFd, &failure, sizeof failure);
    _exit(127);
}
} // namespace

namespace
{
// Forks on a thread of its own that never ends, so that a child's parent-death signal means
// the death of the process and not of whichever thread asked for the child.
class Launcher
{
public:
    static Launcher &shared()
    {
        static Launcher *launcher = new Launcher; // never destroyed: its thread runs to the end
        return *launcher;
    }

    // Runs `fork` on the launcher thread and returns its result, with its errno.
    pid_t run(std::function<pid_t()> fork)
    {
        auto call = std::make_shared<Call>();
        call->fork = std::move(fork);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return call->done; });
        errno = call->error;
        return call->pid;
    }

private:
    struct Call {
        std::function<pid_t()> fork;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Launcher()
    {
        std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                m_cond.wait(lock, [this] { return !m_calls.empty(); });
                std::shared_ptr<Call> call = std::move(m_calls.front());
                m_calls.pop_front();
                lock.unlock();
                call->pid = call->fork();
                call->error = errno;
                lock.lock();
                call->done = true;
                m_cond.notify_all();
            }
        }).detach();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::shared_ptr<Call>> m_calls;
};

// The fields of /proc/PID/stat after the command name (state first); empty when unreadable.
QList<QByteArray> statFields(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = f.read(4096);
    // The command name in parentheses may hold blanks: fields count from the last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    return stat.mid(close + 2).split(' ');
}

// Whether any of the processes still runs: a zombie has ended, and whoever it was reparented
// to reaps it in its own time.
bool anyRunning(const QList<pid_t> &pids)
{
    for (const pid_t pid : pids) {
        const QList<QByteArray> fields = statFields(pid);
        if (!fields.isEmpty() && fields[0] != "Z" && fields[0] != "X")
            return true;
    }
    return false;
}
} // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const QString &path, const QStringList &args,
                                                  Handlers handlers, QString *error)
{
    auto fail = [&](const QString &why) -> std::shared_ptr<ChildProcess> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!path.startsWith(QLatin1Char('/')))
        return fail(QStringLiteral("%1: not an absolute path").arg(path));
    const QByteArray file = QFile::encodeName(path);
    std::vector<QByteArray> argBytes{file};
    for (const QString &a : args)
        argBytes.push_back(a.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &a : argBytes) {
        if (a.contains('\0'))
            return fail(QStringLiteral("invalid argument"));
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int *p : {out, err, report}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(report, O_CLOEXEC) != 0) {
        const QString why = QString::fromLocal8Bit(strerror(errno));
        closeAll();
        return fail(why);
    }
    const pid_t parent = getpid();
    const pid_t pid = Launcher::shared().run([&]() -> pid_t {
        const pid_t forked = fork();
        if (forked == 0)
            execChild(file.constData(), argv.data(), parent, out[1], err[1], report[1]);
        return forked;
    });
    if (pid < 0) {
        const QString why = QString::fromLocal8Bit(strerror(errno));
        closeAll();
        return fail(why);
    }
    // Also here, so the group exists before the first signal to it even if the child has not
    // run yet (EACCES once it has exec'd is harmless).
    setpgid(pid, pid);
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(report[1]);
    int failure = 0;
    ssize_t got;
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    closeFd(report[0]);
    if (got == ssize_t(sizeof failure)) {
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        return fail(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(failure))));
    }
    std::shared_ptr<ChildProcess> child(new ChildProcess);
    child->m_pid = pid;
    child->m_handlers = std::move(handlers);
    child->m_wakeFd = eventfd(0, EFD_CLOEXEC);
    const int outFd = out[0], errFd = err[0];
    child->m_reader = std::thread([raw = child.get(), outFd, errFd] { raw->readLoop(outFd, errFd); });
    return child;
}

ChildProcess::~ChildProcess()
{
    end();
    if (m_reader.joinable())
        m_reader.detach(); // only when the last reference went from inside a handler
    closeFd(m_wakeFd);
}

bool ChildProcess::running() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return !m_exited;
}

void ChildProcess::readLoop(int outFd, int errFd)
{
    const int pidfd = int(syscall(SYS_pidfd_open, m_pid, 0));
    char buf[65536];
    int fds[2] = {outFd, errFd};
    bool exited = false;
    // While end() waits for the child to go, this loop still drains its output (handed to
    // nobody) and notes its end, so that end() learns of it at once; the wake descriptor tells
    // it that end() no longer waits.
    for (;;) {
        pollfd p[4] = {{fds[0], POLLIN, 0},
                       {fds[1], POLLIN, 0},
                       {m_wakeFd, POLLIN, 0},
                       {exited ? -1 : pidfd, POLLIN, 0}};
        if (poll(p, 4, exited || pidfd < 0 ? 200 : -1) < 0 && errno != EINTR)
            break;
        if (p[2].revents & POLLIN)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got > 0) {
                const auto &handler = i == 0 ? m_handlers.output : m_handlers.error;
                if (const ExitGate::Hold open; open && handler && !m_closing.load())
                    handler(QByteArray(buf, got));
            } else if (got == 0 || errno != EINTR) {
                closeFd(fds[i]);
            }
        }
        // The end is seen as soon as it comes (the pidfd turns readable; without pidfds,
        // checked at every pass) but the child is left unreaped for end(): its status is read
        // with WNOWAIT.
        if (!exited && (pidfd < 0 || (p[3].revents & POLLIN))) {
            siginfo_t info{};
            if (waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                info.si_pid == m_pid) {
                exited = true;
                {
                    std::lock_guard<std::mutex> hold(m_mutex);
                    m_exited = true;
                }
                m_exitedCond.notify_all();
                const int status =
                    info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
                if (const ExitGate::Hold open; open && m_handlers.ended && !m_closing.load())
                    m_handlers.ended(status);
            }
        }
        if (exited && fds[0] < 0 && fds[1] < 0)
            break;
    }
    closeFd(fds[0]);
    closeFd(fds[1]);
    if (pidfd >= 0)
        ::close(pidfd);
}

void ChildProcess::end(int graceMs, int sig)
{
    std::lock_guard<std::mutex> serial(m_endMutex);
    m_closing = true;
    if (m_pid > 0) {
        using namespace std::chrono;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_exited) {
            ::kill(-m_pid, sig);
            if (!m_exitedCond.wait_for(lock, milliseconds(std::max(graceMs, 0)),
                                       [this] { return m_exited; })) {
                ::kill(-m_pid, SIGKILL);
            }
        }
        lock.unlock();
        const bool onReader = std::this_thread::get_id() == m_reader.get_id();
        if (m_wakeFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        }
        if (!onReader && m_reader.joinable())
            m_reader.join();
        // Descendants (a plug-in the child forked) stay in its group after the child is gone;
        // end them too, waiting a bounded time until none runs. The child is not reaped yet,
        // so the group's number is still its own. Killed processes fork no more, so the
        // members found once are the ones to wait for.
        ::kill(-m_pid, SIGKILL);
        const QList<pid_t> members = groupMembers(m_pid);
        const auto deadline = steady_clock::now() + milliseconds(std::max(graceMs, 0) + 1000);
        while (anyRunning(members) && steady_clock::now() < deadline) {
            ::kill(-m_pid, SIGKILL);
            std::this_thread::sleep_for(milliseconds(5));
        }
        ::kill(m_pid, SIGKILL); // in case it left its group; still its own pid until the reap
        int ws = 0;
        while (waitpid(m_pid, &ws, 0) < 0 && errno == EINTR) {
        }
        lock.lock();
        m_exited = true;
        m_reaped = true;
        lock.unlock();
        m_pid = -1;
    }
}


bool ChildProcess::groupAlive(pid_t pgid)
{
    if (pgid <= 0 || (::kill(-pgid, 0) != 0 && errno != EPERM))
        return false;
    return anyRunning(groupMembers(pgid));
}

unsigned long long ChildProcess::startTime(pid_t pid)
{
    // Field 22 of the line is the 20th after the name.
    const QList<QByteArray> fields = statFields(pid);
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

QList<pid_t> ChildProcess::groupMembers(pid_t pgid)
{
    QList<pid_t> members;
    if (pgid <= 0)
        return members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        const QList<QByteArray> fields = statFields(pid);
        if (fields.size() > 2 && fields[2].toInt() == pgid) // process group, field 5
            members.append(pid);
    }
    return members;
}
