// pathlark2helper's service: the listening socket, the accept loop with its caps, and each
// connection's reader, its requests in flight and its replies. The request handlers are in
// ServerRequests.cpp.
#include "Server.h"
#include "WifiScan.h"

#include "HelperLog.h"
#include "Install.h"
#include "Threads.h"

#include "nadr_addr.h"
#include "nadr_capture.h"
#include "nadr_sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <set>

namespace helper
{

using helperwire::Json;

namespace
{

// Connections served at once; more are refused so that a misbehaving client cannot exhaust
// the helper's threads.
constexpr int kMaxConnections = 64;
// Requests of one connection served at once; further ones wait to be read until one ends.
constexpr int kMaxRequestsInFlight = 16;
// Capture descriptors one uid may hold at once, over all its connections: each pins a ring and a
// receive buffer of megabytes that the kernel charges to no memory cgroup, and can also send
// frames. The application holds up to two per interface it captures on (one the flow monitors
// and the distribution share, one the TCP traces and port scans waiting on answers share) and
// one more for each IPv6 TCP trace or port scan running: at most seven with every capturing
// window open, each on its own interface.
constexpr std::size_t kMaxCapturesPerUid = 16;
// Raw probe sockets one uid may hold at once, over all its connections: each raw ICMP socket is
// handed a copy of every ICMP packet of the namespace, held in kernel memory charged to the
// helper. A trace, ping, network or port scan holds at most two while it runs (its ICMP receiver
// and raw sender), so this leaves room for two dozen of them at once.
constexpr std::size_t kMaxRawSocketsPerUid = 48;

std::string userNameOf(uid_t uid)
{
    passwd pw{}, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || res == nullptr)
        return {};
    return pw.pw_name;
}

std::string dirOf(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The socket's directory must be root's alone: nobody else may replace the socket file.
bool safeDirectory(const std::string &dir)
{
    struct stat st {
    };
    if (lstat(dir.c_str(), &st) != 0) {
        logf("socket directory %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logf("socket directory %s must be owned by root and writable by root only", dir.c_str());
        return false;
    }
    return true;
}

// A worker of connection c: runs job, then the connection's next jobs as they come, until its
// reader has ended and no job is left.
void serveJobs(const std::shared_ptr<Connection> &c, std::function<void()> job)
{
    for (;;) {
        job();
        job = nullptr; // what it held is let go before the wait
        std::unique_lock<std::mutex> lock(c->workMutex);
        c->idleWorkers++;
        c->workReady.wait(lock, [&] { return !c->jobs.empty() || c->readerDone; });
        c->idleWorkers--;
        if (c->jobs.empty()) {
            c->workers--;
            return;
        }
        job = std::move(c->jobs.front());
        c->jobs.pop_front();
    }
}

// Hands job to an idle worker of c, or to a new one when none is left for it. All of them busy
// and kMaxRequestsInFlight made, one is done with its request and about to take the next job (job
// serves a request in flight too). False when no thread could be made: job was not run and has
// been destroyed.
bool runOnWorker(const std::shared_ptr<Connection> &c, std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(c->workMutex);
        if (c->jobs.size() < static_cast<std::size_t>(c->idleWorkers) ||
            c->workers >= kMaxRequestsInFlight) {
            c->jobs.push_back(std::move(job));
            c->workReady.notify_one();
            return true;
        }
        c->workers++;
    }
    if (startDetached([c, job = std::move(job)]() mutable { serveJobs(c, std::move(job)); }))
        return true;
    std::lock_guard<std::mutex> lock(c->workMutex);
    c->workers--;
    return false;
}

} // namespace

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

Json failedText(const std::string &why)
{
    return Json{{"reply", "Failed(-1): " + why}};
}

Json refusal(const Request &req, int err, const std::string &why)
{
    switch (req.kind) {
    case RequestKind::Process:
        return Json{{"reply_fds", "sending fds"}, {"error", -1}, {"errno", err}, {"strerror", why}};
    case RequestKind::Socket:
    case RequestKind::Bpf:
        return Json{{"reply_fd", "sending fd"}, {"errno", err}, {"strerror", why}};
    default:
        return failedText(why);
    }
}

Connection::~Connection()
{
    if (fd >= 0)
        close(fd);
    if (giveBack)
        giveBack();
}

Server::Server(Options opts, AllowList allow)
    : m_opts(std::move(opts)), m_allow(std::move(allow)),
      m_captures(CountedSockets::captures(), kMaxCapturesPerUid),
      m_raw(CountedSockets::raw(), kMaxRawSocketsPerUid)
{
}

bool Server::listen()
{
    // Socket activation: systemd passes the listening socket as descriptor 3.
    const char *lpid = getenv("LISTEN_PID");
    const char *lfds = getenv("LISTEN_FDS");
    if (lpid != nullptr && lfds != nullptr && std::atol(lpid) == getpid() && std::atoi(lfds) >= 1) {
        m_listen = 3;
        fd_setcloexec(m_listen);
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
        return true;
    }
    const std::string &path = m_opts.socketPath;
    sockaddr_un sa;
    if (!helperwire::socketAddress(path, sa)) {
        logf("socket path too long or empty: %s", path.c_str());
        return false;
    }
    const std::string dir = dirOf(path);
    if (path == helperwire::kDefaultSocketPath)
        mkdir(helperwire::kDefaultSocketDir, 0755);
    if (!safeDirectory(dir))
        return false;
    if (helperwire::socketAnswers(path)) {
        logf("another helper already listens on %s", path.c_str());
        return false;
    }
    struct stat st {
    };
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            logf("%s exists and is not a socket", path.c_str());
            return false;
        }
        unlink(path.c_str()); // a stale socket of a helper that is gone
    }
    // Bound under a private name and renamed into place once listening, so that a client never
    // finds the path before it accepts.
    const std::string tmp = path + ".new";
    sockaddr_un tmpSa;
    if (!helperwire::socketAddress(tmp, tmpSa)) {
        logf("socket path too long: %s", path.c_str());
        return false;
    }
    unlink(tmp.c_str());
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        logf("socket: %s", std::strerror(errno));
        return false;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&tmpSa), sizeof tmpSa) != 0 ||
        chmod(tmp.c_str(), 0666) != 0 || ::listen(s, 16) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        logf("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        close(s);
        return false;
    }
    m_listen = s;
    m_ownSocketFile = true;
    logf("listening on %s", path.c_str());
    return true;
}

