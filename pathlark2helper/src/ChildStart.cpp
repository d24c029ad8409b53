// A start of a program for a client, as its steps: a place under the uid's cap, one of its start
// slots, the hand-over to the guard and the record, the exec and its judgement, and why it was
// refused.
#include "Children.h"

#include "ChildGuard.h"
#include "Pidfd.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace helper
{

namespace
{

std::string exitingWhy()
{
    return "the helper is exiting: no program starts";
}

std::string quitWhy(uid_t owner)
{
    return "a QUIT of uid " + std::to_string(owner) + " ended this start";
}

} // namespace

// What one start knows of itself from step to step.
struct ChildRegistry::Start {
    Start(uid_t owner, pid_t client, const void *connection, bool execute)
        : owner(owner), client(client), connection(connection), execute(execute)
    {
    }
    const uid_t owner;
    const pid_t client;
    const void *const connection;
    const bool execute;
    std::uint64_t quits = 0; // the client's QUITs at the check
    int pidfd = -1;
    std::shared_ptr<Child> child; // on record, starting, once the guard holds it
    const char *step = nullptr;   // the call that failed before the word to run, if one did
    bool unguarded = false, late = false, exiting = false, quitting = false;
};

// A start's slot given back as it goes, whatever the start's end: made and gone under m_mutex.
class ChildRegistry::StartSlotReturn
{
public:
    StartSlotReturn(ChildRegistry &registry, uid_t owner) : m_registry(registry), m_owner(owner) {}
    ~StartSlotReturn() { m_registry.startEnded(m_owner); }
    StartSlotReturn(const StartSlotReturn &) = delete;
    StartSlotReturn &operator=(const StartSlotReturn &) = delete;

private:
    ChildRegistry &m_registry;
    const uid_t m_owner;
};

std::shared_ptr<Child> ChildRegistry::spawn(const std::string &path,
                                            const std::vector<std::string> &argv, int inFd,
                                            int outFd, int errFd, uid_t owner, pid_t client,
                                            const void *connection, bool execute, int &err,
                                            std::string &why)
{
    Start start(owner, client, connection, execute);
    {
        // The check waits for nothing but the short holds of the lock and, past the cap, for a
        // place of the uid: a start past the cap never queues for the guard.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!takePlace(lock, start, err, why) || !takeStartSlot(lock, start, err, why))
            return nullptr;
    }
    err = runAndJudgeExec(start, path, argv, inFd, outFd, errFd);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Whatever its end, this start is done when it returns, still under the lock.
    const StartSlotReturn slot(*this, owner);
    return finishStart(start, path, err, why);
}

bool ChildRegistry::takePlace(std::unique_lock<std::mutex> &lock, Start &start, int &err,
                              std::string &why)
{
    const uid_t owner = start.owner;
    Places &places = m_places[owner];
    // Pinned from here while it waits for a place and then holds it: the client's count of QUITs
    // stays for as long.
    places.clients[start.client].pins++;
    if (!m_closed && places.held >= kMaxChildrenPerUid) {
        // The wait is the uid's own: a start past the cap waits for a place of its uid, for
        // nothing else, and at most kPlaceWait; its worker costs nothing meanwhile.
        const std::uint64_t quitsBefore = quitsOf(places, start.client);
        const auto quit = [&] { return quitsOf(places, start.client) != quitsBefore; };
        places.waiting++;
        places.freed.wait_for(lock, kPlaceWait, [&] {
            return m_closed || quit() || places.held < kMaxChildrenPerUid;
        });
        places.waiting--;
        const bool gotPlace = !m_closed && !quit() && places.held < kMaxChildrenPerUid;
        // A place that came free as this start gave up goes to the next waiting.
        if (!gotPlace && places.waiting > 0 && places.held < kMaxChildrenPerUid)
            places.freed.notify_one();
        if (!m_closed && quit()) {
            unpin(places, start.client);
            dropIfIdle(owner);
            err = ECANCELED;
            why = quitWhy(owner);
            return false;
        }
    }
    if (m_closed) {
        unpin(places, start.client);
        dropIfIdle(owner);
        err = ESHUTDOWN;
        why = exitingWhy();
        return false;
    }
    if (places.held >= kMaxChildrenPerUid) {
        unpin(places, start.client);
        dropIfIdle(owner);
        err = EAGAIN;
        why = "too many programs running for uid " + std::to_string(owner) + " (at most " +
              std::to_string(kMaxChildrenPerUid) + ")";
        return false;
    }
    // Its place is held while the lock is not, so that parallel starts cannot pass the cap.
    places.held++;
    start.quits = quitsOf(places, start.client);
    return true;
}

bool ChildRegistry::takeStartSlot(std::unique_lock<std::mutex> &lock, Start &start, int &err,
                                  std::string &why)
{
    const uid_t owner = start.owner;
    Places &places = m_places[owner]; // there: this start holds one of its places
    const auto quit = [&] { return quitsOf(places, start.client) != start.quits; };
    if (places.starting >= kStartsAtOncePerUid) {
        // Like the wait for a place, the uid's own, for its own starts alone; it fails only
        // when none of them ends for kPlaceWait, not while they go on ending on a slow
        // machine.
        places.waitingToStart++;
        const auto begins = [&] {
            return m_closed || quit() || places.starting < kStartsAtOncePerUid;
        };
        for (;;) {
            const std::uint64_t ended = places.startsEnded;
            if (places.startDone.wait_for(lock, kPlaceWait, begins) || places.startsEnded == ended)
                break;
        }
        places.waitingToStart--;
        const bool begun = !m_closed && !quit() && places.starting < kStartsAtOncePerUid;
        if (!begun) {
            if (places.waitingToStart > 0 && places.starting < kStartsAtOncePerUid)
                places.startDone.notify_one();
            err = m_closed ? ESHUTDOWN : quit() ? ECANCELED : EAGAIN;
            why = m_closed ? exitingWhy()
                  : quit() ? quitWhy(owner)
                           : "too many programs starting for uid " + std::to_string(owner) +
                                 " (at most " + std::to_string(kStartsAtOncePerUid) + " at once)";
            release(owner, start.client);
            return false;
        }
    }
    places.starting++;
    return true;
}

int ChildRegistry::runAndJudgeExec(Start &start, const std::string &path,
                                   const std::vector<std::string> &argv, int inFd, int outFd,
                                   int errFd)
{
    // The guard holds the child before it may run anything, so it ends with the helper from its
    // first instruction on; then the child is put on record as starting, under the lock for that
    // alone, and only then given the word to run. So close() never misses a program that runs,
    // and the lock, which every other request about children needs, is not held while the
    // start waits for the guard's answer, the exec or the child.
    pid_t pid = -1;
    return spawnProgram(
        path, argv, inFd, outFd, errFd, pid,
        [&](pid_t spawned) { return handOver(start, spawned); },
        [&](pid_t spawned) { reapUnrun(start, spawned); });
}

int ChildRegistry::handOver(Start &start, pid_t spawned)
{
    start.pidfd = pidfdOpen(spawned);
    if (start.pidfd < 0) {
        start.step = "pidfd_open";
        return errno;
    }
    const auto deadline = std::chrono::steady_clock::now() + guard::kAnswerWait;
    for (;;) {
        const std::uint64_t guard = guard::hold(spawned, start.pidfd, deadline, start.late);
        if (guard == 0) {
            start.unguarded = true;
            return EAGAIN;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            start.exiting = true;
            return ESHUTDOWN;
        }
        // A QUIT of the client since the check took the client's children on record to
        // end them, and not this one: it does not run.
        if (quitsOf(m_places[start.owner], start.client) != start.quits) {
            start.quitting = true;
            return ECANCELED;
        }
        // A new guard that replaced the one that answered was handed the children on
        // record, which this one is not yet: it is handed over again.
        if (guard::generation() == guard) {
            start.child = std::make_shared<Child>(spawned, start.pidfd, start.owner, start.client,
                                                  start.connection, start.execute);
            // One still there under the pid is reaped already, its reaper not done yet:
            // it goes off the record now, with its place.
            const auto it = m_children.find(spawned);
            if (it != m_children.end())
                forget(it->second.child);
            m_children[spawned] = {start.child, false, true};
            return 0;
        }
    }
}

void ChildRegistry::reapUnrun(const Start &start, pid_t spawned)
{
    // On record, its reap is the Child's, which close() may have handed out as well.
    if (start.child) {
        start.child->reap();
        return;
    }
    if (start.pidfd >= 0)
        guard::drop(spawned);
    while (waitpid(spawned, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::shared_ptr<Child> ChildRegistry::finishStart(Start &start, const std::string &path, int &err,
                                                  std::string &why)
{
    // A child on record that is no longer there was taken by an exit or a QUIT of the client,
    // which ends and reaps it; else the place this start holds keeps the client's count of QUITs.
    const std::shared_ptr<Child> &child = start.child;
    const auto it = child ? m_children.find(child->pid()) : m_children.end();
    const bool taken = child && (it == m_children.end() || it->second.child != child);
    const bool quit =
        start.quitting || taken || quitsOf(m_places[start.owner], start.client) != start.quits;
    if (err != 0) {
        if (child)
            forget(child);
        else
            release(start.owner, start.client);
        why = whyRefused(start, path, err, quit);
        if (!child && start.pidfd >= 0)
            ::close(start.pidfd);
        return nullptr;
    }
    if (m_closed || quit) {
        // It is on the list that close() gave the exit, or a QUIT of the client took, which ends
        // and reaps it.
        err = m_closed ? ESHUTDOWN : ECANCELED;
        why = m_closed ? exitingWhy() : quitWhy(start.owner);
        return nullptr;
    }
    it->second.starting = false;
    return child;
}

std::string ChildRegistry::whyRefused(const Start &start, const std::string &path, int err,
                                      bool quit) const
{
    if (start.exiting || m_closed)
        return exitingWhy();
    if (quit)
        return quitWhy(start.owner);
    if (start.unguarded && start.late)
        return "the guard of the helper's children did not answer in time: no program starts";
    if (start.unguarded)
        return "the guard of the helper's children is not running: no program starts";
    if (err == ETIMEDOUT)
        return path + ": not executed within " + std::to_string(kExecWait.count()) + " s: ended";
    if (err == ECHILD)
        return path + ": ended before it was executed";
    return (start.step != nullptr ? std::string(start.step) : path) + ": " + std::strerror(err);
}

} // namespace helper
