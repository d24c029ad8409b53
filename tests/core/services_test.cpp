// Service and protocol names: per-protocol service names with the fallback, the file's rules,
// the numeric forms and the protocol caches.
#include "Services.h"

#include <QFile>

#include <gtest/gtest.h>

namespace
{
QString fixture()
{
    return QStringLiteral(FIXTURES_DIR "/services");
}
} // namespace

TEST(CacheServices, NamesByPortAndProtocol)
{
    CacheServices s(fixture());
    struct Case {
        uint16_t port;
        const char *proto;
        const char *name;
    } cases[] = {
        {21, "tcp", "ftp"},      {21, "udp", "fsp"},        {21, "", "ftp"},
        {21, "sctp", "ftp"},     {22, "udp", "ssh"},        {53, "udp", "domain"},
        {80, "tcp", "webcache"}, {9999, "tcp", "sctponly"}, {7000, "udp", "indented"},
        {1, "TCP", "tcpmux"},    {8080, "tcp", ""},         {4464, "tcp", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(s.byport(c.port, QString::fromLatin1(c.proto)), QString::fromLatin1(c.name))
            << c.port << "/" << c.proto;
    }
    EXPECT_EQ(s.byservice(QStringLiteral("ssh")), 22);
    EXPECT_EQ(s.byservice(QStringLiteral("domain")), 53);
    EXPECT_EQ(s.byservice(QStringLiteral("toobig")), 0);
    EXPECT_EQ(s.byservice(QStringLiteral("nothing")), 0);
    EXPECT_EQ(s.count(), 9); // malformed lines skipped, 80/tcp kept once
}

TEST(CacheServices, MissingFileLeavesTheTableEmpty)
{
    CacheServices s(QStringLiteral("/nonexistent/services"));
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(s.byport(22, QStringLiteral("tcp")), QString());
}

TEST(Services, SystemDatabase)
{
    if (!QFile::exists(QStringLiteral("/etc/services"))) {
        GTEST_SKIP() << "no /etc/services";
    }
    EXPECT_EQ(Services::serviceByPort(22, QStringLiteral("tcp"), true), QStringLiteral("ssh"));
    EXPECT_EQ(Services::serviceByPort(21, QStringLiteral("tcp"), true), QStringLiteral("ftp"));
    EXPECT_EQ(Services::serviceByPort(21, QStringLiteral("udp"), true), QStringLiteral("fsp"));
    EXPECT_EQ(Services::serviceByPort(65000, QStringLiteral("tcp"), true), QStringLiteral("65000"));
    EXPECT_EQ(Services::serviceByPort(65000, QStringLiteral("tcp"), false), QString());
}

TEST(Protocols, NamesNumbersAndMisses)
{
    if (!QFile::exists(QStringLiteral("/etc/protocols"))) {
        GTEST_SKIP() << "no /etc/protocols";
    }
    EXPECT_EQ(GetProtoByNumber(17, false), QStringLiteral("udp"));
    EXPECT_EQ(GetProtoByNumber(6, true), QStringLiteral("tcp"));
    EXPECT_EQ(GetProtoByNumber(250, true), QStringLiteral("250"));
    EXPECT_EQ(GetProtoByNumber(250, false), QString());
    EXPECT_EQ(GetProtoByNumber(-3, true), QStringLiteral("-3"));
    EXPECT_EQ(GetProtoByNumber(100000, false), QString());
    EXPECT_EQ(CacheProtocols::shared().byname(QStringLiteral("icmp")), 1);
    EXPECT_EQ(CacheProtocols::shared().byname(QStringLiteral("nosuchproto")), -1);
    EXPECT_EQ(CacheProtocols::shared().byname(QStringLiteral("nosuchproto")), -1);
    EXPECT_EQ(CacheProtocols::shared().byname(QString()), -1);
}
