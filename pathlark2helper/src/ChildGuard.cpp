// The guard of the helper's children: a process apart that holds a pidfd of every child the
// helper has not reaped and kills them when the helper is gone, and the helper's side of it, which
// hands it each child and tells it of each reap.
#include "ChildGuard.h"
#include "Children.h"
#include "HelperLog.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace helper
{

namespace
{

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSignal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// One word between the helper and its guard: 'a' (hold this child: its pidfd rides along),
// 'd' (it is being reaped: let go), and the guard's answer 'k' (held), each with the child's pid
// and the number of the hand-over ('a', echoed by 'k'), so that a late answer to a hand-over
// that gave up waiting is never taken for the answer to a later one of the same pid.
constexpr std::size_t kGuardWord = 1 + sizeof(pid_t) + sizeof(std::uint64_t);
// How long the helper waits for the guard to take a word of a reap; a guard that does not has
// ended or will be replaced.
constexpr std::chrono::seconds kGuardDeadline{5};

int msLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000000));
}

bool sendWord(int sock, char what, pid_t pid, std::uint64_t handOver, int pidfd,
              std::chrono::steady_clock::time_point deadline)
{
    char data[kGuardWord];
    data[0] = what;
    std::memcpy(data + 1, &pid, sizeof pid);
    std::memcpy(data + 1 + sizeof pid, &handOver, sizeof handOver);
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (pidfd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pidfd, sizeof(int));
    }
    for (;;) {
        if (sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof data)
            return true;
        if (errno != EINTR && errno != EAGAIN)
            return false;
        pollfd p{sock, POLLOUT, 0};
        if (errno == EAGAIN && poll(&p, 1, msLeft(deadline)) == 0)
            return false;
    }
}

// The guard of the children as the helper sees it. Its locks are the innermost ones: taken under
// a registry's or a child's, never the other way round; m_turnMutex is held for no wait.
class Guard
{
public:
    // Starts a guard in place of one that has ended (or of none).
    bool start(std::string &why)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            why = std::string("socketpair: ") + std::strerror(errno);
            return false;
        }
        // The helper's own executable in its guard mode: a process of its own, with none of the
        // helper's threads, locks or descriptors.
        pid_t pid = -1;
        const int err =
            spawnProgram("/proc/self/exe", {"pl2helper-guard", "--guard"}, sv[1], -1, -1, pid);
        close(sv[1]);
        const int pidfd = err == 0 ? pidfdOpen(pid) : -1;
        if (pidfd < 0) {
            why = std::string("cannot start the guard of the children: ") +
                  std::strerror(err != 0 ? err : errno);
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            close(sv[0]);
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sock = sv[0];
        m_pid = pid;
        m_pidfd = pidfd;
        m_generation++;
        return true;
    }

    // Waits until the guard has ended, reaps it and lets go of it; false at once when there is
    // none. Only the one thread that starts new guards calls it, so the pidfd it waits on stays
    // open meanwhile.
    bool waitEnd()
    {
        int pidfd;
        pid_t pid;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pidfd = m_pidfd;
            pid = m_pid;
        }
        if (pidfd < 0)
            return false;
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        siginfo_t info{};
        while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) <
                   0 &&
               errno == EINTR) {
        }
        logf("the guard of the helper's children (pid %d) has ended (%s %d)", static_cast<int>(pid),
             info.si_code == CLD_EXITED ? "status" : "signal", info.si_status);
        // A hand-over still waiting on the socket sees its end of file first.
        Turn turn(*this, std::chrono::steady_clock::time_point::max());
        std::lock_guard<std::mutex> lock(m_mutex);
        close(m_pidfd);
        close(m_sock);
        m_pidfd = m_sock = -1;
        m_pid = -1;
        return true;
    }

    pid_t pid()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pid;
    }

    // Which guard runs: a new number with each start.
    std::uint64_t generation()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_generation;
    }

    // Hands a child to the guard: the generation of the guard that answered that it holds it, or
    // 0 (late: the guard runs, but had not answered by deadline). The send alone is not enough: a
    // guard that ended with the word unread holds nothing. One hand-over at a time waits for its
    // answer, in the order they were asked for, and without m_mutex: the drops of reaps go on
    // meanwhile, also while the guard does not answer. Each gives up at its own deadline, also
    // while it waits its turn behind others.
    std::uint64_t hold(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline,
                       bool &late)
    {
        late = true;
        Turn turn(*this, deadline);
        if (!turn)
            return 0;
        int sock;
        std::uint64_t handOver, generation;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sock = m_sock;
            handOver = ++m_handOvers;
            generation = m_generation;
            if (sock < 0) {
                late = false;
                return 0;
            }
            // A send that fails at once finds no guard; one that waits finds it not reading.
            if (!sendWord(sock, 'a', pid, handOver, pidfd, deadline)) {
                late = errno == EAGAIN;
                return 0;
            }
        }
        // sock stays open while this turn lasts: waitEnd takes one before closing it.
        char expected[kGuardWord];
        expected[0] = 'k';
        std::memcpy(expected + 1, &pid, sizeof pid);
        std::memcpy(expected + 1 + sizeof pid, &handOver, sizeof handOver);
        for (;;) {
            pollfd p{sock, POLLIN, 0};
            const int r = poll(&p, 1, msLeft(deadline));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return 0;
            char data[kGuardWord];
            const ssize_t n = recv(sock, data, sizeof data, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                late = false; // the guard has ended
                return 0;
            }
            // Anything else answers a hand-over that gave up waiting before.
            if (n == sizeof data && std::memcmp(data, expected, sizeof data) == 0)
                return generation;
        }
    }

    // The child is being reaped: the guard lets it go (a guard that has ended holds nothing
    // anyway). Told before the reap frees the pid, so that a child given the number later is
    // handed over after this word, never let go by it.
    void drop(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_sock >= 0)
            sendWord(m_sock, 'd', pid, 0, -1, std::chrono::steady_clock::now() + kGuardDeadline);
    }