void Server::run()
{
    bool watching = false, told = false, flushing = false;
    for (;;) {
        // The counts of lines not logged are said at the end of their interval by a thread of
        // their own; without it, with the uid's next line and at exit.
        if (!flushing)
            flushing = m_clientLog.startFlusher() && m_refusals.startFlusher();
        // Tried again at every connection while no thread can be made for the watcher.
        if (!watching && !(watching = m_children.watchGuard()) && !told) {
            logf("%s: the guard of the children is not watched yet", kShortOfThreads);
            told = true;
        }
        int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            logf("accept: %s", std::strerror(errno));
            flushLogs();
            _exit(1);
        }
        auto conn = std::make_shared<Connection>();
        conn->fd = c;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            m_refusals.refused(static_cast<uid_t>(-1), 0,
                               std::string("no peer credentials: ") + std::strerror(errno));
            continue;
        }
        conn->uid = cred.uid;
        conn->pid = cred.pid;
        if (!m_allow.uidAllowed(cred.uid)) {
            m_refusals.refused(cred.uid, cred.pid, "not an allowed user");
            continue;
        }
        std::string refused;
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            const int share = connectionShare();
            // Once the helper is ending, a new connection is closed as it comes: its client hears
            // it now, not at a later request that the exit cuts.
            if (m_ending)
                refused = "the helper is exiting";
            else if (m_connections >= kMaxConnections)
                refused = "too many connections (at most " + std::to_string(kMaxConnections) + ")";
            else if (m_connectionsOf[cred.uid] >= share)
                refused =
                    "too many connections for this uid (at most " + std::to_string(share) + ")";
            if (refused.empty()) {
                m_connections++;
                m_connectionsOf[cred.uid]++;
                m_open.emplace(conn.get(), conn);
            } else if (m_connectionsOf[cred.uid] == 0) {
                m_connectionsOf.erase(cred.uid);
            }
        }
        if (!refused.empty()) {
            m_refusals.refused(cred.uid, cred.pid, refused);
            continue;
        }
        conn->giveBack = [this, uid = cred.uid, key = conn.get()] {
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_connections--;
            if (--m_connectionsOf[uid] <= 0)
                m_connectionsOf.erase(uid);
            m_open.erase(key);
        };
        // Replies that the client does not take in time end the connection (reply()).
        const timeval deadline{static_cast<time_t>(kReplyDeadline.count()), 0};
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        conn->userName = userNameOf(cred.uid);
        m_clientLog.line(cred.uid, "Configuring message event handler for helper. (uid %u, pid %d)",
                         static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
        if (!startDetached([this, conn] { serve(conn); }))
            m_clientLog.line(cred.uid, "%s: connection of uid %u (pid %d) closed", kShortOfThreads,
                             static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
    }
}

