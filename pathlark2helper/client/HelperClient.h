// The application's client of pathlark2helper, without Qt: one connection, requests from any
// thread, each caller blocked until the reply with its own "id" arrives (or 30 s pass). When the
// connection ends (the helper stopped), the next request makes it again once the helper answers
// again, as the service's connection comes back on its own; while it cannot, requests answer
// their failure value at once, saying that the helper is not running. After shutdown() no
// connection is made again.
#pragma once

#include "HelperWire.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <vector>

namespace helperclient
{

using helperwire::Json;

// The socket the application uses: PATHLARK_HELPER_SOCKET, else the installed default.
std::string defaultSocketPath();

class HelperClient
{
public:
    using LogFn = std::function<void(const std::string &)>;

    HelperClient();
    ~HelperClient();
    HelperClient(const HelperClient &) = delete;
    HelperClient &operator=(const HelperClient &) = delete;

    // Where log lines go (standard error until set). Called from any thread.
    void setLog(LogFn log);
    // How long a caller waits for its reply (30 s unless changed).
    void setReplyTimeout(std::chrono::milliseconds timeout);

    // Opens the one connection to the helper at socketPath, kept for reconnecting; true when
    // connected (also when already connected). The helper's end must belong to root.
    bool start(const std::string &socketPath);
    bool connected() const;
    // The number of the live connection (each connection made gets a new one), 0 without one.
    // A child started through one connection belongs to that helper: once the number changes,
    // that helper is gone and so is the child.
    std::uint64_t connectionId() const;
    // Calls `ended` with a connection's number when that connection ends (the helper exited,
    // was killed, or the client shut down), on the client's reader thread: it must not call
    // the client (a reconnect may be waiting for that thread under the client's lock). Returns a
    // number for removeConnectionListener.
    int addConnectionListener(std::function<void(std::uint64_t)> ended);
    void removeConnectionListener(int listener);

    // A command line: "EXECUTE program args...", "QUIT" or "UNINSTALL". Returns the helper's
    // "Success: %s" / "Failed(%d): %s" text, or an empty text without a connection. QUIT and
    // UNINSTALL are sent without waiting (the helper exits without a reply). truncated, when
    // given, tells whether the output was cut at 65,535 bytes.
    std::string send(const std::string &line, bool *truncated = nullptr);
    // socket(domain, type, prot) made by the helper; the caller owns the descriptor. -1 on
    // failure, with the helper's reason in the library's last-error text.
    int socket(int domain, int type, int prot);
    // A capture descriptor bound to an interface; -1 on failure (reason as for socket).
    int socket_BPF(const std::string &interfaceName, bool promisc);
    // pktap interfaces do not exist here: an empty name.
    std::string pktapCreate(const std::string &interfaceName);
    void pktapDestroy(const std::string &pktapName);
    // Asks for a live Wi-Fi scan on an nl80211 interface: empty when it started, otherwise the
    // helper's reason (or that no reply came).
    std::string wifiScan(const std::string &interfaceName);
    // Ends process pid with SIGTERM or SIGKILL through the helper, only while pid is still the
    // process that started at startTime (helperwire::processStartTime) and the connecting user
    // may end it. Empty when the signal was sent, otherwise the helper's reason.
    std::string terminateProcess(int pid, int sig, std::uint64_t startTime);
    // The pid holding each socket inode (0: none found), or none when the helper cannot say.
    std::optional<std::vector<std::int32_t>> socketOwners(const std::vector<std::uint64_t> &inodes);
    // Starts an allow-listed program as root with args (argument 0 included). mode "r", "w" or
    // "rw" selects which of fds (read end of its output, write end of its input) is kept.
    // Returns the pid, or -1 with fds [-1, -1]. connection, when given, gets the number of the
    // connection that started it (see connectionId()).
    int launchPrivCommand(const std::string &path, const std::vector<std::string> &args,
                          const std::string &mode, std::vector<int> &fds,
                          std::uint64_t *connection = nullptr);
    // Signals a child started by launchPrivCommand and reaps it; returns the helper's answer
    // text (also logged), empty without a connection.
    std::string terminateAndReap(int pid, int sig);
    // Asks the helper to remove itself (its fixed routine); true when the request was sent.
    bool uninstall(const std::string &serviceName);
    // Tells the helper to quit and drops the connection.
    void shutdown();

    // One raw request: adds "id", sends, and (when wait) returns the reply map with its
    // descriptors (owned by the caller), or a discarded value when no reply came.
    // via, when given, gets the number of the connection the request went out on.
    Json request(Json map, std::vector<int> *fds, bool wait = true, std::uint64_t *via = nullptr);

private:
    // A request answered with one descriptor: the descriptor, or -1 with the helper's reason in
    // the last-error text.
    int requestFd(const Json &message);

    struct Pending {
        bool done = false;
        Json reply = Json(Json::value_t::discarded);
        std::vector<int> fds;
    };

    void readerLoop(int fd, std::uint64_t number);
    void log(const std::string &line);
    // m_mutex held: connects to m_socketPath unless connected; quiet logs nothing on failure.
    bool connectLocked(bool quiet);
    // Connected, or connected again now (never after shutdown()).
    bool ensureConnected();

    mutable std::mutex m_mutex; // guards everything below and each reply's delivery
    std::condition_variable m_condition;
    int m_fd = -1;
    bool m_connected = false;
    bool m_shut_down = false;     // shutdown() was called: no reconnecting
    bool m_outage_logged = false; // a failed reconnect was logged since the connection ended
    std::uint64_t m_connectionCount = 0; // connections made; the live one's number
    std::string m_socketPath;
    std::uint64_t m_nextId = 1;
    std::map<std::uint64_t, std::shared_ptr<Pending>> m_pending;
    std::thread m_reader; // stands in for the reply queue: delivers replies by "id"
    std::chrono::milliseconds m_timeout{30000};
    LogFn m_log;
    std::mutex m_listenersMutex; // guards the two below; never held with m_mutex
    int m_nextListener = 1;
    std::map<int, std::function<void(std::uint64_t)>> m_listeners;
};

} // namespace helperclient
