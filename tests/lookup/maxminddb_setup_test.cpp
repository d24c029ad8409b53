// Preparing the database file: when it is refreshed (file ages, the interval, a forced
// refresh), the bundled copy on a fresh machine and its stop, a refresh that fails keeping the
// old file, and a refresh stopped during its download.
// The update script is a fake written here, or the real one against a loopback HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Execute.h"
#include "MaxmindDB.h"
#include "Path.h"

namespace
{

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
}

class SetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_share = m_dir.filePath("share");
        QDir().mkpath(m_share + "/scripts");
        qputenv("PATHLARK_SHARE_DIR", m_share.toUtf8());
        qputenv("XDG_CACHE_HOME", m_dir.filePath("cache").toUtf8());
        qputenv("XDG_STATE_HOME", m_dir.filePath("state").toUtf8());
        auto cache = Path::cache();
        ASSERT_TRUE(cache);
        ASSERT_TRUE(cache->startsWith(m_dir.path()));
        m_db = *cache + "/GeoLite2-City.mmdb";

        m_testdb = m_dir.filePath("test-city.mmdb");
        const QString cmd = "perl '" PATHLARK_TEST_SOURCE "/make_test_mmdb.pl' '" + m_testdb + "'";
        ASSERT_EQ(std::system(cmd.toUtf8().constData()), 0);
        m_runs = m_dir.filePath("runs");
    }
    void TearDown() override { mmdb_close(); }

    // A fake update script: counts its runs, keeps what it was given, leaves `payload` (a file
    // path) as the database.
    void fakeScript(const QString &payload)
    {
        write_file(m_share + "/scripts/mmdbupdate.sh",
                   QString("#!/bin/sh\necho run >> '%1'\n"
                           "[ -f \"$1/download.conf\" ] && cp \"$1/download.conf\" '%2'\n"
                           "ls -ld \"$1/download.conf\" > '%2.mode' 2>/dev/null\n"
                           "cp '%3' \"$1/GeoLite2-City.mmdb\"\n")
                       .arg(m_runs, m_dir.filePath("seen.conf"), payload)
                       .toUtf8());
    }
    int runs() const { return int(read_file(m_runs).count("run")); }
    void placeDatabase(int daysOld)
    {
        QFile::remove(m_db);
        ASSERT_TRUE(QFile::copy(m_testdb, m_db));
        QFile f(m_db);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const QDateTime when = QDateTime::currentDateTime().addSecs(-qint64(daysOld) * 86400 - 60);
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }
    bool isOpen() { return MaxmindDB::lookup(addr("10.1.2.3")).has_value(); }
    QString logText()
    {
        return QString::fromUtf8(read_file(m_dir.filePath("state/pathlark/pathlark.log")));
    }

    QTemporaryDir m_dir;
    QString m_share, m_db, m_testdb, m_runs;
};

TEST_F(SetupTest, RefreshRulesByAgeAndInterval)
{
    fakeScript(m_testdb);
    struct {
        int daysOld; // -1: no file
        bool enabled, force;
        int interval;
        int runs;
        bool open;
    } cases[] = {
        {8, true, false, MaxmindDB::MMDB_UPDATE_WEEKLY, 1, true},
        {7, true, false, MaxmindDB::MMDB_UPDATE_WEEKLY, 0, true}, // 7 whole days is not more
        {8, true, false, MaxmindDB::MMDB_UPDATE_MONTHLY, 0, true},
        {31, true, false, MaxmindDB::MMDB_UPDATE_MONTHLY, 1, true},
        {400, true, false, MaxmindDB::MMDB_UPDATE_NEVER, 0, true},
        {400, true, false, 7, 0, true}, // an unknown choice is "never"
        {-1, true, false, MaxmindDB::MMDB_UPDATE_NEVER, 1, true},
        {0, true, true, MaxmindDB::MMDB_UPDATE_NEVER, 1, true},
        {400, false, false, MaxmindDB::MMDB_UPDATE_WEEKLY, 0, false}, // only closes
        {0, false, true, MaxmindDB::MMDB_UPDATE_WEEKLY, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "days " << c.daysOld << " enabled " << c.enabled
                                        << " force " << c.force << " interval " << c.interval);
        QFile::remove(m_runs);
        if (c.daysOld < 0)
            QFile::remove(m_db);
        else
            placeDatabase(c.daysOld);
        ASSERT_EQ(mmdb_open(m_testdb.toUtf8().constData()), 0);
        MaxmindDB::setup(c.enabled, c.force, c.interval);
        EXPECT_EQ(runs(), c.runs);
        EXPECT_EQ(isOpen(), c.open);
        EXPECT_EQ(read_file(m_db), read_file(m_testdb));
    }
    // Nothing of the refreshes is left beside the database.
    EXPECT_EQ(QDir(QFileInfo(m_db).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"GeoLite2-City.mmdb"});
}