void Server::serve(std::shared_ptr<Connection> c)
{
    helperwire::Message msg;
    // Requests still queued when the connection was ended for a reply not taken are not served.
    while (!c->closed) {
        int r = helperwire::recvMessage(c->fd, msg, helperwire::kMaxRequestBytes, MSG_CMSG_CLOEXEC);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EMSGSIZE) {
                m_clientLog.line(c->uid, "dropped an oversized request");
                continue;
            }
            break;
        }
        helperwire::closeAll(msg.fds); // requests carry no descriptors
        Request req;
        std::string error;
        if (!decodeRequest(msg.bytes.data(), msg.bytes.size(), req, error)) {
            m_clientLog.line(c->uid, "dropped a request: %s", error.c_str());
            continue;
        }
        dispatch(c, std::move(req));
    }
    // Root programs do not outlive the client that asked for them: what it did not reap is
    // ended and reaped now (and what a worker still starts, by that worker).
    c->closed = true;
    {
        // The workers end once the jobs left are done.
        std::lock_guard<std::mutex> lock(c->workMutex);
        c->readerDone = true;
        c->workReady.notify_all();
    }
    for (const std::shared_ptr<Child> &child : m_children.takeAll(c.get())) {
        m_clientLog.line(c->uid, ClientLine::Ended, "client gone: ending child %d",
                         static_cast<int>(child->pid()));
        const auto end = [this, child] {
            signalAndReap(child, SIGTERM);
            m_children.reaped(child);
        };
        // Without a thread of its own, this reader ends it before it lets the connection go.
        if (!startDetached(end))
            end();
    }
}

// Each request in flight has a worker to itself, so that a slow program or reap never holds back
// the socket and capture requests behind it; the replies carry their request's "id".
void Server::dispatch(const std::shared_ptr<Connection> &c, Request req)
{
    {
        std::unique_lock<std::mutex> lock(c->workMutex);
        c->workDone.wait(lock, [&] { return c->inFlight < kMaxRequestsInFlight; });
        // Read before the connection was ended for a reply not taken, and not served: its
        // client is gone as far as the helper is concerned.
        if (c->closed)
            return;
        c->inFlight++;
    }
    const auto done = [c] {
        std::lock_guard<std::mutex> lock(c->workMutex);
        c->inFlight--;
        c->workDone.notify_one();
    };
    bool started = false;
    if (req.kind == RequestKind::SockOwners && req.malformed.empty()) {
        // Served by the one walker, without a thread of its own while it waits for a walk.
        std::vector<std::uint64_t> inodes = std::move(req.inodes);
        started =
            m_sockOwners.submit(std::move(inodes), [this, c, req](std::vector<std::int32_t> pids) {
                replyLater(c, req, Json{{"reply", "Success"}, {"pids", std::move(pids)}});
            });
    } else {
        started = runOnWorker(c, [this, c, req, done] {
            handle(c, req);
            done();
        });
    }
    if (!started) {
        // Answered here, within the reply's deadline, and the reader goes on.
        m_clientLog.line(c->uid, "%s: request %llu of uid %u refused", kShortOfThreads,
                         static_cast<unsigned long long>(req.id), static_cast<unsigned>(c->uid));
        reply(*c, req, refusal(req, EAGAIN, kShortOfThreads));
        done();
    }
}

void Server::reply(Connection &c, const Request &req, Json map, const std::vector<int> &fds)
{
    map["id"] = req.id;
    std::lock_guard<std::mutex> lock(c.sendMutex);
    if (helperwire::sendMessage(c.fd, map, fds) == 0)
        return;
    // The socket's send time-out (SO_SNDTIMEO) is the deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        m_clientLog.line(c.uid, ClientLine::ReplyNotTaken,
                         "reply %llu not taken within %lld s: closing the connection of uid %u",
                         static_cast<unsigned long long>(req.id),
                         static_cast<long long>(kReplyDeadline.count()),
                         static_cast<unsigned>(c.uid));
        disconnect(c);
    } else {
        m_clientLog.line(c.uid, "reply %llu not sent: %s", static_cast<unsigned long long>(req.id),
                         std::strerror(errno));
    }
}

void Server::disconnect(Connection &c)
{
    c.closed = true;
    shutdown(c.fd, SHUT_RDWR);
}

