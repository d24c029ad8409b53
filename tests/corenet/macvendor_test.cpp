// Vendor lookups against a loopback HTTP server, and the macvendors.plist cache file.
#include "CorenetTestEnv.h"
#include "Defaults.h"
#include "HttpServer.h"
#include "MACVendor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
using corenettest::mac;
using corenettest::waitFor;

QCoreApplication &qtApp()
{
    return corenettest::qtApp("corenet_macvendor_test");
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

const char *kPath = "/00:1b:63:aa:02:ff";

class MACVendorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qtApp();
        ASSERT_TRUE(dir.isValid());
        file = dir.path() + "/macvendors.plist";
    }
    // A test that leaves a lookup under way waits for it here: the process must not end while
    // a worker still talks to the server.
    void TearDown() override
    {
        for (const auto &v : made)
            EXPECT_TRUE(waitFor([&] { return v->pendingLookups() == 0; }));
    }
    std::shared_ptr<MACVendor> make()
    {
        made.push_back(MACVendor::create(file, QString::fromStdString(server.base() + "/")));
        return made.back();
    }
    QTemporaryDir dir;
    QString file;
    HttpServer server;
    std::vector<std::shared_ptr<MACVendor>> made;
};
} // namespace

TEST_F(MACVendorTest, LookupStoresTheAnswerOnce)
{
    server.set(kPath, {200, "Apple, Inc.\n", 300});
    auto v = make();
    const MACAddress m = mac("00:1b:63:aa:02:ff");
    EXPECT_EQ(v->vendor(m), "");
    EXPECT_EQ(v->vendor(m), ""); // pending: nothing queued again
    EXPECT_EQ(v->pendingLookups(), 1);
    ASSERT_TRUE(waitFor([&] { return !v->vendor(m).isEmpty(); }));
    EXPECT_EQ(v->vendor(m), "Apple, Inc.\n"); // whole and untrimmed
    EXPECT_EQ(server.requests(kPath), 1);
    EXPECT_EQ(v->pendingLookups(), 0);

    // The file is written after the memory cache learned the answer, outside its lock.
    std::optional<QHash<MACAddress, QString>> onDisk;
    ASSERT_TRUE(waitFor([&] {
        onDisk = MACVendor::parseCache(readFile(file));
        return onDisk && onDisk->contains(m);
    }));
    EXPECT_EQ(onDisk->value(m), "Apple, Inc.\n");
    EXPECT_TRUE(readFile(file).contains("<key>00:1b:63:aa:02:ff</key>"));

    // The next run answers from the file without asking the service.
    auto again = make();
    EXPECT_EQ(again->vendor(m), "Apple, Inc.\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests(kPath), 1);
}

// A service that never stops sending is cut off at the size of a vendor name: it sees its
// connection closed having sent no more than the sockets' buffers hold, and nothing is stored.
TEST_F(MACVendorTest, AnEndlessAnswerIsCutOffAtAVendorNameSize)
{
    server.set(kPath, {200, "Apple, Inc. ", 0, "text/plain", "", true});
    auto v = make();
    EXPECT_EQ(v->vendor(mac("00:1b:63:aa:02:ff")), "");
    ASSERT_TRUE(waitFor([&] { return v->pendingLookups() == 0; }, 60s));
    EXPECT_TRUE(waitFor([&] { return server.clientClosed() == 1; }));
    EXPECT_LT(server.endlessBytes(), 32LL * 1024 * 1024);
    EXPECT_FALSE(QFile::exists(file)); // nothing stored
}

TEST_F(MACVendorTest, NotFoundIsAskedAgainNextTime)
{
    auto v = make(); // the server answers 404 for every path not set
    const MACAddress m = mac("00:1b:63:aa:02:ff");
    EXPECT_EQ(v->vendor(m), "");
    ASSERT_TRUE(waitFor([&] { return v->pendingLookups() == 0 && server.requests(kPath) == 1; }));
    EXPECT_EQ(v->vendor(m), "");
    ASSERT_TRUE(waitFor([&] { return server.requests(kPath) == 2; }));
    ASSERT_TRUE(waitFor([&] { return v->pendingLookups() == 0; }));
    EXPECT_FALSE(QFile::exists(file)); // nothing learned, nothing written

    // Other failures are silent too: a server error and an answer far too long for a name.
    server.set(kPath, {500, "Apple", 0});
    EXPECT_EQ(v->vendor(m), "");
    ASSERT_TRUE(waitFor([&] { return server.requests(kPath) == 3 && v->pendingLookups() == 0; }));
    server.set(kPath, {200, std::string(100000, 'x'), 0});
    EXPECT_EQ(v->vendor(m), "");
    ASSERT_TRUE(waitFor([&] { return server.requests(kPath) == 4 && v->pendingLookups() == 0; }));
    EXPECT_EQ(v->vendor(m), "");
}

TEST_F(MACVendorTest, CorruptCacheFileIsIgnored)
{
    const MACAddress m = mac("00:1b:63:aa:02:ff");
    for (const QByteArray &bad :
         {QByteArray("this is not a property list"), QByteArray("\x00\x01\x02", 3),
          QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>00:1b:63:aa:02:ff"
                     "</key><string>Trunc"),
          QByteArray("<plist><array><string>x</string></array></plist>"),
          QByteArray("<plist><dict><string>value before key</string></dict></plist>")}) {
        writeFile(file, bad);
        auto v = make();
        EXPECT_EQ(v->vendor(m), "") << bad.toStdString();
    }
}

