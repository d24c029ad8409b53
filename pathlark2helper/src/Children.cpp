// Child processes of the helper: spawned with an explicit descriptor layout, each child
// held by a pidfd, and the registry of the children started for clients (the guard that ends
// them when the helper is gone is in ChildGuard.cpp).
#include "Children.h"

#include "ChildGuard.h"
#include "HelperLog.h"
#include "HelperWire.h"
#include "Threads.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <sstream>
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

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSignal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Tells the parent through report why the child cannot run its program, and ends the child.
[[noreturn]] void childFailed(int report)
{
    const int e = errno;
    while (write(report, &e, sizeof e) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Closes the descriptors from first to last.
void closeRange(unsigned first, unsigned last)
{
    if (first > last || syscall(SYS_close_range, first, last, 0) == 0)
        return;
    for (unsigned fd = first; fd <= std::min(last, 65535u); fd++)
        close(static_cast<int>(fd));
}

// A descriptor number of the gate's command line; -1 when it is none past 2.
int gateDescriptor(const char *text)
{
    int fd = 0;
    for (; *text >= '0' && *text <= '9' && fd < 1000000; text++)
        fd = fd * 10 + (*text - '0');
    return *text == '\0' && fd > 2 && fd < 1000000 ? fd : -1;
}

// The executable that runs as the gate; set once, before any start.
std::atomic<const char *> g_gateProgram{"/proc/self/exe"};

// Descriptor fd moved to a number past 2, still close-on-exec: the child's 0 to 2 are set after
// it. -1 (fd closed) when it cannot be.
int pastStandard(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The name the gate gives itself, which no program's file has: its exec names a child after the
// program's file.
constexpr char kGateName[] = "pl2helper-gate";

// The name the kernel gives a process that executes path: its last component, cut to 15 bytes.
std::string execName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1, 15);
}

// Whether a child whose report closed with nothing on it has executed its program: the report
// closes at the exec (close-on-exec) and at the child's end alike. A child that still runs and is
// not ending has executed. An exit of its own is the program's: the gate exits only after writing
// why, or before the word to run. Killed or ending, the name that the kernel keeps until the reap
// tells: the exec renames the child after the program's file before it runs a single instruction
// of it, while a gate keeps its own. /proc is read by pid, so only while the pidfd shows the child
// unreaped: until then no other process can have the number. Whatever cannot be read counts as
// not executed.
bool executed(int pidfd, pid_t pid, const std::string &path)
{
    const auto ended = [pidfd](siginfo_t &info) {
        info = {};
        int r;
        while ((r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                           WEXITED | WNOHANG | WNOWAIT)) < 0 &&
               errno == EINTR) {
        }
        return r == 0; // false: reaped meanwhile, by an exit or a QUIT that ended it
    };
    siginfo_t info;
    if (!ended(info))
        return false;
    if (info.si_pid != 0 && info.si_code == CLD_EXITED)
        return true;
    char stat[512];
    ssize_t n = -1;
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while ((n = read(fd, stat, sizeof stat - 1)) < 0 && errno == EINTR) {
        }
        close(fd);
    }
    siginfo_t still;
    if (n <= 0 || !ended(still))
        return false;
    // pid (name) state ppid pgrp session tty_nr tpgid flags ...: the name may hold anything, so
    // the fields are read after its last ')'.
    const std::string text(stat, static_cast<std::size_t>(n));
    const auto first = text.find('('), last = text.rfind(')');
    if (first == std::string::npos || last == std::string::npos || last < first)
        return false;
    std::istringstream rest(text.substr(last + 1));
    std::string state;
    long long skip = 0;
    unsigned long long flags = 0;
    if (!(rest >> state >> skip >> skip >> skip >> skip >> skip >> flags))
        return false;
    constexpr unsigned long long kExiting = 0x4; // PF_EXITING: set as its end begins
    if (info.si_pid == 0 && (flags & kExiting) == 0)
        return true;
    const std::string name = text.substr(first + 1, last - first - 1);
    return name == execName(path) && name != kGateName;
}

} // namespace

