// Traceroute probes through the shared test network: every probe kind over both families at
// TTL 1, 2 and 3 is answered by router1, router2 and the target; the unreachable and prohibit
// routes of router2 give their reason letters; a blackhole times out; and a flood of unrelated
// ICMP never stretches a wait. TCP answers are read from a packet capture on the client's link.
#include "linklab.h"
#include "nadr.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <optional>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace linklab;
using testnet::Enter;
using testnet::Topology;

namespace
{

// Hands captured frames to the analyser until it gives a verdict other than "not mine" or
// the time is up (1028).
trace_response_t tcp_wait(LinkCapture &cap, int timeout_ms, uint16_t ident, trace_result_t *r)
{
    trace_response_t v = TRACE_TIMEOUT;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (cap.read_until(deadline, [&](bpf_packet_data *p) {
            v = traceroute_tcp_analyse(p, ident, r);
            return v != TRACE_NOT_MINE;
        }))
        return v;
    r->response = TRACE_TIMEOUT;
    return TRACE_TIMEOUT;
}

// The client's probe sockets, made inside the client namespace.
struct ClientSockets {
    int recv4 = -1, send4 = -1, recv6 = -1, udp6 = -1;
    ClientSockets()
    {
        recv4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        send4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        recv6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        udp6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(setupsockets("", send4, recv4, addr("10.99.3.2")), 0) << getlastnetworkerror();
        EXPECT_EQ(setupsockets("", udp6, recv6, addr("fd99:3::2")), 0) << getlastnetworkerror();
    }
    ~ClientSockets()
    {
        for (int fd : {recv4, send4, recv6, udp6})
            if (fd >= 0)
                close(fd);
    }
};

uint16_t fresh_ident()
{
    return static_cast<uint16_t>(20000 + arc4random_uniform(40000));
}

// Sends one probe of `kind` to dst with `ttl` and waits for its answer.
trace_response_t probe_once(ClientSockets &s, LinkCapture &cap, int kind, nadr dst, uint8_t ttl,
                            int timeout_ms, trace_result_t *r, long *waited_ms = nullptr)
{
    static int16_t seq = 0;
    const uint16_t ident = fresh_ident();
    const bool v6 = dst.family == AF_INET6;
    uint8_t buf[512] = {};
    *r = trace_result_t{};
    r->seq = ++seq;
    r->ttl = ttl;
    r->dst_ip = dst;
    const uint16_t dport = kind == IPPROTO_TCP ? 80 : kind == IPPROTO_UDP ? 33434 + ttl : 0;
    r->port = dport;
    int len;
    if (kind == IPPROTO_TCP) {
        // The segment carries the real source address so that its checksum holds at the target.
        nadr src{};
        EXPECT_EQ(net_getsourceaddress(&src, dst), 0);
        uint8_t router_mac[6] = {};
        if (v6) {
            EXPECT_TRUE(ns_mac(Topology::get().ns("router1"), "r0", router_mac));
        }
        uint16_t room = sizeof buf;
        create_tcp(v6 ? router_mac : nullptr, ident, dport, ttl, buf, &room, src, dst, 0x02);
        len = room;
    } else {
        len = create_trace(kind, 1, static_cast<uint16_t>(r->seq), dport, ttl, ident, dst, 16, buf,
                           sizeof buf);
    }
    EXPECT_GT(len, 0);
    gettimeofday(&r->time_tx, nullptr);
    int sent;
    if (kind == IPPROTO_TCP && v6) {
        uint8_t mac[6] = {};
        EXPECT_EQ(getmacaddr("c0", mac), 1);
        memcpy(buf + 6, mac, 6);
        sent = cap.send(buf, static_cast<size_t>(len)) ? len : -1;
    } else {
        const int fd = !v6 ? s.send4 : kind == IPPROTO_UDP ? s.udp6 : s.recv6;
        sent = send_packet(fd, dport, ttl, buf, len, dst);
    }
    EXPECT_EQ(sent, len) << getlastnetworkerror();
    r->bytes_tx = static_cast<uint16_t>(sent);
    const auto start = Clock::now();
    const trace_response_t v =
        kind == IPPROTO_TCP ? tcp_wait(cap, timeout_ms, ident, r)
                            : traceroute_recv(v6 ? s.recv6 : s.recv4, timeout_ms, ident, kind, r);
    if (waited_ms != nullptr)
        *waited_ms = ms_since(start);
    return v;
}

// Probes until an answer arrives (router answers may be limited by other tests' traffic).
trace_response_t probe(ClientSockets &s, LinkCapture &cap, int kind, nadr dst, uint8_t ttl,
                       trace_result_t *r, int tries = 3, int gap_ms = 0)
{
    trace_response_t v = TRACE_TIMEOUT;
    for (int i = 0; i < tries; ++i) {
        if (i > 0 && gap_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        v = probe_once(s, cap, kind, dst, ttl, 1000, r);
        if (v != TRACE_TIMEOUT)
            break;
    }
    return v;
}

const char *kind_name(int kind)
{
    return kind == IPPROTO_ICMP ? "ICMP" : kind == IPPROTO_UDP ? "UDP" : "TCP";
}

} // namespace

TEST(TraceNet, EveryKindAndFamilyHopByHop)
{
    Enter in(Topology::get().ns("client"));
    ClientSockets s;
    LinkCapture cap("c0");
    struct Hop {
        uint8_t ttl;
        trace_response_t want;
        const char *from4, *from6;
    };
    const Hop hops[] = {
        {1, TRACE_TTL_EXCEEDED, "10.99.1.1", "fd99:1::1"},
        {2, TRACE_TTL_EXCEEDED, "10.99.2.2", "fd99:2::2"},
        {3, TRACE_REACHED, "10.99.3.2", "fd99:3::2"},
    };
    for (int kind : {IPPROTO_ICMP, IPPROTO_UDP, IPPROTO_TCP}) {
        for (const char *target : {"10.99.3.2", "fd99:3::2"}) {
            const nadr dst = addr(target);
            for (const Hop &h : hops) {
                const char *from = dst.family == AF_INET ? h.from4 : h.from6;
                SCOPED_TRACE(std::string(kind_name(kind)) + " to " + target + " TTL " +
                             std::to_string(h.ttl));
                trace_result_t r{};
                EXPECT_EQ(probe(s, cap, kind, dst, h.ttl, &r), h.want)
                    << "type " << int(r.icmp_type) << " code " << int(r.icmp_code);
                EXPECT_EQ(r.response, h.want);
                EXPECT_EQ(r.valid_from_addr, 1);
                EXPECT_EQ(text(r.from_ip), from);
                if (kind != IPPROTO_TCP) {
                    EXPECT_EQ(r.prot, kind);
                }
                EXPECT_GT(r.bytes_rx, 0);
                EXPECT_GE(r.time_rx.tv_sec, r.time_tx.tv_sec);
                if (kind == IPPROTO_UDP) {
                    EXPECT_EQ(r.from_port, 33434 + h.ttl);
                }
                if (kind == IPPROTO_TCP && h.want == TRACE_REACHED) {
                    EXPECT_NE(r.tcp_flags & 0x04, 0) << "port 80 is closed: RST expected";
                }
            }
        }
    }
}

TEST(TraceNet, UnreachableRoutesGiveTheirReasonLetters)
{
    Enter in(Topology::get().ns("client"));
    ClientSockets s;
    LinkCapture cap("c0");
    struct Case {
        const char *dst;
        char letter;
        uint8_t code;
    };
    // router2 answers these through the kernel's route-error limiter (a small burst, then about
    // one a second per source, shared with other tests), so probes are retried a second apart.
    const Case cases[] = {
        {"198.18.1.7", 'H', 1},
        {"198.18.2.7", 'U', 13},
        {"fd99:ff:1::7", 'N', 0},
        {"fd99:ff:2::7", 'P', 1},
    };
    for (int kind : {IPPROTO_ICMP, IPPROTO_UDP}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + " to " + c.dst);
            trace_result_t r{};
            EXPECT_EQ(probe(s, cap, kind, addr(c.dst), 16, &r, 8, 1100), TRACE_UNREACHABLE);
            EXPECT_EQ(r.icmp_reason, c.letter);
            EXPECT_EQ(r.icmp_code, c.code);
            EXPECT_EQ(text(r.from_ip), strchr(c.dst, ':') ? "fd99:2::2" : "10.99.2.2");
        }
    }
}

