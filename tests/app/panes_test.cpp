// The settings window's panes: first-start defaults, enable rules, stepper bounds, the stored
// groups of the trace and ping pane, the accessors read from another thread while the GUI
// changes them, and the desktop pane's announcements.
#include "FeaturePanes.h"
#include "AppTestEnv.h"

#include "Bus.h"
#include "Defaults.h"
#include "ExternalIP.h"
#include "GeoLocation.h"
#include "LaunchAtLogin.h"
#include "NumberStepper.h"
#include "Preferences.h"
#include "PreferencesDesktop.h"
#include "PreferencesGeneral.h"
#include "PreferencesTracePing.h"
#include "SettingsSnapshot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>

#include <atomic>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace
{

const QStringList kAllKeys = {
    "PREFS_LaunchAtLogin",    "PREFS_ShowStatus",          "PREFS_menubar_type2",
    "PREFS_LanDiscovery",     "PREFS_CheckBogons",         "PREFS_UseExtIP",
    "PREFS_Ext_IP_url",       "PREFS_ResumeFlowMonitor",   "PREFS_StartBackground",
    "PREFS_ShowTimestamp",    "PREFS_DNS_Timout",          "PREFS_desktopProvider",
    "PREFS_desktopFillStyle", "PREFS_desktopFillColor",    "PREFS_UseMMDB",
    "PREFS_MMDB_Update",      "PREFS_Geo_Server",          "PREFS_Geo_IPV4_Mask",
    "PREFS_Geo_IPV6_Mask",    "PREFS_UsePathlarkMaps",     "PREFS_UseAppleMaps",
    "PREFS_UseGoogleMaps",    "PREFS_UseLocationServices", "Preferences"};

// A first start: nothing stored, a new settings window.
class PanesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Preferences::destroyShared();
        for (const QString &k : kAllKeys)
            Defaults::shared().remove(k);
        LaunchAtLogin().unlinkAgent();
        apptest::keepPublicAddressLocal();
    }
    void TearDown() override
    {
        Preferences::destroyShared();
        // The public-address request the load started (to a closed loopback port) ends before
        // the process does: one still out at exit meets a network stack already gone. So does
        // the database set-up the "local database" box starts (a copy of the bundled database):
        // the application's quit waits for it the same way.
        EXPECT_TRUE(apptest::waitFor([] { return !ExternalIP::shared().busy(); }));
        GeoLocation::shared().drainQueue();
    }
    Preferences &loaded()
    {
        Preferences &p = Preferences::shared();
        p.loadPreferences();
        return p;
    }
};

// Counts DESKTOP_PREFS_KEY messages.
class DesktopListener final : public Listener
{
public:
    void listenForMessage(const QString &, const BusObject &object) override
    {
        if (std::any_cast<PreferencesDesktopUpdate>(&object) != nullptr)
            ++count;
    }
    QString listenDescription() const override { return QStringLiteral("desktop test listener"); }
    std::atomic<int> count{0};
};

} // namespace

TEST_F(PanesTest, FirstStartWritesTheDefaultsOfEveryPane)
{
    loaded();
    Defaults &d = Defaults::shared();
    struct BoolKey {
        const char *key;
        bool value;
    };
    for (const BoolKey &k : {BoolKey{"PREFS_LaunchAtLogin", false},
                             {"PREFS_ShowStatus", false},
                             {"PREFS_LanDiscovery", true},
                             {"PREFS_CheckBogons", false},
                             {"PREFS_UseExtIP", true},
                             {"PREFS_ResumeFlowMonitor", true},
                             {"PREFS_StartBackground", false},
                             {"PREFS_ShowTimestamp", true}}) {
        SCOPED_TRACE(k.key);
        ASSERT_TRUE(d.contains(k.key));
        EXPECT_EQ(d.loadBool(k.key, !k.value), k.value);
    }
    EXPECT_EQ(d.loadInteger("PREFS_DNS_Timout", -1), 5000);
    EXPECT_EQ(d.loadInteger("PREFS_menubar_type2", -1), 1);
    EXPECT_EQ(d.loadString("PREFS_Ext_IP_url", {}), "http://127.0.0.1:9/");
    // The desktop and trace panes write at their saves (a change, or quit).
    Preferences::shared().savePreferences();
    EXPECT_EQ(d.loadInteger("PREFS_desktopProvider", -1), 1024);
    EXPECT_EQ(d.loadInteger("PREFS_desktopFillStyle", -1), 1);
    EXPECT_EQ(d.loadInteger("PREFS_Geo_IPV4_Mask", -1), 24);
    EXPECT_EQ(d.loadInteger("PREFS_Geo_IPV6_Mask", -1), 64);
    EXPECT_EQ(d.loadString("PREFS_Geo_Server", {}), DEFAULT_GEOSERVER);
    EXPECT_TRUE(d.loadString("PREFS_Geo_Server", {}).endsWith("/geoip3.php"));
    const QVariantMap groups = d.loadDictionary("Preferences", {});
    EXPECT_EQ(groups.value("pingnumbers").toMap().value("maxpings").toInt(), 5);
}

