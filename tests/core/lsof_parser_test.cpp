// The lsof endpoint parser and the listing reader, over texts lsof prints and a listing captured
// from Linux lsof 4.95 (TCP with IPv4, IPv6 and a dual-stack socket whose peer is IPv4-mapped;
// UDP bound, connected and wildcard).
#include "lsof_parser.h"

#include <QFile>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace
{
nadr addr(const char *text)
{
    nadr a{};
    uint8_t buf[16] = {};
    if (inet_pton(AF_INET, text, buf) == 1) {
        return nadr_make(AF_INET, buf);
    }
    EXPECT_EQ(inet_pton(AF_INET6, text, buf), 1) << text;
    a = nadr_make(AF_INET6, buf);
    return a;
}

EndPoint ep(const char *text, uint16_t port)
{
    return EndPoint{addr(text), port};
}

QString fixture(const char *name)
{
    QFile f(QStringLiteral(FIXTURES_DIR "/") + QLatin1String(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    // The helper's reply puts its status word in front of the listing's header line.
    return QStringLiteral("Success: ") + QString::fromUtf8(f.readAll());
}
} // namespace

TEST(lsof_parser, ReadableTexts)
{
    struct Case {
        int family;
        const char *text;
        EndPoint want;
    } cases[] = {
        {AF_INET6, "*:5353", EndPoint{nadr_anyaddr(AF_INET6), 5353}},
        {AF_INET, "*:*", EndPoint{nadr_anyaddr(AF_INET), 0}},
        {AF_INET, "192.168.1.20:52144", ep("192.168.1.20", 52144)},
        {AF_INET6, "[fe80::1]:123", ep("fe80::1", 123)},
        {AF_INET, "10.0.0.1:*", ep("10.0.0.1", 0)},
        {AF_INET6, "[::1]:631", ep("::1", 631)},
        {AF_INET, "0.0.0.0:65535", ep("0.0.0.0", 65535)},
        {AF_INET, "1.2.3.4:0", ep("1.2.3.4", 0)},
        // An IPv6 socket with an IPv4-mapped address: Linux lsof prints plain IPv4.
        {AF_INET6, "127.0.0.1:49131", ep("127.0.0.1", 49131)},
        {AF_INET6, "[::ffff:10.1.2.3]:80", ep("10.1.2.3", 80)},
    };
    for (const auto &c : cases) {
        EndPoint got{addr("9.9.9.9"), 9};
        EXPECT_FALSE(lsof_parser(c.family, QString::fromLatin1(c.text), got)) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(lsof_parser, UnreadableTextsLeaveTheEndpointAlone)
{
    struct Case {
        int family;
        const char *text;
    } cases[] = {
        {AF_INET, "*:"},
        {AF_INET6, "ab"},
        {AF_INET, ""},
        {AF_INET, "*:80:1"},
        {AF_INET, "1.2.3.4:ssh"},
        {AF_INET, "1.2.3.4:70000"},
        {AF_INET, "1.2.3.4:-1"},
        {AF_INET, "1.2.3.4:+80"},
        {AF_INET, "1.2.3.4:0080x"},
        {AF_INET6, "::1:631"},
        {AF_INET, "fe80::1:123"},
        {AF_INET, "1.2.3:80"},
        {AF_INET, "1.2.3.4"},
        {AF_INET, "host.example:80"},
        {AF_INET6, "[::1]"},
        {AF_INET6, "[::1]:"},
        {AF_INET6, "[::1]x80"},
        {AF_INET6, "[zz::1]:80"},
        {AF_INET6, "[::1:80"},
        {AF_INET, "1.2.3.4:80:90"},
        {AF_INET, "1.2.3.4:999999"},
        {0, "*:80"},
        {0, "1.2.3.4:80"},
        {AF_INET6, "[1.2.3.4]:80"},
        {AF_INET, "1.2.3.4:80->5.6.7.8:90"},
    };
    for (const auto &c : cases) {
        const EndPoint before{addr("9.9.9.9"), 9};
        EndPoint got = before;
        EXPECT_TRUE(lsof_parser(c.family, QString::fromUtf8(c.text), got)) << c.text;
        EXPECT_EQ(got, before) << c.text;
    }
}

TEST(lsof_listing, TcpPassOfACapturedListing)
{
    const auto records = lsof_tcp_records(fixture("lsof_tcp.txt"));
    // Nine sockets: three listening ones are skipped.
    ASSERT_EQ(records.size(), 6u);
    const auto &v4 = records[0];
    EXPECT_EQ(v4.command, QStringLiteral("python3"));
    EXPECT_EQ(v4.pid, 24767);
    EXPECT_EQ(v4.family, AF_INET);
    EXPECT_EQ(v4.state, QStringLiteral("ESTABLISHED"));
    EXPECT_EQ(v4.local, ep("127.0.0.1", 55598));
    EXPECT_EQ(v4.remote, ep("127.0.0.1", 41211));
    const auto &v6 = records[2];
    EXPECT_EQ(v6.family, AF_INET6);
    EXPECT_EQ(v6.local, ep("::1", 38706));
    EXPECT_EQ(v6.remote, ep("::1", 52695));
    // The dual-stack socket: type IPv6, both ends IPv4-mapped, read as IPv4.
    const auto &mapped = records[5];
    EXPECT_EQ(mapped.family, AF_INET6);
    EXPECT_EQ(mapped.local, ep("127.0.0.1", 49131));
    EXPECT_EQ(mapped.remote, ep("127.0.0.1", 48880));
    EXPECT_EQ(mapped.local.ip.family, AF_INET);
}

TEST(lsof_listing, UdpPassOfACapturedListing)
{
    const auto records = lsof_udp_records(fixture("lsof_udp.txt"));
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].local, ep("127.0.0.1", 49609));
    EXPECT_FALSE(records[0].connected);
    // Connected sockets print local->remote: the local part is read.
    EXPECT_EQ(records[1].local, ep("127.0.0.1", 49796));
    EXPECT_TRUE(records[1].connected);
    EXPECT_EQ(records[1].remote, ep("127.0.0.1", 49609));
    EXPECT_EQ(records[2].local, ep("::1", 57669));
    EXPECT_EQ(records[3].local, ep("::1", 59141));
    EXPECT_EQ(records[4].family, AF_INET6);
    EXPECT_EQ(records[4].local, ep("127.0.0.1", 36860));
    EXPECT_EQ(records[5].local, EndPoint(EndPoint{nadr_anyaddr(AF_INET), 52013}));
}

TEST(lsof_listing, RecordRules)
{
    const QString tcp = QStringLiteral(
        "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
        "sshd 100 root 3u IPv4 1 0t0 TCP *:22 (LISTEN)\n"
        "ssh 101 root 3u IPv4 1 0t0 TCP 10.0.0.2:50000->10.0.0.3:22 (ESTABLISHED)\n"
        "bad 1x root 3u IPv4 1 0t0 TCP 10.0.0.2:1->10.0.0.3:2 (ESTABLISHED)\n"
        "big 99999999999 root 3u IPv4 1 0t0 TCP 10.0.0.2:1->10.0.0.3:2 (ESTABLISHED)\n"
        "short 102 root 3u IPv4 1 0t0 TCP 10.0.0.2:1->10.0.0.3:2\n"
        "udp 103 root 3u IPv4 1 0t0 UDP 10.0.0.2:1->10.0.0.3:2 (X)\n"
        "two 104 root 3u IPv4 1 0t0 TCP 10.0.0.2:1->10.0.0.3:2->1.1.1.1:3 (X)\n"
        "half 105 root 3u IPv4 1 0t0 TCP 10.0.0.2:1->nowhere (SYN_SENT)\n"
        "neg -5 root 3u IPv4 1 0t0 TCP 10.0.0.2:7->10.0.0.3:8 (CLOSE_WAIT)\n");
    const auto records = lsof_tcp_records(tcp);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].pid, 101);
    EXPECT_EQ(records[0].state, QStringLiteral("ESTABLISHED"));
    EXPECT_EQ(records[0].local, ep("10.0.0.2", 50000));
    EXPECT_EQ(records[0].remote, ep("10.0.0.3", 22));
    EXPECT_EQ(records[1].pid, -5);
    EXPECT_EQ(records[1].state, QStringLiteral("CLOSE_WAIT"));

    const QString udp =
        QStringLiteral("Success: COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
                       "a 1 root 3u IPv4 1 0t0 UDP *:*\n"
                       "b 2 root 3u IPv4 1 0t0 UDP *:53\n"
                       "c 3 root 3u IPv4 1 0t0 UDP\n"
                       "d 4 root 3u sock 1 0t0 UDP *:53\n");
    const auto u = lsof_udp_records(udp);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].pid, 2);
    EXPECT_TRUE(lsof_tcp_records(QString()).empty());
    EXPECT_TRUE(lsof_udp_records(QStringLiteral("\n\n   \n")).empty());
    EXPECT_EQ(lsof_arguments(QStringLiteral("tcp")),
              (QStringList{QStringLiteral("-Pan"), QStringLiteral("-i"), QStringLiteral("tcp")}));
}
