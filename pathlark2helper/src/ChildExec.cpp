// Spawning a program through the gate, the helper's own executable that waits for the word to
// run, and judging from the child alone whether the program's exec happened.
#include "Children.h"

#include "HelperWire.h"
#include "Pidfd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>

namespace helper
{

namespace
{

// Children never see the helper's environment.
char *const kChildEnv[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                           const_cast<char *>("LC_ALL=C"), nullptr};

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

} // namespace helper
