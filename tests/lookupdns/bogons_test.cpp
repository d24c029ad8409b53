// Bogon lists: seeding the cache directory, loading per family in the background, the binary
// search, malformed lines, and the daily refresh through the real script from local files.
#include "Bogons.h"
#include "Defaults.h"
#include "Path.h"
#include "Timeval.h"
#include "lookup_lab.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace
{
using lookuplab::addr;

QString cacheDir()
{
    return Path::cache().value_or(QString());
}

void writeText(const QString &path, const QString &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text.toUtf8());
}

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class BogonsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lookuplab::installClock();
        Bogons::shared().reset();
        for (const char *name : {"/fullbogons-ipv4.txt", "/fullbogons-ipv6.txt"}) {
            QFile::remove(cacheDir() + QString::fromLatin1(name));
        }
        // Never the public lists: downloads come from local files, and only when a test asks.
        ASSERT_TRUE(m_sources.isValid());
        Defaults::shared().saveString(BOGON_URL_IPV4_KEY, url("v4.txt"));
        Defaults::shared().saveString(BOGON_URL_IPV6_KEY, url("v6.txt"));
        Defaults::shared().saveTimeval(BOGON_REFRESH_TIME_KEY, Timeval());
    }
    void TearDown() override
    {
        Bogons::shared().reset();
        Timeval::resetClock();
    }
    QString url(const char *name) const
    {
        return QStringLiteral("file://") + m_sources.path() + QLatin1Char('/') +
               QString::fromLatin1(name);
    }
    QString source(const char *name) const
    {
        return m_sources.path() + QLatin1Char('/') + QString::fromLatin1(name);
    }
    // Loads both families in the given order and waits for the loads.
    void load(std::initializer_list<const char *> order)
    {
        for (const char *a : order) {
            EXPECT_FALSE(isbogon(addr(a)));
            Bogons::shared().waitForQueue();
        }
    }

    QTemporaryDir m_sources;
};

TEST_F(BogonsTest, CheckingOffAnswersFalseAndLoadsNothing)
{
    EXPECT_FALSE(isbogon(addr("10.0.0.1")));
    Bogons::shared().waitForQueue();
    EXPECT_FALSE(Bogons::shared().m_ip_4_loaded.value());
    EXPECT_EQ(Bogons::shared().count(), 0u);
}

TEST_F(BogonsTest, SeedListsAreCopiedAndLoadedPerFamily)
{
    Bogons::shared().setChecking(true);
    EXPECT_TRUE(QFile::exists(cacheDir() + "/fullbogons-ipv4.txt"));
    EXPECT_TRUE(QFile::exists(cacheDir() + "/fullbogons-ipv6.txt"));

    // The first lookup answers false and queues the load of its family.
    EXPECT_FALSE(isbogon(addr("10.0.0.1")));
    Bogons::shared().waitForQueue();
    EXPECT_TRUE(Bogons::shared().m_ip_4_loaded.value());
    EXPECT_FALSE(Bogons::shared().m_ip_6_loaded.value());
    EXPECT_TRUE(isbogon(addr("10.0.0.1")));
    EXPECT_TRUE(Bogons::shared().m_cache.contains(QStringLiteral("10.0.0.1")));

    // An IPv6 lookup while only IPv4 is loaded.
    EXPECT_FALSE(isbogon(addr("fe80::1")));
    Bogons::shared().waitForQueue();
    EXPECT_TRUE(isbogon(addr("fe80::1")));

    const struct {
        const char *address;
        bool bogon;
    } cases[] = {
        {"192.168.255.255", true},
        {"192.169.0.0", false},
        {"192.167.255.255", false},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"2001:db8::1", true},
        {"2001:4860::8888", false},
        {"::1", true},
        {"ff02::1", true},
        {"fd99:53::1", true},
        {"2a00:1450::1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isbogon(addr(c.address)), c.bogon) << c.address;
    }

    // Turned off, it answers false but keeps what it loaded.
    Bogons::shared().setChecking(false);
    EXPECT_FALSE(isbogon(addr("10.0.0.1")));
    Bogons::shared().setChecking(true);
    EXPECT_TRUE(isbogon(addr("10.0.0.1")));
}

