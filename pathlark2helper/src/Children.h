// Starting programs as root without a shell, and the register of the children this helper
// started: each held by a pidfd from its start, so that a signal reaches that child and nothing
// else, and ended and reaped before the helper exits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace helper
{

// Children running at once for one uid ("process" and EXECUTE together); a start past it waits
// up to kPlaceWait for one of the uid's places, then is refused.
inline constexpr std::size_t kMaxChildrenPerUid = 32;
inline constexpr std::chrono::seconds kPlaceWait{2};
// Starts of one uid under way at once, from the check of its cap to its program's exec: a start
// past it waits for one of them to end, and is refused once none has ended for kPlaceWait. So one
// uid's flood of starts cannot fill every processor with gates that every other user's start and
// request wait behind, while a burst of starts on a slow machine still gets through.
inline constexpr std::size_t kStartsAtOncePerUid = 4;

// Starts the guard of the helper's children: a process apart that is told of every child the
// helper starts (a pidfd) and reaps, and kills those left, with their process groups, when the
// helper is gone, however it ended (kill -9 included), also programs that changed their
// credentials (tcpdump -Z), which clears a parent-death signal. A program runs only once the
// guard holds it. Call it once at start; false with why when it cannot start (then no program
// starts until the registry has started one). A guard that ends is replaced by the registry.
bool startChildGuard(std::string &why);
// The guard itself: the helper's executable started with --guard, its socket to the helper on
// descriptor helper.
[[noreturn]] void runChildGuard(int helper);

// How long a start waits, from the word to run, for its child to execute the program.
inline constexpr std::chrono::seconds kExecWait{5};

// Starts path with argv: standard input from inFd (or /dev/null when -1), standard output to
// outFd and standard error to errFd (or /dev/null when -1). The child gets descriptors 0, 1 and
// 2 only, default signal handling, a fixed environment and a session of its own. It is spawned
// (posix_spawn, not fork) as the gate first, which waits for the word to run and then executes
// the program under the same pid. beforeExec, when given, is called with the child's pid before
// the child may run the program; nonzero (an errno value) ends the child unrun. Returns 0 once
// the child has executed the program, or an errno value (the child then killed and reaped: by
// reap, when given, called with its pid, else by a wait here): ETIMEDOUT when it had not executed
// it kExecWait after the word to run (a child stopped, an exec that hangs), ECHILD when it ended
// before (killed), else why the exec failed.
// For programs the helper waits for at once (the installation's systemctl); everything a client
// asks for starts through ChildRegistry::spawn.
int spawnProgram(const std::string &path, const std::vector<std::string> &argv, int inFd, int outFd,
                 int errFd, pid_t &pid, const std::function<int(pid_t)> &beforeExec = {},
                 const std::function<void(pid_t)> &reap = {});
// The gate: the helper's executable started by spawnProgram with --gate, its argv
// {name, "--gate", gate, report, path, argv0, ...}. Names itself pl2helper-gate (the exec names
// the child after the program's file, which tells spawnProgram that the program ran). Closes
// every descriptor but 0 to 2, the gate and the report, waits for a byte on the gate (at its end
// of file, the helper gone, ends unrun), then executes path with default handling of every signal,
// none blocked, and the environment it was given; an exec that fails writes its errno to the
// report.
[[noreturn]] void runGate(int argc, char **argv);
// The executable spawnProgram starts as the gate (the process's own, /proc/self/exe, unless
// set); set once, before any start. For programs other than the helper that start children.
void setGateProgram(const char *path);

// One started program, with the user and the client process (the peer's pid at connect) that
// asked for it.
class Child
{
public:
    Child(pid_t pid, int pidfd, uid_t owner, pid_t client, const void *connection, bool execute);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return m_pid; }
    uid_t owner() const { return m_owner; }
    pid_t client() const { return m_client; }
    const void *connection() const { return m_connection; }
    bool execute() const { return m_execute; }

    // sig to the child alone, while it is not reaped.
    void signal(int sig);
    // sig to the child's process group (it leads a session of its own) and the child, while it
    // is not reaped: until then its pid cannot name another group.
    void signalGroup(int sig);
    // Waits until the child has exited (without reaping it) or the deadline passes.
    bool waitExit(std::chrono::steady_clock::time_point deadline);
    // Ends what is left of its group with SIGKILL and reaps it, waiting for its end; the raw
    // wait status. Once reaped, later calls give the same status.
    int reap();
    // Hands the child to a new guard unless it is reaped already: under the lock that its reap
    // holds, so that the guard hears of the reap after the hand-over. True once the guard holds it.
    bool handToGuard();

private:
    const pid_t m_pid;
    const int m_pidfd;
    const uid_t m_owner;
    const pid_t m_client;
    const void *const m_connection;
    const bool m_execute;
    std::mutex m_mutex; // guards m_reaped, m_status, and every signal against the reap
    bool m_reaped = false;
    int m_status = 0;
};

