// The children the helper starts: each held by a pidfd, and the registry of those started for
// clients (a start's steps are in ChildStart.cpp, the spawn through the gate in ChildExec.cpp,
// and the guard that ends them when the helper is gone in ChildGuard.cpp).
#include "Children.h"

#include "ChildGuard.h"
#include "HelperLog.h"
#include "HelperWire.h"
#include "Pidfd.h"
#include "Threads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace helper
{

// ---- Child

Child::Child(pid_t pid, int pidfd, uid_t owner, pid_t client, const void *connection, bool execute)
    : m_pid(pid), m_pidfd(pidfd), m_owner(owner), m_client(client), m_connection(connection),
      m_execute(execute)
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

void ChildRegistry::release(uid_t owner, pid_t client)
{
    auto it = m_places.find(owner);
    if (it == m_places.end())
        return;
    Places &places = it->second;
    places.held--;
    unpin(places, client);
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

std::uint64_t ChildRegistry::quitsOf(const Places &places, pid_t client)
{
    const auto it = places.clients.find(client);
    return it == places.clients.end() ? 0 : it->second.quits;
}

void ChildRegistry::unpin(Places &places, pid_t client)
{
    const auto it = places.clients.find(client);
    if (it != places.clients.end() && --it->second.pins == 0)
        places.clients.erase(it);
}

void ChildRegistry::forget(const std::shared_ptr<Child> &child)
{
    auto it = m_children.find(child->pid());
    if (it != m_children.end() && it->second.child == child) {
        // child may be the entry's own pointer
        const uid_t owner = child->owner();
        const pid_t client = child->client();
        m_children.erase(it);
        release(owner, client);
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

std::vector<std::shared_ptr<Child>> ChildRegistry::quit(uid_t owner, pid_t client)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // No entry: the client has no start under way and no child.
    const auto places = m_places.find(owner);
    if (places != m_places.end()) {
        const auto of = places->second.clients.find(client);
        if (of != places->second.clients.end()) {
            of->second.quits++;
            places->second.freed.notify_all();
            places->second.startDone.notify_all();
        }
    }
    std::vector<std::shared_ptr<Child>> out;
    for (auto &[pid, e] : m_children)
        if (e.child->owner() == owner && e.child->client() == client)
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
                                  const std::vector<std::string> &argv, uid_t owner, pid_t client,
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
    std::shared_ptr<Child> child = registry.spawn(path, argv, in[0], out[1], out[1], owner, client,
                                                  connection, false, err, why);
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

ExecuteResult executeProgram(ChildRegistry &registry, uid_t owner, pid_t client,
                             const void *connection, const std::string &path,
                             const std::vector<std::string> &argv,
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
        registry.spawn(path, argv, -1, out[1], -1, owner, client, connection, true, err, r.refused);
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