TEST_F(PanesTest, AccessorsOnAFirstStart)
{
    Preferences &p = loaded();
    EXPECT_EQ(Preferences::dnsTimeout(), 5000);
    EXPECT_EQ(p.prefsTracePing->maskLength(AF_INET), 24);
    EXPECT_EQ(p.prefsTracePing->maskLength(AF_INET6), 64);
    EXPECT_EQ(Preferences::menubarDisplay(), 1);
    EXPECT_EQ(Preferences::geoServer(), DEFAULT_GEOSERVER);
    EXPECT_TRUE(p.prefsTracePing->m_map_detail_pathlark->isChecked());
    EXPECT_FALSE(p.prefsTracePing->m_map_detail_apple->isChecked());
    EXPECT_FALSE(p.prefsTracePing->m_map_detail_google->isChecked());

    const SettingsGroup trace = p.prefsTracePing->getSettings("tracenumbers");
    EXPECT_EQ(trace,
              (SettingsGroup{{"maxhops", 30}, {"probes", 3}, {"timeout", 1000}, {"payload", 64}}));
    const SettingsGroup ping = p.prefsTracePing->getSettings("pingnumbers");
    EXPECT_EQ(ping, (SettingsGroup{{"max_ttl", 64},
                                   {"timeout", 2000},
                                   {"delay", 1000},
                                   {"packet_size", 64},
                                   {"maxpings", 5}}));
    EXPECT_EQ(p.prefsTracePing->getSettings("trace").keys().size(), 3);
    EXPECT_EQ(p.prefsTracePing->getSettings("ping").keys().size(), 2);
    for (const char *name : {"", "Trace", "pings", "numbers"})
        EXPECT_TRUE(p.prefsTracePing->getSettings(name).isEmpty()) << name;
}

TEST_F(PanesTest, StepperBounds)
{
    Preferences &p = loaded();
    PreferencesTracePing *tp = p.prefsTracePing;
    struct Row {
        const char *name;
        NumberStepper *stepper;
        int min, max, step, def;
    };
    const Row rows[] = {
        {"dns", p.prefsGeneral->m_dns_timeout, 0, 1000000, 100, 5000},
        {"ipv4", tp->m_ipv4_mask, 0, 32, 1, 24},
        {"ipv6", tp->m_ipv6_mask, 0, 128, 1, 64},
        {"maxhops", tp->m_trace_maxhops, 1, 255, 1, 30},
        {"probes", tp->m_trace_probes, 1, 16, 1, 3},
        {"trace timeout", tp->m_trace_timeout, 0, 1000000, 100, 1000},
        {"payload", tp->m_trace_payload, 0, 65535, 10, 64},
        {"max_ttl", tp->m_ping_max_ttl, 1, 255, 1, 64},
        {"ping timeout", tp->m_ping_timeout, 1, 1000000, 1, 2000},
        {"delay", tp->m_ping_delay, 0, 1000000, 100, 1000},
        {"packet_size", tp->m_ping_packet_size, 0, 65535, 1, 64},
        {"maxpings", tp->m_ping_maxpings, 1, 1000000, 1, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.stepper, nullptr);
        EXPECT_EQ(r.stepper->integerValue(), r.def);
        EXPECT_EQ(r.stepper->increment(), r.step);
        r.stepper->spinBox()->stepUp();
        EXPECT_EQ(r.stepper->integerValue(), std::min(r.def + r.step, r.max));
        r.stepper->setIntegerValue(r.max + 1);
        EXPECT_EQ(r.stepper->integerValue(), r.max);
        r.stepper->spinBox()->stepUp();
        EXPECT_EQ(r.stepper->integerValue(), r.max);
        r.stepper->setIntegerValue(r.min - 1);
        EXPECT_EQ(r.stepper->integerValue(), r.min);
        r.stepper->spinBox()->stepDown();
        EXPECT_EQ(r.stepper->integerValue(), r.min);
    }
}

