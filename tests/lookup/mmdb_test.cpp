// The GeoLite2 City reader against small databases written at test time by Debian's MaxMind DB
// writer for Perl, and the embedded GeoLite2 database.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QFile>
#include <QStringList>

#include "CraftedMmdb.h"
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

// One lookup in a forked child whose address space may grow by only `room` bytes beyond what it
// maps already (a sanitizer's shadow is most of that): a lookup that builds far more than its
// answer ends the child, not the machine.
struct LimitedLookup {
    bool exited = false; // the child ran to its end
    int rc = -1;
    std::string answer, error;
    double cpu_ms = 0;
};

LimitedLookup limited_lookup(const std::string &db, const char *address, size_t room = 16 << 20)
{
    const nadr a = addr(address);
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long pages = 0;
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            fclose(f);
        }
        const rlim_t limit = rlim_t(pages) * sysconf(_SC_PAGESIZE) + room;
        const rlimit lim{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(2);
        int rc = mmdb_open(db.c_str());
        char answer[MMDB_ANSWER_SIZE] = "";
        // The first lookup in a new child also pays for copying the pages it touches: time the
        // second one.
        if (rc == 0)
            mmdb_lookup(answer, sizeof answer, a);
        answer[0] = 0;
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        if (rc == 0)
            rc = mmdb_lookup(answer, sizeof answer, a);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        const double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
        char error[1024];
        mmdb_lasterror(error, sizeof error);
        const std::string out =
            std::to_string(rc) + '\n' + std::to_string(ms) + '\n' + answer + '\n' + error;
        const bool written = write(fds[1], out.data(), out.size()) == ssize_t(out.size());
        _exit(written ? 0 : 3);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return {};
    LimitedLookup r;
    r.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const size_t l1 = out.find('\n'), l2 = out.find('\n', l1 + 1), l3 = out.find('\n', l2 + 1);
    if (!r.exited || l3 == std::string::npos)
        return r;
    r.rc = std::stoi(out.substr(0, l1));
    r.cpu_ms = std::stod(out.substr(l1 + 1, l2 - l1 - 1));
    r.answer = out.substr(l2 + 1, l3 - l2 - 1);
    r.error = out.substr(l3 + 1);
    return r;
}

// Records the MaxMind writer does not make, behind the addresses of crafted::database's tree.
class CraftedMmdbTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        using namespace crafted;
        // 300 numbers, 300 pointers to them, 300 pointers to those: a lookup that followed
        // every pointer at the latitude would gather 27 million entries from 2 kB.
        const size_t k = 300;
        std::string data = array(std::vector<std::string>(k, uint16(0)));
        const auto inner = uint32_t(data.size());
        data += array(std::vector<std::string>(k, pointer(0)));
        const auto outer = uint32_t(data.size());
        data += array(std::vector<std::string>(k, pointer(inner)));

        std::vector<uint32_t> records;
        records.push_back(uint32_t(data.size())); // 0.0.0.0/1
        data += map({{"country", map({{"iso_code", text("ZZ")}})},
                     {"location", map({{"latitude", pointer(outer)},
                                       {"longitude", real(2.5)},
                                       {"accuracy_radius", uint16(7)}})}});
        records.push_back(uint32_t(data.size())); // 128.0.0.0/2: containers where values belong
        data += map({{"country", map({{"iso_code", array({text("Z"), text("Z")})}})},
                     {"city", map({{"names", map({{"en", array({text("Par"), text("is")})}})}})},
                     {"postal", map({{"code", map({{"a", text("b")}})}})},
                     {"location", map({{"latitude", real(1.25)},
                                       {"longitude", map({})},
                                       {"accuracy_radius", array({uint16(5)})}})}});
        records.push_back(uint32_t(data.size())); // 192.0.0.0/3: a pointer past the data
        data += map({{"country", map({{"iso_code", text("ZZ")}})},
                     {"location", map({{"latitude", pointer(60000)}})}});

        char dir[] = "/tmp/pathlark-crafted-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        s_dir = dir;
        s_path = s_dir + "/crafted.mmdb";
        std::ofstream out(s_path, std::ios::binary);
        out << database(data, records);
        ASSERT_TRUE(out.flush()) << s_path;
    }
    static void TearDownTestSuite()
    {
        if (!s_dir.empty())
            std::system(("rm -rf '" + s_dir + "'").c_str());
    }
    static std::string s_dir, s_path;
};
std::string CraftedMmdbTest::s_dir, CraftedMmdbTest::s_path;

