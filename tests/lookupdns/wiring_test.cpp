// The lookup services inside the application: the DNS cache cleaner runs from start-up to
// shutdown, and the General pane's bogon box and flush button drive the bogon service and the
// DNS cache. Offscreen, with a test helper and temporary XDG directories.
#include "FeaturePanes.h"
#include "AppTestEnv.h"

#include "HelperProcess.h"

#include "AppDelegate.h"
#include "Bogons.h"
#include "CacheDNS.h"
#include "Defaults.h"
#include "Preferences.h"
#include "PreferencesGeneral.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>

namespace
{

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

TEST(LookupWiring, CleanerRunsFromStartUpToShutdown)
{
    helpertest::HelperProcess helper("");
    setenv("PATHLARK_HELPER_SOCKET", helper.socket().c_str(), 1);
    apptest::keepPublicAddressLocal();
    EXPECT_FALSE(CacheDNS::shared().cleanerRunning());
    {
        auto delegate = std::make_unique<AppDelegate>();
        delegate->applicationDidFinishLaunching();
        EXPECT_TRUE(CacheDNS::shared().cleanerRunning());
        delegate->applicationWillTerminate();
        EXPECT_FALSE(CacheDNS::shared().cleanerRunning());
    }
    Preferences::destroyShared();
}

TEST(LookupWiring, GeneralPaneBogonBoxAndFlushButton)
{
    // No download: the lists were refreshed just now, and any download would come from a
    // local file.
    Defaults::shared().saveTimeval(BOGON_REFRESH_TIME_KEY, Timeval());
    Defaults::shared().saveString(BOGON_URL_IPV4_KEY, QStringLiteral("file:///nonexistent/v4"));
    Defaults::shared().saveString(BOGON_URL_IPV6_KEY, QStringLiteral("file:///nonexistent/v6"));
    apptest::keepPublicAddressLocal();
    Preferences &p = Preferences::shared();
    p.loadPreferences();
    PreferencesGeneral *pane = p.prefsGeneral;
    QCheckBox *box = pane->m_check_bogons;
    ASSERT_FALSE(box->isChecked());
    EXPECT_FALSE(Bogons::checking());
    EXPECT_FALSE(box->isHidden());

    box->click();
    EXPECT_TRUE(Bogons::checking());
    EXPECT_TRUE(Defaults::shared().loadBool(QStringLiteral("PREFS_CheckBogons"), false));
    EXPECT_FALSE(isbogon(addr("192.168.1.1"))); // queues the load
    Bogons::shared().waitForQueue();
    EXPECT_TRUE(isbogon(addr("192.168.1.1")));
    box->click();
    EXPECT_FALSE(Bogons::checking());
    EXPECT_FALSE(isbogon(addr("192.168.1.1")));

    CacheDNS::shared().storeAddress(QStringLiteral("192.0.2.1"), QStringLiteral("a.example"),
                                    Timeval::nowTv(), 300, false);
    CacheDNS::shared().storeAddress(QStringLiteral("192.0.2.2"), QStringLiteral("192.0.2.2"),
                                    Timeval::nowTv(), 300, true);
    auto *flush = pane->findChild<QPushButton *>(QStringLiteral("m_flush_dns"));
    ASSERT_NE(flush, nullptr);
    EXPECT_FALSE(flush->isHidden());
    flush->click();
    const DNSCacheStats s = CacheDNS::shared().m_stats();
    EXPECT_EQ(s.addr_size + s.unknown_size + s.name_size, 0);
    // The button says what it did.
    QMessageBox *report = nullptr;
    QElapsedTimer t;
    t.start();
    while (report == nullptr && t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        report = pane->findChild<QMessageBox *>(QStringLiteral("m_flush_report"));
    }
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->text().contains(QStringLiteral("2 entries removed"))) << report->text().toStdString();
    EXPECT_FALSE(report->informativeText().isEmpty());
    report->close();
    Preferences::destroyShared();
}

} // namespace

PATHLARK_APP_TEST_MAIN()