TEST_F(BogonsTest, LoadOrderDoesNotChangeVerdicts)
{
    const char *probes[] = {
        "0.255.255.255", "1.0.0.0",    "9.255.255.255",   "10.0.0.0",   "172.31.255.255",
        "172.32.0.0",    "240.0.0.1",  "223.255.255.255", "::",         "1fff::1",
        "2000::1",       "2001:10::1", "2001:20::1",      "3fff:fff::", "4000::",
        "fbff::1",       "fec0::1",    "fe7f::1",         "ffff::"};
    std::map<std::string, bool> first;
    Bogons::shared().setChecking(true);
    load({"::1", "127.0.0.1"}); // IPv6, then IPv4
    for (const char *p : probes) {
        first[p] = isbogon(addr(p));
    }
    Bogons::shared().reset();
    Bogons::shared().setChecking(true);
    load({"127.0.0.1", "::1"}); // the reverse
    for (const char *p : probes) {
        EXPECT_EQ(isbogon(addr(p)), first[p]) << p;
    }
    EXPECT_TRUE(first["10.0.0.0"]);
    EXPECT_FALSE(first["2000::1"]);
}

TEST_F(BogonsTest, MalformedLinesAreSkipped)
{
    Bogons::shared().setChecking(true);
    writeText(cacheDir() + "/fullbogons-ipv4.txt",
              "# last updated 1700000000\n10.0.0.0\n11.0.0.0/x\n  12.0.0.0/8  \r\n13.0.0.0/8/1\n"
              "fd00::/8\n14.0.0.0/33\n\n15.1.2.3/8\n16.0.0.0/\n/8\n");
    load({"1.1.1.1"});
    EXPECT_EQ(Bogons::shared().count(), 2u);
    EXPECT_TRUE(isbogon(addr("12.200.0.1")));
    EXPECT_TRUE(isbogon(addr("15.9.9.9"))); // masked to 15.0.0.0/8
    for (const char *a : {"10.0.0.1", "11.0.0.1", "13.0.0.1", "14.0.0.1", "16.0.0.1"}) {
        EXPECT_FALSE(isbogon(addr(a))) << a;
    }
    EXPECT_EQ(parse_bogon_text(QStringLiteral("# last updated 1700000000\n"), AF_INET).size(), 0u);
}

// Twelve prefixes that the seed lists do not have, so a replaced list shows.
QString freshList(const char *prefix, const char *suffix)
{
    QString text = QStringLiteral("# last updated 1765000000\n");
    for (int i = 1; i <= 12; ++i) {
        text +=
            QString::fromLatin1(prefix) + QString::number(i) + QString::fromLatin1(suffix) + "\n";
    }
    return text;
}

TEST_F(BogonsTest, RefreshWhenADayHasPassed)
{
    writeText(source("v4.txt"), freshList("1.", ".0.0/16"));
    writeText(source("v6.txt"), freshList("2a00:", "::/32"));
    Defaults::shared().saveTimeval(BOGON_REFRESH_TIME_KEY, Timeval() - 25LL * 3600 * 1000000);
    Bogons::shared().setChecking(true);
    Bogons::shared().waitForQueue();
    EXPECT_EQ(readText(cacheDir() + "/fullbogons-ipv4.txt"), readText(source("v4.txt")));
    EXPECT_EQ(readText(cacheDir() + "/fullbogons-ipv6.txt"), readText(source("v6.txt")));
    const Timeval stored =
        Defaults::shared().loadTimeval(BOGON_REFRESH_TIME_KEY, Timeval::fromUsec(0));
    EXPECT_LT(std::abs(stored.elapsed()), 60LL * 1000000);
    load({"1.1.0.1", "2a00:1::1"});
    EXPECT_TRUE(isbogon(addr("1.5.3.4")));
    EXPECT_FALSE(isbogon(addr("10.0.0.1"))); // the seed is gone
    EXPECT_TRUE(isbogon(addr("2a00:5::1")));
    EXPECT_FALSE(isbogon(addr("fc00::1")));

    // A second preparation in the same run does nothing, even when due.
    writeText(source("v4.txt"), freshList("5.", ".0.0/16"));
    Defaults::shared().saveTimeval(BOGON_REFRESH_TIME_KEY, Timeval() - 48LL * 3600 * 1000000);
    {
        std::lock_guard<Mutex> hold(Bogons::shared().m_mutex);
        Bogons::shared().initialise();
    }
    Bogons::shared().waitForQueue();
    EXPECT_NE(readText(cacheDir() + "/fullbogons-ipv4.txt"), readText(source("v4.txt")));
}

