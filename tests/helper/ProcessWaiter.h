// Test children that wait for a signal, and how they ended: the processes the terminate
// tests end through the helper.
#pragma once

#include "HelperWire.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace helpertest
{

struct Waiter {
    pid_t pid = -1;
    std::uint64_t start = 0; // as the helper reads it
};

// A child of the calling test that waits for a signal: as user uid (root when 0), ignoring
// SIGTERM when stubborn, under the process name `name` when given.
inline Waiter startWaiter(uid_t uid = 0, bool stubborn = false, const char *name = nullptr)
{
    int ready[2];
    if (pipe(ready) != 0)
        return {};
    Waiter w;
    w.pid = fork();
    if (w.pid == 0) {
        if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(3);
        if (stubborn)
            signal(SIGTERM, SIG_IGN);
        if (name != nullptr)
            prctl(PR_SET_NAME, name);
        (void)!write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    char c;
    close(ready[1]);
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    helperwire::processStartTime(w.pid, w.start);
    return w;
}

// The signal that ended the child, 0 while it still runs after limit, -1 for another end.
inline int endingSignal(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        if (std::chrono::steady_clock::now() > deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace helpertest
