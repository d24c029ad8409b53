// Child processes of the helper: posix_spawn with an explicit descriptor layout.
#include "Children.h"

#include "HelperWire.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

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

} // namespace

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

int runProcess(const std::string &path, const std::vector<std::string> &argv, int fds[2],
               pid_t &pid)
{
    fds[0] = fds[1] = -1;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(in, O_CLOEXEC) != 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        return e;
    }
    int rc = spawnProgram(path, argv, in[0], out[1], out[1], pid);
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
        close(out[0]);
        close(in[1]);
        return rc;
    }
    fds[0] = out[0];
    fds[1] = in[1];
    return 0;
}

ExecuteResult executeProgram(const std::string &path, const std::vector<std::string> &argv,
                             std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    ExecuteResult r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    pid_t pid = -1;
    int rc = spawnProgram(path, argv, -1, out[1], -1, pid);
    close(out[1]);
    if (rc != 0) {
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
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.result = WIFEXITED(status) && !r.timedOut ? WEXITSTATUS(status) : -1;
    return r;
}

void ChildRegistry::add(pid_t pid, uid_t owner, const void *connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_children[pid] = {owner, connection};
}

std::vector<pid_t> ChildRegistry::takeAll(const void *connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<pid_t> out;
    for (auto it = m_children.begin(); it != m_children.end();) {
        if (it->second.connection == connection) {
            out.push_back(it->first);
            m_reaping.push_back(it->first);
            it = m_children.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<pid_t> ChildRegistry::takeEveryChild()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<pid_t> out;
    for (const auto &entry : m_children) {
        out.push_back(entry.first);
        m_reaping.push_back(entry.first);
    }
    m_children.clear();
    return out;
}

void ChildRegistry::reaped(pid_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase(m_reaping, pid);
}

std::vector<pid_t> ChildRegistry::beingReaped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reaping;
}

bool ChildRegistry::take(pid_t pid, uid_t owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_children.find(pid);
    if (it == m_children.end() || (owner != 0 && it->second.owner != owner))
        return false;
    m_children.erase(it);
    m_reaping.push_back(pid);
    return true;
}

int signalAndReap(pid_t pid, int sig)
{
    using namespace std::chrono;
    kill(pid, sig);
    int status = 0;
    const auto deadline = steady_clock::now() + seconds(2);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return status;
        if (steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void endChildren(const std::vector<pid_t> &pids, int sig, std::chrono::milliseconds grace)
{
    using namespace std::chrono;
    // Each child leads a session of its own (and so a process group): what it started goes too.
    for (pid_t pid : pids) {
        kill(-pid, sig);
        kill(pid, sig);
    }
    std::vector<pid_t> left = pids;
    const auto deadline = steady_clock::now() + grace;
    while (!left.empty()) {
        std::erase_if(left, [](pid_t pid) {
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno != EINTR);
        });
        if (left.empty() || steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(milliseconds(5));
    }
    for (pid_t pid : left) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace helper