TEST_F(MACVendorTest, BadEntriesAreSkippedOthersLoad)
{
    writeFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\"><dict>\n"
                    "<key>not a mac</key><string>Skipped</string>\n"
                    "<key>00:00:00:00:00:01</key><integer>5</integer>\n"
                    "<key>00:00:00:00:00:02</key><dict><key>a</key><string>b</string></dict>\n"
                    "<key>00:00:00:00:00:03</key><string>Third &amp; Co</string>\n"
                    "<key>0:0:0:0:0:4</key><string>Fourth</string>\n"
                    "</dict></plist>\n");
    auto v = make();
    EXPECT_EQ(v->vendor(mac("00:00:00:00:00:03")), "Third & Co");
    EXPECT_EQ(v->vendor(mac("00:00:00:00:00:04")), "Fourth");
    EXPECT_EQ(v->pendingLookups(), 0);
    EXPECT_EQ(v->vendor(mac("00:00:00:00:00:01")), ""); // not a string: looked up
    EXPECT_EQ(v->pendingLookups(), 1);
}

TEST_F(MACVendorTest, ClearEmptiesTheFile)
{
    server.set(kPath, {200, "Apple", 0});
    auto v = make();
    const MACAddress m = mac("00:1b:63:aa:02:ff");
    v->vendor(m);
    ASSERT_TRUE(waitFor([&] { return v->vendor(m) == "Apple"; }));
    v->clear();
    const auto onDisk = MACVendor::parseCache(readFile(file));
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE(onDisk->isEmpty());
    EXPECT_EQ(v->vendor(m), "");
    ASSERT_TRUE(waitFor([&] { return server.requests(kPath) == 2; }));
}

TEST_F(MACVendorTest, TextXmlCannotHoldStaysInMemoryOnly)
{
    server.set(kPath, {200, std::string("Bad\x01Name"), 0});
    server.set("/00:00:00:00:00:09", {200, "Good <&> Name", 0});
    auto v = make();
    const MACAddress bad = mac("00:1b:63:aa:02:ff"), good = mac("00:00:00:00:00:09");
    v->vendor(bad);
    v->vendor(good);
    ASSERT_TRUE(waitFor([&] { return !v->vendor(bad).isEmpty() && !v->vendor(good).isEmpty(); }));
    std::optional<QHash<MACAddress, QString>> onDisk;
    ASSERT_TRUE(waitFor([&] {
        onDisk = MACVendor::parseCache(readFile(file));
        return onDisk && onDisk->contains(good);
    })); // the file stays a valid property list
    EXPECT_EQ(onDisk->value(good), "Good <&> Name");
    EXPECT_FALSE(onDisk->contains(bad));
}

TEST_F(MACVendorTest, ServiceAddressComesFromTheSettings)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    Defaults::shared().saveString(MACVENDOR_URL, QString::fromStdString(server.base()));
    server.set(kPath, {200, "From settings", 0});
    auto v = MACVendor::create(file); // no base given: the setting, "/" added
    const MACAddress m = mac("00:1b:63:aa:02:ff");
    v->vendor(m);
    EXPECT_TRUE(waitFor([&] { return v->vendor(m) == "From settings"; }));
    // The settings file lies in the folder that goes with this test: no write may be left.
    Defaults::shared().sync();
}

TEST(MACVendorCache, SerialiseParseRoundTrip)
{
    QHash<MACAddress, QString> cache;
    cache.insert(mac("00:1b:63:aa:02:ff"), "Apple, Inc.");
    cache.insert(mac("ff:00:00:00:00:01"), QString::fromUtf8("Bücher & <Söhne>\n"));
    cache.insert(mac("00:00:00:00:00:00"), "");
    const QByteArray data = MACVendor::serialiseCache(cache);
    EXPECT_TRUE(data.contains("<plist version=\"1.0\">"));
    const auto back = MACVendor::parseCache(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cache);
    const auto empty = MACVendor::parseCache(MACVendor::serialiseCache({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
}
