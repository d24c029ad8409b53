// The guard of the helper's children: a process apart that holds a pidfd of every child the
// helper has not reaped and kills them when the helper is gone, and the helper's side of it, which
// hands it each child and tells it of each reap.
#include "ChildGuard.h"
#include "Children.h"
#include "HelperLog.h"
#include "Pidfd.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace helper
{

namespace
{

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
// a registry's or a child's, never the other way round (m_mutex, then m_answerMutex); neither is
// held for a wait on the guard.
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
        int sock;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            close(m_pidfd);
            sock = m_sock;
            m_pidfd = m_sock = -1;
            m_pid = -1;
        }
        // The hand-overs still waiting on the socket see its end of file first.
        {
            std::unique_lock<std::mutex> lock(m_answerMutex);
            m_unused.wait(lock, [this] { return m_users == 0; });
        }
        close(sock);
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
    // guard that ended with the word unread holds nothing. Hand-overs do not take turns: each
    // sends its word at once and several wait for their answers together, which the guard gives
    // in the order of the words, each with its hand-over's number; whichever waiter reads the
    // socket hands each answer to its own, so a hand-over waits only for the guard to answer
    // those asked for before it. No wait holds m_mutex: the drops of reaps go on meanwhile, also
    // while the guard does not answer. Each gives up at its own deadline.
    std::uint64_t hold(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline,
                       bool &late)
    {
        late = false;
        Answer answer;
        answer.pid = pid;
        int sock;
        std::uint64_t handOver, generation;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sock = m_sock;
            if (sock < 0)
                return 0;
            handOver = ++m_handOvers;
            generation = m_generation;
            {
                // sock stays open while it has users: waitEnd waits for them before closing it.
                std::lock_guard<std::mutex> answers(m_answerMutex);
                m_users++;
                m_waiting[handOver] = &answer;
            }
            // A send that fails at once finds no guard; one that waits finds it not reading.
            if (sendWord(sock, 'a', pid, handOver, pidfd, deadline))
                answer.sent = true;
            else
                late = errno == EAGAIN;
        }
        std::unique_lock<std::mutex> lock(m_answerMutex);
        while (answer.sent && !answer.held && !answer.gone) {
            if (std::chrono::steady_clock::now() >= deadline) {
                late = true;
                break;
            }
            if (m_reading) {
                answer.told.wait_until(lock, deadline);
                continue;
            }
            m_reading = true;
            lock.unlock();
            const bool ended = readAnswers(sock, deadline);
            lock.lock();
            m_reading = false;
            if (ended)
                for (auto &[number, waiting] : m_waiting)
                    waiting->gone = true;
        }
        m_waiting.erase(handOver);
        // Another takes over the reading.
        if (!m_reading && !m_waiting.empty())
            m_waiting.begin()->second->told.notify_one();
        if (--m_users == 0)
            m_unused.notify_all();
        return answer.held ? generation : 0;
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
    // A hand-over waiting for the guard's answer.
    struct Answer {
        pid_t pid = -1;
        bool sent = false;
        bool held = false; // the guard answered that it holds the child
        bool gone = false; // the guard has ended: no answer comes
        std::condition_variable told;
    };

    // Reads the guard's answers that have come, or waits for some until deadline, and hands each
    // to its hand-over (one that gave up waiting has none). True at the socket's end of file:
    // the guard has ended.
    bool readAnswers(int sock, std::chrono::steady_clock::time_point deadline)
    {
        pollfd p{sock, POLLIN, 0};
        while (poll(&p, 1, msLeft(deadline)) < 0 && errno == EINTR) {
        }
        for (;;) {
            char data[kGuardWord];
            const ssize_t n = recv(sock, data, sizeof data, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return false;
            if (n <= 0)
                return true;
            if (n != sizeof data || data[0] != 'k')
                continue;
            pid_t pid;
            std::uint64_t handOver;
            std::memcpy(&pid, data + 1, sizeof pid);
            std::memcpy(&handOver, data + 1 + sizeof pid, sizeof handOver);
            std::lock_guard<std::mutex> lock(m_answerMutex);
            const auto it = m_waiting.find(handOver);
            if (it != m_waiting.end() && it->second->pid == pid) {
                it->second->held = true;
                it->second->told.notify_one();
            }
        }
    }

    std::mutex m_answerMutex;                    // guards the four below and each Answer
    std::map<std::uint64_t, Answer *> m_waiting; // by the number of the hand-over
    bool m_reading = false;                      // a waiter reads the socket
    int m_users = 0;                             // hand-overs that use the socket
    std::condition_variable m_unused;
    std::mutex m_mutex; // guards the five below, and each send
    int m_sock = -1;    // the helper's end of the guard's socket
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
