// The address type nadr and the library's small utilities: tables of cases per operation family,
// the edge cases of the arithmetic and the refusal of bad input.
#include "nadr_addr.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

nadr A(const char *text)
{
    nadr n;
    memset(&n, 0xee, sizeof n); // string_to_address must overwrite every byte
    if (string_to_address(text, &n) == nullptr)
        ADD_FAILURE() << "cannot parse " << text << ": " << getlastnetworkerror();
    return n;
}

std::string S(nadr a)
{
    char buf[INET6_ADDRSTRLEN];
    const char *r = address_to_string(buf, sizeof buf, a);
    return r ? std::string(r) : std::string("<null>");
}

nadr bogus(int32_t family)
{
    nadr n;
    memset(&n, 0, sizeof n);
    n.addr[0] = 10;
    n.family = family;
    return n;
}

// Every value a library operation yields keeps the 12 unused bytes of an IPv4 address zero.
void expect_clean(const nadr &n)
{
    if (n.family == AF_INET) {
        for (int i = 4; i < 16; ++i)
            EXPECT_EQ(n.addr[i], 0) << "byte " << i;
    }
}

void clear_error()
{
    // A failure with a known text, so that a later check sees whether a new one was written.
    fd_close(-1);
}

} // namespace

TEST(AddrType, ConstructionLeavesUnusedBytesZero)
{
    const uint8_t raw[16] = {10, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    nadr made = nadr_make(AF_INET, raw);
    nadr parsed = A("10.0.0.1");
    EXPECT_EQ(made.family, AF_INET);
    EXPECT_EQ(memcmp(&made, &parsed, sizeof made), 0);
    expect_clean(made);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.1", &sin.sin_addr);
    nadr from_sa = nadr_fromsockaddr(reinterpret_cast<sockaddr *>(&sin));
    EXPECT_EQ(memcmp(&from_sa, &parsed, sizeof made), 0);

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &sin6.sin6_addr);
    nadr v6 = nadr_fromsockaddr(reinterpret_cast<sockaddr *>(&sin6));
    EXPECT_EQ(v6.family, AF_INET6);
    EXPECT_EQ(S(v6), "2001:db8::7");

    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    nadr none = nadr_fromsockaddr(reinterpret_cast<sockaddr *>(&sun));
    EXPECT_EQ(none.family, 0);
    EXPECT_TRUE(std::all_of(none.addr, none.addr + 16, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(nadr_fromsockaddr(nullptr).family, 0);

    nadr any4 = nadr_anyaddr(AF_INET), any6 = nadr_anyaddr(AF_INET6);
    EXPECT_EQ(any4.family, AF_INET);
    EXPECT_EQ(any6.family, AF_INET6);
    EXPECT_EQ(is_anyaddr(any4), 1);
    EXPECT_EQ(is_anyaddr(any6), 1);
    EXPECT_EQ(is_anyaddr(A("0.0.0.1")), 0);
    EXPECT_EQ(is_anyaddr(A("::1")), 0);
    EXPECT_EQ(is_anyaddr(nadr_fromsockaddr(nullptr)), 0); // family 0 is no address at all
}

TEST(AddrType, TextConversion)
{
    struct Case {
        const char *in;
        int family;
        const char *out;
    } cases[] = {
        {"10.0.0.1", AF_INET, "10.0.0.1"},
        {"255.255.255.255", AF_INET, "255.255.255.255"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"::", AF_INET6, "::"},
        {"::1", AF_INET6, "::1"},
        {"2001:DB8:0:0:0:0:0:10", AF_INET6, "2001:db8::10"},
        {"::ffff:192.0.2.1", AF_INET6, "::ffff:192.0.2.1"},
        {"fe80::1%lo", AF_INET6, "fe80::1"}, // the scope is accepted and never printed
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AF_INET6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto &c : cases) {
        nadr n = A(c.in);
        EXPECT_EQ(n.family, c.family) << c.in;
        EXPECT_EQ(S(n), c.out) << c.in;
        expect_clean(n);
    }
}

TEST(AddrType, MalformedTextIsRefused)
{
    const char *bad[] = {"",
                         "1.2.3.4.5",
                         "1.2.3.256",
                         "example.com",
                         "localhost",
                         "::g",
                         "1:2:3:4:5:6:7:8:9",
                         ":::",
                         "10.0.0.1/24",
                         " 10.0.0.1",
                         "10.0.0.1 ",
                         "fe80::1%",
                         "fe80::1%nosuchif0",
                         "[::1]",
                         "12345678901234567890"};
    for (const char *text : bad) {
        nadr n = nadr_anyaddr(AF_INET);
        clear_error();
        EXPECT_EQ(string_to_address(text, &n), nullptr) << "'" << text << "'";
        EXPECT_STRNE(getlastnetworkerror(), "Invalid network family") << text;
        EXPECT_EQ(n.family, AF_INET) << "output touched for " << text;
    }
    nadr n;
    EXPECT_EQ(string_to_address(nullptr, &n), nullptr);
    EXPECT_EQ(string_to_address("10.0.0.1", nullptr), nullptr);
    std::string huge(100000, '1');
    EXPECT_EQ(string_to_address(huge.c_str(), &n), nullptr);
}

TEST(AddrType, ToStringFailures)
{
    char buf[64];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(address_to_string(buf, sizeof buf, bogus(0)), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");

    // "10.0.0.1" needs 9 bytes with its terminator.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(address_to_string(buf, 8, A("10.0.0.1")), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(address_to_string(buf, 9, A("10.0.0.1")), nullptr);
    EXPECT_STREQ(buf, "10.0.0.1");
    EXPECT_EQ(address_to_string(nullptr, 0, A("10.0.0.1")), nullptr);
    EXPECT_EQ(address_to_string(buf, 0, A("10.0.0.1")), nullptr);
}

TEST(AddrType, RawBytesAndNybbles)
{
    uint8_t b4[4];
    EXPECT_EQ(ip4_to_bytes(b4, A("192.0.2.77")), 0);
    EXPECT_EQ(b4[0], 192);
    EXPECT_EQ(b4[3], 77);
    EXPECT_EQ(ip4_to_bytes(b4, A("::1")), -1);

    uint8_t nyb[32];
    EXPECT_EQ(ip6_to_nybbles(nyb, A("2001:db8::1f")), 0);
    const uint8_t head[8] = {2, 0, 0, 1, 0, 0xd, 0xb, 8};
    EXPECT_EQ(memcmp(nyb, head, 8), 0);
    EXPECT_EQ(nyb[30], 1);
    EXPECT_EQ(nyb[31], 0xf);
    EXPECT_EQ(ip6_to_nybbles(nyb, A("10.0.0.1")), -1);
}

TEST(AddrType, Compare)
{
    struct Case {
        const char *a, *b;
        int cmp;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", 0},
        {"10.0.0.1", "10.0.0.2", -1},
        {"10.0.0.2", "10.0.0.1", 1},
        {"9.255.255.255", "10.0.0.0", -1},   // numeric, not text order
        {"128.0.0.0", "127.255.255.255", 1}, // bytes are unsigned
        {"255.255.255.255", "::", -1},       // IPv4 before IPv6 whatever the bytes
        {"::", "0.0.0.0", 1},
        {"::1", "::1", 0},
        {"fe80::", "2001:db8::", 1},
        {"2001:db8::1", "2001:db8::1:0", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ip_compare(A(c.a), A(c.b)), c.cmp) << c.a << " vs " << c.b;
        EXPECT_EQ(ip_less(A(c.a), A(c.b)), c.cmp < 0 ? 1 : 0) << c.a << " vs " << c.b;
    }
    // Values of an unknown family still order consistently (sorting must not break).
    EXPECT_EQ(ip_compare(bogus(0), bogus(0)), 0);
    EXPECT_EQ(ip_compare(bogus(0), A("10.0.0.1")), -1);
}

TEST(AddrType, Increment)
{
    struct Case {
        int32_t count;
        const char *in, *out;
    } cases[] = {
        {1, "10.0.0.255", "10.0.1.0"},
        {1, "::ffff:ffff", "::1:0:0"},
        {1, "255.255.255.255", "0.0.0.0"}, // the carry out of the top is lost
        {1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::"},
        {0, "10.1.2.3", "10.1.2.3"},
        {256, "10.0.0.0", "10.0.1.0"},
        {-1, "10.0.1.0", "10.0.0.255"}, // stepping back borrows
        {-1, "0.0.0.0", "255.255.255.255"},
        {-1, "::1:0:0", "::255.255.255.255"}, // glibc prints ::x:y as dotted
        {-1, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {-1, "2001:db8::", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff"},
        {INT32_MAX, "0.0.0.0", "127.255.255.255"},
        {INT32_MIN, "128.0.0.0", "0.0.0.0"},
        {INT32_MIN, "::", "ffff:ffff:ffff:ffff:ffff:ffff:8000:0"},
    };
    for (const auto &c : cases) {
        nadr r = ip_increment(c.count, A(c.in));
        EXPECT_EQ(S(r), c.out) << c.in << " + " << c.count;
        expect_clean(r);
    }
    EXPECT_EQ(ip_increment(1, bogus(7)).family, 0);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
}

TEST(AddrType, MaskAndBroadcast)
{
    struct Case {
        int32_t prefix;
        const char *in, *mask, *bcast;
    } cases[] = {
        {24, "192.168.1.77", "192.168.1.0", "192.168.1.255"},
        {0, "192.168.1.77", "0.0.0.0", "255.255.255.255"},
        {32, "192.168.1.77", "192.168.1.77", "192.168.1.77"},
        {33, "192.168.1.77", "192.168.1.77", "192.168.1.77"},
        {1000, "192.168.1.77", "192.168.1.77", "192.168.1.77"},
        {-1, "192.168.1.77", "0.0.0.0", "255.255.255.255"}, // negative counts as 0
        {INT32_MIN, "192.168.1.77", "0.0.0.0", "255.255.255.255"},
        {31, "10.0.0.3", "10.0.0.2", "10.0.0.3"},
        {9, "10.200.0.1", "10.128.0.0", "10.255.255.255"},
        {64, "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
        {0, "2001:db8::1", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {-7, "2001:db8::1", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {128, "2001:db8::1", "2001:db8::1", "2001:db8::1"},
        {129, "2001:db8::1", "2001:db8::1", "2001:db8::1"},
        {33, "2001:db8:ffff::", "2001:db8:8000::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {100, "::", "::", "::15.255.255.255"},
    };
    for (const auto &c : cases) {
        nadr m = ip_mask(c.prefix, A(c.in));
        nadr b = ip_broadcast(c.prefix, A(c.in));
        EXPECT_EQ(S(m), c.mask) << c.in << "/" << c.prefix;
        EXPECT_EQ(S(b), c.bcast) << c.in << "/" << c.prefix;
        expect_clean(m);
        expect_clean(b);
    }
    EXPECT_EQ(ip_mask(8, bogus(0)).family, 0);
    EXPECT_EQ(ip_broadcast(8, bogus(99)).family, 0);
}

TEST(AddrType, MatchAndMatchNetwork)
{
    struct Case {
        int32_t prefix;
        const char *a, *b;
        int r;
    } cases[] = {
        {16, "10.1.2.3", "10.1.9.9", 0},
        {24, "10.1.2.3", "10.1.9.9", -1},
        {24, "10.1.9.3", "10.1.2.9", 1},
        {0, "1.2.3.4", "200.0.0.1", 0},
        {-3, "1.2.3.4", "200.0.0.1", 0}, // negative counts as 0
        {32, "1.2.3.4", "1.2.3.4", 0},
        {40, "1.2.3.4", "1.2.3.5", -1},
        {8, "10.0.0.1", "::a00:1", -1}, // family first
        {8, "::a00:1", "10.0.0.1", 1},
        {48, "2001:db8:1::1", "2001:db8:1:ffff::", 0},
        {64, "2001:db8:1::1", "2001:db8:1:ffff::", -1},
        {127, "::1", "::", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ip_match(c.prefix, A(c.a), A(c.b)), c.r) << c.a << " " << c.b << "/" << c.prefix;
        // match_network parses the second address from its text, in the first one's family.
        if (A(c.a).family == A(c.b).family) {
            EXPECT_EQ(match_network(c.b, c.prefix, A(c.a)), c.r) << c.b << "/" << c.prefix;
        }
    }
    EXPECT_EQ(ip_match(8, bogus(0), bogus(0)), -1);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");

    // A text that is no address of the family never matches (it would otherwise give 0, "same
    // network", and an unparsable whois record would claim every address).
    struct Bad {
        const char *text;
        const char *addr;
    } bad[] = {{"", "10.0.0.1"},           {"garbage", "10.0.0.1"}, {"10.0.0", "10.0.0.1"},
               {"2001:db8::", "10.0.0.1"}, {"10.0.0.0", "::1"},     {"10.0.0.0/8", "10.0.0.1"}};
    for (const auto &c : bad) {
        clear_error();
        EXPECT_NE(match_network(c.text, 0, A(c.addr)), 0) << c.text;
        EXPECT_STRNE(getlastnetworkerror(), "Invalid network family") << c.text;
    }
    EXPECT_NE(match_network(nullptr, 0, A("10.0.0.1")), 0);
    EXPECT_EQ(match_network("10.0.0.0", 8, bogus(0)), -1);
}

TEST(AddrType, MaskLength)
{
    struct Case {
        const char *mask;
        int len;
    } cases[] = {
        {"255.255.255.0", 24},
        {"0.0.0.0", 0},
        {"255.255.255.255", 32},
        {"255.255.128.0", 17},
        {"128.0.0.0", 1},
        {"::", 0},
        {"ffff:ffff:ffff:ffff::", 64},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"ffff:fe00::", 23},
        {"255.0.255.0", 24}, // holes are not checked: only the trailing zeros count
    };
    for (const auto &c : cases)
        EXPECT_EQ(ip_masklen(A(c.mask)), c.len) << c.mask;
    EXPECT_EQ(ip_masklen(bogus(0)), -1);
}

TEST(AddrType, Classification)
{
    struct Case {
        const char *a;
        int multicast, linklocal, loopback;
    } cases[] = {
        {"224.0.0.1", 1, 0, 0},
        {"239.255.255.255", 1, 0, 0},
        {"223.255.255.255", 0, 0, 0},
        {"240.0.0.1", 0, 0, 0},
        {"169.254.3.4", 0, 1, 0},
        {"169.253.3.4", 0, 0, 0},
        {"127.0.0.1", 0, 0, 1},
        {"127.255.0.9", 0, 0, 1},
        {"128.0.0.1", 0, 0, 0},
        {"ff02::1", 1, 0, 0},
        {"fe80::1", 0, 1, 0},
        {"febf:ffff::1", 0, 1, 0},
        {"fec0::1", 0, 0, 0},
        {"::1", 0, 0, 1},
        {"::2", 0, 0, 0},
        {"::ffff:127.0.0.1", 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ip_ismulticast(A(c.a)), c.multicast) << c.a;
        EXPECT_EQ(ip_islinklocal(A(c.a)), c.linklocal) << c.a;
        EXPECT_EQ(ip_isloopback(A(c.a)), c.loopback) << c.a;
    }
    nadr odd = bogus(0);
    odd.addr[0] = 127;
    EXPECT_EQ(ip_isloopback(odd), 0);
    odd.addr[0] = 0xff;
    EXPECT_EQ(ip_ismulticast(odd), 0);
}

TEST(AddrType, ReverseNames)
{
    enum Fn { V4, V6, PTR };
    struct Case {
        Fn fn;
        const char *a;
        const char *out;
    } cases[] = {
        {V4, "1.2.3.4", "4.3.2.1."},
        {V4, "192.0.2.255", "255.2.0.192."},
        {PTR, "1.2.3.4", "4.3.2.1.in-addr.arpa."},
        {V6, "2001:db8::", "8.b.d.0.1.0.0.2."}, // a network prefix: its zone's labels
        {V6, "2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2."},
        {V6, "::", ""},
        {V6, "::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0."},
        // A PTR name keeps the zero half-bytes at the low end.
        {PTR, "2001:db8::10",
         "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
        {PTR, "::", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa."},
    };
    for (const auto &c : cases) {
        auto call = [&](char *buf, size_t size) {
            switch (c.fn) {
            case V4:
                return reverse_ip_v4(buf, size, A(c.a));
            case V6:
                return reverse_ip_v6(buf, size, A(c.a));
            default:
                return reverse_address(buf, size, A(c.a));
            }
        };
        const int want = static_cast<int>(strlen(c.out));
        char buf[256];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(call(buf, sizeof buf), want) << c.a;
        EXPECT_STREQ(buf, c.out) << c.a;
        // Exactly the room for the text and its terminator fits; one byte less does not.
        char exact[256];
        EXPECT_EQ(call(exact, want + 1), want) << c.a;
        EXPECT_STREQ(exact, c.out);
        if (want > 0) {
            char tight[256];
            memset(tight, 'x', sizeof tight);
            EXPECT_EQ(call(tight, want), -1) << c.a;
            EXPECT_EQ(tight[want], 'x') << "wrote past the buffer for " << c.a;
        }
    }
    char buf[128];
    EXPECT_EQ(reverse_address(buf, sizeof buf, bogus(0)), -1);
    EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
    EXPECT_EQ(reverse_ip_v4(buf, sizeof buf, A("::1")), -1);
    EXPECT_EQ(reverse_ip_v6(buf, sizeof buf, A("10.0.0.1")), -1);
    EXPECT_EQ(reverse_address(nullptr, 0, A("10.0.0.1")), -1);
}

TEST(AddrType, FamilyErrorsAreReported)
{
    for (int32_t family : {0, 30, 1, -1, 12345}) {
        if (family == AF_INET6)
            continue;
        uint8_t raw[16] = {1, 2, 3, 4};
        clear_error();
        EXPECT_EQ(nadr_make(family, raw).family, 0) << family;
        EXPECT_STREQ(getlastnetworkerror(), "Invalid network family");
        EXPECT_EQ(nadr_anyaddr(family).family, 0);
        EXPECT_EQ(ip_masklen(bogus(family)), -1);
        EXPECT_EQ(is_anyaddr(bogus(family)), 0);
    }
    EXPECT_EQ(nadr_make(AF_INET, nullptr).family, 0);
}

TEST(AddrNames, ServicesAndProtocols)
{
    char buf[64];
    struct Svc {
        int port;
        const char *proto;
        const char *name;
    } svcs[] = {
        {80, "tcp", "http"}, {53, "udp", "domain"}, {22, "", "ssh"}, {443, nullptr, "https"}};
    for (const auto &c : svcs) {
        memset(buf, 'x', sizeof buf);
        ASSERT_NE(getservicebyport(c.port, c.proto, buf, sizeof buf), nullptr) << c.port;
        EXPECT_STREQ(buf, c.name);
    }
    // Cut to the buffer and always terminated.
    memset(buf, 'x', sizeof buf);
    EXPECT_NE(getservicebyport(80, "tcp", buf, 3), nullptr);
    EXPECT_STREQ(buf, "ht");
    EXPECT_EQ(buf[3], 'x');
    for (int port : {0, -1, 65536, 70000}) {
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(getservicebyport(port, "tcp", buf, sizeof buf), nullptr) << port;
        EXPECT_STREQ(buf, "");
    }
    EXPECT_EQ(getservicebyport(80, "nosuchproto", buf, sizeof buf), nullptr);
    EXPECT_EQ(getservicebyport(80, "tcp", nullptr, 0), nullptr);

    ASSERT_NE(getprotocolbynumber(6, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "tcp");
    ASSERT_NE(getprotocolbynumber(17, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "udp");
    memset(buf, 'x', sizeof buf);
    EXPECT_NE(getprotocolbynumber(58, buf, 5), nullptr); // "ipv6-icmp"
    EXPECT_STREQ(buf, "ipv6");
    EXPECT_EQ(getprotocolbynumber(253, buf, sizeof buf), nullptr); // reserved for experiments
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(getprotocolbynumber(-5, buf, sizeof buf), nullptr);
    EXPECT_EQ(getprotocolbynumber(6, buf, 0), nullptr);
}

TEST(AddrDescriptors, PortInUse)
{
    // A namespace of our own: no other test can take or free the port meanwhile.
    testnet::ScopedNetns ns("portuse");
    testnet::Enter in(ns.name());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    const int port = ntohs(sin.sin_port);
    EXPECT_EQ(port_inuse(IPPROTO_UDP, port), 1); // taken on one address: any-address fails
    EXPECT_STRNE(getlastnetworkerror(), "");
    close(fd);
    EXPECT_EQ(port_inuse(IPPROTO_UDP, port), 0);
    EXPECT_EQ(port_inuse(IPPROTO_UDP, 70000), 1);
    EXPECT_EQ(port_inuse(IPPROTO_TCP, 5000), 1); // no datagram socket of that protocol
}

TEST(AddrDescriptors, FlagsAndClose)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(fd_setblocking(p[0], 0), 1); // was blocking
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fd_setblocking(p[0], 0), 0);
    EXPECT_EQ(fd_setblocking(p[0], 1), 0); // was not blocking
    EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fd_setcloexec(p[1]), 0);
    EXPECT_NE(fcntl(p[1], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fd_close(p[0]), 0);
    EXPECT_EQ(fd_close(p[1]), 0);
    EXPECT_EQ(fd_close(p[1]), -1);
    EXPECT_STREQ(getlastnetworkerror(), strerror(EBADF));
    EXPECT_EQ(fd_setblocking(-1, 1), -1);
    EXPECT_EQ(fd_setcloexec(-1), -1);
}

TEST(AddrDescriptors, Sets)
{
    nadr_fdset set;
    memset(&set, 0xff, sizeof set);
    fd_zero(&set);
    for (int n = 0; n < NADR_FD_SETSIZE; ++n)
        ASSERT_EQ(fd_isset(n, &set), 0);
    for (int n : {0, 31, 32, 33, 1023})
        EXPECT_EQ(fd_set_fd(n, &set), 0);
    EXPECT_EQ(set.words[0], 0x80000001u);
    EXPECT_EQ(set.words[1], 0x3u);
    EXPECT_EQ(set.words[31], 0x80000000u);
    for (int n = 0; n < NADR_FD_SETSIZE; ++n)
        EXPECT_EQ(fd_isset(n, &set), n == 0 || n == 31 || n == 32 || n == 33 || n == 1023) << n;
    nadr_fdset before = set;
    for (int n : {-1, 1024, INT_MAX, INT_MIN}) {
        EXPECT_EQ(fd_set_fd(n, &set), -1) << n;
        EXPECT_EQ(fd_isset(n, &set), 0) << n;
    }
    EXPECT_EQ(memcmp(&before, &set, sizeof set), 0);
}

TEST(AddrHeaders, LengthAndProtocol)
{
    struct Case {
        std::vector<uint8_t> head;
        int len, prot;
    } cases[] = {
        {{0x45, 0, 0, 60, 0, 0, 0, 0, 64, 6}, 60, 6},
        {{0x46, 0, 0x05, 0xdc, 0, 0, 0, 0, 1, 17}, 1500, 17},
        {{0x60, 0, 0, 0, 0, 20, 58, 64}, 20, 58}, // IPv6: payload length excludes the header
        {{0x60, 0, 0, 0, 0xff, 0xff, 6, 1}, 65535, 6},
        {{0x50, 0, 0, 40, 0, 0, 0, 0, 0, 0}, -1, -1},
        {{0x00, 0, 0, 40, 0, 0, 0, 0, 0, 0}, -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(iphdr_len(c.head.data()), c.len);
        EXPECT_EQ(iphdr_prot(c.head.data()), c.prot);
    }
    EXPECT_EQ(iphdr_len(nullptr), -1);
    EXPECT_EQ(iphdr_prot(nullptr), -1);
}

TEST(AddrTime, Arithmetic)
{
    auto tv = [](long s, long us) {
        timeval t;
        t.tv_sec = s;
        t.tv_usec = us;
        return t;
    };
    struct Case {
        char op;
        timeval a, b;
        int64_t usec;
        timeval out;
    } cases[] = {
        {'-', tv(5, 100), tv(3, 200), 0, tv(1, 999900)},
        {'-', tv(3, 200), tv(5, 100), 0, tv(-2, 100)}, // -1.999900 s
        {'-', tv(5, 0), tv(5, 0), 0, tv(0, 0)},
        {'+', tv(1, 600000), tv(2, 600000), 0, tv(4, 200000)},
        {'+', tv(1, 999999), tv(0, 1), 0, tv(2, 0)},
        {'u', tv(1, 500000), {}, 700000, tv(2, 200000)},
        {'u', tv(1, 500000), {}, -700000, tv(0, 800000)},
        {'u', tv(0, 0), {}, -1, tv(-1, 999999)},
        {'u', tv(10, 0), {}, 3000000000LL, tv(3010, 0)},
        {'u', tv(10, 999999), {}, INT64_C(9000000000000000000), tv(9000000000010, 999999)},
    };
    for (const auto &c : cases) {
        timeval r = c.op == '-'   ? time_sub(c.a, c.b)
                    : c.op == '+' ? time_add(c.a, c.b)
                                  : time_add_usec(c.a, c.usec);
        EXPECT_EQ(r.tv_sec, c.out.tv_sec) << c.op << " " << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(r.tv_usec, c.out.tv_usec) << c.op << " " << c.a.tv_sec << "." << c.a.tv_usec;
    }

    timeval now;
    gettimeofday(&now, nullptr);
    int64_t e = elapsed_usec(time_add_usec(now, -2500000));
    EXPECT_GE(e, 2500000);
    EXPECT_LT(e, 2500000 + 5000000);
    EXPECT_LE(elapsed_usec(time_add_usec(now, 60000000)), -55000000);
}

TEST(AddrSystem, OSVersionFollowsTheKernelRelease)
{
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    int major = 0, minor = 0, patch = 0;
    sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    const int want = major * 10000 + std::min(minor, 99) * 100 + std::min(patch, 99);
    EXPECT_EQ(OSVersion(), want) << u.release;
    EXPECT_GT(OSVersion(), 30000); // any kernel this runs on is 3.x or later
}

TEST(AddrLastError, EachThreadKeepsItsOwn)
{
    nadr n;
    EXPECT_EQ(string_to_address("not-an-address", &n), nullptr);
    const std::string mine = getlastnetworkerror();
    ASSERT_FALSE(mine.empty());
    std::string theirs;
    std::thread t([&] {
        EXPECT_STREQ(getlastnetworkerror(), ""); // a fresh thread starts clean
        nadr_anyaddr(77);
        theirs = getlastnetworkerror();
    });
    t.join();
    EXPECT_EQ(theirs, "Invalid network family");
    EXPECT_EQ(getlastnetworkerror(), mine);
    // A success leaves the text as it was.
    EXPECT_NE(string_to_address("10.0.0.1", &n), nullptr);
    EXPECT_EQ(getlastnetworkerror(), mine);
}
