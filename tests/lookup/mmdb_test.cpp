// The GeoLite2 City reader against small databases written at test time by Debian's MaxMind DB
// writer for Perl, and the embedded GeoLite2 database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include <QFile>
#include <QStringList>

#include "MaxmindDB.h"
#include "TestCityDb.h"
#include "mmdb.h"

namespace
{

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

std::string lasterror()
{
    char buf[1024];
    mmdb_lasterror(buf, sizeof buf);
    return buf;
}

class MmdbTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_city.make("mmdb"); }
    static void TearDownTestSuite() { s_city.remove(); }
    void SetUp() override { ASSERT_EQ(mmdb_open(s_city.path.c_str()), 0) << lasterror(); }

    static lookuptest::TestCityDb s_city;
};
lookuptest::TestCityDb MmdbTest::s_city;

struct AnswerCase {
    const char *address;
    std::string answer;
};

TEST_F(MmdbTest, AnswersHaveNineFields)
{
    const std::string tokyo = "a" + [] {
        std::string s;
        for (int i = 0; i < 42; ++i)
            s += "東京"; // 84 three-byte characters: the last whole character within 255 bytes
        return s;
    }();
    const AnswerCase cases[] = {
        {"10.1.2.3", "10.1.2.3|FR|France|Île-de-France|Paris|75001|48.856600|2.352200|20"},
        // No city, region or postal code: empty fields, still nine of them.
        {"10.2.0.1", "10.2.0.1|DE|Germany||||51.299300|9.491000|1000"},
        {"fd99:1::5", "fd99:1::5|CH|Switzerland|Zurich|Zürich|8001|47.376900|8.541700|20"},
        // A 300-character city name is cut to 255 bytes; the fields after it stay.
        {"10.3.0.9", "10.3.0.9|NZ|New Zealand|Wellington|" + std::string(255, 'T') +
                         "|6011|-41.286600|174.775600|5"},
        // A cut never splits a UTF-8 character.
        {"10.5.1.1", "10.5.1.1|JP|Japan|Tokyo|" + tokyo + "|100-0001|35.689500|139.691700|50"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        char buf[MMDB_ANSWER_SIZE];
        ASSERT_EQ(mmdb_lookup(buf, sizeof buf, addr(c.address)), 0) << lasterror();
        EXPECT_EQ(std::string(buf), c.answer);
        auto answer = MaxmindDB::lookup(addr(c.address));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->toStdString(), c.answer);
        EXPECT_EQ(answer->split(u'|').size(), 9);
    }
}

TEST_F(MmdbTest, AddressNotInDatabaseGivesEmptyFields)
{
    for (const char *a : {"192.0.2.1", "2001:db8::1"}) {
        SCOPED_TRACE(a);
        auto answer = MaxmindDB::lookup(addr(a));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->toStdString(), std::string(a) + "||||||||");
        EXPECT_EQ(lasterror(), "Could not find an entry for this IP address");
    }
}

TEST_F(MmdbTest, MissingPathSetsNoDataError)
{
    // A path without data leaves its reason behind even though the answer succeeds; the postal
    // code is the last path this record lacks.
    char buf[MMDB_ANSWER_SIZE];
    ASSERT_EQ(mmdb_lookup(buf, sizeof buf, addr("10.2.0.1")), 0);
    EXPECT_EQ(lasterror(), "No data was found at the lookup path you provided: postal code");
}

