// The Wi-Fi monitor window offscreen, fed a recorded scan through the replay backend (vendors
// from a loopback server), and its RF monitor over the real helper in a test namespace.
#include "BoundedOutputView.h"
#include "Defaults.h"
#include "HelperProcess.h"
#include "HttpServer.h"
#include "MACVendor.h"
#include "PathlarkHelper.h"
#include "ShellSettings.h"
#include "../toolbench/StallProbe.h"
#include "TextView.h"
#include "ToolsTestEnv.h"
#include "WiFi.h"
#include "WiFiFixture.h"
#include "WiFiMonitor.h"
#include "testnet.h"
#include "ui_WiFiMonitor.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QThread>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTableView>
#include <QToolButton>

#include <memory>

using namespace wifitest;
using toolstest::waitFor;

namespace
{
HttpServer &vendorServer()
{
    static HttpServer server;
    return server;
}

// One helper for the process (the client connects once), in a namespace with a veth pair.
struct HelperLab {
    testnet::ScopedNetns ns{"wfr"};
    helpertest::HelperProcess helper{ns.name()};
    HelperLab()
    {
        ns.vethPair("wfa0", "wfa1");
        PathlarkHelper::shared().start(QString::fromStdString(helper.socket()));
    }
};

HelperLab &helperLab()
{
    static HelperLab lab;
    return lab;
}

class WiFiMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vendorServer().set("/02:11:22:33:44:02", {200, "Acme Radio", 0});
        Defaults::shared().saveString(QStringLiteral("MACVENDOR_URL"),
                                      QString::fromStdString(vendorServer().base() + "/"));
        Defaults::shared().saveBool(QStringLiteral("PREFS_ResumeFlowMonitor"), false);
        m_replay = std::make_shared<ReplayBackend>();
        record(*m_replay);
        m_old = WiFi::shared().setBackend(m_replay);
    }
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *m = qobject_cast<WiFiMonitor *>(w))
                m->close();
        QCoreApplication::processEvents();
        WiFi::shared().setBackend(m_old);
        // A vendor lookup still out when the process exits races the static teardown.
        QElapsedTimer t;
        t.start();
        while (MACVendor::shared().pendingLookups() > 0 && t.elapsed() < 10000)
            QThread::msleep(10);
    }

    static QString panel(WiFiMonitor *w) { return w->ui->m_interface->toPlainText(); }
    static QStringList column(WiFiMonitor *w, const QString &key)
    {
        QStringList out;
        const int c = static_cast<int>(WiFiNetworksModel::kColumnKeys.indexOf(key));
        for (int r = 0; r < w->model()->rowCount(); ++r)
            out << w->model()->index(r, c).data().toString();
        return out;
    }

    std::shared_ptr<ReplayBackend> m_replay;
    std::shared_ptr<WiFiBackend> m_old;
};
} // namespace

TEST_F(WiFiMonitorTest, PanelLinesUnderTheAddressFilters)
{
    WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
    w->updateWireless();
    const QString text = panel(w);
    for (const char *line : {"Name\twlan0", "BSD interface\twlan0", "Mode\tStation",
                             "Physical Mode\t802.11ac", "Band\t5GHz (80 MHz)", "Channel\t36",
                             "BSSID\t02:11:22:33:44:02", "MAC\t02:aa:bb:cc:dd:ee",
                             "Security\tWPA2/PSK", "Country\tDE", "Tx Rate (Mbps)\t867",
                             "RSSI (dBm)\t-60", "Noise (dBm)\t-90", "SNR (dB)\t30"})
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line << "\n" << text;
    EXPECT_TRUE(text.startsWith(QLatin1String("Name\t")));

    // Without a survey the driver gives no noise: "-" for noise and SNR.
    auto quiet = std::make_shared<ReplayBackend>();
    record(*quiet, false);
    WiFi::shared().setBackend(quiet);
    w->updateWireless();
    EXPECT_TRUE(panel(w).contains(QLatin1String("Noise (dBm)\t-\n")));
    EXPECT_TRUE(panel(w).contains(QLatin1String("SNR (dB)\t-\n")));
    EXPECT_EQ(column(w, QStringLiteral("noise")).count(QString()), 6);

    // The link-local box follows the IPv6 box.
    w->ui->m_show_ipv6->click();
    EXPECT_FALSE(w->ui->m_show_link_local->isEnabled());
    w->ui->m_show_ipv6->click();
    EXPECT_TRUE(w->ui->m_show_link_local->isEnabled());
}

