// pathlark2helper's request handlers: what each kind of request does, on a worker of its own
// (the connection loop that hands them out is in Server.cpp).
#include "Server.h"
#include "WifiScan.h"

#include "HelperLog.h"
#include "Install.h"
#include "Pidfd.h"
#include "Threads.h"

#include "nadr_capture.h"
#include "nadr_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>

namespace helper
{

using helperwire::Json;

namespace
{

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
        reply(*c, req,
              why.empty() ? Json{{"reply", "Success: scan started on " + req.interface}}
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
        runProcess(m_children, req.cmd, argv, c.uid, c.pid, &c, fds, err, why);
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
    m_clientLog.line(c.uid, ClientLine::Started, "started %s (pid %d)", clientText(req.cmd).c_str(),
                     static_cast<int>(pid));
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
    // Every command run as root is on record, or past the uid's allowance counted.
    std::string joined = words[0];
    for (size_t i = 1; i < argv.size(); ++i)
        joined += " " + argv[i];
    m_clientLog.line(c.uid, ClientLine::Execute, "EXECUTE %s", clientText(joined).c_str());
    ExecuteResult r =
        executeProgram(m_children, c.uid, c.pid, &c, words[0], argv, m_opts.executeTimeout);
    if (!r.refused.empty()) {
        m_clientLog.line(c.uid, "EXECUTE refused: %s", clientText(r.refused).c_str());
        reply(c, req, failedText(r.refused));
        return;
    }
    Json map;
    if (r.timedOut) {
        m_clientLog.line(c.uid, ClientLine::ExecuteEnded, "EXECUTE %s: no end within %lld s, ended",
                         clientText(words[0]).c_str(),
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
    m_clientLog.line(c.uid, ClientLine::Signal, "signal %d sent to pid %d for uid %u", sig,
                     static_cast<int>(pid), static_cast<unsigned>(c.uid));
    reply(c, req,
          Json{{"reply",
                "Success: signal " + std::to_string(sig) + " sent to pid " + std::to_string(pid)}});
}

void Server::quit(Connection &c, const Request &req)
{
    if (!otherClientConnected(c))
        exitHelper();
    // Another client process still works with the helper (another user's, or another copy of
    // this user's application): only what this process started ends, over all of its
    // connections, its starts in progress included; those whose child is not on record yet are
    // refused and never run it.
    const std::vector<std::shared_ptr<Child>> children = m_children.quit(c.uid, c.pid);
    m_clientLog.line(c.uid, ClientLine::Quit,
                     "QUIT from uid %u: ending its %zu program(s) of pid %d; other client "
                     "processes are connected",
                     static_cast<unsigned>(c.uid), children.size(), static_cast<int>(c.pid));
    helper::endChildren(children, SIGTERM, kChildGrace);
    for (const auto &child : children)
        m_children.reaped(child);
    reply(
        c, req,
        Json{{"reply", "Success: ended " + std::to_string(children.size()) + " program(s) of uid " +
                           std::to_string(c.uid) + ", pid " + std::to_string(c.pid) +
                           "; the helper stays for the other clients connected"}});
}

} // namespace helper