TEST_F(MmdbTest, SeparatorInsideValueIsAFailure)
{
    char buf[MMDB_ANSWER_SIZE];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(mmdb_lookup(buf, sizeof buf, addr("10.4.0.1")), -1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_NE(lasterror().find("field separator"), std::string::npos) << lasterror();
    EXPECT_FALSE(MaxmindDB::lookup(addr("10.4.0.1")).has_value());
}

TEST_F(MmdbTest, AnswerThatDoesNotFitIsRefusedNotCut)
{
    // The old 256-byte buffer would have cut this answer inside the city name, losing the
    // postal code, the coordinates and the accuracy.
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(mmdb_lookup(buf, sizeof buf, addr("10.3.0.9")), -1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[255], 'x');
    EXPECT_NE(lasterror().find("needs"), std::string::npos) << lasterror();

    char tiny[1];
    EXPECT_EQ(mmdb_lookup(tiny, 0, addr("10.1.2.3")), -1);
}

TEST_F(MmdbTest, InvalidAddressIsRefused)
{
    nadr none{};
    char buf[MMDB_ANSWER_SIZE];
    EXPECT_EQ(mmdb_lookup(buf, sizeof buf, none), -1);
    EXPECT_EQ(lasterror(), "Invalid IP address");
}

TEST_F(MmdbTest, LastErrorIsCutToTheBuffer)
{
    char buf[MMDB_ANSWER_SIZE];
    mmdb_lookup(buf, sizeof buf, addr("192.0.2.1"));
    char small[6];
    mmdb_lasterror(small, sizeof small);
    EXPECT_STREQ(small, "Could");
}

TEST_F(MmdbTest, CloseThenLookupGivesNothingAndKeepsLastError)
{
    ASSERT_NE(mmdb_open("/nonexistent/GeoLite2-City.mmdb"), 0);
    const std::string before = lasterror();
    EXPECT_EQ(before.rfind("Can't open /nonexistent/GeoLite2-City.mmdb - ", 0), 0u) << before;
    char buf[MMDB_ANSWER_SIZE];
    EXPECT_EQ(mmdb_lookup(buf, sizeof buf, addr("10.1.2.3")), -1);
    EXPECT_EQ(lasterror(), before);

    // A reopen after the failed one works again; mmdb_close leaves it closed.
    ASSERT_EQ(mmdb_open(s_city.path.c_str()), 0);
    EXPECT_TRUE(MaxmindDB::lookup(addr("10.1.2.3")).has_value());
    mmdb_close();
    EXPECT_FALSE(MaxmindDB::lookup(addr("10.1.2.3")).has_value());
}

TEST_F(MmdbTest, FileThatIsNoDatabaseDoesNotOpen)
{
    const std::string junk = s_city.dir + "/junk.mmdb";
    QFile f(QString::fromStdString(junk));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, '\x42'));
    f.close();
    EXPECT_EQ(mmdb_open(junk.c_str()), -1);
    EXPECT_EQ(lasterror().rfind("Can't open " + junk + " - ", 0), 0u) << lasterror();
    char buf[MMDB_ANSWER_SIZE];
    EXPECT_EQ(mmdb_lookup(buf, sizeof buf, addr("10.1.2.3")), -1);
}

// Lookups on several threads while another reopens and closes the database: the shared lock
// keeps every lookup on a mapped file (a lookup either answers fully or finds it closed).
TEST_F(MmdbTest, ReopenDuringLookupsIsSafe)
{
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            const nadr a = addr("10.1.2.3");
            while (!stop) {
                char buf[MMDB_ANSWER_SIZE];
                if (mmdb_lookup(buf, sizeof buf, a) == 0) {
                    EXPECT_STREQ(buf, "10.1.2.3|FR|France|Île-de-France|Paris|75001|48.856600|"
                                      "2.352200|20");
                    ++answered;
                }
                lasterror();
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(mmdb_open(s_city.path.c_str()), 0);
        if (i % 3 == 0)
            mmdb_close();
        std::this_thread::yield();
    }
    mmdb_open(s_city.path.c_str());
    while (answered < 100)
        std::this_thread::yield();
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_GE(answered.load(), 100);
}

// The embedded GeoLite2 City database (scripts/fetch-geolite.sh) answers a well-known public
// address with its country: a lookup in the file, no traffic.
TEST(GeoLiteTest, EmbeddedDatabaseKnowsAPublicAddress)
{
    const char *path = PATHLARK_GEOLITE_DB;
    ASSERT_EQ(access(path, R_OK), 0) << path << " is missing: scripts/fetch-geolite.sh installs it";
    ASSERT_EQ(mmdb_open(path), 0) << lasterror();
    struct {
        const char *address, *country;
    } cases[] = {{"8.8.8.8", "US"}, {"2001:4860:4860::8888", "US"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        auto answer = MaxmindDB::lookup(addr(c.address));
        ASSERT_TRUE(answer.has_value()) << lasterror();
        const QStringList fields = answer->split(u'|');
        ASSERT_EQ(fields.size(), 9);
        EXPECT_EQ(fields[0].toStdString(), c.address);
        EXPECT_EQ(fields[1].toStdString(), c.country);
        EXPECT_FALSE(fields[6].isEmpty());
        EXPECT_FALSE(fields[7].isEmpty());
    }
    mmdb_close();
}

} // namespace