// Children started for clients and not yet reaped, with the uid that asked for them and the
// connection they were started for. A child is on record from the guard's answer that it holds
// it, before it may run its program: until its start is done it is "starting", which only
// close() hands out. The registry's lock is held for no spawn, exec or wait on a child.
class ChildRegistry
{
public:
    // Starts a program for owner's client process client on connection (execute: an EXECUTE
    // command, which its worker reaps). Null with err (an errno value) and why when it was refused
    // (the helper is exiting, a QUIT of that client came while it was under way, owner holds
    // kMaxChildrenPerUid places: programs on record and starts under way) or could not start (its
    // child did not execute the program, within kExecWait or at all: ended and reaped), or none of
    // owner's kStartsAtOncePerUid starts under way ended for kPlaceWait. The cap comes first: past
    // it the start waits for nothing but a place of owner's, at most kPlaceWait; then, while
    // kStartsAtOncePerUid of owner's starts are under way, for one of them to end.
    std::shared_ptr<Child> spawn(const std::string &path, const std::vector<std::string> &argv,
                                 int inFd, int outFd, int errFd, uid_t owner, pid_t client,
                                 const void *connection, bool execute, int &err, std::string &why);
    // Takes a started "process" child for reaping when it is ours and owner (or root) may reap
    // it.
    std::shared_ptr<Child> take(pid_t pid, uid_t owner);
    // Takes the started "process" children of a connection not yet taken.
    std::vector<std::shared_ptr<Child>> takeAll(const void *connection);
    // A QUIT of owner's client process client, over all of its connections: every child of that
    // client on record, taken or not, EXECUTE commands and those still starting included (each
    // has been given the word to run, or is about to be). Each start of that client under way
    // whose child is not on record yet is refused from now on, its child ending unrun, and so is
    // every start whose child is on the list. The other clients of owner go on.
    std::vector<std::shared_ptr<Child>> quit(uid_t owner, pid_t client);
    // The reaper of a child is done with it: its place under its owner's cap is free.
    void reaped(const std::shared_ptr<Child> &child);
    // From now on no program starts; returns every child still on record, taken or not, those
    // still starting included (not one of them has run its program unrecorded). The helper is
    // about to exit.
    std::vector<std::shared_ptr<Child>> close();
    bool closed();
    // From now on, for the life of the helper: when the guard of the children ends, logs it and
    // starts a new one that is handed every child on record (retrying every kGuardRetry while
    // none starts). Call it once threads may start, and again until it returns true: false
    // while the watcher's thread cannot be made.
    bool watchGuard();

private:
    struct Entry {
        std::shared_ptr<Child> child;
        bool taken = false;
        bool starting = false; // on record, its start not done yet
    };
    // A start's steps (ChildStart.cpp), in their order, and what each start carries through them.
    struct Start;
    class StartSlotReturn;
    // Under m_mutex: a place under owner's cap, past it waiting up to kPlaceWait for one. False
    // with err and why when refused.
    bool takePlace(std::unique_lock<std::mutex> &lock, Start &start, int &err, std::string &why);
    // Under m_mutex, a place held: one of owner's kStartsAtOncePerUid starts under way, waiting
    // while the others go on ending. False with err and why when refused, the place given back.
    bool takeStartSlot(std::unique_lock<std::mutex> &lock, Start &start, int &err,
                       std::string &why);
    // Without m_mutex: spawns the program through the gate, hands it over and puts it on record
    // before it may run, and judges its exec; spawnProgram's result.
    int runAndJudgeExec(Start &start, const std::string &path, const std::vector<std::string> &argv,
                        int inFd, int outFd, int errFd);
    // The spawned gate held by the guard, then on record as starting; nonzero: it ends unrun.
    int handOver(Start &start, pid_t spawned);
    // Reaps a child that did not run its program.
    static void reapUnrun(const Start &start, pid_t spawned);
    // Under m_mutex: the child that runs its program, or null with err and why.
    std::shared_ptr<Child> finishStart(Start &start, const std::string &path, int &err,
                                       std::string &why);
    // Under m_mutex: why a start that failed with err was refused.
    std::string whyRefused(const Start &start, const std::string &path, int err, bool quit) const;