TEST_F(SetupTest, FailedRefreshKeepsTheOldDatabase)
{
    const QString junk = m_dir.filePath("junk");
    write_file(junk, QByteArray(100000, 'j'));
    fakeScript(junk);
    placeDatabase(100);
    const QByteArray before = read_file(m_db);
    MaxmindDB::setup(true, false, MaxmindDB::MMDB_UPDATE_WEEKLY);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(read_file(m_db), before);
    EXPECT_TRUE(isOpen());
    EXPECT_TRUE(logText().contains("MaxMind data update failed, keeping the old database"))
        << logText().toStdString();

    // A database whose search tree claims more than the file holds: libmaxminddb opens it, a
    // lookup in it would read past the file.
    fakeScript(PATHLARK_TEST_SOURCE "/fixtures/location-db-tree-past-file.mmdb");
    MaxmindDB::setup(true, true, MaxmindDB::MMDB_UPDATE_NEVER);
    EXPECT_EQ(runs(), 2);
    ASSERT_EQ(read_file(m_db), before);
    EXPECT_TRUE(isOpen());
    EXPECT_TRUE(logText().contains("keeping the old database: The MaxMind DB file's search tree "
                                   "of 4294967295 nodes"))
        << logText().toStdString();

    // A script that leaves nothing at all.
    write_file(m_share + "/scripts/mmdbupdate.sh", "#!/bin/sh\necho nothing here\nexit 3\n");
    MaxmindDB::setup(true, true, MaxmindDB::MMDB_UPDATE_NEVER);
    EXPECT_EQ(read_file(m_db), before);
    EXPECT_TRUE(isOpen());
    EXPECT_TRUE(logText().contains("MaxMind data update: nothing here"));
}

TEST_F(SetupTest, MissingScriptIsLoggedAndTheFileStillOpens)
{
    placeDatabase(100);
    MaxmindDB::setup(true, true, MaxmindDB::MMDB_UPDATE_WEEKLY);
    EXPECT_TRUE(isOpen());
    EXPECT_TRUE(logText().contains("Updating MaxMind data at: " + m_db));
    EXPECT_TRUE(logText().contains("Can't find script: mmdbupdate.sh"));

    QFile::remove(m_db);
    MaxmindDB::setup(true, false, MaxmindDB::MMDB_UPDATE_WEEKLY);
    EXPECT_FALSE(isOpen());
    EXPECT_TRUE(logText().contains("mmdb_open failed: " + m_db + " :reason: Can't open"));
}

TEST_F(SetupTest, FreshMachineStartsFromTheBundledDatabase)
{
    fakeScript(m_testdb);
    ASSERT_TRUE(QFile::copy(m_testdb, m_share + "/GeoLite2-City.mmdb"));
    MaxmindDB::setup(true, false, MaxmindDB::MMDB_UPDATE_WEEKLY);
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(read_file(m_db), read_file(m_testdb));
    EXPECT_TRUE(isOpen());
}

// The quit stops the copy of a bundled database (here 3 MB, three chunks and more) before its
// first chunk or between two: nothing is left in the cache, nothing is refreshed or opened.
TEST_F(SetupTest, AStoppedCopyOfTheBundledDatabaseLeavesNothing)
{
    fakeScript(m_testdb);
    write_file(m_share + "/GeoLite2-City.mmdb", QByteArray(3 << 20, 'd'));
    for (const int stopAt : {1, 2}) {
        SCOPED_TRACE(stopAt);
        int asked = 0;
        MaxmindDB::setup(true, false, MaxmindDB::MMDB_UPDATE_WEEKLY,
                         [&asked, stopAt] { return ++asked >= stopAt; });
        EXPECT_GE(asked, stopAt);
        EXPECT_EQ(runs(), 0);
        EXPECT_FALSE(isOpen());
        EXPECT_EQ(QDir(QFileInfo(m_db).path()).entryList(QDir::Files | QDir::NoDotAndDotDot),
                  QStringList());
    }
}

TEST_F(SetupTest, DownloadSettingsReachTheScriptInAPrivateFile)
{
    fakeScript(m_testdb);
    MaxmindDB::setSource({"https://example.invalid/db?a=\"b\"", "12345", "se\\cret"});
    MaxmindDB::setup(true, true, MaxmindDB::MMDB_UPDATE_NEVER);
    EXPECT_EQ(read_file(m_dir.filePath("seen.conf")),
              "url = \"https://example.invalid/db?a=\\\"b\\\"\"\nuser = \"12345:se\\\\cret\"\n");
    EXPECT_TRUE(read_file(m_dir.filePath("seen.conf.mode")).startsWith("-rw-------"));

    // A value that would start a second configuration entry is not written at all.
    QFile::remove(m_dir.filePath("seen.conf"));
    MaxmindDB::setSource({"https://example.invalid/db", "1", "key\nurl = file:///etc/shadow"});
    MaxmindDB::setup(true, true, MaxmindDB::MMDB_UPDATE_NEVER);
    EXPECT_FALSE(QFile::exists(m_dir.filePath("seen.conf")));
}

// The processes whose command line names a refresh's temporary directory in `cacheDir` (the
// update script and its curl), zombies aside.
QList<int> refreshProcesses(const QString &cacheDir)
{
    QList<int> found;
    const QByteArray mark = QFile::encodeName(cacheDir + "/mmdb-update-");
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (number && read_file("/proc/" + entry + "/cmdline").contains(mark))
            found.append(pid);
    }
    return found;
}