void runGate(int argc, char **argv)
{
    // argv: name, --gate, gate, report, path, the program's argv (one at least).
    const int gate = argc > 5 ? gateDescriptor(argv[2]) : -1;
    const int report = argc > 5 ? gateDescriptor(argv[3]) : -1;
    prctl(PR_SET_NAME, kGateName);
    if (gate < 0 || report < 0 || gate == report) {
        errno = EINVAL;
        if (report >= 0)
            childFailed(report);
        _exit(127);
    }
    // Whatever else the process still has open goes before the wait for the word: the spawn
    // leaves open what the helper had open without close-on-exec.
    const unsigned lo = static_cast<unsigned>(std::min(gate, report));
    const unsigned hi = static_cast<unsigned>(std::max(gate, report));
    closeRange(3, lo - 1);
    closeRange(lo + 1, hi - 1);
    closeRange(hi + 1, ~0U);
    // Nothing runs until the helper has the child on record: without its word (the helper died
    // meanwhile) the child ends here.
    char go = 0;
    ssize_t n;
    while ((n = read(gate, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1)
        _exit(127);
    // The program gets descriptors 0 to 2 only.
    if (fcntl(gate, F_SETFD, FD_CLOEXEC) < 0 || fcntl(report, F_SETFD, FD_CLOEXEC) < 0)
        childFailed(report);
    // Default handling of every signal, also of the C library's own two, which the spawn leaves
    // ignored (and an exec keeps a signal ignored); its sigaction() refuses those, the system
    // call does not. An all-zero action of the kernel's is SIG_DFL, whatever its layout.
    const unsigned long dfl[4] = {}; // handler, flags, restorer, mask
    for (int sig = 1; sig <= 64; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, dfl, nullptr, 64 / 8);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[4], argv + 5, environ);
    childFailed(report);
}

void setGateProgram(const char *path)
{
    g_gateProgram = path;
}

int spawnProgram(const std::string &path, const std::vector<std::string> &argv, int inFd, int outFd,
                 int errFd, pid_t &pid, const std::function<int(pid_t)> &beforeExec,
                 const std::function<void(pid_t)> &reap)
{
    pid = -1;
    if (argv.empty() || argv.size() > helperwire::kMaxArgs)
        return E2BIG;
    int gate[2], report[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        close(gate[0]);
        close(gate[1]);
        return e;
    }
    // The child's ends keep their numbers in it, so none may be one of the 0 to 2 set there.
    gate[0] = pastStandard(gate[0]);
    report[1] = pastStandard(report[1]);
    const auto closeAll = [&] {
        for (int fd : {gate[0], gate[1], report[0], report[1]})
            if (fd >= 0)
                close(fd);
    };
    if (gate[0] < 0 || report[1] < 0) {
        const int e = errno;
        closeAll();
        return e;
    }
    // The child is the gate (the helper's own executable again): posix_spawn's clone shares the
    // helper's memory until the exec, instead of copying it as fork() does, so it takes no lock
    // of the whole process (the C library's malloc and stdio locks, the kernel's of the address
    // space) that other threads need; only this thread waits, until the gate runs. The gate waits
    // for the word to run, then executes the program under the same pid.
    const std::string gateArg = std::to_string(gate[0]), reportArg = std::to_string(report[1]);
    std::vector<char *> cargv{const_cast<char *>("pl2helper-gate"), const_cast<char *>("--gate"),
                              const_cast<char *>(gateArg.c_str()),
                              const_cast<char *>(reportArg.c_str()),
                              const_cast<char *>(path.c_str())};
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        closeAll();
        return rc;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        closeAll();
        return rc;
    }
    // A dup2 onto itself clears close-on-exec: the gate and report stay open through the exec.
    rc = posix_spawn_file_actions_adddup2(&actions, gate[0], gate[0]);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions, report[1], report[1]);
    static const int kNullFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    const int from[3] = {inFd, outFd, errFd};
    for (int to = 0; to < 3 && rc == 0; to++)
        rc = from[to] < 0
                 ? posix_spawn_file_actions_addopen(&actions, to, "/dev/null", kNullFlags[to], 0)
                 : posix_spawn_file_actions_adddup2(&actions, from[to], to);
    // A session of its own; every signal at its default handling and blocked until the gate
    // unblocks them right before the program's exec.
    sigset_t all;
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                 POSIX_SPAWN_SETSIGMASK);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &all);
    pid_t child = -1;
    if (rc == 0)
        rc = posix_spawn(&child, g_gateProgram.load(), &actions, &attr, cargv.data(), kChildEnv);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(gate[0]);
    close(report[1]);
    if (rc != 0) {
        // A gate that could not be executed is reaped by posix_spawn.
        close(gate[1]);
        close(report[0]);
        return rc;
    }
    // The start's own hold of the child, to end it and to tell how it went: only this thread
    // and, once the child is on record, its Child's reaper may reap it.
    const int watch = pidfdOpen(child);
    if (watch < 0)
        rc = errno;
    if (rc == 0)
        rc = beforeExec ? beforeExec(child) : 0;
    if (rc == 0) {
        const char go = 1;
        ssize_t sent;
        while ((sent = write(gate[1], &go, 1)) < 0 && errno == EINTR) {
        }
        // Only the gate reads the pipe: it has ended.
        if (sent != 1)
            rc = ECHILD;
    }
    close(gate[1]);
    // Nothing on the report once the program runs (the exec closes it), else why not; a child
    // that neither executes nor writes within kExecWait (stopped, or an exec that hangs) is
    // ended.
    const auto deadline = std::chrono::steady_clock::now() + kExecWait;
    int childErr = 0;
    ssize_t n = 0;
    while (rc == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{report[0], POLLIN, 0};
        const int ready =
            left.count() > 0
                ? poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000000)) + 1)
                : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            rc = ready == 0 ? ETIMEDOUT : errno;
            break;
        }
        while ((n = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
        }
        if (n == sizeof childErr)
            rc = childErr != 0 ? childErr : EIO;
        else if (n != 0 || !executed(watch, child, path))
            rc = ECHILD;
        break;
    }
    close(report[0]);
    if (rc != 0) {
        // Whatever it was doing, the child goes before it is reaped: it has not run the program.
        if (watch >= 0)
            pidfdSignal(watch, SIGKILL);
        else
            kill(child, SIGKILL);
        if (reap) {
            reap(child);
        } else {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (watch >= 0)
        close(watch);
    if (rc == 0)
        pid = child;
    return rc;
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

bool Child::handToGuard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool late = false;
    return !m_reaped &&
           guard::hold(m_pid, m_pidfd, std::chrono::steady_clock::now() + guard::kAnswerWait,
                       late) != 0;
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
    const auto wait = [&](int options) {
        int r;
        while ((r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info,
                           options)) < 0 &&
               errno == EINTR) {
        }
        return r;
    };
    // The guard is told while the zombie still holds the pid: a word about this child can never
    // reach it after the number was given to another.
    wait(WEXITED | WNOWAIT);
    guard::drop(m_pid);
    const int r = wait(WEXITED);
    m_reaped = true;
    if (r == 0) {
        // The raw wait status, as waitpid gives it.
        m_status =
            info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : (info.si_status & 0x7f);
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
    const std::string exitingWhy = "the helper is exiting: no program starts";
    const std::string quitWhy = "a QUIT of uid " + std::to_string(owner) + " ended this start";
    std::uint64_t quits = 0; // the uid's QUITs at the check
    {
        // The check waits for nothing but the short holds of the lock and, past the cap, for a
        // place of the uid: a start past the cap never queues for the guard.
        std::unique_lock<std::mutex> lock(m_mutex);
        Places &places = m_places[owner];
        if (!m_closed && places.held >= kMaxChildrenPerUid) {
            // The wait is the uid's own: a start past the cap waits for a place of its uid, for
            // nothing else, and at most kPlaceWait; its worker costs nothing meanwhile.
            const std::uint64_t quitsBefore = places.quits;
            places.waiting++;
            places.freed.wait_for(lock, kPlaceWait, [&] {
                return m_closed || places.quits != quitsBefore || places.held < kMaxChildrenPerUid;
            });
            places.waiting--;
            const bool gotPlace =
                !m_closed && places.quits == quitsBefore && places.held < kMaxChildrenPerUid;
            // A place that came free as this start gave up goes to the next waiting.
            if (!gotPlace && places.waiting > 0 && places.held < kMaxChildrenPerUid)
                places.freed.notify_one();
            if (!m_closed && places.quits != quitsBefore) {
                dropIfIdle(owner);
                err = ECANCELED;
                why = quitWhy;
                return nullptr;
            }
        }
        if (m_closed) {
            dropIfIdle(owner);
            err = ESHUTDOWN;
            why = exitingWhy;
            return nullptr;
        }
        if (places.held >= kMaxChildrenPerUid) {
            err = EAGAIN;
            why = "too many programs running for uid " + std::to_string(owner) + " (at most " +
                  std::to_string(kMaxChildrenPerUid) + ")";
            return nullptr;
        }
        // Its place is held while the lock is not, so that parallel starts cannot pass the cap.
        places.held++;
        quits = places.quits;
        if (places.starting >= kStartsAtOncePerUid) {
            // Like the wait for a place, the uid's own, for its own starts alone; it fails only
            // when none of them ends for kPlaceWait, not while they go on ending on a slow
            // machine.
            places.waitingToStart++;
            const auto begins = [&] {
                return m_closed || places.quits != quits || places.starting < kStartsAtOncePerUid;
            };
            for (;;) {
                const std::uint64_t ended = places.startsEnded;
                if (places.startDone.wait_for(lock, kPlaceWait, begins) ||
                    places.startsEnded == ended)
                    break;
            }
            places.waitingToStart--;
            const bool begun =
                !m_closed && places.quits == quits && places.starting < kStartsAtOncePerUid;
            if (!begun) {
                if (places.waitingToStart > 0 && places.starting < kStartsAtOncePerUid)
                    places.startDone.notify_one();
                err = m_closed ? ESHUTDOWN : places.quits != quits ? ECANCELED : EAGAIN;
                why = m_closed ? exitingWhy
                      : places.quits != quits
                          ? quitWhy
                          : "too many programs starting for uid " + std::to_string(owner) +
                                " (at most " + std::to_string(kStartsAtOncePerUid) + " at once)";
                release(owner);
                return nullptr;
            }
        }
        places.starting++;
    }
    pid_t pid = -1;
    int pidfd = -1;
    std::shared_ptr<Child> child; // on record, starting, once the guard holds it
    const char *step = nullptr;
    bool unguarded = false, late = false, exiting = false, quitting = false;
    // The guard holds the child before it may run anything, so it ends with the helper from its
    // first instruction on; then the child is put on record as starting, under the lock for that
    // alone, and only then given the word to run. So close() never misses a program that runs,
    // and the lock, which every other request about children needs, is not held while the
    // start waits for the guard's answer, the exec or the child.
    err = spawnProgram(
        path, argv, inFd, outFd, errFd, pid,
        [&](pid_t spawned) {
            pidfd = pidfdOpen(spawned);
            if (pidfd < 0) {
                step = "pidfd_open";
                return errno;
            }
            const auto deadline = std::chrono::steady_clock::now() + guard::kAnswerWait;
            for (;;) {
                const std::uint64_t guard = guard::hold(spawned, pidfd, deadline, late);
                if (guard == 0) {
                    unguarded = true;
                    return EAGAIN;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_closed) {
                    exiting = true;
                    return ESHUTDOWN;
                }
                // A QUIT of the uid since the check took the uid's children on record to end
                // them, and not this one: it does not run.
                if (m_places[owner].quits != quits) {
                    quitting = true;
                    return ECANCELED;
                }
                // A new guard that replaced the one that answered was handed the children on
                // record, which this one is not yet: it is handed over again.
                if (guard::generation() == guard) {
                    child = std::make_shared<Child>(spawned, pidfd, owner, connection, execute);
                    // One still there under the pid is reaped already, its reaper not done yet:
                    // it goes off the record now, with its place.
                    const auto it = m_children.find(spawned);
                    if (it != m_children.end())
                        forget(it->second.child);
                    m_children[spawned] = {child, false, true};
                    return 0;
                }
            }
        },
        [&](pid_t spawned) {
            // On record, its reap is the Child's, which close() may have handed out as well.
            if (child) {
                child->reap();
                return;
            }
            if (pidfd >= 0)
                guard::drop(spawned);
            while (waitpid(spawned, nullptr, 0) < 0 && errno == EINTR) {
            }
        });
    std::lock_guard<std::mutex> lock(m_mutex);
    // Whatever its end, this start is done when it returns, still under the lock.
    struct Done {
        ChildRegistry *registry;
        uid_t owner;
        ~Done() { registry->startEnded(owner); }
    } done{this, owner};
    // A child on record that is no longer there was taken by an exit or a QUIT of the uid, which
    // ends and reaps it; else the place this start holds keeps the uid's count of QUITs.
    const auto it = child ? m_children.find(child->pid()) : m_children.end();
    const bool taken = child && (it == m_children.end() || it->second.child != child);
    const bool quit = quitting || taken || m_places[owner].quits != quits;
    if (err != 0) {
        if (child)
            forget(child);
        else
            release(owner);
        if (exiting || m_closed)
            why = exitingWhy;
        else if (quit)
            why = quitWhy;
        else if (unguarded && late)
            why = "the guard of the helper's children did not answer in time: no program starts";
        else if (unguarded)
            why = "the guard of the helper's children is not running: no program starts";
        else if (err == ETIMEDOUT)
            why = path + ": not executed within " + std::to_string(kExecWait.count()) + " s: ended";
        else if (err == ECHILD)
            why = path + ": ended before it was executed";
        else
            why = (step != nullptr ? std::string(step) : path) + ": " + std::strerror(err);
        if (!child && pidfd >= 0)
            ::close(pidfd);
        return nullptr;
    }
    if (m_closed || quit) {
        // It is on the list that close() gave the exit, or a QUIT of the uid took, which ends and
        // reaps it.
        err = m_closed ? ESHUTDOWN : ECANCELED;
        why = m_closed ? exitingWhy : quitWhy;
        return nullptr;
    }
    it->second.starting = false;
    return child;
}

void ChildRegistry::release(uid_t owner)
{
    auto it = m_places.find(owner);
    if (it == m_places.end())
        return;
    Places &places = it->second;
    places.held--;
    if (places.waiting > 0)
        places.freed.notify_one();
    dropIfIdle(owner);
}

void ChildRegistry::startEnded(uid_t owner)
{
    auto it = m_places.find(owner);
    if (it == m_places.end())
        return;
    Places &places = it->second;
    places.starting--;
    places.startsEnded++;
    if (places.waitingToStart > 0)
        places.startDone.notify_one();
    dropIfIdle(owner);
}

void ChildRegistry::dropIfIdle(uid_t owner)
{
    auto it = m_places.find(owner);
    if (it != m_places.end() && it->second.held == 0 && it->second.waiting == 0 &&
        it->second.starting == 0 && it->second.waitingToStart == 0)
        m_places.erase(it);
}

void ChildRegistry::forget(const std::shared_ptr<Child> &child)
{
    auto it = m_children.find(child->pid());
    if (it != m_children.end() && it->second.child == child) {
        const uid_t owner = child->owner(); // child may be the entry's own pointer
        m_children.erase(it);
        release(owner);
    }
}

bool ChildRegistry::watchGuard()
{
    // Only the accept loop calls this, so no two calls race.
    if (!m_watching && startDetached([this] { replaceGuards(); }))
        m_watching = true;
    return m_watching;
}

void ChildRegistry::replaceGuards()
{
    bool failing = false;
    for (;;) {
        const bool ended = guard::waitEnd();
        if (closed())
            return;
        // Until a new guard holds them, the children on record would outlive a helper killed
        // now, and every start is refused. The new guard is started without the lock: a start
        // puts its child on record only under the lock, and only when the guard that answered
        // it still runs, so each child is either on the list taken below or handed to the new
        // guard by its own start.
        std::string why;
        if (!guard::start(why)) {
            if (!failing || ended)
                logf("%s; no program starts until a guard runs", why.c_str());
            failing = true;
            std::this_thread::sleep_for(kGuardRetry);
            continue;
        }
        failing = false;
        std::vector<std::shared_ptr<Child>> children;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed)
                return;
            for (auto &[pid, e] : m_children)
                children.push_back(e.child);
        }
        // A child reaped meanwhile is not handed over: its reap and its hand-over take its lock.
        std::size_t held = 0;
        for (const auto &child : children)
            if (child->handToGuard())
                held++;
        logf("a new guard of the helper's children (pid %d) holds %zu of %zu program(s)",
             static_cast<int>(guard::pid()), held, children.size());
    }
}

