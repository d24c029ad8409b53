// Child processes of the helper: posix_spawn with an explicit descriptor layout, each child
// held by a pidfd, and the keeper of the children's PID namespace.
#include "Children.h"

#include "HelperWire.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace helper
{

namespace
{

// Children never see the helper's environment.
char *const kChildEnv[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                           const_cast<char *>("LC_ALL=C"), nullptr};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSignal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The keeper: the first process of the children's PID namespace. It reaps what is left to it
// and leaves when the helper is gone (the parent-death signal, or the end of the pipe whose
// other end only the helper holds). Its exit makes the kernel kill the whole namespace.
[[noreturn]] void keeper(int helperGone)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "pl2helper-keep");
    for (int fd = 3; fd < 1024; fd++)
        if (fd != helperGone)
            close(fd);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    const int sfd = signalfd(-1, &chld, SFD_CLOEXEC);
    for (;;) {
        pollfd p[2] = {{helperGone, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, sfd >= 0 ? 2 : 1, sfd >= 0 ? -1 : 1000) < 0 && errno != EINTR)
            _exit(1);
        if (p[0].revents != 0)
            _exit(0); // end of file: the helper has gone
        if (sfd >= 0 && (p[1].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            (void)!read(sfd, &info, sizeof info);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

} // namespace

bool enterChildNamespace(std::string &why)
{
    if (unshare(CLONE_NEWPID) != 0) {
        why = std::string("no PID namespace for the children: ") + std::strerror(errno);
        return false;
    }
    int gone[2];
    if (pipe2(gone, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The first fork after unshare is process 1 of the new namespace.
    const pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        close(gone[0]);
        close(gone[1]);
        return false;
    }
    if (pid == 0) {
        close(gone[1]);
        keeper(gone[0]);
    }
    close(gone[0]);
    // gone[1] stays open (close-on-exec) for the helper's whole life.
    return true;
}

int spawnProgram(const std::string &path, const std::vector<std::string> &argv, int inFd, int outFd,
                 int errFd, pid_t &pid)
{
    pid = -1;
    if (argv.empty() || argv.size() > helperwire::kMaxArgs)
        return E2BIG;
    SpawnSetup s;
    int rc = 0;
    auto target = [&](int from, int to, int oflags) {
        if (rc != 0)
            return;
        if (from < 0)
            rc = posix_spawn_file_actions_addopen(&s.actions, to, "/dev/null", oflags, 0);
        else
            rc = posix_spawn_file_actions_adddup2(&s.actions, from, to);
    };
    target(inFd, 0, O_RDONLY);
    target(outFd, 1, O_WRONLY);
    target(errFd, 2, O_WRONLY);
    // Whatever the helper inherited without close-on-exec stays out of its children.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&s.attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSID);
    if (rc != 0)
        return rc;
    std::vector<char *> cargv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t child = -1;
    rc = posix_spawn(&child, path.c_str(), &s.actions, &s.attr, cargv.data(), kChildEnv);
    if (rc != 0)
        return rc;
    pid = child;
    return 0;
}

// ---- Child

Child::Child(pid_t pid, int pidfd, uid_t owner, const void *connection, bool execute)
    : m_pid(pid), m_pidfd(pidfd), m_owner(owner), m_connection(connection), m_execute(execute)
{
}

Child::~Child()
{
    close(m_pidfd);
}

void Child::signal(int sig)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reaped)
        pidfdSignal(m_pidfd, sig);
}

void Child::signalGroup(int sig)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped)
        return;
    kill(-m_pid, sig);
    pidfdSignal(m_pidfd, sig);
}

bool Child::waitExit(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        // The pidfd turns readable once the child has exited, reaped or not.
        pollfd p{m_pidfd, POLLIN, 0};
        int wait = -1;
        if (deadline != steady_clock::time_point::max()) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            wait = static_cast<int>(std::clamp<long long>(left, 0, 1000000));
        }
        const int r = poll(&p, 1, wait);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

int Child::reap()
{
    // The wait for the end holds no lock: another thread may still signal the child meanwhile.
    waitExit(std::chrono::steady_clock::time_point::max());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reaped)
        return m_status;
    // Until the reap the leader's pid holds its group's number, so this reaches only what the
    // child started; after it, the number could be another process's.
    kill(-m_pid, SIGKILL);
    siginfo_t info{};
    int r;
    while ((r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info,
                       WEXITED)) < 0 &&
           errno == EINTR) {
    }
    m_reaped = true;
    if (r == 0) {
        // The raw wait status, as waitpid gives it.
        m_status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                              : (info.si_status & 0x7f);
    }
    return m_status;
}

// ---- ChildRegistry

