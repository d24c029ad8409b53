// UDP sockets and sizes for the bandwidth tests' traffic over a veth pair between two namespaces.
#pragma once

#include "testnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace bwtest
{

// Ethernet, IPv4 and UDP headers around each datagram's payload.
constexpr uint64_t kOverhead = 14 + 20 + 8;

// An environment variable, empty when not set.
inline std::string env(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "";
}

// A UDP socket bound to addr:port, made in namespace `ns` (the current one when empty).
inline int udpSocket(const char *addr, uint16_t port, const std::string &ns = {})
{
    std::unique_ptr<testnet::Enter> in;
    if (!ns.empty())
        in = std::make_unique<testnet::Enter>(ns);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendTo(int fd, const char *addr, uint16_t port, const std::vector<char> &payload)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&sin),
                  sizeof sin) == ssize_t(payload.size());
}

} // namespace bwtest
