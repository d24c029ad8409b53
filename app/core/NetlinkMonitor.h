// The Linux stand-in for the system's network-configuration callbacks and routing queries:
// an rtnetlink listener for link, address and route changes, and one-shot rtnetlink queries
// for links, default routes and neighbours. Nothing here runs a command line.
#pragma once

#include "MACAddress.h"
#include "nadr.h"

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace rtnl
{
// One link of the calling thread's network namespace.
struct Link {
    int index = 0;
    QString name;
    unsigned type = 0; // ARPHRD_*
    QString kind;      // rtnetlink's link kind ("veth", "bridge", "tun", ...), may be empty
};

// All links; none when the kernel cannot be asked.
std::optional<std::vector<Link>> links();
// The gateway of the main table's default route of the family, on the interface with index
// ifindex (0: any). With several, the lowest metric wins. None when there is no such route or
// it has no gateway (a device route).
std::optional<nadr> defaultGateway(int family, int ifindex);
// The hardware address the neighbour table holds for dst on the interface (0: any); none when
// it holds none (unresolved, failed, or no six-byte address).
std::optional<MACAddress> neighbour(const nadr &dst, int ifindex);
} // namespace rtnl

// Listens for link, address and route changes in the namespace of the thread that starts it,
// and calls onChange (on the listener's own thread) once per batch of messages read.
class NetlinkMonitor
{
public:
    NetlinkMonitor() = default;
    ~NetlinkMonitor();
    NetlinkMonitor(const NetlinkMonitor &) = delete;
    NetlinkMonitor &operator=(const NetlinkMonitor &) = delete;

    // False (with the reason in error) when the listening socket cannot be made.
    bool start(std::function<void()> onChange, QString *error = nullptr);
    // Ends the listener and waits for it; onChange is not called after stop returns (unless
    // stop is called from inside onChange, where it does not wait).
    void stop();
    bool running() const { return m_thread.joinable(); }

private:
    void run();

    std::function<void()> m_onChange;
    int m_socket = -1;
    int m_wake = -1; // eventfd that stop() signals
    std::thread m_thread;
    std::mutex m_stopMutex;
};