// Each field is the one value at its path: nothing behind it is expanded, a map or an array
// where a number or a text belongs shows nothing, and a field the library cannot read gives no
// answer rather than one without that field.
TEST_F(CraftedMmdbTest, LookupReadsOnlyTheValuesItShows)
{
    const std::string unreadable = std::string("Got an error looking up the entry data - ") +
                                   MMDB_strerror(MMDB_INVALID_DATA_ERROR);
    const struct {
        const char *address;
        int rc;
        std::string answer, error;
    } cases[] = {
        {"10.0.0.1", 0, "10.0.0.1|ZZ||||||2.500000|7", {}},
        {"130.0.0.1", 0, "130.0.0.1||||||1.250000||", {}},
        {"200.0.0.1", -1, "", unreadable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        const LimitedLookup r = limited_lookup(s_path, c.address);
        if (!r.exited) {
            ADD_FAILURE() << "the lookup did not end within its memory";
            continue;
        }
        EXPECT_EQ(r.rc, c.rc) << r.error;
        EXPECT_EQ(r.answer, c.answer);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_LT(r.cpu_ms, 20.0);
    }
}

// A database whose metadata claims a search tree of 4,294,967,295 nodes in 3,380 bytes: in
// libmaxminddb 1.7's 32-bit check of the tree's size that wraps to a few bytes, the file opens
// and a lookup walks far past it. Refused at open with its reason, so no lookup runs in it.
TEST(MmdbMetadataTest, TreePastTheFileIsRefusedAtOpen)
{
    const std::string path = PATHLARK_TEST_SOURCE "/fixtures/location-db-tree-past-file.mmdb";
    const std::string reason = "Can't open " + path +
                               " - The MaxMind DB file's search tree of 4294967295 nodes "
                               "(25769803770 bytes and a 16-byte separator) does not end before "
                               "its metadata at byte 3160 of 3380\n";
    for (const char *address : {"1.2.3.4", "10.0.0.1"}) {
        SCOPED_TRACE(address);
        const LimitedLookup r = limited_lookup(path, address);
        ASSERT_TRUE(r.exited) << "the lookup ended the process";
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.answer, "");
        // The open's reason is still the last error: the lookup found nothing open.
        EXPECT_EQ(r.error, reason);
    }
}

// A crafted database whose metadata claims as many 24-bit nodes as make the tree and its
// separator end `past` bytes after the start of the metadata marker, or after the file's end;
// the data is padded until that is a whole number of nodes.
std::string tree_ending_at(bool file_end, int past, int64_t *claimed)
{
    using namespace crafted;
    const std::string record = map({{"country", map({{"iso_code", text("ZZ")}})}});
    for (size_t pad = 0;; ++pad) {
        const std::string data = record + std::string(pad, '\0');
        const std::string file = database(data, {0});
        const size_t end = (file_end ? file.size() : file.rfind("\xAB\xCD\xEFMaxMind.com")) + past;
        if ((end - 16) % 6 == 0) {
            *claimed = int64_t(end - 16) / 6;
            return database(data, {0}, {*claimed});
        }
    }
}