TEST_F(WiFiMonitorTest, RowsSortAndTheJoinedRowIsBold)
{
    WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
    w->UpdateSortKey(QStringLiteral("rssi"), true);
    w->updateWireless();
    EXPECT_EQ(column(w, QStringLiteral("rssi")),
              (QStringList{"-90", "-85", "-80", "-70", "-60", "-45"}));
    w->UpdateSortKey(QStringLiteral("ssid"), true);
    w->sortTable();
    EXPECT_EQ(column(w, QStringLiteral("ssid")),
              (QStringList{"", "Cafe", "HomeNet", "Mixed", "Office", "oldwep"}));
    w->UpdateSortKey(QStringLiteral("ssid"), false);
    w->sortTable();
    EXPECT_EQ(column(w, QStringLiteral("ssid")).first(), "oldwep");
    EXPECT_EQ(w->ui->m_table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);

    const QStringList bssids = column(w, QStringLiteral("bssid"));
    for (int r = 0; r < bssids.size(); ++r) {
        const QFont f = w->model()->index(r, 0).data(Qt::FontRole).value<QFont>();
        EXPECT_EQ(f.bold(), bssids.at(r) == kJoinedBssid) << bssids.at(r);
    }
    const int joined = static_cast<int>(bssids.indexOf(kJoinedBssid));
    const int band = static_cast<int>(WiFiNetworksModel::kColumnKeys.indexOf("band"));
    EXPECT_EQ(w->model()->index(joined, band).data().toString(), "5GHz (80 MHz)");
    // The vendor comes from the loopback service once looked up.
    const int vendor = static_cast<int>(WiFiNetworksModel::kColumnKeys.indexOf("vendor"));
    EXPECT_TRUE(waitFor([&] {
        w->updateWireless();
        const int row = static_cast<int>(column(w, QStringLiteral("bssid")).indexOf(kJoinedBssid));
        return w->model()->index(row, vendor).data().toString() == "Acme Radio";
    }));
}

TEST_F(WiFiMonitorTest, MonitorStopStatusAndFrequency)
{
    WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
    EXPECT_EQ(w->ui->m_header_status->text(), w->m_title);
    EXPECT_TRUE(w->ui->m_header_start->isEnabled());
    w->checkUpdateFreq(WiFiMonitor::MENU_FREQ_FAST);
    w->ui->m_start_stop->click();
    EXPECT_TRUE(w->monitoring());
    EXPECT_EQ(w->ui->m_start_stop->text(), "Stop");
    EXPECT_EQ(w->ui->m_header_status->text(), w->m_title + ": Monitoring");
    EXPECT_FALSE(w->ui->m_header_start->isEnabled());
    EXPECT_TRUE(w->ui->m_header_stop->isEnabled());
    EXPECT_DOUBLE_EQ(w->pollInterval(), 1.0);
    // The first tick fills the table.
    EXPECT_TRUE(waitFor([&] { return w->model()->rowCount() == 6; }, 5000));
    EXPECT_GE(m_replay->scansTriggered(), 1);
    // A frequency change reaches the running repeater at once.
    w->checkUpdateFreq(WiFiMonitor::MENU_FREQ_MEDIUM);
    EXPECT_DOUBLE_EQ(w->pollInterval(), 2.0);
    w->ui->m_start_stop->click();
    EXPECT_FALSE(w->monitoring());
    EXPECT_EQ(w->ui->m_start_stop->text(), "Monitor");
    EXPECT_EQ(w->ui->m_header_status->text(), w->m_title);
}