void Server::replyLater(const std::shared_ptr<Connection> &c, Request req, Json map)
{
    {
        std::lock_guard<std::mutex> lock(c->outboxMutex);
        c->outbox.emplace_back(std::move(req), std::move(map));
        if (c->sending)
            return;
        c->sending = true;
    }
    // At most one sender per connection, a job of its workers, and at most kMaxRequestsInFlight
    // answers waiting.
    const bool started = runOnWorker(c, [this, c] {
        for (;;) {
            std::pair<Request, Json> next;
            {
                std::lock_guard<std::mutex> lock(c->outboxMutex);
                if (c->outbox.empty()) {
                    c->sending = false;
                    return;
                }
                next = std::move(c->outbox.front());
                c->outbox.pop_front();
            }
            reply(*c, next.first, std::move(next.second));
            std::lock_guard<std::mutex> lock(c->workMutex);
            c->inFlight--;
            c->workDone.notify_one();
        }
    });
    if (started)
        return;
    // The walker cannot wait on the client to send them itself: the connection ends, and the
    // answers queued for it go with it.
    m_clientLog.line(c->uid, "%s: answers to uid %u not sent, connection closed", kShortOfThreads,
                     static_cast<unsigned>(c->uid));
    disconnect(*c);
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(c->outboxMutex);
        dropped = c->outbox.size();
        c->outbox.clear();
        c->sending = false;
    }
    std::lock_guard<std::mutex> lock(c->workMutex);
    c->inFlight -= static_cast<int>(dropped);
    c->workDone.notify_one();
}

int Server::connectionShare() const
{
    std::set<uid_t> users = m_allow.uids();
    users.insert(0);
    return std::max(1, kMaxConnections / static_cast<int>(users.size()));
}

bool Server::otherClientConnected(const Connection &c)
{
    // Let go only once the lock is: the last hold of a connection gives its place back under it.
    std::vector<std::shared_ptr<Connection>> seen;
    std::lock_guard<std::mutex> lock(m_connMutex);
    bool other = false;
    for (const auto &[key, weak] : m_open) {
        std::shared_ptr<Connection> o = weak.lock();
        if (!o)
            continue; // being destroyed: its place is being given back
        if (o->uid == c.uid && o->pid == c.pid) {
            // Each of the process's connections counts as the process: it quits on all of them.
            o->quitSent = true;
        } else if (!o->quitSent && !o->closed) {
            // A peer that has closed or shut its end is gone, though its reader may not have
            // seen it yet; one that cannot be asked counts as there.
            pollfd p{o->fd, POLLRDHUP, 0};
            poll(&p, 1, 0);
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
                other = true;
        }
        seen.push_back(std::move(o));
    }
    // Decided under the lock that every accept takes: a connection counted before this is seen
    // here, and one after it is refused.
    if (!other)
        m_ending = true;
    return other;
}

void Server::endAllChildren()
{
    // Closed first: a worker still starting a program either has its child on record before
    // this takes the list (on it, as starting: ended before or after it runs its program) or is
    // refused and its child ends unrun.
    const std::vector<std::shared_ptr<Child>> children = m_children.close();
    if (!children.empty()) {
        logf("ending %zu child(ren) before exiting", children.size());
        helper::endChildren(children, SIGTERM, kChildGrace);
        for (const auto &child : children)
            m_children.reaped(child);
    }
}

void Server::flushLogs()
{
    m_refusals.flushAll();
    m_clientLog.flushAll();
}

void Server::stop(int sig)
{
    if (!m_exiting.try_lock()) {
        // Another exit runs, held up perhaps by a child that does not end: this one does not
        // wait for it.
        const sigset_t set = stopSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(1);
    }
    exitTaken(sig == SIGINT ? "SIGINT" : "SIGTERM");
}

void Server::exitBegun()
{
    // Delivered to this thread alone (every other blocks them) or taken by main's thread, which
    // finds m_exiting held: either way the helper ends at once.
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::lock_guard<std::mutex> lock(m_connMutex);
    m_ending = true;
}

void Server::exitHelper(const char *why)
{
    m_exiting.lock();
    exitTaken(why);
}

void Server::exitTaken(const char *why)
{
    exitBegun();
    logf("%s: exiting", why);
    endAllChildren();
    flushLogs();
    if (m_ownSocketFile)
        unlink(m_opts.socketPath.c_str());
    _exit(0);
}

void Server::uninstall()
{
    m_exiting.lock();
    exitBegun();
    endAllChildren();
    flushLogs();
    if (m_ownSocketFile)
        unlink(m_opts.socketPath.c_str());
    runUninstall(m_opts.configPath);
    _exit(0);
}

} // namespace helper
