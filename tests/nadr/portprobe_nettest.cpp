// Port probing through the shared test network: connect_async against an open, a closed and a
// blackholed port; trysendingUDP against an echoing, a closed and a silent port; and TCP scan
// probes whose answers are picked out of a capture on the client's link by TCPGetPort.
#include "linklab.h"
#include "nadr.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace linklab;
using testnet::Enter;
using testnet::Topology;

namespace
{

// A socket of `type` in the target namespace, bound to an ephemeral port of the family's
// address there; TCP sockets listen.
int target_socket(int family, int type, uint16_t *port)
{
    Enter in(Topology::get().ns("target"));
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, "10.99.3.2", &sin->sin_addr);
        len = sizeof *sin;
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "fd99:3::2", &sin6->sin6_addr);
        len = sizeof *sin6;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&ss), len), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return fd;
}

// A port in the target namespace with nothing bound to it.
uint16_t closed_port(int family, int type)
{
    uint16_t port = 0;
    close(target_socket(family, type, &port));
    return port;
}

struct Outcome {
    int calls = 0;
    uint16_t port = 0;
    int result = 99, err = -1, timed_out = -1;
};

void record(uint16_t port, int result, int err, int timed_out, void *ctx)
{
    auto *o = static_cast<Outcome *>(ctx);
    ++o->calls;
    o->port = port;
    o->result = result;
    o->err = err;
    o->timed_out = timed_out;
}

// The first captured answer that TCPGetPort accepts for the scan type, or 0 after 1 s.
uint16_t scan_answer(LinkCapture &cap, unsigned type, nadr target, uint16_t want_port,
                     uint8_t *flags)
{
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    const bool found = cap.read_until(deadline, [&](bpf_packet_data *p) {
        return TCPGetPort(p, type, flags, target) == want_port;
    });
    return found ? want_port : 0;
}

} // namespace

TEST(ConnectAsync, OpenPortConnectsWithoutWritingAByte)
{
    for (const char *target : {"10.99.3.2", "fd99:3::2"}) {
        SCOPED_TRACE(target);
        const nadr dst = addr(target);
        uint16_t port = 0;
        const int listener = target_socket(dst.family, SOCK_STREAM, &port);
        Enter in(Topology::get().ns("client"));
        struct sigaction before {
        }, after{};
        sigaction(SIGPIPE, nullptr, &before);
        const int fd = socket(dst.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Outcome o;
        EXPECT_EQ(connect_async(fd, port, 1000, &o, record, dst), 0) << getlastnetworkerror();
        sigaction(SIGPIPE, nullptr, &after);
        EXPECT_EQ(before.sa_handler, after.sa_handler); // no process-wide signal change
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.port, port);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, 0);
        EXPECT_EQ(o.timed_out, 0);

        pollfd pfd{listener, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 1000), 1);
        const int conn = accept(listener, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        close(fd);
        // The service sees the end of the stream and not a single byte before it.
        char buf[16];
        pfd = {conn, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 1000), 1);
        EXPECT_EQ(recv(conn, buf, sizeof buf, 0), 0);
        close(conn);
        close(listener);
    }
}

