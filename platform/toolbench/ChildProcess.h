// ChildProcess: a long-running program (a collector, a daemon) whose standard output and
// standard error are read apart, which runs in a process group of its own, dies with the
// application (parent-death signal SIGKILL), and is ended as a whole group within a bounded
// time. Execute and ExecuteAsync stay the tools for commands that run to an end.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

class ChildProcess final
{
public:
    // Called on the child's reader thread: each chunk of output or error as it is read, and
    // `ended` once with the exit status (as Execute reports it) when the child itself has
    // ended. None is called once end() has begun.
    struct Handlers {
        std::function<void(const QByteArray &)> output;
        std::function<void(const QByteArray &)> error;
        std::function<void(int status)> ended;
    };

    // Starts the program (an absolute path, argv, stdin from /dev/null, no inherited
    // descriptors), from any thread: the parent-death signal follows the thread that forks, so
    // the fork itself happens on a launcher thread that lives as long as the process. Blocks
    // until the program runs or fails (call it off the GUI thread). Null with `error` set when
    // the program cannot be started.
    static std::shared_ptr<ChildProcess> start(const QString &path, const QStringList &args,
                                               Handlers handlers, QString *error = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // True until the child has ended.
    bool running() const;
    // `sig` to the group (the signal the program ends on), SIGKILL to the group after graceMs,
    // a bounded wait until no process of the group is left, and the child reaped. After it
    // returns no handler runs. Blocks for up to about twice graceMs: call it off the GUI
    // thread. Safe to call more than once, from several threads and from a handler (which then
    // does not wait for its own thread). The child is reaped here and only here: until then
    // its pid holds the group's number, so no signal to the group can reach a process that
    // took the number later.
    void end(int graceMs = 2000, int sig = SIGTERM);

    // Whether any process of the group `pgid` still runs (ended ones awaiting their reaper do
    // not count).
    static bool groupAlive(pid_t pgid);
    // The processes of group `pgid` (from /proc), zombies included.
    static QList<pid_t> groupMembers(pid_t pgid);
    // The start time of a process (clock ticks since boot, /proc/PID/stat); 0 when unknown.
    static unsigned long long startTime(pid_t pid);

private:
    ChildProcess() = default;
    void readLoop(int outFd, int errFd);

    pid_t m_pid = -1;
    int m_wakeFd = -1; // an eventfd that tells the reader to stop
    std::thread m_reader;
    std::atomic<bool> m_closing{false};
    Handlers m_handlers;
    mutable std::mutex m_mutex; // guards m_exited, m_reaped and the wait on them
    std::condition_variable m_exitedCond;
    bool m_exited = false; // the child has ended (it may wait for its reap as a zombie)
    bool m_reaped = false;
    std::mutex m_endMutex; // serialises end()
};