private:
    // The one turn to use the socket for a hand-over and its answer (or to close it), given in
    // the order it was asked for: each holder hands it to the first still waiting, so a
    // hand-over waits only for those asked for before its own, however many come after. One that
    // gives up at its deadline leaves the line, and holds up nobody behind it.
    class Turn
    {
    public:
        Turn(Guard &g, std::chrono::steady_clock::time_point deadline) : m_g(g)
        {
            std::unique_lock<std::mutex> lock(g.m_turnMutex);
            if (!g.m_turnTaken) {
                g.m_turnTaken = m_taken = true;
                return;
            }
            g.m_waiting.push_back(this);
            const auto given = [this] { return m_taken; };
            if (deadline == std::chrono::steady_clock::time_point::max())
                m_given.wait(lock, given);
            else if (!m_given.wait_until(lock, deadline, given))
                g.m_waiting.erase(std::find(g.m_waiting.begin(), g.m_waiting.end(), this));
        }
        ~Turn()
        {
            if (!m_taken)
                return;
            std::lock_guard<std::mutex> lock(m_g.m_turnMutex);
            if (m_g.m_waiting.empty()) {
                m_g.m_turnTaken = false;
                return;
            }
            // Told under the lock: the next one cannot see its turn, and go, before it is woken.
            Turn *next = m_g.m_waiting.front();
            m_g.m_waiting.pop_front();
            next->m_taken = true;
            next->m_given.notify_one();
        }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        explicit operator bool() const { return m_taken; }

    private:
        Guard &m_g;
        std::condition_variable m_given;
        bool m_taken = false; // under m_turnMutex while in the line
    };

    std::mutex m_turnMutex; // guards m_turnTaken, m_waiting and each waiter's m_taken
    bool m_turnTaken = false;
    std::deque<Turn *> m_waiting; // in the order they asked
    std::mutex m_mutex;           // guards the five below, and each send
    int m_sock = -1;              // the helper's end of the guard's socket
    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::uint64_t m_generation = 0;
    std::uint64_t m_handOvers = 0;
};

Guard g_guard;

} // namespace

namespace guard
{
bool start(std::string &why)
{
    return g_guard.start(why);
}
bool waitEnd()
{
    return g_guard.waitEnd();
}
pid_t pid()
{
    return g_guard.pid();
}
std::uint64_t generation()
{
    return g_guard.generation();
}
std::uint64_t hold(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline, bool &late)
{
    return g_guard.hold(pid, pidfd, deadline, late);
}
void drop(pid_t pid)
{
    g_guard.drop(pid);
}
} // namespace guard

bool startChildGuard(std::string &why)
{
    return g_guard.start(why);
}

// The guard: a process apart from the helper that holds a pidfd of every child the helper has
// not reaped, and kills them when the helper is gone (its socket's end of file), however the
// helper ended. A parent-death signal cannot do this: tcpdump's change of user (-Z) clears it.
void runChildGuard(int helper)
{
    prctl(PR_SET_NAME, "pl2helper-guard");
    std::map<pid_t, int> children;
    for (;;) {
        char data[kGuardWord];
        iovec iov{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(helper, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the helper has gone
        int pidfd = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&pidfd, CMSG_DATA(c), sizeof(int));
        if (n != sizeof data) {
            if (pidfd >= 0)
                close(pidfd);
            continue;
        }
        pid_t pid;
        std::memcpy(&pid, data + 1, sizeof pid);
        auto it = children.find(pid);
        if (it != children.end()) {
            close(it->second);
            children.erase(it);
        }
        if (data[0] == 'a' && pidfd >= 0) {
            children[pid] = pidfd;
            data[0] = 'k';
            while (send(helper, data, sizeof data, MSG_NOSIGNAL) < 0 && errno == EINTR) {
            }
        } else if (pidfd >= 0) {
            close(pidfd);
        }
    }
    for (const auto &[pid, pidfd] : children) {
        // Not reaped as far as the helper told: until then the child's zombie kept its pid, and
        // so its group's number (each child leads a session of its own), and once the helper is
        // gone and the zombie with it, a member still in the group keeps the number. So the
        // group is the child's own even when the leader has exited and only what it started is
        // left (an EXECUTE program whose background process still holds the output).
        kill(-pid, SIGKILL);
        pidfdSignal(pidfd, SIGKILL);
    }
    _exit(0);
}

} // namespace helper