TEST_F(BogonsTest, NoRefreshWithinADay)
{
    writeText(source("v4.txt"), freshList("1.", ".0.0/16"));
    const Timeval last = Timeval() - 23LL * 3600 * 1000000;
    Defaults::shared().saveTimeval(BOGON_REFRESH_TIME_KEY, last);
    Bogons::shared().setChecking(true);
    Bogons::shared().waitForQueue();
    EXPECT_TRUE(readText(cacheDir() + "/fullbogons-ipv4.txt").contains("10.0.0.0/8"));
    EXPECT_EQ(Defaults::shared().loadTimeval(BOGON_REFRESH_TIME_KEY, Timeval()), last);
}

TEST_F(BogonsTest, BadDownloadsLeaveTheOldList)
{
    // A line that is no prefix; too few prefixes (a cut download); a missing file.
    writeText(source("v4.txt"), freshList("1.", ".0.0/16") + "<html>\n");
    writeText(source("v6.txt"), QStringLiteral("2a01::/16\n"));
    Defaults::shared().saveTimeval(BOGON_REFRESH_TIME_KEY, Timeval::fromUsec(0));
    Bogons::shared().setChecking(true);
    Bogons::shared().waitForQueue();
    EXPECT_TRUE(readText(cacheDir() + "/fullbogons-ipv4.txt").contains("10.0.0.0/8"));
    EXPECT_TRUE(readText(cacheDir() + "/fullbogons-ipv6.txt").contains("fc00::/7"));
    // The attempt counts: the next one comes a day later.
    EXPECT_LT(
        std::abs(
            Defaults::shared().loadTimeval(BOGON_REFRESH_TIME_KEY, Timeval::fromUsec(0)).elapsed()),
        60LL * 1000000);

    EXPECT_FALSE(Bogons::shared().refreshBogonList(url("missing.txt"), cacheDir(), AF_INET));
    // Only https (and local files) reach the script; nothing that reads as an option.
    EXPECT_FALSE(
        Bogons::shared().refreshBogonList(QStringLiteral("-o/tmp/x"), cacheDir(), AF_INET));
    EXPECT_FALSE(Bogons::shared().refreshBogonList(QStringLiteral("http://127.0.0.1/x"), cacheDir(),
                                                   AF_INET));
    EXPECT_TRUE(readText(cacheDir() + "/fullbogons-ipv4.txt").contains("10.0.0.0/8"));
}

TEST(BogonsParse, ValidationOfDownloads)
{
    EXPECT_TRUE(validate_bogon_text(freshList("1.", ".0.0/16"), AF_INET, 10));
    EXPECT_FALSE(validate_bogon_text(freshList("1.", ".0.0/16"), AF_INET, 13));
    EXPECT_FALSE(validate_bogon_text(freshList("1.", ".0.0/16"), AF_INET6, 1));
    EXPECT_FALSE(validate_bogon_text(freshList("1.", ".0.0/16") + "1.2.3.0/24 x\n", AF_INET, 1));
    EXPECT_TRUE(validate_bogon_text(QStringLiteral("# c\n\n  ::/8  \n"), AF_INET6, 1));
}

} // namespace