TEST(TraceNet, BlackholeTimesOut)
{
    Enter in(Topology::get().ns("client"));
    ClientSockets s;
    LinkCapture cap("c0");
    for (int kind : {IPPROTO_ICMP, IPPROTO_UDP, IPPROTO_TCP}) {
        for (const char *target : {"198.18.3.7", "fd99:ff:3::7"}) {
            SCOPED_TRACE(std::string(kind_name(kind)) + " to " + target);
            trace_result_t r{};
            long took = 0;
            EXPECT_EQ(probe_once(s, cap, kind, addr(target), 16, 400, &r, &took), TRACE_TIMEOUT);
            EXPECT_GE(took, 395);
            EXPECT_LE(took, 600);
            EXPECT_EQ(r.response, TRACE_TIMEOUT);
            EXPECT_EQ(r.valid_from_addr, 0);
        }
    }
}

// An answer is timed by its arrival, not by when it is read, on receive sockets of both
// families set up as the tools set them (SO_TIMESTAMP; on IPv6 also packet info and hop limit,
// whose control messages come with the time stamp).
TEST(TraceNet, AnswersAreTimedByTheirArrival)
{
    Enter in(Topology::get().ns("client"));
    ClientSockets s;
    const int on = 1;
    for (int fd : {s.recv4, s.recv6})
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
    const auto us = [](const timeval &t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
    // How much later than a socket without a time stamp the tool's receive socket times one
    // echo answer from `target`, read a tenth of a second after the other socket had it.
    const auto later = [&](const char *target) -> std::optional<int64_t> {
        const nadr dst = addr(target);
        const bool v6 = dst.family == AF_INET6;
        const int watch = v6 ? socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                             : socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        EXPECT_GE(watch, 0);
        trace_result_t seen{}, r{};
        trace_response_t v = TRACE_TIMEOUT;
        uint16_t ident = 0;
        for (int attempt = 1; attempt <= 3 && v != TRACE_REACHED; ++attempt) {
            ident = fresh_ident();
            r = trace_result_t{};
            r.seq = static_cast<int16_t>(attempt);
            r.ttl = 64;
            r.dst_ip = dst;
            uint8_t buf[128] = {};
            const int len = create_trace(TRACE_PROBE_ICMP, 1, static_cast<uint16_t>(r.seq), 0, 64,
                                         ident, dst, 16, buf, sizeof buf);
            gettimeofday(&r.time_tx, nullptr);
            EXPECT_EQ(send_packet(v6 ? s.recv6 : s.send4, 0, 64, buf, len, dst), len)
                << getlastnetworkerror();
            seen = r;
            v = traceroute_recv(watch, 1000, ident, IPPROTO_ICMP, &seen);
        }
        close(watch);
        if (v != TRACE_REACHED) {
            ADD_FAILURE() << target << " not answered";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(traceroute_recv(v6 ? s.recv6 : s.recv4, 1000, ident, IPPROTO_ICMP, &r),
                  TRACE_REACHED)
            << target;
        EXPECT_GE(us(r.time_rx), us(r.time_tx)) << target;
        return us(r.time_rx) - us(seen.time_rx);
    };
    // The kernel stamps packets as they come only a moment after the first socket asks it to
    // (until then, as they are read): the IPv4 socket, with its time stamp alone, shows when.
    std::optional<int64_t> v4;
    for (int i = 0; i < 50 && (v4 = later("10.99.3.2")) && *v4 > 0; ++i) {
    }
    ASSERT_TRUE(v4.has_value());
    EXPECT_LE(*v4, 0) << "IPv4: timed " << *v4 << " us after the answer was seen";
    const std::optional<int64_t> v6 = later("fd99:3::2");
    ASSERT_TRUE(v6.has_value());
    EXPECT_LE(*v6, 0) << "IPv6: timed " << *v6 << " us after the answer was seen";
}

TEST(TraceNet, UnrelatedIcmpFloodNeverStretchesTheWait)
{
    const Topology &topo = Topology::get();
    Enter in(topo.ns("client"));
    ClientSockets s;
    const int watch = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(watch, 0);
    const int room = 16 << 20;
    setsockopt(watch, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    // About 2,000 echo requests a second at the client for at most 2 seconds.
    std::thread flood([&] {
        testnet::run(topo.exec("target") + "ping -q -n -i 0.0005 -w 2 10.99.1.2 >/dev/null 2>&1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    trace_result_t r{};
    r.seq = 1;
    r.dst_ip = addr("10.99.3.2");
    const auto start = Clock::now();
    const trace_response_t v = traceroute_recv(s.recv4, 500, fresh_ident(), IPPROTO_ICMP, &r);
    const long took = ms_since(start);
    flood.join();
    EXPECT_EQ(v, TRACE_TIMEOUT);
    EXPECT_GE(took, 495);
    // A wait that began again at each packet of the flood would last as long as the flood.
    EXPECT_LT(took, 1500);
    EXPECT_EQ(r.valid_from_addr, 0);
    // The flood was real: the watching socket saw hundreds of packets meanwhile.
    int seen = 0;
    uint8_t buf[2048];
    while (recv(watch, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++seen;
    close(watch);
    EXPECT_GT(seen, 500);
}

TEST(TraceNet, SourceAddressAndInterface)
{
    Enter in(Topology::get().ns("client"));
    struct {
        const char *dst, *src, *dev;
    } cases[] = {
        {"10.99.3.2", "10.99.1.2", "c0"},
        {"fd99:3::2", "fd99:1::2", "c0"},
        {"127.0.0.1", "127.0.0.1", "lo"},
        {"::1", "::1", "lo"},
    };
    for (const auto &c : cases) {
        nadr src{};
        ASSERT_EQ(net_getsourceaddress(&src, addr(c.dst)), 0) << c.dst;
        EXPECT_EQ(text(src), c.src);
        char name[17];
        memset(name, 'x', sizeof name);
        ASSERT_EQ(net_getsourceinterface(name, addr(c.dst)), 0) << c.dst;
        EXPECT_STREQ(name, c.dev);
    }
    // No route: a failure with the system's reason.
    testnet::ScopedNetns lonely("srcn");
    Enter again(lonely.name());
    nadr src{};
    EXPECT_EQ(net_getsourceaddress(&src, addr("10.99.3.2")), -1);
    EXPECT_STREQ(getlastnetworkerror(), strerror(ENETUNREACH));
}

TEST(TraceNet, SetupBindsAndPreparesTheSockets)
{
    Enter in(Topology::get().ns("client"));
    const auto bound = [](int fd) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        return text(nadr_fromsockaddr(reinterpret_cast<sockaddr *>(&ss)));
    };
    const auto opt = [](int fd, int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(fd, level, name, &v, &len);
        return v;
    };
    {
        ClientSockets s; // empty interface name: bound to the source towards the target
        EXPECT_EQ(bound(s.send4), "10.99.1.2");
        EXPECT_EQ(opt(s.send4, IPPROTO_IP, IP_HDRINCL), 1);
        EXPECT_EQ(opt(s.recv4, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(bound(s.udp6), "fd99:1::2");
        EXPECT_EQ(opt(s.recv6, IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
        EXPECT_EQ(opt(s.recv6, IPPROTO_IPV6, IPV6_RECVHOPLIMIT), 1);
    }
    // A named interface binds the send socket to that device.
    const int send4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    EXPECT_EQ(setupsockets("c0", send4, -1, addr("10.99.3.2")), 0);
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    getsockopt(send4, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
    EXPECT_STREQ(dev, "c0");
    close(send4);
    // IPv6 ICMP probes leave from the receive socket itself: one socket in both roles.
    const int icmp6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    EXPECT_EQ(setupsockets("", icmp6, icmp6, addr("fd99:3::2")), 0) << getlastnetworkerror();
    close(icmp6);
    // IPv6 needs its receive socket.
    EXPECT_EQ(setupsockets("", -1, -1, addr("fd99:3::2")), -1);
    EXPECT_STREQ(getlastnetworkerror(), strerror(EBADF));
}

// The road the traceroute tool takes for TCP: the probe goes out through the capture device
// (IPv6) or the raw socket (IPv4), and the capture loop's packets, copied to 128 bytes as the
// tool keeps them, are classified one by one.
TEST(TraceNet, TcpAnswersThroughTheCaptureLoop)
{
    Enter in(Topology::get().ns("client"));
    ClientSockets s;
    const int dev = bpf_open("c0", 0);
    ASSERT_GE(dev, 0) << getlastnetworkerror();
    struct Wait {
        uint16_t ident;
        trace_result_t *r;
        Clock::time_point deadline;
        trace_response_t verdict = TRACE_TIMEOUT;
    };
    const auto classify = [](void *ctx, const bpf_packet_data *pkt) -> int {
        auto *w = static_cast<Wait *>(ctx);
        if (pkt->frame != nullptr) {
            bpf_packet_data *copy = copy_bpf_packet_data(pkt, 128);
            const trace_response_t v = traceroute_tcp_analyse(copy, w->ident, w->r);
            free_bpf_packet_data(copy);
            if (v != TRACE_NOT_MINE) {
                w->verdict = v;
                return 1;
            }
        }
        return Clock::now() >= w->deadline ? 1 : 0;
    };
    uint8_t router_mac[6] = {};
    ASSERT_TRUE(ns_mac(Topology::get().ns("router1"), "r0", router_mac));
    struct Case {
        const char *dst;
        uint8_t ttl;
        trace_response_t want;
        const char *from;
    } cases[] = {
        {"10.99.3.2", 1, TRACE_TTL_EXCEEDED, "10.99.1.1"},
        {"10.99.3.2", 3, TRACE_REACHED, "10.99.3.2"},
        {"fd99:3::2", 1, TRACE_TTL_EXCEEDED, "fd99:1::1"},
        {"fd99:3::2", 3, TRACE_REACHED, "fd99:3::2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " TTL " + std::to_string(c.ttl));
        const nadr dst = addr(c.dst);
        nadr src{};
        ASSERT_EQ(net_getsourceaddress(&src, dst), 0);
        trace_result_t r{};
        Wait w{fresh_ident(), &r, {}};
        for (int attempt = 0; attempt < 3 && w.verdict == TRACE_TIMEOUT; ++attempt) {
            r = trace_result_t{};
            r.dst_ip = dst;
            r.port = 443;
            r.ttl = c.ttl;
            uint8_t buf[128] = {};
            uint16_t len = sizeof buf;
            create_tcp(dst.family == AF_INET6 ? router_mac : nullptr, w.ident, 443, c.ttl, buf,
                       &len, src, dst, 0x02);
            const int sent = dst.family == AF_INET6
                                 ? bpf_write_frame(dev, buf, len)
                                 : send_packet(s.send4, 443, c.ttl, buf, len, dst);
            ASSERT_EQ(sent, len) << getlastnetworkerror();
            w.deadline = Clock::now() + std::chrono::seconds(1);
            ASSERT_EQ(bpf_packet_loop(dev, 100, 1500, &w, classify), 0) << getlastnetworkerror();
        }
        EXPECT_EQ(w.verdict, c.want);
        EXPECT_EQ(text(r.from_ip), c.from);
        EXPECT_EQ(r.valid_from_addr, 1);
    }
    bpf_close(dev);
}
