// Starting programs as root without a shell, and the register of the children this helper
// started, which alone may be signalled and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace helper
{

// Starts path with argv: standard input from inFd (or /dev/null when -1), standard output to
// outFd and standard error to errFd (or /dev/null when -1). The child gets descriptors 0, 1 and
// 2 only, default signal handling and a fixed environment. Returns 0 or an errno value.
int spawnProgram(const std::string &path, const std::vector<std::string> &argv, int inFd, int outFd,
                 int errFd, pid_t &pid);

// Starts a program with two pipes: fds[0] reads its standard output and error, fds[1] writes
// its standard input (both close-on-exec in the helper). Returns 0 or an errno value.
int runProcess(const std::string &path, const std::vector<std::string> &argv, int fds[2],
               pid_t &pid);

struct ExecuteResult {
    int result = -1;        // exit code, or -1 when the program ended by a signal or did not start
    std::string output;     // the first 65,535 bytes of its standard output
    bool truncated = false; // more output came and was dropped
    bool timedOut = false;  // still running at the deadline: ended and reaped
};

// Runs a program with standard input from /dev/null, reads its whole output (keeping the first
// 65,535 bytes) and waits for its end. A program (with anything it started) still running after
// timeout is killed and reaped, and the result says so.
ExecuteResult executeProgram(const std::string &path, const std::vector<std::string> &argv,
                             std::chrono::milliseconds timeout);

// Children started by "process" and not yet reaped, with the uid that asked for them and the
// connection they were started for. A child taken for reaping stays on record as being reaped
// until its reaper says it is done, so that an exiting helper knows what still runs.
class ChildRegistry
{
public:
    void add(pid_t pid, uid_t owner, const void *connection);
    // Takes pid for reaping and returns true when it is a child of ours that owner (or root)
    // may reap.
    bool take(pid_t pid, uid_t owner);
    // Takes the children started for a connection for reaping.
    std::vector<pid_t> takeAll(const void *connection);
    // The reaper of a taken child is done with it.
    void reaped(pid_t pid);
    // Takes every child not yet taken (the helper is about to exit).
    std::vector<pid_t> takeEveryChild();
    // Taken children whose reapers are not done yet.
    std::vector<pid_t> beingReaped();

private:
    struct Child {
        uid_t owner;
        const void *connection;
    };
    std::mutex m_mutex;
    std::map<pid_t, Child> m_children;
    std::vector<pid_t> m_reaping;
};

// Signals a child, then reaps it; a child still running after about 2 s is killed. Returns the
// raw wait status.
int signalAndReap(pid_t pid, int sig);

// Ends children at once: `sig` to each one's session, SIGKILL to those still running after
// `grace`, and every one reaped before it returns.
void endChildren(const std::vector<pid_t> &pids, int sig, std::chrono::milliseconds grace);

} // namespace helper
