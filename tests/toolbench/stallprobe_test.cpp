// The GUI-thread probe against holds of the whole process: a child stops this process from
// outside (SIGSTOP) and lets it go on (SIGCONT), as a loaded machine holds every thread of it. A
// long block of the GUI thread with such a hold inside still reads as held up, less the hold; a
// hold with the GUI thread idle reads as the machine's.
#include "StallProbe.h"
#include "qtapp.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{
int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepMs(int ms)
{
    timespec ts{ms / 1000, long(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// A line of /proc read with plain system calls (the child of a threaded process may not
// allocate); empty when it cannot be read.
size_t readProc(const char *path, char *buf, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n > 0 ? size_t(n) : 0;
}

// Whether the process's state (the field after the name in /proc/PID/stat) is `state`.
bool inState(const char *statPath, char state)
{
    char buf[512];
    if (readProc(statPath, buf, sizeof buf) == 0)
        return false;
    const char *close = std::strrchr(buf, ')');
    return close != nullptr && close[1] == ' ' && close[2] == state;
}

// Whether the thread sleeps in nanosleep or clock_nanosleep (/proc/PID/task/TID/syscall, which
// starts with the number of the call the thread is in): the numbers are this system's own.
bool inSleep(const char *syscallPath)
{
    static constexpr long sleeps[] = {
#ifdef SYS_nanosleep
        SYS_nanosleep,
#endif
#ifdef SYS_clock_nanosleep
        SYS_clock_nanosleep,
#endif
#ifdef SYS_clock_nanosleep_time64
        SYS_clock_nanosleep_time64,
#endif
    };
    char buf[256];
    if (readProc(syscallPath, buf, sizeof buf) == 0)
        return false;
    char *end = nullptr;
    const long call = std::strtol(buf, &end, 10);
    return end != buf && *end == ' ' &&
           std::find(std::begin(sleeps), std::end(sleeps), call) != std::end(sleeps);
}

// A child that, told to go, stops this whole process, holds it stopped for `holdMs` from seeing it
// stopped, and tells a time span that holds the stop (monotonic clock, from just before the stop
// to just after letting the process go on). With `whenAsleep`, it first waits until this
// process's GUI thread sleeps, and `afterMs` more.
class Stopper
{
public:
    Stopper(int holdMs, bool whenAsleep, int afterMs)
    {
        int go[2], told[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        char stat[64], sys[96];
        std::snprintf(stat, sizeof stat, "/proc/%d/stat", int(parent));
        std::snprintf(sys, sizeof sys, "/proc/%d/task/%d/syscall", int(parent), int(gettid()));
        m_pid = fork();
        if (m_pid == 0) {
            close(go[1]);
            close(told[0]);
            char c;
            if (read(go[0], &c, 1) != 1)
                _exit(1);
            if (whenAsleep) {
                const int64_t limit = monotonicNs() + 10000000000;
                while (!inSleep(sys))
                    if (monotonicNs() > limit)
                        _exit(2);
                sleepMs(afterMs);
            }
            int64_t held[2];
            held[0] = monotonicNs();
            kill(parent, SIGSTOP);
            const int64_t limit = monotonicNs() + 10000000000;
            while (!inState(stat, 'T'))
                if (monotonicNs() > limit) {
                    kill(parent, SIGCONT);
                    _exit(3);
                }
            sleepMs(holdMs);
            kill(parent, SIGCONT);
            held[1] = monotonicNs();
            _exit(write(told[1], held, sizeof held) == sizeof held ? 0 : 4);
        }
        close(go[0]);
        close(told[1]);
        m_go = go[1];
        m_told = told[0];
    }
    ~Stopper()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_go, m_told})
            if (fd >= 0)
                close(fd);
    }

    bool started() const { return m_pid > 0; }
    void go() const { (void)!write(m_go, "g", 1); }
    // The descriptor that becomes readable when the child is done.
    int toldFd() const { return m_told; }
    // A span that holds the stop, once the child is done; false when it failed.
    bool held(int64_t &fromNs, int64_t &toNs)
    {
        int64_t held[2];
        if (read(m_told, held, sizeof held) != sizeof held)
            return false;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        fromNs = held[0];
        toNs = held[1];
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_pid = -1;
    int m_go = -1, m_told = -1;
};

// Starts the probe and returns once it has ticked.
void startProbe(StallProbe &probe)
{
    qtApp();
    probe.start();
    ASSERT_TRUE(spinUntil([&] { return probe.longestGapMs() > 0; }));
}
} // namespace

// The GUI thread asleep 5 s, the whole process stopped for 2 s one second into that sleep: the
// gap is charged with the sleep less the stop, and reads as held up.
TEST(StallProbe, ALongBlockWithAHoldOfTheProcessInsideReadsAsHeldUp)
{
    // What the machine held one control for elsewhere in the gap, beside the stop: at a load of
    // 60 on 8 cores with every processor busy it reached 469 ms of 4 s. The stop holds every
    // control at once, so holds added up over the controls would take another whole stop off for
    // each control beyond the first: twice the margin.
    constexpr int64_t kStopMs = 2000, kMarginMs = 1000;
    StallProbe probe;
    ASSERT_NO_FATAL_FAILURE(startProbe(probe));
    Stopper stopper(int(kStopMs), true, 1000);
    ASSERT_TRUE(stopper.started());
    stopper.go();
    const int64_t asleep = monotonicNs();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int64_t awake = monotonicNs();
    probe.stop();
    int64_t from = 0, to = 0;
    ASSERT_TRUE(stopper.held(from, to));
    // The stop fell inside the sleep.
    ASSERT_GT(from, asleep);
    ASSERT_LT(to, awake);
    // The gap reads as held up, less what the machine held: the stop, and on a loaded virtual
    // machine the host's holds of a processor now and then (there a control's share of a few
    // seconds reached a third of it).
    const int64_t stopMs = (to - from) / 1000000;
    std::printf("%lld ms stop inside the sleep: %s\n", (long long)stopMs, probe.describe().c_str());
    EXPECT_TRUE(probe.heldUp()) << probe.describe();
    EXPECT_GE(probe.longestBlockedMs(), 1500) << probe.describe();
    EXPECT_GE(probe.longestCreditedMs(), kStopMs / 2) << probe.describe();
    // Together they are the sleep, less the GUI thread's own work and its waits for a processor
    // when the stop and the sleep end (on a busy machine up to some tens of milliseconds).
    EXPECT_GE(probe.longestBlockedMs() + probe.longestCreditedMs(), 4900) << probe.describe();
    // What was taken off is the longest any one control was held, the stop among it, not the
    // sum over the controls.
    EXPECT_LE(probe.longestCreditedMs(), stopMs + kMarginMs) << probe.describe();
}

// The whole process stopped for 300 ms while the GUI thread waits for events: the machine's, not
// a wait of the GUI thread.
TEST(StallProbe, AHoldOfTheProcessWithTheGuiThreadIdleIsTheMachines)
{
    StallProbe probe;
    ASSERT_NO_FATAL_FAILURE(startProbe(probe));
    Stopper stopper(300, false, 0);
    ASSERT_TRUE(stopper.started());
    QEventLoop loop;
    QSocketNotifier done(stopper.toldFd(), QSocketNotifier::Read);
    QObject::connect(&done, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    stopper.go();
    loop.exec();
    probe.stop();
    int64_t from = 0, to = 0;
    ASSERT_TRUE(stopper.held(from, to));
    // The probe saw the stop as a gap of its ticks.
    EXPECT_GE(probe.longestGapMs(), 300) << probe.describe();
    EXPECT_FALSE(probe.heldUp()) << probe.describe();
}
