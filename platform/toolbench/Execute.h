// Running programs. Execute and ExecuteAsync start an absolute path with an argument vector
// (posix_spawn, never a shell), stdin from /dev/null, stdout and stderr merged into one pipe,
// no inherited descriptors. The result is the whole output and the exit status, delivered once,
// after the child has ended and been reaped. syscmd is for fixed, literal command lines only:
// it hands its text to /bin/sh.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <sys/types.h>

// The exit status as reported by Execute: the exit code (0-255); 128 + the signal number for a
// child killed by a signal; -1 when the program could not be started (the output then holds
// the reason).
class Process final
{
public:
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return m_pid; }
    bool running() const;
    // Ends a running child: SIGTERM, then SIGKILL if it is still there after `graceMs`.
    void cleanup(int graceMs = 2000);
    void signal(int sig);

    struct State;

private:
    friend std::shared_ptr<Process> ExecuteAsync(const QString &, const QStringList &,
                                                 std::function<void(const QString &, int)>,
                                                 std::function<void(const QByteArray &)>);
    Process() = default;
    pid_t m_pid = -1;
    std::shared_ptr<State> m_state;
};

// Runs the program to its end and returns its merged output; *status gets the exit status.
QString Execute(const QString &path, const QStringList &args, int *status = nullptr);
QByteArray ExecuteBytes(const QString &path, const QStringList &args, int *status = nullptr);
// As Execute, with the program's standard error thrown away: for programs that write warnings
// there which are no part of the output (a failure to start is still reported as output).
QString ExecuteStdout(const QString &path, const QStringList &args, int *status = nullptr);

// Starts the program and returns at once. `onOutput` (optional) receives each chunk as it is
// read; `completion` is called exactly once, on a worker thread, with the whole output and the
// exit status after the child has ended. Never returns null: a program that cannot be started
// completes at once with status -1.
std::shared_ptr<Process> ExecuteAsync(const QString &path, const QStringList &args,
                                      std::function<void(const QString &, int)> completion,
                                      std::function<void(const QByteArray &)> onOutput = {});

// Runs a fixed command line with /bin/sh -c and returns its merged output. Never pass text that
// came from outside: build an argument vector for Execute instead.
QString syscmd(const QString &command, int *status = nullptr);

// A process's name (/proc/PID/comm), executable path (/proc/PID/exe) and the path that stands
// for its application (the executable: Linux has no bundles). Empty when unknown.
QString pidname(pid_t pid);
QString pidpath(pid_t pid);
QString bundlepathforpid(pid_t pid);
