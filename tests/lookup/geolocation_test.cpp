// The geolocation service: the web path against an HTTP server on loopback (one request per
// network, failures remembered 300 s, the throttle, shutdown), the answer parse, the cache ages
// and purge, the database path over a small test database, and local addresses placed at the
// user's own position.
#include "CorenetTestEnv.h"
#include "CurrentLocation.h"
#include "GeoLocation.h"
#include "HttpServer.h"
#include "SettingsSnapshot.h"
#include "TestCityDb.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace
{
std::atomic<int64_t> g_clockOffset{0}; // microseconds added to the system clock

timeval shiftedClock()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    const int64_t us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec + g_clockOffset.load();
    return timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
}

void advance(int64_t seconds)
{
    g_clockOffset += seconds * 1000000;
}

using corenettest::waitFor;

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

std::string nine(const std::string &lat, const std::string &lng, const std::string &acc = "20")
{
    return "203.0.113.0|US|United States|California|San Jose|95141|" + lat + "|" + lng + "|" + acc;
}

class GeoLocationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_clockOffset = 0;
        Timeval::setClock(shiftedClock);
        ASSERT_TRUE(m_cache.isValid());
        // No country tables: the grid holds only what the service files into it.
        m_geo = std::make_unique<GeoLocation>(std::make_unique<GeoGrid>(m_cache.path(), QString()));
        m_geo->SetupMMDB(false, false, MaxmindDB::MMDB_UPDATE_NEVER);
        m_geo->drainQueue();
        ASSERT_FALSE(m_geo->usesDatabase());
        useServer(m_server);
    }
    void TearDown() override
    {
        m_geo.reset();
        Timeval::resetClock();
    }
    static void useServer(HttpServer &server)
    {
        const QString url = QString::fromStdString(server.base()) + QStringLiteral("/geoip3.php");
        SettingsSnapshot::update([&](SettingsSnapshot &s) { s.geoServer = url; });
    }
    static std::string path(const char *address)
    {
        return std::string("/geoip3.php?ip=") + address;
    }
    bool settled()
    {
        return waitFor([&] { return m_geo->get_stats().m_queued == 0; });
    }

    QTemporaryDir m_cache;
    HttpServer m_server;
    std::unique_ptr<GeoLocation> m_geo;
};

TEST_F(GeoLocationTest, AWebLookupIsQueuedOnceAndThenAnswered)
{
    m_server.set(path("203.0.113.0"), {200, nine("37.33", "-121.89"), 150});
    const nadr a = addr("203.0.113.0");
    EXPECT_FALSE(m_geo->locate(a, 24, 2000));
    EXPECT_FALSE(m_geo->locate(a, 24, 2000)); // already queued: nothing more
    EXPECT_EQ(m_geo->get_stats().m_queued, 1);
    ASSERT_TRUE(settled());
    const auto rec = m_geo->locate(a, 24, 2000);
    ASSERT_TRUE(rec);
    EXPECT_DOUBLE_EQ(rec->latlong.m_lat, 37.33);
    EXPECT_DOUBLE_EQ(rec->latlong.m_lng, -121.89);
    EXPECT_DOUBLE_EQ(rec->accuracy, 20);
    EXPECT_EQ(rec->netmask.prefixlen, 24);
    EXPECT_EQ(m_server.requests(path("203.0.113.0")), 1);
    const LocationStats s = m_geo->get_stats();
    EXPECT_EQ(s.m_queued, 0);
    EXPECT_EQ(s.m_fetched, 1);
    EXPECT_EQ(s.m_networks, 1);
    EXPECT_EQ(s.m_places, 1);
    EXPECT_EQ(m_geo->findplace(*rec).city, "San Jose");
    EXPECT_EQ(m_geo->phys_addr(*rec), "United States, California, San Jose, 95141");
    ASSERT_TRUE(m_geo->nearest(LatLong(37, -121)));
    EXPECT_EQ(m_geo->placeRegions().size(), 1);
}

TEST_F(GeoLocationTest, ANotFoundAnswerIsRememberedFor300Seconds)
{
    const nadr a = addr("198.51.100.0");
    EXPECT_FALSE(m_geo->locate(a, 24, 2000)); // the server does not know the path: 404
    ASSERT_TRUE(settled());
    EXPECT_EQ(m_server.requests(path("198.51.100.0")), 1);
    advance(299);
    EXPECT_FALSE(m_geo->locate(a, 24, 2000));
    EXPECT_EQ(m_geo->get_stats().m_queued, 0) << "a remembered failure queues nothing";
    advance(2);
    m_server.set(path("198.51.100.0"), {200, nine("10", "20"), 0});
    EXPECT_FALSE(m_geo->locate(a, 24, 2000));
    EXPECT_EQ(m_geo->get_stats().m_queued, 1);
    ASSERT_TRUE(settled());
    EXPECT_EQ(m_server.requests(path("198.51.100.0")), 2);
    EXPECT_TRUE(m_geo->locate(a, 24, 2000));
}

