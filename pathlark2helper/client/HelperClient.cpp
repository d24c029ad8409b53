// The Qt-free client of pathlark2helper.
#include "HelperClient.h"

#include "nadr_internal.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace helperclient
{

namespace
{

std::mutex g_logMutex;

bool readInt(const Json &map, const char *key, std::int64_t &out)
{
    auto it = map.find(key);
    if (it == map.end())
        return false;
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        return true;
    }
    return false;
}

bool hasText(const Json &map, const char *key)
{
    if (!map.is_object())
        return false;
    auto it = map.find(key);
    return it != map.end() && it->is_string();
}

std::string text(const Json &map, const char *key)
{
    return hasText(map, key) ? map.find(key)->get<std::string>() : std::string();
}

// Takes the descriptor that index idx names out of fds (leaving -1 there), or -1.
int takeFd(std::vector<int> &fds, const Json &idx)
{
    if (!idx.is_number_integer())
        return -1;
    auto i = idx.get<std::int64_t>();
    if (i < 0 || static_cast<std::size_t>(i) >= fds.size())
        return -1;
    int fd = fds[static_cast<std::size_t>(i)];
    fds[static_cast<std::size_t>(i)] = -1;
    return fd;
}

void setNoConnectionError()
{
    nadr_internal::set_lasterror("%s", "the privileged helper is not running");
}

} // namespace

std::string defaultSocketPath()
{
    const char *env = std::getenv(helperwire::kSocketEnv);
    return env != nullptr && *env != '\0' ? env : helperwire::kDefaultSocketPath;
}

HelperClient::HelperClient() = default;

HelperClient::~HelperClient()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        m_connected = false;
    }
    if (m_reader.joinable())
        m_reader.join();
}

void HelperClient::setLog(LogFn log)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    m_log = std::move(log);
}

void HelperClient::setReplyTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeout = timeout;
}

void HelperClient::log(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (m_log)
        m_log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

bool HelperClient::connected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

std::uint64_t HelperClient::connectionId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected ? m_connectionCount : 0;
}

int HelperClient::addConnectionListener(std::function<void(std::uint64_t)> ended)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    const int id = m_nextListener++;
    m_listeners[id] = std::move(ended);
    return id;
}

void HelperClient::removeConnectionListener(int listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    m_listeners.erase(listener);
}

bool HelperClient::start(const std::string &socketPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connected)
        return true;
    if (m_shut_down) {
        // Told to quit: the application is ending and makes no new connection.
        log("Failed to create XPC connection.");
        return false;
    }
    m_socketPath = socketPath;
    return connectLocked(false);
}

bool HelperClient::ensureConnected()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connected)
        return true;
    if (m_shut_down || m_socketPath.empty())
        return false;
    return connectLocked(m_outage_logged);
}

bool HelperClient::connectLocked(bool quiet)
{
    if (m_reader.joinable()) {
        // The reader of the ended connection sets m_fd to -1 as its last step under the lock;
        // until then it still needs the lock and cannot be joined here.
        if (m_fd >= 0)
            return false;
        m_reader.join();
    }
    const std::string &socketPath = m_socketPath;
    sockaddr_un sa;
    int s = -1;
    std::string why;
    if (!helperwire::socketAddress(socketPath, sa)) {
        why = "bad socket path";
    } else {
        s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            why = socketPath + ": " + std::strerror(errno);
    }
    if (why.empty()) {
        // Descriptors and root's work come only from a helper that runs as root.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0)
            why = socketPath + ": the listening process does not run as root";
    }
    if (!why.empty()) {
        if (s >= 0)
            close(s);
        if (!quiet) {
            log("Failed to create XPC connection.");
            log("helper connection: " + why);
        }
        m_outage_logged = true;
        return false;
    }
    // Replies up to 65,535 bytes of output must fit the socket's queue.
    int size = 512 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (m_outage_logged)
        log("helper connection made again");
    m_outage_logged = false;
    m_fd = s;
    m_connected = true;
    const std::uint64_t number = ++m_connectionCount;
    m_reader = std::thread([this, s, number] { readerLoop(s, number); });
    return true;
}

