// Shared pieces of the library's tests, most of them over the shared topology: address parsing
// that fails the test and address text, elapsed time, a namespace interface's MAC address, and a
// packet socket on one link for sending whole frames and reading what arrives.
#pragma once

#include "nadr.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace linklab
{

using Clock = std::chrono::steady_clock;

inline nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

// An address as text, "?" when it has none.
inline std::string text(nadr a)
{
    char buf[64];
    return address_to_string(buf, sizeof buf, a) ? buf : "?";
}

inline long ms_since(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The MAC address of a namespace's interface, as `ip` reports it.
inline bool ns_mac(const std::string &ns, const std::string &dev, uint8_t *mac)
{
    std::string out;
    testnet::run("ip -n " + ns + " -o link show " + dev, &out);
    const auto at = out.find("link/ether ");
    if (at == std::string::npos)
        return false;
    unsigned b[6];
    if (sscanf(out.c_str() + at + 11, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
               &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// A packet socket on one interface: sees every frame that arrives on it, and sends frames as
// written.
class LinkCapture
{
public:
    explicit LinkCapture(const char *dev)
    {
        m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        m_index = static_cast<int>(if_nametoindex(dev));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = m_index;
        if (m_fd < 0 || m_index == 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll))
            ADD_FAILURE() << "cannot capture on " << dev;
        // Other tests share the link (one floods it with ICMP): room for bursts, and only the
        // frames that arrive.
        const int room = 8 << 20, on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        setsockopt(m_fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    }
    ~LinkCapture()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    LinkCapture(const LinkCapture &) = delete;
    LinkCapture &operator=(const LinkCapture &) = delete;

    bool send(const uint8_t *frame, size_t len)
    {
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = m_index;
        sll.sll_halen = 6;
        memcpy(sll.sll_addr, frame, 6);
        return sendto(m_fd, frame, len, 0, reinterpret_cast<sockaddr *>(&sll), sizeof sll) ==
               static_cast<ssize_t>(len);
    }

    // Hands each frame that arrives before `deadline` to `take` as an Ethernet packet (with its
    // arrival time) until `take` returns true; returns whether it did.
    template <typename Take> bool read_until(Clock::time_point deadline, Take take)
    {
        uint8_t buf[2048];
        while (Clock::now() < deadline) {
            pollfd pfd{m_fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0)
                continue;
            const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            bpf_packet_data p{};
            p.frame = buf;
            p.len = static_cast<int32_t>(n);
            p.dlt = NADR_DLT_EN10MB;
            p.pid = -1;
            gettimeofday(&p.rx, nullptr);
            if (take(&p))
                return true;
        }
        return false;
    }

private:
    int m_fd = -1;
    int m_index = 0;
};

} // namespace linklab