// A machine without Wi-Fi, then with the radio off: the window says which, Scan and the RF
// monitor are disabled, and monitoring picks up an interface as soon as one is there.
TEST_F(WiFiMonitorTest, WithoutWiFiItSaysSoAndDisablesScanAndRFMonitor)
{
    WiFi::shared().setBackend(std::make_shared<ReplayBackend>());
    WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
    const auto status = [w] { return w->ui->m_header_status->text(); };
    EXPECT_EQ(status(), w->m_title + ": No Wi-Fi interface found");
    EXPECT_EQ(w->ui->m_interface->placeholderText(), "No Wi-Fi interface found.");
    EXPECT_FALSE(w->ui->m_scan->isEnabled());
    EXPECT_FALSE(w->ui->m_run_rfmon->isEnabled());
    w->checkUpdateFreq(WiFiMonitor::MENU_FREQ_FAST);
    w->ui->m_start_stop->click();
    EXPECT_TRUE(w->monitoring());
    EXPECT_EQ(status(), w->m_title + ": No Wi-Fi interface found");

    m_replay->setRadio(QStringLiteral("wlan0"), false, false);
    WiFi::shared().setBackend(m_replay);
    EXPECT_TRUE(waitFor([&] { return status() == w->m_title + ": Wi-Fi is switched off"; }, 5000))
        << status().toStdString();
    EXPECT_FALSE(w->ui->m_scan->isEnabled());
    EXPECT_EQ(w->model()->rowCount(), 0);

    m_replay->setRadio(QStringLiteral("wlan0"), true, true);
    EXPECT_TRUE(waitFor([&] { return status() == w->m_title + ": Monitoring"; }, 5000))
        << status().toStdString();
    EXPECT_TRUE(w->ui->m_scan->isEnabled());
    EXPECT_TRUE(w->ui->m_run_rfmon->isEnabled());
    EXPECT_TRUE(w->ui->m_interface->placeholderText().isEmpty());
    EXPECT_TRUE(waitFor([&] { return w->model()->rowCount() == 6; }, 5000));
    w->ui->m_start_stop->click();
    EXPECT_EQ(status(), w->m_title);
}

namespace
{
// The General settings with monitors resuming as their windows open.
class ResumingSettings final : public ShellSettings
{
public:
    bool resumeMonitors() const override { return true; }
    bool lanDiscovery() const override { return false; }
    void setMenubarDisplay(int) override {}
    int desktopProvider() const override { return kProviderDefault; }
    int desktopFillStyle() const override { return 0; }
    QColor desktopFillColour() const override { return {}; }
    QList<Choice> desktopChoices() const override { return {}; }
    void chooseDesktopProvider(int) override {}
    void refreshExternalAddress() override {}
    int maskLength(int) const override { return 24; }
    void showPane(const QString &) override {}
};
} // namespace

// Opening with monitors resuming: with a Wi-Fi interface the window monitors at once; without
// one nothing runs, so Stop is disabled and Start is there for when one comes.
TEST_F(WiFiMonitorTest, OpensMonitoringOnlyWithAnInterfaceToMonitor)
{
    const ResumingSettings settings;
    for (const bool radio : {true, false}) {
        SCOPED_TRACE(radio ? "with Wi-Fi" : "without Wi-Fi");
        WiFi::shared().setBackend(radio ? m_replay : std::make_shared<ReplayBackend>());
        WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
        EXPECT_EQ(w->monitoring(), radio);
        EXPECT_EQ(w->ui->m_header_start->isEnabled(), !radio);
        EXPECT_EQ(w->ui->m_header_stop->isEnabled(), radio);
        EXPECT_EQ(w->ui->m_start_stop->text(), radio ? "Stop" : "Monitor");
        EXPECT_EQ(w->ui->m_header_status->text(),
                  w->m_title + (radio ? ": Monitoring" : ": No Wi-Fi interface found"));
        w->close();
        QCoreApplication::processEvents();
    }
}