// The metadata's claims about the search tree against what the file holds: a claim that would
// let a lookup read past the file is refused at open, and lookups in it then find nothing open;
// a tree that ends right where the metadata starts opens. libmaxminddb 1.7 itself opens the
// tree a byte into the metadata and the last two, whose sizes wrap in its 32-bit check; its open
// of the IPv6 one reads past the file already.
TEST(MmdbMetadataTest, TreeClaimsAreCheckedAtOpen)
{
    char dir[] = "/tmp/pathlark-claims-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int64_t at_marker = 0, into_marker = 0, at_end = 0, past_end = 0;
    const struct {
        const char *name;
        std::string file;
        bool opens;
        std::string reason;
    } cases[] = {
        {"record size 20", crafted::database(crafted::map({}), {0}, {-1, 20, 4}), false,
         "record size is 20 bits"},
        {"IP version 5", crafted::database(crafted::map({}), {0}, {-1, 24, 5}), false,
         "IP version is 5"},
        {"tree ends at the metadata", tree_ending_at(false, 0, &at_marker), true, {}},
        {"tree ends a byte into the metadata", tree_ending_at(false, 1, &into_marker), false,
         "search tree of " + std::to_string(into_marker) + " nodes"},
        {"tree ends at the file's end", tree_ending_at(true, 0, &at_end), false,
         "search tree of " + std::to_string(at_end) + " nodes"},
        {"tree ends a byte past the file", tree_ending_at(true, 1, &past_end), false,
         "search tree of " + std::to_string(past_end) + " nodes"},
        // 2^29 nodes of 8 bytes: 4 GiB, which is 0 in 32 bits.
        {"tree of 4 GiB", crafted::database(crafted::map({}), {0}, {int64_t(1) << 29, 32, 4}),
         false, "search tree of 536870912 nodes (4294967296 bytes"},
        {"IPv6 tree of 2^32 - 1 nodes",
         crafted::database(crafted::map({}), {0}, {0xFFFFFFFF, 28, 6}), false,
         "search tree of 4294967295 nodes (30064771065 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(dir) + "/claims.mmdb";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
        // In a child first: an open or a lookup that reads past the file ends only the child.
        const LimitedLookup r = limited_lookup(path, "10.0.0.1");
        ASSERT_TRUE(r.exited) << "the open or the lookup ended the process";
        if (c.opens) {
            EXPECT_EQ(mmdb_open(path.c_str()), 0) << lasterror();
            mmdb_close();
            continue;
        }
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error.rfind("Can't open " + path + " - ", 0), 0u) << r.error;
        EXPECT_EQ(mmdb_open(path.c_str()), -1);
        const std::string error = lasterror();
        EXPECT_EQ(error.rfind("Can't open " + path + " - ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// The embedded GeoLite2 City database (scripts/fetch-geolite.sh) answers well-known public
// addresses with their country, city and coordinates: a lookup in the file, no traffic. The
// coordinates are allowed a little drift between releases of the database.
TEST(GeoLiteTest, EmbeddedDatabaseKnowsAPublicAddress)
{
    const char *path = PATHLARK_GEOLITE_DB;
    ASSERT_EQ(access(path, R_OK), 0) << path << " is missing: scripts/fetch-geolite.sh installs it";
    ASSERT_EQ(mmdb_open(path), 0) << lasterror();
    struct {
        const char *address, *country, *city;
        double latitude, longitude;
    } cases[] = {
        {"8.8.8.8", "US", nullptr, 37.751, -97.822},
        {"2001:4860:4860::8888", "US", nullptr, 37.751, -97.822},
        {"128.101.101.101", "US", "Minneapolis", 44.9402, -93.2188},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        auto answer = MaxmindDB::lookup(addr(c.address));
        ASSERT_TRUE(answer.has_value()) << lasterror();
        const QStringList fields = answer->split(u'|');
        ASSERT_EQ(fields.size(), 9);
        EXPECT_EQ(fields[0].toStdString(), c.address);
        EXPECT_EQ(fields[1].toStdString(), c.country);
        if (c.city) {
            EXPECT_EQ(fields[4].toStdString(), c.city);
        }
        bool lat_ok = false, lng_ok = false;
        EXPECT_NEAR(fields[6].toDouble(&lat_ok), c.latitude, 0.5);
        EXPECT_NEAR(fields[7].toDouble(&lng_ok), c.longitude, 0.5);
        EXPECT_TRUE(lat_ok && lng_ok) << answer->toStdString();
    }
    mmdb_close();
}

} // namespace