TEST_F(PanesTest, EnableRules)
{
    Preferences &p = loaded();
    PreferencesGeneral *g = p.prefsGeneral;
    PreferencesTracePing *tp = p.prefsTracePing;
    struct Rule {
        const char *name;
        QCheckBox *box;
        QList<QWidget *> onWhenTicked;
        QList<QWidget *> offWhenTicked;
    };
    const Rule rules[] = {
        {"public address", g->m_use_ext_ip, {g->m_external_ip_url, g->m_refresh_external_ip}, {}},
        {"menu bar", g->m_show_status_bar, {g->m_menubar_display}, {}},
        {"local database",
         tp->m_use_mmdb,
         {tp->m_refresh_mmdb, tp->m_mmdb_update_interval},
         {tp->m_geo_server}},
        {"shorten names",
         tp->m_trace_use_maxname,
         {tp->m_trace_maxname, tp->m_trace_maxname_label},
         {}},
        {"continuous ping",
         tp->m_ping_continuous,
         {},
         {tp->m_ping_maxpings, tp->m_ping_maxpings_label}},
    };
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.name);
        for (bool ticked : {true, false, true}) {
            if (r.box->isChecked() != ticked)
                r.box->click(); // the user's click runs the pane's action
            ASSERT_EQ(r.box->isChecked(), ticked);
            for (QWidget *w : r.onWhenTicked)
                EXPECT_EQ(w->isEnabled(), ticked) << w->objectName().toStdString();
            for (QWidget *w : r.offWhenTicked)
                EXPECT_EQ(w->isEnabled(), !ticked) << w->objectName().toStdString();
        }
    }
}

TEST_F(PanesTest, StoredGroupsChangeOnlyTheirControls)
{
    // Only "pingnumbers"/"maxpings" stored, with keys that name no control and values of the
    // wrong kind beside it.
    Defaults::shared().saveDictionary(
        "Preferences",
        QVariantMap{{"pingnumbers", QVariantMap{{"maxpings", 10}, {"nosuchkey", 3}}},
                    {"trace", QStringLiteral("not a group")},
                    {"tracenumbers", QVariantMap{{"maxhops", QStringLiteral("x")}}}});
    PreferencesTracePing *tp = loaded().prefsTracePing;
    EXPECT_EQ(tp->getSettings("pingnumbers").value("maxpings"), 10);
    EXPECT_FALSE(tp->getSettings("pingnumbers").contains("nosuchkey"));
    EXPECT_EQ(tp->getSettings("pingnumbers").value("max_ttl"), 64);
    EXPECT_EQ(tp->getSettings("tracenumbers").value("maxhops"), 30);
    EXPECT_EQ(tp->getSettings("trace"), tp->default_trace_values);
    tp->restorePingDefaults();
    EXPECT_EQ(tp->getSettings("pingnumbers").value("maxpings"), 5);
}

TEST_F(PanesTest, ZeroFillOfEachGroupIsItsOwnBox)
{
    PreferencesTracePing *tp = loaded().prefsTracePing;
    tp->m_ping_zerofill->setChecked(true);
    tp->m_trace_zerofill->setChecked(false);
    EXPECT_EQ(tp->getSettings("ping").value("zerofill"), 1);
    EXPECT_EQ(tp->getSettings("trace").value("zerofill"), 0);
}

TEST_F(PanesTest, SaveThenLoadRestoresEveryControl)
{
    {
        Preferences &p = loaded();
        PreferencesTracePing *tp = p.prefsTracePing;
        tp->m_use_mmdb->setChecked(false);
        tp->m_mmdb_update_interval->setCurrentIndex(2);
        tp->m_geo_server->setText("http://127.0.0.1:1/geoip3.php");
        tp->m_ipv4_mask->setIntegerValue(16);
        tp->m_ipv6_mask->setIntegerValue(48);
        tp->m_map_detail_google->setChecked(true);
        tp->m_trace_maxhops->setIntegerValue(12);
        tp->m_trace_use_maxname->setChecked(true);
        tp->m_trace_maxname->setText("25");
        tp->m_ping_continuous->setChecked(true);
        tp->m_ping_delay->setIntegerValue(300);
        p.prefsGeneral->m_dns_timeout->setIntegerValue(700);
        p.savePreferences();
    }
    Preferences::destroyShared();
    Preferences &p = loaded();
    PreferencesTracePing *tp = p.prefsTracePing;
    EXPECT_FALSE(tp->m_use_mmdb->isChecked());
    EXPECT_EQ(tp->m_mmdb_update_interval->currentIndex(), 2);
    EXPECT_EQ(Preferences::geoServer(), "http://127.0.0.1:1/geoip3.php");
    EXPECT_EQ(tp->maskLength(AF_INET), 16);
    EXPECT_EQ(tp->maskLength(AF_INET6), 48);
    EXPECT_TRUE(tp->m_map_detail_google->isChecked());
    EXPECT_EQ(tp->getSettings("tracenumbers").value("maxhops"), 12);
    EXPECT_EQ(tp->getSettings("trace").value("use_maxname"), 1);
    EXPECT_EQ(tp->getSettings("trace").value("maxname"), 25);
    EXPECT_EQ(tp->getSettings("ping").value("continuous"), 1);
    EXPECT_EQ(tp->getSettings("pingnumbers").value("delay"), 300);
    EXPECT_EQ(Preferences::dnsTimeout(), 700);
    EXPECT_FALSE(tp->m_ping_maxpings->isEnabled());
}

