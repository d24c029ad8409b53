// The Location tool's engine without a window: a test City database, a geolocation web server on
// loopback, time limits, Stop, and the position shown on the in-app map.
#include "../tools/ToolsTestEnv.h"
#include "GeoGrid.h"
#include "GeoLocation.h"
#include "HttpServer.h"
#include "LatLong.h"
#include "Location.h"
#include "LookupToolsTest.h"
#include "SettingsSnapshot.h"
#include "TestCityDb.h"

#include <QTemporaryDir>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace
{

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

class LocationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_city.make("locationtool"); }
    static void TearDownTestSuite() { s_city.remove(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_cache.isValid());
        m_geo = std::make_unique<GeoLocation>(std::make_unique<GeoGrid>(m_cache.path(), QString()));
        m_opts->hostName = QStringLiteral("here.pl.test");
        m_opts->show_google = false;
        m_opts->timeout_secs = 5;
    }
    // Runs the tool with `geo` answering and `prefix` read at each attempt.
    Location tool(std::function<int(int)> prefix = {})
    {
        Location::Services s = Location::Services::shared();
        GeoLocation *geo = m_geo.get();
        s.lookups.locate = [geo](const nadr &masked, int len, int msecs) {
            return geo->locate(masked, len, msecs);
        };
        s.lookups.prefixLength = prefix ? prefix : [](int family) {
            return family == AF_INET ? 24 : 64;
        };
        s.place = [geo](const LocationRec &rec) { return geo->phys_addr(rec); };
        return Location(m_run.context(), m_opts, std::move(s));
    }
    void useDatabase()
    {
        m_geo->SetupMMDB(true, false, MaxmindDB::MMDB_UPDATE_NEVER);
        m_geo->drainQueue();
        mmdb_close();
        ASSERT_EQ(mmdb_open(s_city.path.c_str()), 0);
    }
    void useServer()
    {
        m_geo->SetupMMDB(false, false, MaxmindDB::MMDB_UPDATE_NEVER);
        m_geo->drainQueue();
        const QString url = QString::fromStdString(m_server.base()) + QStringLiteral("/geo");
        SettingsSnapshot::update([&](SettingsSnapshot &s) { s.geoServer = url; });
    }
    static QString report(const char *address, const char *tail)
    {
        return QStringLiteral("  Hostname: here.pl.test\nIP Address: ") +
               QString::fromLatin1(address) + QStringLiteral("\n") + QString::fromUtf8(tail);
    }

    static lookuptest::TestCityDb s_city;
    QTemporaryDir m_cache;
    HttpServer m_server;
    std::unique_ptr<GeoLocation> m_geo;
    lookuptest::Run m_run;
    std::shared_ptr<location_opts> m_opts = std::make_shared<location_opts>();
};
lookuptest::TestCityDb LocationTest::s_city;

TEST_F(LocationTest, DatabaseAnswersAtTheFirstAttempt)
{
    useDatabase();
    Location t = tool();
    t.doLocation(addr("10.1.2.3"));
    EXPECT_EQ(t.attempts(), 1);
    EXPECT_EQ(m_run.output(),
              report("10.1.2.3", "\n  Latitude: 48.8566\n Longitude: 2.3522\n  Accuracy: +/- 20 "
                                 "Kms\n   Address: France, Île-de-France, Paris, 75001\n"));
}

// The web service: the first attempt starts the lookup, a later one finds the answer.
TEST_F(LocationTest, WebServiceAnswersALaterAttempt)
{
    useServer();
    m_server.set("/geo?ip=10.1.2.0",
                 {200, "10.1.2.0|FR|France|Ile-de-France|Paris|75001|48.8566|2.3522|20", 150});
    Location t = tool();
    t.doLocation(addr("10.1.2.3"));
    EXPECT_GE(t.attempts(), 2);
    EXPECT_TRUE(m_run.output().startsWith(report("10.1.2.3", "\n  Latitude: 48.8566\n")))
        << m_run.output();
    EXPECT_TRUE(m_run.output().contains(QStringLiteral("\n  Accuracy: +/- 20 Kms\n")));
}

TEST_F(LocationTest, TimeLimitStopAndMaskReadEachAttempt)
{
    useDatabase();
    m_opts->timeout_secs = 1;
    {
        const auto t0 = std::chrono::steady_clock::now();
        Location t = tool();
        t.doLocation(addr("10.9.9.9")); // not in the database
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_GE(t.attempts(), 2);
        EXPECT_EQ(m_run.output(), report("10.9.9.9", "\nLocation information is unavailable\n"));
    }
    {
        m_opts->timeout_secs = 60;
        Location t = tool();
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            m_run.stop();
        });
        const auto t0 = std::chrono::steady_clock::now();
        t.doLocation(addr("10.9.9.9"));
        // Far below the minute's time-out, far above what a loaded machine adds to the stop.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        stopper.join();
        EXPECT_EQ(m_run.output(), report("10.9.9.9", "\nCancelled by user\n"));
    }
    {
        // The prefix length changes during the run: the next attempt uses it.
        lookuptest::Run fresh;
        std::atomic<int> asked{0};
        m_opts->timeout_secs = 5;
        Location::Services s = Location::Services::shared();
        std::vector<int> lengths;
        s.lookups.prefixLength = [&](int) { return ++asked < 3 ? 32 : 16; };
        s.lookups.locate = [&](const nadr &, int len, int) -> std::optional<LocationRec> {
            lengths.push_back(len);
            if (len != 16) {
                return std::nullopt;
            }
            LocationRec r;
            r.latlong = LatLong(1, 2);
            return r;
        };
        s.place = [](const LocationRec &) { return QString(); };
        Location t(fresh.context(), m_opts, s);
        t.doLocation(addr("10.9.9.9"));
        EXPECT_EQ(lengths, std::vector<int>({32, 32, 16}));
    }
}

// With the box on, a found position goes to the in-app map, labelled with the address.
TEST_F(LocationTest, FoundPositionShownOnTheMap)
{
    useDatabase();
    struct Call {
        LatLong where;
        QStringList labels;
        double accuracy;
    };
    std::vector<Call> calls;
    LatLong::setMapChoiceSource([] { return MapChoices{true, false, false}; });
    LatLong::setInAppMap([&](bool, LatLong where, QStringList labels, double accuracy) {
        calls.push_back({where, labels, accuracy});
    });
    m_opts->show_google = true;
    tool().doLocation(addr("10.1.2.3"));
    ASSERT_TRUE(toolstest::waitFor([&] { return !calls.empty(); }, 2000));
    QTest::qWait(50);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].labels, QStringList({"10.1.2.3"}));
    EXPECT_NEAR(calls[0].where.m_lat, 48.8566, 1e-4);
    EXPECT_DOUBLE_EQ(calls[0].accuracy, 20);
    LatLong::setInAppMap({});
    LatLong::setMapChoiceSource({});
}

} // namespace
