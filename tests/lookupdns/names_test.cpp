// Names: address texts, reverse labels and a single reverse query against the laboratory.
#include "Names.h"
#include "lookup_lab.h"

#include <gtest/gtest.h>

namespace
{
using lookuplab::addr;

TEST(Names, AddressTexts)
{
    EXPECT_EQ(Names::addressToString(addr("192.0.2.1")), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(Names::addressToString(addr("fe80::1%lo")), QStringLiteral("fe80::1"));
    EXPECT_EQ(Names::addressToString(nadr{}), std::nullopt);

    const auto back = Names::stringToAddress(QStringLiteral("2001:db8::7"));
    ASSERT_TRUE(back);
    EXPECT_EQ(ip_compare(*back, addr("2001:db8::7")), 0);
    // Names are never resolved here, and nothing after an embedded zero is read unseen.
    for (const QString &bad : {QStringLiteral("v4.pl.test"), QStringLiteral(""),
                               QStringLiteral("-1.2.3.4"), QString::fromUtf8("1.2.3.4\0x", 9)}) {
        EXPECT_EQ(Names::stringToAddress(bad), std::nullopt) << bad.toStdString();
    }
}

TEST(Names, ReverseLabels)
{
    EXPECT_EQ(Names::reverse_ip4(addr("1.2.3.4")), QStringLiteral("4.3.2.1."));
    EXPECT_EQ(Names::reverse_ip6(ip_mask(64, addr("fd99:53::5"))),
              QStringLiteral("3.5.0.0.9.9.d.f."));
    EXPECT_EQ(Names::reverse_ip6(addr("::")), QStringLiteral(""));
}

TEST(Names, HostByAddr)
{
    LOOKUP_IN_LAB();
    int ttl = 777;
    EXPECT_EQ(Names::hostByAddr(addr("10.99.53.77"), 2, ttl), std::nullopt);
    EXPECT_EQ(ttl, 777); // left alone on failure

    EXPECT_EQ(Names::hostByAddr(addr("10.99.53.10"), 2, ttl), QStringLiteral("v4.pl.test"));
    EXPECT_EQ(ttl, DnsLab::TTL);
    // The laboratory's record is written "Upper.PL.Test"; names come back in lower case.
    EXPECT_EQ(Names::hostByAddr(addr("10.99.53.30"), 2, ttl), QStringLiteral("upper.pl.test"));
    EXPECT_EQ(Names::hostByAddr(addr("fd99:53::20"), 2, ttl), QStringLiteral("v6only.pl.test"));
}

} // namespace