// A change in the panes whose controls are read live reaches the settings file within seconds,
// with no quit and no save of the whole window.
TEST_F(PanesTest, EveryChangeReachesTheFileWithinSeconds)
{
    Preferences &p = loaded();
    PreferencesTracePing *tp = p.prefsTracePing;
    const QString tiles = QStringLiteral("http://127.0.0.1:8/{z}/{x}/{y}.png");
    tp->m_tile_url[0]->setText(tiles);
    tp->m_geo_server->setText("http://127.0.0.1:1/geoip3.php");
    tp->m_map_detail_apple->setChecked(true);
    tp->m_mmdb_update_interval->setCurrentIndex(2);
    tp->m_trace_maxhops->setIntegerValue(12);
    p.prefsGeneral->m_dns_timeout->setIntegerValue(700);

    const auto stored = [](const QString &key) {
        return QSettings(Defaults::shared().path(), QSettings::IniFormat).value(key);
    };
    const struct {
        const char *key;
        QString value;
    } cases[] = {{"PREFS_TileMapURL", tiles},
                 {"PREFS_Geo_Server", "http://127.0.0.1:1/geoip3.php"},
                 {"PREFS_UseAppleMaps", "true"},
                 {"PREFS_MMDB_Update", "2"},
                 {"PREFS_DNS_Timout", "700"}};
    EXPECT_TRUE(apptest::waitFor(
        [&] {
            for (const auto &c : cases)
                if (stored(c.key).toString() != c.value)
                    return false;
            return true;
        },
        5000));
    for (const auto &c : cases)
        EXPECT_EQ(stored(c.key).toString(), c.value) << c.key;
    const QVariantMap numbers = stored("Preferences").toMap().value("tracenumbers").toMap();
    EXPECT_EQ(numbers.value("maxhops").toInt(), 12);
}

TEST_F(PanesTest, OutOfRangeStoredValuesAreClamped)
{
    Defaults::shared().saveInteger("PREFS_DNS_Timout", 99999999);
    Defaults::shared().saveInteger("PREFS_Geo_IPV4_Mask", -4);
    Defaults::shared().saveInteger("PREFS_menubar_type2", 7);
    Preferences &p = loaded();
    EXPECT_EQ(Preferences::dnsTimeout(), 1000000);
    EXPECT_EQ(p.prefsTracePing->maskLength(AF_INET), 0);
    EXPECT_EQ(Preferences::menubarDisplay(), 1);
}

// Other threads read the published snapshot: never a widget, never a wait for the GUI thread.
// Every value a reader sees is one the GUI set, and the readers keep going while the GUI thread
// is busy.
TEST_F(PanesTest, AccessorsFromAWorkerWhileTheGuiChangesThem)
{
    Preferences &p = loaded();
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::mutex seenMutex;
    std::set<int> seenTimeouts, seenMasks;
    std::thread reader([&] {
        while (!stop) {
            const int t = Preferences::dnsTimeout();
            const int m = p.prefsTracePing->maskLength(AF_INET);
            const SettingsGroup g = p.prefsTracePing->getSettings("pingnumbers");
            (void)Preferences::geoServer();
            {
                std::lock_guard<std::mutex> hold(seenMutex);
                seenTimeouts.insert(t);
                seenMasks.insert(m);
            }
            if (g.size() != 5)
                ADD_FAILURE() << "incomplete group";
            ++reads;
        }
    });
    for (int i = 0; i <= 200; ++i) {
        p.prefsGeneral->m_dns_timeout->setIntegerValue(1000 + 100 * (i % 10));
        p.prefsTracePing->m_ipv4_mask->setIntegerValue(8 + i % 17);
        p.prefsTracePing->m_ping_delay->setIntegerValue(100 * (i % 7));
    }
    // The GUI thread blocks; the reader must not wait for it.
    const long before = reads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads < before + 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long during = reads - before;
    stop = true;
    reader.join();
    EXPECT_GE(during, 100);
    for (int t : seenTimeouts)
        EXPECT_TRUE(t == 5000 || (t >= 1000 && t <= 1900 && t % 100 == 0)) << t;
    for (int m : seenMasks)
        EXPECT_TRUE(m == 24 || (m >= 8 && m <= 24)) << m;
    // A change is seen by the next read on any thread.
    p.prefsGeneral->m_dns_timeout->setIntegerValue(4200);
    int seen = 0;
    std::thread([&] { seen = Preferences::dnsTimeout(); }).join();
    EXPECT_EQ(seen, 4200);
}