TEST_F(WiFiMonitorTest, SettingsSurviveCloseAndReopen)
{
    WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
    w->ui->m_show_ipv4->click();
    w->ui->m_run_rfmon->click();
    w->checkUpdateFreq(WiFiMonitor::MENU_FREQ_FAST);
    w->UpdateSortKey(QStringLiteral("channel"), false);
    w->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(WiFiMonitor::current(), nullptr);
    WiFiMonitor *again = WiFiMonitor::showWiFiMonitor();
    EXPECT_NE(again, nullptr);
    EXPECT_FALSE(again->ui->m_show_ipv4->isChecked());
    EXPECT_TRUE(again->ui->m_run_rfmon->isChecked());
    EXPECT_EQ(again->m_sort_key, "channel");
    EXPECT_FALSE(again->m_sort_ascending);
    EXPECT_DOUBLE_EQ(again->pollInterval(), 1.0);
    again->close();
    // A stored key of no column sorts by name; a frequency out of range refreshes every 5 s.
    Defaults::shared().saveString(QStringLiteral("WIFIMONITOR_sort_key"), QStringLiteral("bogus"));
    Defaults::shared().saveInteger(QStringLiteral("WIFIMONITOR_update_freq"), 7);
    WiFiMonitor *third = WiFiMonitor::showWiFiMonitor();
    EXPECT_EQ(third->m_sort_key, "ssid");
    EXPECT_DOUBLE_EQ(third->pollInterval(), 5.0);
    third->ui->m_run_rfmon->setChecked(false);
}

// The RF pane as the window sets it up, given the capture's output in ticks that end inside
// lines, as the monitor hands it over.
TEST(RFMonitorText, TrimAndChunks)
{
    const std::pair<int, int> cases[] = {{100000, 100000}, {100001, 50000}, {10, 10}};
    for (const auto &[lines, kept] : cases) {
        BoundedOutputView view;
        WiFiMonitor::setupRFView(&view);
        QString text;
        text.reserve(lines * 7);
        for (int i = 1; i <= lines; ++i)
            text += QString::number(i) + QLatin1Char('\n');
        const qsizetype tick = text.size() / 3 + 1;
        for (qsizetype from = 0; from < text.size(); from += tick)
            view.appendText(text.mid(from, tick));
        EXPECT_TRUE(waitFor([&] { return !view.cutPending(); }, 60000)) << lines;
        EXPECT_EQ(lineCount(&view), kept) << lines;
        EXPECT_TRUE(view.toPlainText().endsWith(QString::number(lines) + QLatin1Char('\n')));
        if (kept < lines)
            EXPECT_TRUE(view.toPlainText().startsWith(QString::number(lines - kept + 1) + "\n"));
    }
    BoundedOutputView view;
    WiFiMonitor::setupRFView(&view);
    view.appendText(QStringLiteral("first li"));
    view.appendText(QStringLiteral("ne\nsecond\n"));
    EXPECT_TRUE(waitFor([&] { return !view.cutPending(); }));
    EXPECT_EQ(view.toPlainText(), "first line\nsecond\n");
    EXPECT_EQ(WiFiMonitor::rfmonArguments("en0", "alice"),
              (QStringList{"-l", "-I", "-i", "en0", "-Z", "alice"}));
}