TEST(ConnectAsync, ClosedPortIsRefused)
{
    for (const char *target : {"10.99.3.2", "fd99:3::2"}) {
        SCOPED_TRACE(target);
        const nadr dst = addr(target);
        const uint16_t port = closed_port(dst.family, SOCK_STREAM);
        Enter in(Topology::get().ns("client"));
        const int fd = socket(dst.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Outcome o;
        const auto start = Clock::now();
        EXPECT_EQ(connect_async(fd, port, 2000, &o, record, dst), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_LT(ms_since(start), 1000);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.err, ECONNREFUSED);
        EXPECT_EQ(o.timed_out, 0);
        EXPECT_STREQ(getlastnetworkerror(), strerror(ECONNREFUSED));
        close(fd);
    }
}

TEST(ConnectAsync, BlackholeTimesOutOnTime)
{
    for (const char *target : {"198.18.3.9", "fd99:ff:3::9"}) {
        SCOPED_TRACE(target);
        const nadr dst = addr(target);
        Enter in(Topology::get().ns("client"));
        const int fd = socket(dst.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Outcome o;
        const auto start = Clock::now();
        EXPECT_EQ(connect_async(fd, 80, 300, &o, record, dst), -1);
        const long took = ms_since(start);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(took, 295);
        EXPECT_LE(took, 350);
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.err, ETIMEDOUT);
        EXPECT_EQ(o.timed_out, 1);
        close(fd);
    }
}

TEST(TrySendingUDP, EchoingClosedAndSilentPorts)
{
    for (const char *target : {"10.99.3.2", "fd99:3::2"}) {
        SCOPED_TRACE(target);
        const nadr dst = addr(target);
        // A one-shot echo service in the target namespace.
        uint16_t port = 0;
        const int echo_fd = target_socket(dst.family, SOCK_DGRAM, &port);
        std::thread echo([echo_fd] {
            pollfd pfd{echo_fd, POLLIN, 0};
            if (poll(&pfd, 1, 3000) == 1) {
                char buf[512];
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(echo_fd, buf, sizeof buf, 0,
                                           reinterpret_cast<sockaddr *>(&from), &len);
                if (n > 0)
                    sendto(echo_fd, buf, 100, 0, reinterpret_cast<sockaddr *>(&from), len);
            }
        });
        Enter in(Topology::get().ns("client"));
        EXPECT_EQ(trysendingUDP(port, 2000, dst), 100) << getlastnetworkerror();
        echo.join();
        close(echo_fd);

        // Closed: the port-unreachable answer ends the wait long before its time-out.
        const uint16_t closed = closed_port(dst.family, SOCK_DGRAM);
        auto start = Clock::now();
        EXPECT_EQ(trysendingUDP(closed, 3000, dst), -1);
        EXPECT_LT(ms_since(start), 1000);
        EXPECT_STREQ(getlastnetworkerror(), strerror(ECONNREFUSED));
    }
    Enter in(Topology::get().ns("client"));
    // Silent (blackholed): -1 once the time-out has passed.
    const auto start = Clock::now();
    EXPECT_EQ(trysendingUDP(53, 300, addr("198.18.3.9")), -1);
    const long took = ms_since(start);
    EXPECT_GE(took, 295);
    EXPECT_LE(took, 400);
    EXPECT_STREQ(getlastnetworkerror(), strerror(ETIMEDOUT));
    // No time-out at all: -1 without waiting.
    EXPECT_EQ(trysendingUDP(53, 0, addr("198.18.3.9")), -1);
}

// A wait its caller stops: it ends within a slice of the stop, as cancelled; a caller that keeps
// going waits out the whole time-out.
TEST(TrySendingUDP, StoppedByTheCaller)
{
    Enter in(Topology::get().ns("client"));
    struct Stop {
        Clock::time_point at;
        static int keep_going(void *ctx)
        {
            return Clock::now() < static_cast<Stop *>(ctx)->at ? 1 : 0;
        }
    };
    const auto start = Clock::now();
    Stop stop{start + std::chrono::milliseconds(100)};
    EXPECT_EQ(trysendingUDP_while(53, 5000, addr("198.18.3.9"), &Stop::keep_going, &stop), -1);
    const long took = ms_since(start);
    EXPECT_GE(took, 95);
    EXPECT_LE(took, 200);
    EXPECT_STREQ(getlastnetworkerror(), strerror(ECANCELED));
    Stop never{start + std::chrono::hours(1)};
    const auto again = Clock::now();
    EXPECT_EQ(trysendingUDP_while(53, 300, addr("198.18.3.9"), &Stop::keep_going, &never), -1);
    EXPECT_GE(ms_since(again), 295);
    EXPECT_STREQ(getlastnetworkerror(), strerror(ETIMEDOUT));
}

TEST(TcpScan, ProbesAndCapturedAnswers)
{
    struct Case {
        unsigned type;
        bool open;
        uint8_t want_flags; // of the answer TCPGetPort reports
    };
    // Open ports answer a SYN with SYN/ACK; closed ones answer anything with RST (plus ACK);
    // an open port ignores a FIN without a connection.
    const Case cases[] = {
        {0, true, 0x12},
        {0, false, 0x14},
        {2, false, 0x14},
        {4, false, 0x14},
    };
    for (const char *target : {"10.99.3.2", "fd99:3::2"}) {
        const nadr dst = addr(target);
        const bool v6 = dst.family == AF_INET6;
        uint16_t open_port = 0;
        const int listener = target_socket(dst.family, SOCK_STREAM, &open_port);
        const uint16_t shut_port = closed_port(dst.family, SOCK_STREAM);
        uint8_t router_mac[6] = {};
        if (v6) {
            ASSERT_TRUE(ns_mac(Topology::get().ns("router1"), "r0", router_mac));
        }
        Enter in(Topology::get().ns("client"));
        LinkCapture cap("c0");
        const int send4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        ASSERT_EQ(setupsockets("", send4, -1, addr("10.99.3.2")), 0);
        nadr src{};
        ASSERT_EQ(net_getsourceaddress(&src, dst), 0);
        uint8_t own_mac[6] = {};
        ASSERT_EQ(getmacaddr("c0", own_mac), 1);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(target) + " type " + std::to_string(c.type) +
                         (c.open ? " open" : " closed"));
            const uint16_t port = c.open ? open_port : shut_port;
            // A probe lost to a busy link is sent again (three tries).
            uint16_t got = 0;
            uint8_t flags = 0;
            for (int attempt = 0; attempt < 3 && got != port; ++attempt) {
                uint8_t buf[256] = {};
                uint16_t len = sizeof buf;
                create_tcp_with_flags(v6 ? router_mac : nullptr, c.type, port, buf, &len, src, dst);
                ASSERT_EQ(len, v6 ? 98 : 64);
                if (v6) {
                    memcpy(buf + 6, own_mac, 6);
                    ASSERT_TRUE(cap.send(buf, len));
                } else {
                    ASSERT_EQ(send_packet(send4, port, 64, buf, len, dst), len)
                        << getlastnetworkerror();
                }
                got = scan_answer(cap, c.type, dst, port, &flags);
            }
            EXPECT_EQ(got, port);
            EXPECT_EQ(flags, c.want_flags);
        }
        close(send4);
        close(listener);
    }
}