TEST_F(PanesTest, DesktopProviderButtons)
{
    DesktopListener listener;
    AddListener(DESKTOP_PREFS_KEY, &listener);
    PreferencesDesktop *dp = loaded().prefsDesktop;
    EXPECT_EQ(dp->m_provider, 1024);
    EXPECT_TRUE(dp->m_use_default->isChecked());
    EXPECT_FALSE(dp->m_use_map->isChecked());
    EXPECT_FALSE(dp->m_use_localnetwork->isChecked());
    EXPECT_FALSE(dp->m_use_flow_treemap->isChecked());
    // The map, the local network map and the flow treemap can each be the picture.
    for (QRadioButton *b :
         {dp->m_use_default, dp->m_use_map, dp->m_use_localnetwork, dp->m_use_flow_treemap})
        EXPECT_FALSE(b->isHidden()) << b->objectName().toStdString();
    apptest::waitFor([] { return false; }, 100); // any earlier broadcasts are delivered
    listener.count = 0;

    dp->m_use_map->setEnabled(true);
    dp->m_use_map->click();
    EXPECT_EQ(Defaults::shared().loadInteger("PREFS_desktopProvider", 0), 1025);
    EXPECT_TRUE(dp->m_use_map->isChecked());
    EXPECT_FALSE(dp->m_use_default->isChecked());
    EXPECT_TRUE(apptest::waitFor([&] { return listener.count >= 1; }));
    apptest::waitFor([] { return false; }, 200);
    EXPECT_EQ(listener.count, 1);

    // The save at quit announces once more.
    dp->save();
    EXPECT_TRUE(apptest::waitFor([&] { return listener.count >= 2; }));
    apptest::waitFor([] { return false; }, 200);
    EXPECT_EQ(listener.count, 2);
    RemoveListener(DESKTOP_PREFS_KEY, &listener);
}

TEST_F(PanesTest, DesktopProviderThatMatchesNoButton)
{
    Defaults::shared().saveInteger("PREFS_desktopProvider", 4711);
    PreferencesDesktop *dp = loaded().prefsDesktop;
    EXPECT_EQ(dp->m_provider, 4711);
    for (QRadioButton *b :
         {dp->m_use_default, dp->m_use_map, dp->m_use_localnetwork, dp->m_use_flow_treemap})
        EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
}

TEST_F(PanesTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry)
{
    PreferencesGeneral *g = loaded().prefsGeneral;
    const LaunchAtLogin agent;
    EXPECT_TRUE(agent.path().startsWith(apptest::xdgRoot() + "/config/autostart/"));
    EXPECT_FALSE(QFile::exists(agent.path()));
    g->m_launch_login->click();
    ASSERT_TRUE(QFile::exists(agent.path()));
    EXPECT_TRUE(agent.agentIsValid());
    EXPECT_TRUE(Defaults::shared().loadBool("PREFS_LaunchAtLogin", false));
    QFile f(agent.path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains(("Exec=" + QCoreApplication::applicationFilePath()).toUtf8()));
    f.close();
    g->m_launch_login->click();
    EXPECT_FALSE(QFile::exists(agent.path()));
}

TEST_F(PanesTest, AStaleAutostartEntryIsNotValid)
{
    const LaunchAtLogin agent;
    QDir().mkpath(QFileInfo(agent.path()).absolutePath());
    QFile f(agent.path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nExec=/nonexistent/Pathlark\n");
    f.close();
    EXPECT_FALSE(agent.agentIsValid());
    agent.unlinkAgent();
    EXPECT_FALSE(QFile::exists(agent.path()));
}

PATHLARK_APP_TEST_MAIN()
