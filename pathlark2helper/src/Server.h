// pathlark2helper's service: the listening socket, the peer check on each connection, and the
// handling of each request (the loop and its places in Server.cpp, the handlers in
// ServerRequests.cpp).
#pragma once

#include "AllowList.h"
#include "Children.h"
#include "HelperLog.h"
#include "HelperWire.h"
#include "Request.h"
#include "SockOwners.h"
#include "SocketCounts.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace helper
{

struct Options {
    std::string socketPath = helperwire::kDefaultSocketPath;
    std::string configPath = helperwire::kDefaultConfigPath;
    bool foreground = false;
    // An "EXECUTE" program still running after this long is ended; below the client's 30 s
    // reply limit so that the client hears why.
    std::chrono::seconds executeTimeout{25};
};

// One accepted connection, shared by its reader and by every worker and sender serving it: its
// place in the caps is given back when the last of them lets it go, not when the client leaves,
// so that what a connection holds (threads, its descriptor) counts until its work has ended.
struct Connection {
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;
    std::string userName;
    std::mutex sendMutex;
    // Requests being served; the reader waits while too many are.
    std::mutex workMutex; // guards the members below, up to readerDone
    std::condition_variable workDone;
    int inFlight = 0;
    // The connection's workers and what they have to do: requests read and the sending of the
    // walker's answers. A worker is made only when no idle one is left for a job, at most one
    // for each request in flight, and it serves job after job, parked on workReady in between,
    // until the reader has ended and no job is left: a request costs no thread of its own.
    std::deque<std::function<void()>> jobs;
    std::condition_variable workReady;
    int workers = 0;
    int idleWorkers = 0;
    bool readerDone = false;
    // Set once the client has gone: a child started after that is ended at once.
    std::atomic<bool> closed{false};
    // Set, under the server's m_connMutex, once its client process has sent QUIT on one of its
    // connections: it is leaving, and holds the helper for nobody.
    bool quitSent = false;
    // Answers of the sockowners walker, sent in order by one sender of this connection's at a
    // time: the walker never waits on a client, so one that does not read holds up only itself.
    std::mutex outboxMutex; // guards the two below
    std::deque<std::pair<Request, helperwire::Json>> outbox;
    bool sending = false;
    // Gives the connection's place back; run when the connection is destroyed.
    std::function<void()> giveBack;
    ~Connection();
};

// The signals that stop the helper as QUIT does: SIGTERM (a service manager's stop) and SIGINT.
// Blocked in every thread and taken by one of main's; from the start of an exit on, one more ends
// the helper at once.
sigset_t stopSignals();

// A "Failed(-1): why" reply.
helperwire::Json failedText(const std::string &why);
// A refusal in the shape the request's kind is answered in.
helperwire::Json refusal(const Request &req, int err, const std::string &why);

class Server
{
public:
    Server(Options opts, AllowList allow);

    // Makes the listening socket (or takes systemd's). Returns false with the reason logged.
    bool listen();
    // Accepts and serves connections until QUIT or UNINSTALL ends the process.
    [[noreturn]] void run();

    // Handles one decoded request on a connection (the replies go out on it).
    void handle(const std::shared_ptr<Connection> &c, const Request &req);
    // SIGTERM or SIGINT (taken on a thread of main's): the helper exits as at QUIT. During an
    // exit (a signal's, QUIT's or UNINSTALL's) it ends the helper at once, by the signal's default
    // action: the guard ends the children left.
    [[noreturn]] void stop(int sig);

private:
    void serve(std::shared_ptr<Connection> c);
    void dispatch(const std::shared_ptr<Connection> &c, Request req);
    // Sends a reply, taken within kReplyDeadline or not at all: a client that does not take it
    // is disconnected as one that leaves.
    void reply(Connection &c, const Request &req, helperwire::Json map,
               const std::vector<int> &fds = {});
    // Ends the connection as if the client had left: its reader stops reading and ends what the
    // client started; the sends after this fail at once.
    void disconnect(Connection &c);
    // Queues a reply for the connection's sender; its request leaves the count in flight once
    // sent.
    void replyLater(const std::shared_ptr<Connection> &c, Request req, helperwire::Json map);
    void handleZombie(const std::shared_ptr<Connection> &c, const Request &req);
    void handleProcess(const std::shared_ptr<Connection> &c, const Request &req);
    void handleCommand(Connection &c, const Request &req);
    void handleSocket(Connection &c, const Request &req);
    void handleBpf(Connection &c, const Request &req);
    void handlePktap(Connection &c, const Request &req);
    void handleTerminate(Connection &c, const Request &req);
    // Refuses every later start, then ends and reaps every child, within kChildGrace and a
    // last SIGKILL.
    void endAllChildren();
    // QUIT: the helper exits, unless another client process is connected (of any uid); then
    // only the programs the calling process started end.
    void quit(Connection &c, const Request &req);
    // Says every count of lines not logged: the helper is about to exit.
    void flushLogs();
    // Ends every child, says every count of lines not logged and exits; why is logged first.
    [[noreturn]] void exitHelper(const char *why = "QUIT");
    // The same, m_exiting taken already by this thread.
    [[noreturn]] void exitTaken(const char *why);
    // Under m_exiting, taken by this thread for its exit: lets a stop signal end the helper at
    // once from now on, at its default action, and refuses every new connection.
    void exitBegun();
    [[noreturn]] void uninstall();
    // The connections one uid may hold at once: an equal part of kMaxConnections for root and
    // each configured user, so that no user can lock the others out.
    int connectionShare() const;
    // Whether a client process other than c's (its peer's uid and pid) still holds a connection;
    // when none does, the helper is ending from now on and refuses every new connection, so
    // that no client connects to a helper about to be gone without hearing it at once. c's
    // process counts as gone from now on.
    bool otherClientConnected(const Connection &c);

    static constexpr std::chrono::milliseconds kChildGrace{1000};
    // How long a reply may wait for the client to take it.
    static constexpr std::chrono::seconds kReplyDeadline{5};

    Options m_opts;
    AllowList m_allow;
    ChildRegistry m_children;
    SockOwnerWalks m_sockOwners;
    SocketCounts m_captures;
    SocketCounts m_raw;
    RefusalLog m_refusals;
    // Every line that allowed clients' connections and requests cause, on record or not; the
    // lines about the helper itself go to logf.
    ClientLog m_clientLog;
    int m_listen = -1;
    bool m_ownSocketFile = false;
    // Taken by the first exit (QUIT, UNINSTALL, a signal) and never given back: a later one waits
    // for the process to end rather than exit before the children are ended and the counts said.
    std::mutex m_exiting;
    std::mutex m_connMutex; // guards the members below and each connection's quitSent
    int m_connections = 0;
    std::map<uid_t, int> m_connectionsOf;
    // Every connection accepted and not yet destroyed.
    std::map<const Connection *, std::weak_ptr<Connection>> m_open;
    bool m_ending = false;
};

} // namespace helper
