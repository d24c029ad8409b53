// The geolocation services in the application: the Trace and Ping pane's database, download,
// position and map controls, the start-up steps that prepare the database and start position
// tracking, the shutdown step that waits for web lookups, and the GeoLite2 notice in the About
// box. Offscreen, with a real test helper on a temporary socket.
#include "FeaturePanes.h"
#include "AppTestEnv.h"
#include "HelperProcess.h"
#include "HttpServer.h"

#include "AppDelegate.h"
#include "CurrentLocation.h"
#include "Defaults.h"
#include "GeoLocation.h"
#include "LatLong.h"
#include "Logger.h"
#include "MaxmindDB.h"
#include "Preferences.h"
#include "PreferencesTracePing.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>

namespace
{

QString readLog()
{
    QFile f(Logger::directory() + "/" + Logger::TMP_LOG);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A position source that only counts its starts and stops.
class CountingSource : public QGeoPositionInfoSource
{
public:
    explicit CountingSource(QObject *parent) : QGeoPositionInfoSource(parent) {}
    QGeoPositionInfo lastKnownPosition(bool) const override { return {}; }
    PositioningMethods supportedPositioningMethods() const override
    {
        return AllPositioningMethods;
    }
    int minimumUpdateInterval() const override { return 0; }
    Error error() const override { return NoError; }
    void startUpdates() override { ++starts; }
    void stopUpdates() override { ++stops; }
    void requestUpdate(int) override {}
    static inline int starts = 0;
    static inline int stops = 0;
};

class GeoWiringTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        CurrentLocation::setSourceFactory(
            [](QObject *parent) { return new CountingSource(parent); });
    }
    void SetUp() override
    {
        Preferences::destroyShared();
        apptest::keepPublicAddressLocal();
    }
    void TearDown() override
    {
        CurrentLocation::shared().stop();
        Preferences::destroyShared();
    }
    static void settle() { GeoLocation::shared().drainQueue(); }
};

TEST_F(GeoWiringTest, TheTraceAndPingPaneDrivesTheGeolocationServices)
{
    Preferences &p = Preferences::shared();
    p.loadPreferences();
    PreferencesTracePing *tp = p.prefsTracePing;
    EXPECT_FALSE(tp->m_refresh_mmdb->isHidden());
    EXPECT_FALSE(tp->m_use_location_services->isHidden());

    // The database box switches between the database and the web server.
    ASSERT_TRUE(tp->m_use_mmdb->isChecked());
    tp->m_use_mmdb->click();
    settle();
    EXPECT_FALSE(GeoLocation::shared().usesDatabase());
    tp->m_use_mmdb->click();
    settle();
    EXPECT_TRUE(GeoLocation::shared().usesDatabase());

    // The download settings reach the refresh; a refresh from a closed loopback port fails and
    // keeps what there was.
    tp->m_mmdb_url->setText("http://127.0.0.1:9/GeoLite2-City.tar.gz");
    tp->m_mmdb_account->setText("12345");
    tp->m_mmdb_key->setText("secret key");
    const MmdbSource source = MaxmindDB::source();
    EXPECT_EQ(source.url, "http://127.0.0.1:9/GeoLite2-City.tar.gz");
    EXPECT_EQ(source.account, "12345");
    EXPECT_EQ(source.key, "secret key");
    tp->m_refresh_mmdb->click();
    settle();
    EXPECT_TRUE(readLog().contains("MaxMind data update failed, keeping the old database"));
    EXPECT_FALSE(readLog().contains("secret key"));
    tp->save();
    EXPECT_EQ(Defaults::shared().loadString("PREFS_MMDB_Account", {}), "12345");

    // The position box starts and stops tracking.
    const int starts = CountingSource::starts, stops = CountingSource::stops;
    tp->m_use_location_services->click();
    EXPECT_EQ(CountingSource::starts, starts + 1);
    EXPECT_TRUE(CurrentLocation::shared().m_updating);
    tp->m_use_location_services->click();
    EXPECT_GT(CountingSource::stops, stops);
    EXPECT_FALSE(CurrentLocation::shared().m_updating);

    // The map boxes decide where a location is shown.
    int shown = 0;
    LatLong::setInAppMap([&shown](bool, LatLong, QStringList, double) { ++shown; });
    tp->m_map_detail_apple->setChecked(false);
    tp->m_map_detail_google->setChecked(false);
    tp->m_map_detail_pathlark->setChecked(true);
    LatLong(48.85, 2.35).show_on_map(false, {"Paris"}, 1);
    EXPECT_EQ(shown, 1);
    tp->m_map_detail_pathlark->setChecked(false);
    LatLong(48.85, 2.35).show_on_map(false, {"Paris"}, 1);
    EXPECT_EQ(shown, 1);
    LatLong::setInAppMap({});
}

TEST_F(GeoWiringTest, StartUpAndShutdown)
{
    helpertest::HelperProcess helper("");
    setenv("PATHLARK_HELPER_SOCKET", helper.socket().c_str(), 1);
    Defaults::shared().saveBool("PREFS_UseMMDB", false);
    Defaults::shared().saveBool("PREFS_UseLocationServices", true);
    HttpServer server;

    const int starts = CountingSource::starts;
    auto delegate = std::make_unique<AppDelegate>();
    delegate->applicationDidFinishLaunching();
    // Step 7 prepared the database with the pane's choice (the web server), step 13 started
    // position tracking.
    settle();
    EXPECT_FALSE(GeoLocation::shared().usesDatabase());
    EXPECT_EQ(CountingSource::starts, starts + 1);

    // Slow web lookups queued at quit: shutdown waits only for the one on the wire.
    PreferencesTracePing *tp = Preferences::shared().prefsTracePing;
    tp->m_geo_server->setText(QString::fromStdString(server.base()) + "/geoip3.php");
    for (int i = 0; i < 20; ++i) {
        const std::string a = "198.51.100." + std::to_string(i * 8);
        server.set("/geoip3.php?ip=" + a, {200, "x|US|||||1|1|1", 500});
        nadr addr{};
        ASSERT_NE(string_to_address(a.c_str(), &addr), nullptr);
        GeoLocation::shared().locate(addr, 29, 5000);
    }
    ASSERT_TRUE(apptest::waitFor([&] { return server.total() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    delegate->applicationWillTerminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(GeoLocation::shared().get_stats().m_queued, 0);
    settle();
    EXPECT_LE(server.total(), 2);
    EXPECT_NE(helper.waitExit(std::chrono::seconds(10)), -1);
    delegate.reset();
    unsetenv("PATHLARK_HELPER_SOCKET");
}

TEST_F(GeoWiringTest, TheAboutBoxCarriesTheGeoLiteNotice)
{
    AppDelegate delegate;
    QString text;
    QTimer::singleShot(0, [&text] {
        apptest::waitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            text = box->text();
            box->accept();
        }
    });
    delegate.showAbout();
    EXPECT_TRUE(text.contains("This product includes GeoLite2 data created by MaxMind"));
    EXPECT_TRUE(text.contains("CC BY-SA 4.0"));
}

} // namespace

PATHLARK_APP_TEST_MAIN()