TEST_F(GeoLocationTest, AnAnswerThatDoesNotParseIsAFailure)
{
    m_server.set(path("198.51.100.0"), {200, nine("nan", "2"), 0});
    EXPECT_FALSE(m_geo->locate(addr("198.51.100.0"), 24, 2000));
    ASSERT_TRUE(settled());
    EXPECT_FALSE(m_geo->locate(addr("198.51.100.0"), 24, 2000));
    EXPECT_EQ(m_geo->get_stats().m_places, 0);
    EXPECT_EQ(m_server.requests(path("198.51.100.0")), 1);
}

// A server that never stops sending is cut off at the size of an answer line: it sees its
// connection closed having sent no more than the sockets' buffers hold, long before the
// lookup's time limit, and the network counts as not found.
TEST_F(GeoLocationTest, AnEndlessAnswerIsCutOffAtAnAnswerSize)
{
    m_server.set(path("198.51.100.0"), {200, nine("1", "2") + "|", 0, "text/plain", "", true});
    EXPECT_FALSE(m_geo->locate(addr("198.51.100.0"), 24, 60000));
    ASSERT_TRUE(waitFor([&] { return m_geo->get_stats().m_queued == 0; }, 60s));
    EXPECT_FALSE(m_geo->locate(addr("198.51.100.0"), 24, 60000));
    EXPECT_TRUE(waitFor([&] { return m_server.clientClosed() == 1; }));
    EXPECT_LT(m_server.endlessBytes(), 32LL * 1024 * 1024);
}

TEST(GeoAnswerParse, Table)
{
    struct Case {
        std::string text;
        bool failed;
        double lat = 0, lng = 0, acc = 0;
    };
    const Case cases[] = {
        {nine("37.33", "-121.89"), false, 37.33, -121.89, 20},
        {nine(" 37.33", "-121.89 ", " 5 "), false, 37.33, -121.89, 5},
        {nine("37.33", "-121.89", "many"), false, 37.33, -121.89, 0},
        {nine("37.33", "-121.89", ""), false, 37.33, -121.89, 0},
        {nine("37.33", "-121.89", "nan"), false, 37.33, -121.89, 0},
        {nine("37.33", "-121.89", "inf"), false, 37.33, -121.89, 0},
        {nine("37.33", "-121.89", "20") + "|extra|fields", false, 37.33, -121.89, 20},
        {nine("90", "180"), false, 90, 180, 20},
        {nine("-90", "-180"), false, -90, -180, 20},
        {"203.0.113.0|US|United States|California|San Jose|95141|37.33|-121.89", true},
        {"203.0.113.0||United States|California|San Jose|95141|37.33|-121.89|20", true},
        {"203.0.113.0| |United States|California|San Jose|95141|37.33|-121.89|20", true},
        {nine("nan", "2"), true},
        {nine("2", "nan"), true},
        {nine("inf", "2"), true},
        {nine("2", "-inf"), true},
        {nine("90.0001", "2"), true},
        {nine("2", "180.5"), true},
        {nine("1e400", "2"), true},
        {nine("", "2"), true},
        {nine("north", "2"), true},
        {"", true},
        {"||||||||", true},
    };
    for (const Case &c : cases) {
        LocationRec rec;
        PlaceRec place;
        const bool failed = GeoLocation::parse_geoip(addr("203.0.113.0"), 24,
                                                     QString::fromStdString(c.text), rec, &place);
        EXPECT_EQ(failed, c.failed) << c.text;
        if (failed || c.failed)
            continue;
        EXPECT_DOUBLE_EQ(rec.latlong.m_lat, c.lat) << c.text;
        EXPECT_DOUBLE_EQ(rec.latlong.m_lng, c.lng) << c.text;
        EXPECT_DOUBLE_EQ(rec.accuracy, c.acc) << c.text;
        EXPECT_EQ(place.country_code, "US");
        EXPECT_EQ(place.postal_code, "95141");
    }
}

