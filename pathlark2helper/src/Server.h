// pathlark2helper's service: the listening socket, the peer check on each connection, and the
// handling of each request.
#pragma once

#include "AllowList.h"
#include "Children.h"
#include "HelperWire.h"
#include "Request.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

namespace helper
{

struct Options {
    std::string socketPath = helperwire::kDefaultSocketPath;
    std::string configPath = helperwire::kDefaultConfigPath;
    bool foreground = false;
};

// One accepted connection; shared with the reapers that answer on it later.
struct Connection {
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;
    std::string userName;
    std::mutex sendMutex;
    ~Connection();
};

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

private:
    void serve(std::shared_ptr<Connection> c);
    void reply(Connection &c, const Request &req, helperwire::Json map,
               const std::vector<int> &fds = {});
    void handleZombie(const std::shared_ptr<Connection> &c, const Request &req);
    void handleProcess(Connection &c, const Request &req);
    void handleCommand(Connection &c, const Request &req);
    void handleSocket(Connection &c, const Request &req);
    void handleBpf(Connection &c, const Request &req);
    void handlePktap(Connection &c, const Request &req);
    [[noreturn]] void quit();
    [[noreturn]] void uninstall();

    Options m_opts;
    AllowList m_allow;
    ChildRegistry m_children;
    int m_listen = -1;
    bool m_ownSocketFile = false;
    std::atomic<int> m_connections{0};
};

} // namespace helper