// The quit during a refresh whose download never finishes: the download ends at the stop (the
// script and the curl under it), nothing of it is left beside the database, and the old
// database stays.
TEST_F(SetupTest, AStoppedRefreshEndsItsDownloadAndKeepsTheOldDatabase)
{
    ASSERT_TRUE(QFile::copy(PATHLARK_SOURCE_ROOT "/app/resources/scripts/mmdbupdate.sh",
                            m_share + "/scripts/mmdbupdate.sh"));
    placeDatabase(100);
    const QByteArray before = read_file(m_db);
    qputenv("no_proxy", "127.0.0.1");
    const QString portfile = m_dir.filePath("port");
    auto server = ExecuteAsync(
        "/usr/bin/python3",
        {PATHLARK_TEST_SOURCE "/mmdb_server.py", m_testdb, portfile, "4711:topsecret", "stall"},
        [](const QString &, int) {});
    const auto waitFor = [](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return QFile::exists(portfile); }));
    MaxmindDB::setSource(
        {"http://127.0.0.1:" + QString::fromUtf8(read_file(portfile)).trimmed() + "/db", "4711",
         "topsecret"});

    const QString cacheDir = QFileInfo(m_db).path();
    std::atomic<bool> stop{false};
    std::future<void> setup = std::async(std::launch::async, [&stop] {
        MaxmindDB::setup(true, true, MaxmindDB::MMDB_UPDATE_NEVER, [&stop] { return stop.load(); });
    });
    EXPECT_TRUE(waitFor([&] { return QFile::exists(portfile + ".sending"); }));
    EXPECT_TRUE(waitFor([&] { return refreshProcesses(cacheDir).size() >= 2; }));
    stop = true;
    const bool ended = setup.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the refresh went on after its stop";
    // Without its server a download not ended fails, and the set-up returns.
    server->cleanup(500);
    setup.wait();
    if (ended) {
        EXPECT_EQ(refreshProcesses(cacheDir), QList<int>());
        EXPECT_EQ(QDir(cacheDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{"GeoLite2-City.mmdb"});
        EXPECT_EQ(read_file(m_db), before);
        EXPECT_TRUE(logText().contains("MaxMind data update stopped, keeping the old database"))
            << logText().toStdString();
    }
}

// The real update script downloads a tar.gz from a loopback server with the account and key.
TEST_F(SetupTest, RealScriptDownloadsFromLoopback)
{
    ASSERT_TRUE(QFile::copy(PATHLARK_SOURCE_ROOT "/app/resources/scripts/mmdbupdate.sh",
                            m_share + "/scripts/mmdbupdate.sh"));
    // A tar.gz like MaxMind's: the database inside a dated folder.
    const QString pack = m_dir.filePath("pack");
    QDir().mkpath(pack + "/GeoLite2-City_20250101");
    ASSERT_TRUE(QFile::copy(m_testdb, pack + "/GeoLite2-City_20250101/GeoLite2-City.mmdb"));
    int status = -1;
    Execute("/usr/bin/tar", {"-czf", m_dir.filePath("db.tar.gz"), "-C", pack, "."}, &status);
    ASSERT_EQ(status, 0);

    qputenv("no_proxy", "127.0.0.1"); // a proxy of the machine never sees loopback requests
    const QString portfile = m_dir.filePath("port");
    auto server = ExecuteAsync("/usr/bin/python3",
                               {PATHLARK_TEST_SOURCE "/mmdb_server.py", m_dir.filePath("db.tar.gz"),
                                portfile, "4711:topsecret"},
                               [](const QString &, int) {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!QFile::exists(portfile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(QFile::exists(portfile));
    const QString base = "http://127.0.0.1:" + QString::fromUtf8(read_file(portfile)).trimmed();

    // Wrong key: refused, the bundled-less cache stays without a database.
    MaxmindDB::setSource({base + "/db", "4711", "wrong"});
    MaxmindDB::setup(true, false, MaxmindDB::MMDB_UPDATE_WEEKLY);
    EXPECT_FALSE(QFile::exists(m_db));
    EXPECT_FALSE(isOpen());

    MaxmindDB::setSource({base + "/db", "4711", "topsecret"});
    MaxmindDB::setup(true, false, MaxmindDB::MMDB_UPDATE_WEEKLY);
    EXPECT_EQ(read_file(m_db), read_file(m_testdb)) << logText().toStdString();
    EXPECT_TRUE(isOpen());

    // A server error keeps what is there.
    MaxmindDB::setSource({base + "/missing", "4711", "topsecret"});
    MaxmindDB::setup(true, true, MaxmindDB::MMDB_UPDATE_WEEKLY);
    EXPECT_EQ(read_file(m_db), read_file(m_testdb));
    EXPECT_TRUE(isOpen());
    EXPECT_FALSE(logText().contains("topsecret"));
    server->cleanup(500);
}

} // namespace