    void replaceGuards();
    // Under m_mutex: gives a place of owner's client client under owner's cap back.
    void release(uid_t owner, pid_t client);
    // Under m_mutex: a start of owner's is done, whatever its end.
    void startEnded(uid_t owner);
    // Under m_mutex: the uid's entry goes once it holds no place and no start waits on it.
    void dropIfIdle(uid_t owner);
    // Under m_mutex: takes child off the record (when it is on it) and gives its place back.
    void forget(const std::shared_ptr<Child> &child);

    static constexpr std::chrono::seconds kGuardRetry{5};

    // Lock order: m_mutex, then a child's, then the guard's. m_mutex is held for no wait.
    std::mutex m_mutex;
    std::map<pid_t, Entry> m_children;
    struct Places {
        // Places under the cap held: each start from its check on, and each child on record.
        std::size_t held = 0;
        // Each client process of the uid that holds places or waits for one, with its QUITs
        // meanwhile: a start refuses to run after one of its client's since its check. A client's
        // entry goes with its last place; a QUIT then finds no start of the client to refuse.
        struct Client {
            std::size_t pins = 0; // places held and starts waiting for one
            std::uint64_t quits = 0;
        };
        std::map<pid_t, Client> clients;
        // Starts past the cap waiting for a place, woken one at a time as places come free.
        std::size_t waiting = 0;
        std::condition_variable freed;
        // Starts of the uid past the check and not done (at most kStartsAtOncePerUid), and those
        // waiting to be one of them, woken one at a time as one is done.
        std::size_t starting = 0, waitingToStart = 0;
        std::uint64_t startsEnded = 0;
        std::condition_variable startDone;
    };
    // Under m_mutex: the QUITs of client among places' so far.
    static std::uint64_t quitsOf(const Places &places, pid_t client);
    // Under m_mutex: one of client's places or waits for one is over.
    static void unpin(Places &places, pid_t client);
    std::map<uid_t, Places> m_places;
    bool m_closed = false;
    std::atomic<bool> m_watching{false};
};

// Starts a program through the registry with two pipes: fds[0] reads its standard output and
// error, fds[1] writes its standard input (both close-on-exec in the helper). Null as for
// ChildRegistry::spawn.
std::shared_ptr<Child> runProcess(ChildRegistry &registry, const std::string &path,
                                  const std::vector<std::string> &argv, uid_t owner, pid_t client,
                                  const void *connection, int fds[2], int &err, std::string &why);

struct ExecuteResult {
    int result = -1;        // exit code, or -1 when the program ended by a signal or did not start
    std::string output;     // the first 65,535 bytes of its standard output
    bool truncated = false; // more output came and was dropped
    bool timedOut = false;  // still running at the deadline: ended and reaped
    std::string refused;    // why it did not start (then nothing ran)
};

// Runs a program through the registry with standard input from /dev/null, reads its whole
// output (keeping the first 65,535 bytes) and waits for its end. A program (with anything it
// started) still running after timeout is killed and reaped, and the result says so.
ExecuteResult executeProgram(ChildRegistry &registry, uid_t owner, pid_t client,
                             const void *connection, const std::string &path,
                             const std::vector<std::string> &argv,
                             std::chrono::milliseconds timeout);

// Signals a child (the child alone), then reaps it; a child still running after about 2 s is
// killed with its group. Returns the raw wait status.
int signalAndReap(const std::shared_ptr<Child> &child, int sig);

// Ends children at once: `sig` to each one's group, SIGKILL to the groups of those still
// running after `grace`, and every one reaped before it returns.
void endChildren(const std::vector<std::shared_ptr<Child>> &children, int sig,
                 std::chrono::milliseconds grace);

} // namespace helper