std::shared_ptr<Child> ChildRegistry::spawn(const std::string &path,
                                            const std::vector<std::string> &argv, int inFd,
                                            int outFd, int errFd, uid_t owner,
                                            const void *connection, bool execute, int &err,
                                            std::string &why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        err = ESHUTDOWN;
        why = "the helper is exiting: no program starts";
        return nullptr;
    }
    const auto running = std::count_if(m_children.begin(), m_children.end(), [&](const auto &e) {
        return e.second.child->owner() == owner;
    });
    if (static_cast<std::size_t>(running) >= kMaxChildrenPerUid) {
        err = EAGAIN;
        why = "too many programs running for uid " + std::to_string(owner) + " (at most " +
              std::to_string(kMaxChildrenPerUid) + ")";
        return nullptr;
    }
    pid_t pid = -1;
    err = spawnProgram(path, argv, inFd, outFd, errFd, pid);
    if (err != 0) {
        why = path + ": " + std::strerror(err);
        return nullptr;
    }
    // Nobody reaps the child before it is on record, so the pid is still this child's.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        err = errno;
        why = std::string("pidfd_open: ") + std::strerror(err);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    auto child = std::make_shared<Child>(pid, pidfd, owner, connection, execute);
    m_children[pid] = {child, false};
    return child;
}

std::shared_ptr<Child> ChildRegistry::take(pid_t pid, uid_t owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_children.find(pid);
    if (it == m_children.end() || it->second.taken || it->second.child->execute() ||
        (owner != 0 && it->second.child->owner() != owner))
        return nullptr;
    it->second.taken = true;
    return it->second.child;
}

std::vector<std::shared_ptr<Child>> ChildRegistry::takeAll(const void *connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Child>> out;
    for (auto &[pid, e] : m_children) {
        if (!e.taken && !e.child->execute() && e.child->connection() == connection) {
            e.taken = true;
            out.push_back(e.child);
        }
    }
    return out;
}

std::vector<std::shared_ptr<Child>> ChildRegistry::ownedBy(uid_t owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Child>> out;
    for (auto &[pid, e] : m_children)
        if (e.child->owner() == owner)
            out.push_back(e.child);
    return out;
}

void ChildRegistry::reaped(const std::shared_ptr<Child> &child)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_children.find(child->pid());
    if (it != m_children.end() && it->second.child == child)
        m_children.erase(it);
}

std::vector<std::shared_ptr<Child>> ChildRegistry::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    std::vector<std::shared_ptr<Child>> out;
    for (auto &[pid, e] : m_children)
        out.push_back(e.child);
    return out;
}

bool ChildRegistry::closed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

std::shared_ptr<Child> runProcess(ChildRegistry &registry, const std::string &path,
                                  const std::vector<std::string> &argv, uid_t owner,
                                  const void *connection, int fds[2], int &err, std::string &why)
{
    fds[0] = fds[1] = -1;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        err = errno;
        why = std::string("pipe: ") + std::strerror(err);
        return nullptr;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        err = errno;
        why = std::string("pipe: ") + std::strerror(err);
        close(out[0]);
        close(out[1]);
        return nullptr;
    }
    std::shared_ptr<Child> child =
        registry.spawn(path, argv, in[0], out[1], out[1], owner, connection, false, err, why);
    close(out[1]);
    close(in[0]);
    if (!child) {
        close(out[0]);
        close(in[1]);
        return nullptr;
    }
    fds[0] = out[0];
    fds[1] = in[1];
    return child;
}

ExecuteResult executeProgram(ChildRegistry &registry, uid_t owner, const void *connection,
                             const std::string &path, const std::vector<std::string> &argv,
                             std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    ExecuteResult r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.refused = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    int err = 0;
    std::shared_ptr<Child> child =
        registry.spawn(path, argv, -1, out[1], -1, owner, connection, true, err, r.refused);
    close(out[1]);
    if (!child) {
        close(out[0]);
        return r;
    }
    // Read to the end even past the limit, so the command is never stopped by a full pipe.
    char buf[16384];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pollfd p{out[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // The program runs in a session of its own: end it and whatever it started.
            r.timedOut = true;
            child->signalGroup(SIGKILL);
            break;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::size_t room = helperwire::kMaxOutput - r.output.size();
        std::size_t take = std::min(room, static_cast<std::size_t>(n));
        r.output.append(buf, take);
        if (take < static_cast<std::size_t>(n))
            r.truncated = true;
    }
    close(out[0]);
    // A program that closed its output may still run: it has the same deadline.
    if (!r.timedOut && !child->waitExit(deadline)) {
        r.timedOut = true;
        child->signalGroup(SIGKILL);
    }
    const int status = child->reap();
    registry.reaped(child);
    r.result = WIFEXITED(status) && !r.timedOut ? WEXITSTATUS(status) : -1;
    return r;
}

int signalAndReap(const std::shared_ptr<Child> &child, int sig)
{
    using namespace std::chrono;
    child->signal(sig);
    if (!child->waitExit(steady_clock::now() + seconds(2)))
        child->signalGroup(SIGKILL);
    return child->reap();
}

void endChildren(const std::vector<std::shared_ptr<Child>> &children, int sig,
                 std::chrono::milliseconds grace)
{
    using namespace std::chrono;
    // Each child leads a session of its own (and so a process group): what it started goes too.
    for (const auto &child : children)
        child->signalGroup(sig);
    const auto deadline = steady_clock::now() + grace;
    for (const auto &child : children)
        if (!child->waitExit(deadline))
            child->signalGroup(SIGKILL);
    for (const auto &child : children)
        child->reap();
}

} // namespace helper