std::shared_ptr<Child> ChildRegistry::take(pid_t pid, uid_t owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_children.find(pid);
    if (it == m_children.end() || it->second.taken || it->second.starting ||
        it->second.child->execute() || (owner != 0 && it->second.child->owner() != owner))
        return nullptr;
    it->second.taken = true;
    return it->second.child;
}

std::vector<std::shared_ptr<Child>> ChildRegistry::takeAll(const void *connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Child>> out;
    for (auto &[pid, e] : m_children) {
        if (!e.taken && !e.starting && !e.child->execute() && e.child->connection() == connection) {
            e.taken = true;
            out.push_back(e.child);
        }
    }
    return out;
}

std::vector<std::shared_ptr<Child>> ChildRegistry::quit(uid_t owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // No entry: the uid has no start under way and no child.
    const auto places = m_places.find(owner);
    if (places != m_places.end()) {
        places->second.quits++;
        places->second.freed.notify_all();
        places->second.startDone.notify_all();
    }
    std::vector<std::shared_ptr<Child>> out;
    for (auto &[pid, e] : m_children)
        if (e.child->owner() == owner)
            out.push_back(e.child);
    return out;
}

void ChildRegistry::reaped(const std::shared_ptr<Child> &child)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    forget(child);
}

std::vector<std::shared_ptr<Child>> ChildRegistry::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    for (auto &[uid, places] : m_places) {
        places.freed.notify_all();
        places.startDone.notify_all();
    }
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