void HelperClient::readerLoop(int fd, std::uint64_t number)
{
    pthread_setname_np(pthread_self(), "helper.reply");
    helperwire::Message msg;
    for (;;) {
        int r = helperwire::recvMessage(fd, msg, helperwire::kMaxReplyBytes, MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EMSGSIZE) {
            log("Dropped an oversized reply from the helper");
            continue;
        }
        if (r <= 0)
            break;
        Json reply = helperwire::decodeMap(msg.bytes.data(), msg.bytes.size());
        std::uint64_t id = 0;
        if (!reply.is_discarded()) {
            auto it = reply.find("id");
            if (it != reply.end() && it->is_number_unsigned())
                id = it->get<std::uint64_t>();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto p = m_pending.find(id);
        if (id == 0 || p == m_pending.end()) {
            helperwire::closeAll(msg.fds); // a reply nobody waits for any more
            continue;
        }
        p->second->reply = std::move(reply);
        p->second->fds = std::move(msg.fds);
        p->second->done = true;
        m_pending.erase(p);
        m_condition.notify_all();
    }
    // The helper ended or the connection was dropped: every waiting request fails now, and
    // every later one at once.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connected)
            log("XPC connection invalid, releasing.");
        m_connected = false;
        for (auto &[id, p] : m_pending)
            p->done = true;
        m_pending.clear();
        close(fd);
        m_fd = -1;
        m_condition.notify_all();
    }
    std::vector<std::function<void(std::uint64_t)>> listeners;
    {
        std::lock_guard<std::mutex> lock(m_listenersMutex);
        for (const auto &[id, ended] : m_listeners)
            listeners.push_back(ended);
    }
    for (const auto &ended : listeners)
        ended(number);
}

Json HelperClient::request(Json map, std::vector<int> *fds, bool wait, std::uint64_t *via)
{
    if (fds != nullptr)
        fds->clear();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_connected && (m_shut_down || m_socketPath.empty() || !connectLocked(m_outage_logged))) {
        setNoConnectionError();
        return Json(Json::value_t::discarded);
    }
    const std::uint64_t id = m_nextId++;
    map["id"] = id;
    auto pending = std::make_shared<Pending>();
    if (wait)
        m_pending[id] = pending;
    int sent = helperwire::sendMessage(m_fd, map);
    if (sent != 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
        // The helper went away and the reader has not seen it yet: end this connection, let
        // the reader let go of it, and try a new one once (a helper started again answers).
        ::shutdown(m_fd, SHUT_RDWR);
        m_connected = false;
        m_condition.wait_for(lock, std::chrono::seconds(1), [this] { return m_fd < 0; });
        if (m_shut_down || m_fd >= 0 || !connectLocked(m_outage_logged)) {
            m_pending.erase(id);
            setNoConnectionError();
            return Json(Json::value_t::discarded);
        }
        // The ended connection's reader has answered the old record: wait on a fresh one.
        m_pending.erase(id);
        pending = std::make_shared<Pending>();
        if (wait)
            m_pending[id] = pending;
        sent = helperwire::sendMessage(m_fd, map);
    }
    if (via != nullptr)
        *via = m_connectionCount;
    if (sent != 0) {
        m_pending.erase(id);
        log(std::string("helper request not sent: ") + std::strerror(errno));
        nadr_internal::set_lasterror("helper request not sent: %s", std::strerror(errno));
        return Json(Json::value_t::discarded);
    }
    if (!wait)
        return Json(Json::value_t::discarded);
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    while (!pending->done) {
        if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout && !pending->done) {
            m_pending.erase(id);
            log("No reply from the helper in time");
            nadr_internal::set_lasterror("%s", "no reply from the privileged helper in time");
            return Json(Json::value_t::discarded);
        }
    }
    if (pending->reply.is_discarded())
        setNoConnectionError();
    if (fds != nullptr)
        *fds = std::move(pending->fds);
    else
        helperwire::closeAll(pending->fds);
    return std::move(pending->reply);
}

std::string HelperClient::send(const std::string &line, bool *truncated)
{
    if (truncated != nullptr)
        *truncated = false;
    // The helper exits on these without a reply: nothing to wait for. (A QUIT while another
    // client process is connected is answered, and the answer dropped.)
    const bool noReply = line == "QUIT" || line == "UNINSTALL";
    Json reply = request(Json{{"request", line}}, nullptr, !noReply);
    if (truncated != nullptr && reply.is_object()) {
        auto it = reply.find("truncated");
        *truncated = it != reply.end() && it->is_boolean() && it->get<bool>();
    }
    return text(reply, "reply");
}

int HelperClient::socket(int domain, int type, int prot)
{
    return requestFd(Json{{"socket", ""}, {"domain", domain}, {"type", type}, {"prot", prot}});
}

int HelperClient::requestFd(const Json &message)
{
    std::vector<int> fds;
    Json reply = request(message, &fds);
    int fd = -1;
    if (hasText(reply, "reply_fd")) {
        auto it = reply.find("fd");
        if (it != reply.end())
            fd = takeFd(fds, *it);
        if (fd < 0)
            nadr_internal::set_lasterror("%s", hasText(reply, "strerror")
                                                   ? text(reply, "strerror").c_str()
                                                   : "the helper sent no descriptor");
    }
    helperwire::closeAll(fds);
    return fd;
}

int HelperClient::socket_BPF(const std::string &interfaceName, bool promisc)
{
    return requestFd(
        Json{{"bpf", ""}, {"interface", interfaceName}, {"promisc", promisc ? 1 : 0}});
}