TEST_F(WiFiMonitorTest, RFMonitorOnALinkWithoutMonitorModeGivesUpOnce)
{
    helperLab();
    ASSERT_TRUE(PathlarkHelper::shared().connected());

    WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
    w->ui->m_run_rfmon->setChecked(true);
    w->m_default_interface = QStringLiteral("wfa0");
    // Ticks as the repeater would make them; each start ends at once.
    for (int tick = 0; tick < 8; ++tick) {
        w->startRFmon();
        waitFor([&] { return !w->rfmonRunning(); }, 5000);
        w->updateRFMonText();
    }
    const QString text = w->ui->m_rfmon->toPlainText();
    EXPECT_EQ(text.count(QStringLiteral("That device doesn't support monitor mode")), 3) << text;
    EXPECT_EQ(text.count(QStringLiteral("RF monitor stopped")), 1) << text;
    EXPECT_FALSE(w->rfmonRunning());
    // Unticking and ticking the box gives it another try.
    w->ui->m_run_rfmon->click();
    w->ui->m_run_rfmon->click();
    w->startRFmon();
    waitFor([&] { return !w->rfmonRunning(); }, 5000);
    w->updateRFMonText();
    EXPECT_EQ(w->ui->m_rfmon->toPlainText().count(QStringLiteral("monitor mode")), 4);
    w->ui->m_run_rfmon->setChecked(false);
    w->close();
}

TEST_F(WiFiMonitorTest, RFMonitorLongRunningChildStopsOnce)
{
    helperLab();
    ASSERT_TRUE(PathlarkHelper::shared().connected());
    WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
    // The helper's test program in the capture's place: it says "ready" and waits.
    w->m_capture_program = QString::fromStdString(helpertest::testProgPath());
    w->m_capture_arguments = [](const QString &, const QString &) {
        return QStringList{QStringLiteral("ready")};
    };
    w->m_default_interface = QStringLiteral("wlan0");
    w->ui->m_run_rfmon->setChecked(true);
    w->startRFmon();
    ASSERT_TRUE(w->rfmonRunning());
    // The helper starts it on the task's queue; the pid is known once it answered.
    ASSERT_TRUE(waitFor([&] { return w->rfmonPid() > 0; }));
    const int32_t pid = w->rfmonPid();
    ASSERT_TRUE(waitFor([&] {
        w->updateRFMonText();
        return !w->ui->m_rfmon->toPlainText().isEmpty();
    }));
    w->startRFmon(); // a second tick starts no second child
    EXPECT_TRUE(w->rfmonRunning());
    // Unticking stops it at the next tick; the delegate's queued stop then finds nothing to do.
    w->ui->m_run_rfmon->click();
    w->startRFmon();
    EXPECT_FALSE(w->rfmonRunning());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    EXPECT_FALSE(w->rfmonRunning());
    w->stopRFmon(); // stopping again is harmless
    EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; })) << "the child was killed and reaped";
    w->close();
}

// Stop and close during a capture leave the GUI thread serving events, even when the capture
// ignores the signal and the helper takes its full deadline to kill and reap it.
TEST_F(WiFiMonitorTest, RFMonitorStopAndCloseDoNotHoldTheGuiThread)
{
    helperLab();
    ASSERT_TRUE(PathlarkHelper::shared().connected());
    StallProbe probe;
    for (const bool closing : {false, true}) {
        WiFiMonitor *w = WiFiMonitor::showWiFiMonitor();
        w->m_capture_program = QString::fromStdString(helpertest::testProgPath());
        w->m_capture_arguments = [](const QString &, const QString &) {
            return QStringList{QStringLiteral("stubborn")};
        };
        w->m_default_interface = QStringLiteral("wlan0");
        w->ui->m_run_rfmon->setChecked(true);
        w->startRFmon();
        ASSERT_TRUE(waitFor([&] {
            w->updateRFMonText();
            return w->rfmonPid() > 0 && !w->ui->m_rfmon->toPlainText().isEmpty();
        }));
        const int32_t pid = w->rfmonPid();
        probe.start();
        if (closing) {
            w->close();
        } else {
            w->stopRFmon();
            EXPECT_FALSE(w->rfmonRunning());
        }
        QTest::qWait(100);
        probe.stop();
        EXPECT_FALSE(probe.heldUp())
            << (closing ? "close: " : "stop: ") << probe.describe();
        EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; }, 10000)) << pid;
        if (!closing)
            w->close();
    }
}

PATHLARK_TOOLS_TEST_MAIN({})
