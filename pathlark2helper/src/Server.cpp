// pathlark2helper's service loop and request handlers.
#include "Server.h"
#include "WifiScan.h"

#include "HelperLog.h"
#include "Install.h"
#include "Threads.h"

#include "nadr_addr.h"
#include "nadr_capture.h"
#include "nadr_sockets.h"

#include <fcntl.h>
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

// The probe sockets of the traceroute, ping and scans, and nothing else. A socket the helper
// makes belongs to root: a root-owned TCP or UDP socket would carry the user's traffic past
// per-user routing rules and firewall owner matches, and a netlink or local one would act with
// root's rights.
bool probeSocketKind(int domain, int type, int prot)
{
    if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW)
        return false;
    if (prot == IPPROTO_RAW)
        return true;
    return domain == AF_INET ? prot == IPPROTO_ICMP : prot == IPPROTO_ICMPV6;
}

Json failedText(const std::string &why)
{
    return Json{{"reply", "Failed(-1): " + why}};
}

// A refusal in the shape the request's kind is answered in.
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

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int pidfdSignal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The real and saved user ids of a process (the first and third of /proc/PID/status "Uid:"),
// the ids kill(2) compares with the sender's.
bool processUids(pid_t pid, uid_t &real, uid_t &saved)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "Uid:") {
            unsigned long r = 0, e = 0, s = 0;
            if (!(in >> r >> e >> s))
                return false;
            real = static_cast<uid_t>(r);
            saved = static_cast<uid_t>(s);
            return true;
        }
        in.ignore(1 << 16, '\n');
    }
    return false;
}

} // namespace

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
    bool watching = false, told = false;
    for (;;) {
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
        std::string full;
        {
            std::lock_guard<std::mutex> lock(m_connMutex);
            const int share = connectionShare();
            if (m_connections >= kMaxConnections)
                full = "too many connections (at most " + std::to_string(kMaxConnections) + ")";
            else if (m_connectionsOf[cred.uid] >= share)
                full = "too many connections for this uid (at most " + std::to_string(share) + ")";
            if (full.empty()) {
                m_connections++;
                m_connectionsOf[cred.uid]++;
            } else if (m_connectionsOf[cred.uid] == 0) {
                m_connectionsOf.erase(cred.uid);
            }
        }
        if (!full.empty()) {
            m_refusals.refused(cred.uid, cred.pid, full);
            continue;
        }
        conn->giveBack = [this, uid = cred.uid] {
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_connections--;
            if (--m_connectionsOf[uid] <= 0)
                m_connectionsOf.erase(uid);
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
    for (const std::shared_ptr<Child> &child : m_children.takeAll(c.get())) {
        logf("client gone: ending child %d", static_cast<int>(child->pid()));
        const auto end = [this, child] {
            signalAndReap(child, SIGTERM);
            m_children.reaped(child);
        };
        // Without a thread of its own, this reader ends it before it lets the connection go.
        if (!startDetached(end))
            end();
    }
}

// Each request runs on a worker of its own, so that a slow program or reap never holds back the
// socket and capture requests behind it; the replies carry their request's "id".
void Server::dispatch(const std::shared_ptr<Connection> &c, Request req)
{
    {
        std::unique_lock<std::mutex> lock(c->workMutex);
        c->workDone.wait(lock, [&] { return c->inFlight < kMaxRequestsInFlight; });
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
        started = startDetached([this, c, req, done] {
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
        m_clientLog.line(
            c.uid, "reply %llu not taken within %lld s: closing the connection of uid %u",
            static_cast<unsigned long long>(req.id), static_cast<long long>(kReplyDeadline.count()),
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
    // At most one sender per connection, and at most kMaxRequestsInFlight answers waiting.
    const bool started = startDetached([this, c] {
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

void Server::handle(const std::shared_ptr<Connection> &c, const Request &req)
{
    switch (req.kind) {
    case RequestKind::Zombie:
        handleZombie(c, req);
        break;
    case RequestKind::Process:
        handleProcess(c, req);
        break;
    case RequestKind::Command:
        handleCommand(*c, req);
        break;
    case RequestKind::Socket:
        handleSocket(*c, req);
        break;
    case RequestKind::Bpf:
        handleBpf(*c, req);
        break;
    case RequestKind::Pktap:
        handlePktap(*c, req);
        break;
    case RequestKind::WifiScan: {
        // A refusal names the reason; the scan itself goes on in the kernel after the reply.
        const std::string why = triggerWifiScan(req.interface);
        if (!why.empty())
            m_clientLog.line(c->uid, "wifiscan refused: %s", clientText(why).c_str());
        reply(*c, req, why.empty() ? Json{{"reply", "Success: scan started on " + req.interface}}
                                   : failedText(why));
        break;
    }
    case RequestKind::Terminate:
        handleTerminate(*c, req);
        break;
    case RequestKind::SockOwners: {
        // Which process holds each socket: root sees every process's descriptors, as lsof did.
        if (!req.malformed.empty()) {
            reply(*c, req, failedText(req.malformed));
            break;
        }
        // dispatch() hands these to the walker without waiting; here the answer is waited for.
        std::promise<std::vector<std::int32_t>> answer;
        std::future<std::vector<std::int32_t>> pids = answer.get_future();
        if (!m_sockOwners.submit(req.inodes, [&answer](std::vector<std::int32_t> found) {
                answer.set_value(std::move(found));
            })) {
            reply(*c, req, failedText(kShortOfThreads));
            break;
        }
        reply(*c, req, Json{{"reply", "Success"}, {"pids", pids.get()}});
        break;
    }
    case RequestKind::Unknown:
        // Answered, unlike an unknown XPC message, so that no client waits for nothing.
        reply(*c, req, Json{{"reply", "Failed(-1): unknown request"}, {"error", -1}});
        break;
    }
}

void Server::handleZombie(const std::shared_ptr<Connection> &c, const Request &req)
{
    if (!req.malformed.empty()) {
        reply(*c, req, failedText(req.malformed));
        return;
    }
    const auto pid = static_cast<pid_t>(req.pid);
    const std::shared_ptr<Child> child = pid > 0 ? m_children.take(pid, c->uid) : nullptr;
    if (!child) {
        m_clientLog.line(c->uid, "refused to signal pid %d: not a child of this helper",
                         static_cast<int>(pid));
        reply(*c, req, failedText("pid " + std::to_string(pid) + " is not a child of this helper"));
        return;
    }
    // Reaping may take up to the kill deadline; this worker serves nothing else meanwhile.
    const int status = signalAndReap(child, static_cast<int>(req.sig));
    m_children.reaped(child);
    char text[96];
    std::snprintf(text, sizeof text, "reaped: pid: %d, status: %d", static_cast<int>(pid), status);
    reply(*c, req, Json{{"reply", text}});
}

void Server::handleProcess(const std::shared_ptr<Connection> &conn, const Request &req)
{
    Connection &c = *conn;
    auto refuse = [&](int err, const std::string &why) {
        m_clientLog.line(c.uid, "process refused: %s", clientText(why).c_str());
        reply(c, req,
              Json{{"reply_fds", "sending fds"}, {"error", -1}, {"errno", err}, {"strerror", why}});
    };
    if (!req.malformed.empty()) {
        refuse(EINVAL, req.malformed);
        return;
    }
    std::vector<std::string> argv, rest;
    if (req.args.size() > 1)
        rest.assign(req.args.begin() + 1, req.args.end());
    std::string why;
    if (!m_allow.check(req.cmd, rest, c.userName, argv, why)) {
        refuse(EPERM, why);
        return;
    }
    int fds[2];
    int err = 0;
    const std::shared_ptr<Child> child =
        runProcess(m_children, req.cmd, argv, c.uid, &c, fds, err, why);
    if (!child) {
        refuse(err, why);
        return;
    }
    const pid_t pid = child->pid();
    if (c.closed && m_children.take(pid, 0)) {
        // The client went while the program started: nobody can reap it but us.
        close(fds[0]);
        close(fds[1]);
        signalAndReap(child, SIGTERM);
        m_children.reaped(child);
        return;
    }
    logf("started %s (pid %d)", clientText(req.cmd).c_str(), static_cast<int>(pid));
    reply(c, req,
          Json{{"reply_fds", "sending fds"},
               {"error", 0},
               {"fds", Json::array({0, 1})},
               {"pid", static_cast<int>(pid)}},
          {fds[0], fds[1]});
    close(fds[0]);
    close(fds[1]);
}

void Server::handleCommand(Connection &c, const Request &req)
{
    if (!req.malformed.empty()) {
        reply(c, req, failedText(req.malformed));
        return;
    }
    const std::string &line = req.line;
    if (line == "QUIT") {
        quit(c, req);
        return;
    }
    // The exact words only: removing the helper is never a prefix of something else.
    if (line == "UNINSTALL") {
        logf("Uninstall Helper");
        uninstall();
    }
    if (line.rfind("EXECUTE", 0) != 0) {
        m_clientLog.line(c.uid, "Unknown command: %s", clientText(line).c_str());
        reply(c, req, Json{{"reply", "Failed(-1): "}});
        return;
    }
    // Only the 7-letter keyword is compared; the rest is split into words, never given to a
    // shell.
    std::vector<std::string> words;
    if (!splitCommandLine(line.substr(7), words) || words.empty()) {
        reply(c, req, failedText("cannot split the command line"));
        return;
    }
    std::vector<std::string> argv;
    std::string why;
    if (!m_allow.check(words[0], {words.begin() + 1, words.end()}, c.userName, argv, why)) {
        m_clientLog.line(c.uid, "EXECUTE refused: %s", clientText(why).c_str());
        reply(c, req, failedText(why));
        return;
    }
    // Every command run as root is on record.
    std::string joined = words[0];
    for (size_t i = 1; i < argv.size(); ++i)
        joined += " " + argv[i];
    logf("EXECUTE %s", clientText(joined).c_str());
    ExecuteResult r = executeProgram(m_children, c.uid, &c, words[0], argv, m_opts.executeTimeout);
    if (!r.refused.empty()) {
        m_clientLog.line(c.uid, "EXECUTE refused: %s", clientText(r.refused).c_str());
        reply(c, req, failedText(r.refused));
        return;
    }
    Json map;
    if (r.timedOut) {
        logf("EXECUTE %s: no end within %lld s, ended", words[0].c_str(),
             static_cast<long long>(m_opts.executeTimeout.count()));
        map["reply"] = "Failed(-1): " + words[0] + " did not finish within " +
                       std::to_string(m_opts.executeTimeout.count()) + " s and was ended\n" +
                       r.output;
    } else if (r.result == 0)
        map["reply"] = "Success: " + r.output;
    else
        map["reply"] = "Failed(" + std::to_string(r.result) + "): " + r.output;
    if (r.truncated)
        map["truncated"] = true;
    reply(c, req, std::move(map));
}

void Server::handleSocket(Connection &c, const Request &req)
{
    if (!req.malformed.empty()) {
        reply(c, req,
              Json{{"reply_fd", "sending fd"}, {"errno", EINVAL}, {"strerror", req.malformed}});
        return;
    }
    const int domain = static_cast<int>(req.domain);
    const int type = static_cast<int>(req.type);
    const int prot = static_cast<int>(req.prot);
    int fd = -1;
    std::string why;
    if (domain != AF_INET && domain != AF_INET6) {
        errno = EAFNOSUPPORT;
    } else if (!probeSocketKind(domain, type, prot)) {
        m_clientLog.line(c.uid, "socket refused: domain %d, type %d, protocol %d", domain, type,
                         prot);
        errno = EPERM;
        why = "the helper makes only raw ICMP, ICMPv6 and raw-send sockets; datagram and stream "
              "sockets are made without it";
    } else {
        // Held until the socket is counted, as for capture descriptors.
        SocketCounts::Admission admitted = m_raw.admit(c.uid);
        if (!admitted) {
            errno = admitted.error();
            why = admitted.why();
        } else {
            fd = socket(domain, type | SOCK_CLOEXEC, prot);
            const int e = errno;
            admitted.made(fd);
            errno = e;
        }
    }
    if (fd < 0) {
        int e = errno;
        if (why.empty())
            why = std::strerror(e);
        reply(c, req, Json{{"reply_fd", "sending fd"}, {"errno", e}, {"strerror", why}});
        return;
    }
    reply(c, req, Json{{"reply_fd", "sending fd"}, {"fd", 0}}, {fd});
    close(fd);
}

void Server::handleBpf(Connection &c, const Request &req)
{
    if (!req.malformed.empty()) {
        reply(c, req,
              Json{{"reply_fd", "sending fd"}, {"errno", EINVAL}, {"strerror", req.malformed}});
        return;
    }
    // The uid's count stays held until the descriptor is counted, so that parallel requests
    // cannot pass the cap together.
    SocketCounts::Admission admitted = m_captures.admit(c.uid);
    if (!admitted) {
        reply(c, req,
              Json{{"reply_fd", "sending fd"},
                   {"errno", admitted.error()},
                   {"strerror", admitted.why()}});
        return;
    }
    errno = 0;
    int fd = bpf_open(req.interface.c_str(), req.promisc ? 1 : 0);
    const int e = errno != 0 ? errno : EIO;
    // Counted before the reply, which a client slow to read can hold up: the uid's other
    // requests wait for the making only.
    admitted.made(fd);
    if (fd < 0) {
        reply(c, req,
              Json{{"reply_fd", "sending fd"}, {"errno", e}, {"strerror", getlastnetworkerror()}});
        return;
    }
    fd_setcloexec(fd);
    reply(c, req, Json{{"reply_fd", "sending fd"}, {"fd", 0}}, {fd});
    close(fd);
}

void Server::handlePktap(Connection &c, const Request &req)
{
    if (!req.malformed.empty()) {
        reply(c, req, failedText(req.malformed));
        return;
    }
    // No pktap interfaces on this platform: "create" makes none, "destroy" touches nothing.
    if (req.pktapVerb == "create")
        reply(c, req, Json{{"reply", ""}});
    else
        reply(c, req, Json{{"reply", "destroyed interface: " + req.interface}});
}

// Ends one process by pid, never by name and never through a shell. The process is held by a
// pidfd from the first check on, so a pid that is taken again in between can neither pass the
// checks nor receive the signal; the start time the client read when it asked ties the pid to
// the process the user saw. The connecting user may end only what kill(2) would let it end.
void Server::handleTerminate(Connection &c, const Request &req)
{
    auto refuse = [&](const std::string &why) {
        m_clientLog.line(c.uid, "terminate refused: %s", why.c_str());
        reply(c, req, failedText(why));
    };
    if (!req.malformed.empty()) {
        refuse(req.malformed);
        return;
    }
    const auto pid = static_cast<pid_t>(req.pid);
    const int sig = static_cast<int>(req.sig);
    if (sig != SIGTERM && sig != SIGKILL) {
        refuse("signal " + std::to_string(sig) + " is not allowed: only SIGTERM and SIGKILL");
        return;
    }
    if (pid <= 1) {
        refuse("pid " + std::to_string(pid) + " is never signalled");
        return;
    }
    if (pid == getpid()) {
        refuse("the helper does not end itself");
        return;
    }
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        refuse("pid " + std::to_string(pid) + ": " + std::strerror(errno));
        return;
    }
    std::string why;
    std::uint64_t start = 0;
    uid_t real = 0, saved = 0;
    if (!helperwire::processStartTime(pid, start) || !processUids(pid, real, saved)) {
        why = "pid " + std::to_string(pid) + " has ended";
    } else if (start != req.startTime) {
        why = "pid " + std::to_string(pid) + " is another process now";
    } else if (c.uid != 0 && real != c.uid && saved != c.uid) {
        why = "pid " + std::to_string(pid) + " belongs to another user";
    } else if (pidfdSignal(pidfd, 0) != 0) {
        // The process held by the pidfd has gone since it was opened: what /proc showed
        // may have been a new process under the same pid.
        why = "pid " + std::to_string(pid) + " has ended";
    } else if (pidfdSignal(pidfd, sig) != 0) {
        why = "pid " + std::to_string(pid) + ": " + std::strerror(errno);
    }
    close(pidfd);
    if (!why.empty()) {
        refuse(why);
        return;
    }
    logf("signal %d sent to pid %d for uid %u", sig, static_cast<int>(pid),
         static_cast<unsigned>(c.uid));
    reply(c, req, Json{{"reply", "Success: signal " + std::to_string(sig) + " sent to pid " +
                                     std::to_string(pid)}});
}

int Server::connectionShare() const
{
    std::set<uid_t> users = m_allow.uids();
    users.insert(0);
    return std::max(1, kMaxConnections / static_cast<int>(users.size()));
}

bool Server::otherUidConnected(uid_t uid)
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    for (const auto &[other, count] : m_connectionsOf)
        if (other != uid && count > 0)
            return true;
    return false;
}

void Server::endAllChildren()
{
    // Closed first: a worker still starting a program either finishes before this takes the
    // list (and its child is on it) or is refused.
    const std::vector<std::shared_ptr<Child>> children = m_children.close();
    if (!children.empty()) {
        logf("ending %zu child(ren) before exiting", children.size());
        helper::endChildren(children, SIGTERM, kChildGrace);
        for (const auto &child : children)
            m_children.reaped(child);
    }
}

void Server::quit(Connection &c, const Request &req)
{
    if (!otherUidConnected(c.uid))
        exitHelper();
    // Another user still works with the helper: only what this user started ends.
    const std::vector<std::shared_ptr<Child>> children = m_children.ownedBy(c.uid);
    logf("QUIT from uid %u: ending its %zu program(s); other users are connected",
         static_cast<unsigned>(c.uid), children.size());
    helper::endChildren(children, SIGTERM, kChildGrace);
    for (const auto &child : children)
        m_children.reaped(child);
    reply(c, req,
          Json{{"reply", "Success: ended " + std::to_string(children.size()) +
                             " program(s) of uid " + std::to_string(c.uid) +
                             "; the helper stays for the other users connected"}});
}

void Server::exitHelper()
{
    logf("QUIT: exiting");
    endAllChildren();
    if (m_ownSocketFile)
        unlink(m_opts.socketPath.c_str());
    _exit(0);
}

void Server::uninstall()
{
    endAllChildren();
    if (m_ownSocketFile)
        unlink(m_opts.socketPath.c_str());
    runUninstall(m_opts.configPath);
    _exit(0);
}

} // namespace helper