TEST_F(GeoLocationTest, WebRequestsAreThrottledTo10PerSecond)
{
    const char *addresses[] = {"203.0.113.0", "203.0.113.8", "203.0.113.16", "203.0.113.24",
                               "203.0.113.32"};
    for (const char *a : addresses)
        m_server.set(path(a), {200, nine("1", "1"), 0});
    const auto start = std::chrono::steady_clock::now();
    for (const char *a : addresses)
        EXPECT_FALSE(m_geo->locate(addr(a), 29, 2000));
    ASSERT_TRUE(waitFor([&] { return m_server.total() == 5; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The fifth request may leave no sooner than 4 x 100 ms after the first.
    EXPECT_GE(elapsed, 400ms);
    ASSERT_TRUE(settled());
    for (const char *a : addresses)
        EXPECT_TRUE(m_geo->locate(addr(a), 29, 2000)) << a;
}

TEST_F(GeoLocationTest, TheServerIsTheOneSetWhenTheLookupWasQueued)
{
    HttpServer other;
    m_server.set(path("203.0.113.0"), {200, nine("1", "1"), 300});
    m_server.set(path("203.0.113.64"), {200, nine("2", "2"), 0});
    EXPECT_FALSE(m_geo->locate(addr("203.0.113.0"), 26, 2000));
    EXPECT_FALSE(m_geo->locate(addr("203.0.113.64"), 26, 2000));
    useServer(other); // while the first request is still on the wire
    ASSERT_TRUE(settled());
    EXPECT_EQ(m_server.total(), 2);
    EXPECT_EQ(other.total(), 0);
    EXPECT_TRUE(m_geo->locate(addr("203.0.113.64"), 26, 2000));
}

TEST_F(GeoLocationTest, ShutdownDropsQueuedLookupsAndWaitsForTheOneInFlight)
{
    for (int i = 0; i < 50; ++i) {
        const std::string a = "198.51.100." + std::to_string(i * 4);
        m_server.set(path(a.c_str()), {200, nine("3", "3"), 400});
        EXPECT_FALSE(m_geo->locate(addr(a.c_str()), 30, 5000));
    }
    EXPECT_EQ(m_geo->get_stats().m_queued, 50);
    ASSERT_TRUE(waitFor([&] { return m_server.total() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    m_geo->waitforlocate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(m_geo->get_stats().m_queued, 0);
    m_geo->drainQueue(); // the dropped closures run and ask nothing
    EXPECT_LE(m_server.total(), 2);
    // A dropped lookup is asked again by the next call.
    EXPECT_FALSE(m_geo->locate(addr("198.51.100.196"), 30, 5000));
    EXPECT_EQ(m_geo->get_stats().m_queued, 1);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(m_geo->locate(addr("198.51.100.196"), 30, 5000));
}

TEST_F(GeoLocationTest, WaitWithNothingQueuedReturnsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    m_geo->waitforlocate();
    // Far below a lookup's time-out, far above what a loaded machine adds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(GeoLocationTest, PurgeByAgeKeepsEntriesInUse)
{
    m_server.set(path("203.0.113.0"), {200, nine("1", "1"), 0});
    m_server.set(path("203.0.113.128"), {200, nine("2", "2"), 0});
    m_geo->locate(addr("203.0.113.0"), 25, 2000);
    m_geo->locate(addr("203.0.113.128"), 25, 2000);
    ASSERT_TRUE(settled());
    for (int minute = 0; minute < 61; ++minute) {
        advance(60);
        ASSERT_TRUE(m_geo->locate(addr("203.0.113.0"), 25, 2000)) << minute;
    }
    m_geo->purge(3600000);
    EXPECT_EQ(m_geo->get_stats().m_networks, 1);
    EXPECT_TRUE(m_geo->locate(addr("203.0.113.0"), 25, 2000));
    EXPECT_FALSE(m_geo->locate(addr("203.0.113.128"), 25, 2000)); // gone: asked again
    ASSERT_TRUE(settled());

    m_geo->purge(0);
    const LocationStats s = m_geo->get_stats();
    EXPECT_EQ(s.m_networks, 0);
    EXPECT_EQ(s.m_places, 0);
}

TEST_F(GeoLocationTest, LocalAddressesAreAtTheUsersPosition)
{
    // The user's position, as the position source reports it, and its place.
    struct Here : CurrentLocation {
        std::optional<PlaceRec> reverseGeocode(LatLong) override
        {
            return PlaceRec{0, 0, "FR", "France", "Ile-de-France", "Paris", "75001"};
        }
    } here;
    QGeoPositionInfo fix(QGeoCoordinate(48.8566, 2.3522), QDateTime::currentDateTimeUtc());
    fix.setAttribute(QGeoPositionInfo::HorizontalAccuracy, 65);
    here.didUpdateLocations({fix});
    ASSERT_TRUE(CurrentLocation::published().have_place);

    const int places = m_geo->get_stats().m_places;
    for (int i = 0; i < 2; ++i) {
        const auto rec = m_geo->locate(addr("127.0.0.0"), 24, 2000);
        ASSERT_TRUE(rec);
        EXPECT_NEAR(rec->latlong.m_lat, 48.8566, 1e-9);
        EXPECT_NEAR(rec->accuracy, 0.065, 1e-12);
        EXPECT_EQ(rec->netmask.prefixlen, 24);
    }
    const LocationStats s = m_geo->get_stats();
    EXPECT_EQ(s.m_places, places + 1) << "the user's place is filed once";
    EXPECT_EQ(s.m_networks, 0);
    EXPECT_EQ(s.m_lookups, 0);
    EXPECT_EQ(s.m_queued, 0);
    EXPECT_EQ(m_server.total(), 0);
}

TEST_F(GeoLocationTest, WithoutAPositionALocalAddressIsLookedUpAsAnyOther)
{
    ASSERT_FALSE(CurrentLocation::published().have_location);
    EXPECT_FALSE(m_geo->locate(addr("127.0.0.0"), 24, 2000));
    EXPECT_EQ(m_geo->get_stats().m_queued, 1);
    ASSERT_TRUE(settled());
}

class GeoDatabaseTest : public GeoLocationTest
{
protected:
    static void SetUpTestSuite() { s_city.make("geoloc"); }
    static void TearDownTestSuite() { s_city.remove(); }
    static lookuptest::TestCityDb s_city;
};
lookuptest::TestCityDb GeoDatabaseTest::s_city;

TEST_F(GeoDatabaseTest, TheDatabaseAnswersAtOnceAndItsMissesAreCached)
{
    // Back to the database (closed: SetupMMDB with use and nothing to refresh opens the cache
    // directory's file, which the test does not have), then the test database opened directly.
    m_geo->SetupMMDB(true, false, MaxmindDB::MMDB_UPDATE_NEVER);
    m_geo->drainQueue();
    ASSERT_TRUE(m_geo->usesDatabase());
    mmdb_close();
    EXPECT_FALSE(m_geo->locate(addr("10.1.0.0"), 24, 2000));
    EXPECT_EQ(m_geo->get_stats().m_networks, 0) << "no database: nothing cached";

    ASSERT_EQ(mmdb_open(s_city.path.c_str()), 0);
    const auto rec = m_geo->locate(addr("10.1.0.0"), 24, 2000);
    ASSERT_TRUE(rec);
    EXPECT_NEAR(rec->latlong.m_lat, 48.8566, 1e-3);
    EXPECT_EQ(m_geo->findplace(*rec).city, "Paris");
    EXPECT_TRUE(m_geo->locate(addr("10.1.0.0"), 24, 2000));
    EXPECT_FALSE(m_geo->locate(addr("10.9.0.0"), 24, 2000)); // not in the database
    EXPECT_FALSE(m_geo->locate(addr("10.9.0.0"), 24, 2000));
    const LocationStats s = m_geo->get_stats();
    EXPECT_EQ(s.m_networks, 2);
    EXPECT_EQ(s.m_fetched, 2);
    EXPECT_EQ(s.m_hits, 2);
    EXPECT_EQ(s.m_queued, 0);
    EXPECT_EQ(m_server.total(), 0);
}

TEST(LocationRecTest, EqualAndHashedByTheNetworkAddress)
{
    LocationRec a, b, c;
    a.netmask = {addr("203.0.113.0"), 24};
    b.netmask = {addr("203.0.113.0"), 16};
    b.latlong = LatLong(1, 2);
    c.netmask = {addr("203.0.113.1"), 24};
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, c);
    EXPECT_EQ(QSet<LocationRec>({a, b, c}).size(), 2);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir xdg;
    for (const char *name : {"cache", "state", "config", "share"})
        QDir().mkpath(xdg.filePath(name));
    qputenv("XDG_CACHE_HOME", xdg.filePath("cache").toUtf8());
    qputenv("XDG_STATE_HOME", xdg.filePath("state").toUtf8());
    qputenv("XDG_CONFIG_HOME", xdg.filePath("config").toUtf8());
    // No resources: the database setup finds neither a bundled database nor a script.
    qputenv("PATHLARK_SHARE_DIR", xdg.filePath("share").toUtf8());
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
        qunsetenv(v);
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