std::string HelperClient::pktapCreate(const std::string &interfaceName)
{
    Json reply = request(Json{{"pktap", "create"}, {"interface", interfaceName}}, nullptr);
    if (!hasText(reply, "reply")) {
        log("Received empty response from pktap_create");
        return {};
    }
    std::string name = text(reply, "reply");
    log("Received pktap: " + name + ".");
    return name;
}

namespace
{
// Empty for a "Success:" reply, else the reason behind a "Failed(N): " reply.
std::string failureReason(const Json &reply)
{
    if (!hasText(reply, "reply"))
        return "no reply from the privileged helper";
    const std::string answer = text(reply, "reply");
    if (answer.rfind("Success:", 0) == 0)
        return {};
    const auto colon = answer.find(": ");
    return colon == std::string::npos ? answer : answer.substr(colon + 2);
}
} // namespace

std::string HelperClient::wifiScan(const std::string &interfaceName)
{
    return failureReason(request(Json{{"wifiscan", interfaceName}}, nullptr));
}

std::string HelperClient::terminateProcess(int pid, int sig, std::uint64_t startTime)
{
    return failureReason(request(
        Json{{"terminate", ""}, {"pid", pid}, {"sig", sig}, {"start", startTime}}, nullptr));
}

std::optional<std::vector<std::int32_t>>
HelperClient::socketOwners(const std::vector<std::uint64_t> &inodes)
{
    const Json reply = request(Json{{"sockowners", ""}, {"inodes", inodes}}, nullptr);
    const auto it = reply.is_object() ? reply.find("pids") : reply.end();
    if (it == reply.end() || !it->is_array() || it->size() != inodes.size())
        return std::nullopt;
    std::vector<std::int32_t> pids;
    for (const Json &v : *it)
        pids.push_back(v.is_number_integer() && v.get<std::int64_t>() > 0 &&
                               v.get<std::int64_t>() <= INT32_MAX
                           ? static_cast<std::int32_t>(v.get<std::int64_t>())
                           : 0);
    return pids;
}

void HelperClient::pktapDestroy(const std::string &pktapName)
{
    Json reply = request(Json{{"pktap", "destroy"}, {"interface", pktapName}}, nullptr);
    if (hasText(reply, "reply"))
        log("Received response from pktap_destroy: " + text(reply, "reply") + ".");
    else
        log("Received empty response from pktap_destroy");
}

int HelperClient::launchPrivCommand(const std::string &path, const std::vector<std::string> &args,
                                    const std::string &mode, std::vector<int> &fds,
                                    std::uint64_t *connection)
{
    fds.assign(2, -1);
    if (mode != "r" && mode != "w" && mode != "rw") {
        log("LaunchPrivCommand invalid mode: " + mode);
        return -1;
    }
    std::vector<int> received;
    Json reply = request(Json{{"process", ""}, {"cmd", path}, {"args", Json(args)}}, &received,
                         true, connection);
    if (!hasText(reply, "reply_fds")) {
        helperwire::closeAll(received);
        return -1;
    }
    std::int64_t error = -1, pid = -1;
    auto list = reply.find("fds");
    if (!readInt(reply, "error", error) || error != 0 || list == reply.end() || !list->is_array() ||
        list->size() != 2 || !readInt(reply, "pid", pid) || pid <= 0 || pid > INT32_MAX) {
        log("Invalid response from helper");
        if (hasText(reply, "strerror"))
            nadr_internal::set_lasterror("%s", text(reply, "strerror").c_str());
        helperwire::closeAll(received);
        return -1;
    }
    int out = takeFd(received, (*list)[0]);
    int in = takeFd(received, (*list)[1]);
    helperwire::closeAll(received);
    if (out < 0 || in < 0) {
        log("Invalid response from helper");
        if (out >= 0)
            close(out);
        if (in >= 0)
            close(in);
        return -1;
    }
    if (mode.find('r') == std::string::npos) {
        close(out);
        out = -1;
    }
    if (mode.find('w') == std::string::npos) {
        close(in);
        in = -1;
    }
    fds[0] = out;
    fds[1] = in;
    return static_cast<int>(pid);
}

std::string HelperClient::terminateAndReap(int pid, int sig)
{
    Json reply = request(Json{{"zombie", ""}, {"pid", pid}, {"sig", sig}}, nullptr);
    std::string answer = text(reply, "reply");
    if (!answer.empty())
        log(answer);
    return answer;
}

bool HelperClient::uninstall(const std::string &serviceName)
{
    (void)serviceName; // the helper removes exactly what it installed
    if (!ensureConnected())
        return false;
    send("UNINSTALL");
    return true;
}

void HelperClient::shutdown()
{
    // A helper started again since the connection ended is told to quit too.
    if (ensureConnected())
        send("QUIT");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    m_connected = false;
    m_shut_down = true;
}

} // namespace helperclient
