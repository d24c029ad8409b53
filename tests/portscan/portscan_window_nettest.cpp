// Port scans through the tool window: a real ActionWindow (offscreen) runs the Port Scan tool
// with the real helper against the target namespace of a scan laboratory. Each test re-runs
// itself in a child process inside the client namespace.
#include "../helper/HelperProcess.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionWindow.h"
#include "Defaults.h"
#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "NetworkConfigMonitor.h"
#include "NumberStepper.h"
#include "PathlarkHelper.h"
#include "PortScan.h"
#include "PortScanControls.h"
#include "ScanLab.h"
#include "TrafficSuspension.h"
#include "childtest.h"
#include "ui_FlowMonitor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QSlider>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <memory>

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_PORTSCANWINDOW_CHILD";

// The laboratory for every test: listeners on 22 and 25, 33 dropped for both protocols.
void runInClient()
{
    scanlab::Lab lab({33}, {33});
    scanlab::Services services(lab.target.name(), {22, 25}, {});
    testnet::runCurrentTestIn(lab.client.name(), CHILD_ENV,
                              "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

#define CHILD_ONLY()                                                                               \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        runInClient();                                                                             \
        return;                                                                                    \
    }

// A flow monitor that only notes what it is told.
class NotingMonitor final : public FlowCollection
{
public:
    void suspend(bool flag) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        calls.push_back(flag);
    }
    std::vector<bool> seen()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return calls;
    }

private:
    std::mutex m_mutex;
    std::vector<bool> calls;
};

// The helper (unless left out) and a window showing the Port Scan tool.
struct ScanWindow {
    std::unique_ptr<helpertest::HelperProcess> helper;
    ActionWindow w;

    explicit ScanWindow(bool withHelper = true)
    {
        if (withHelper) {
            helper = std::make_unique<helpertest::HelperProcess>("");
            EXPECT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper->socket())));
        }
        Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), false);
        w.show();
        w.toolPopUp()->setCurrentIndex(ActionMenu::raw(ActionMenu::ActionType::ACT_PORTSCAN));
        w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_PORTSCAN));
    }
    ~ScanWindow() { PathlarkHelper::shared().shutdown(); }

    PortScanControls *panel()
    {
        return static_cast<PortScanControls *>(w.panel(ActionMenu::ActionType::ACT_PORTSCAN));
    }
    void set(bool tcp, int first, int last, int timeout, int sweeps)
    {
        panel()->m_tcp_udp->setCurrentIndex(tcp ? 0 : 1);
        panel()->m_startport->setIntegerValue(first);
        panel()->m_endport->setIntegerValue(last);
        panel()->m_timeout->setIntegerValue(timeout);
        panel()->m_max_retry->setIntegerValue(sweeps);
        panel()->m_performance->setValue(50);
    }
    bool idle() { return !w.isBusy(); }
    void start(const char *host)
    {
        w.hostEntry()->setEditText(QString::fromLatin1(host));
        w.performAction();
    }
    QString out() const { return w.outputText(); }
};

// A finished TCP scan: the report with the services' names, the summary, the elapsed time, the
// progress bar at the number of ports answered, and the flow monitors suspended and resumed
// once each.
TEST(PortScanWindowTest, ReportSummaryAndFlowMonitors)
{
    CHILD_ONLY();
    NotingMonitor monitor;
    FlowMonitors::shared().add(&monitor);
    ScanWindow t;
    t.set(true, 40, 20, 1, 2); // typed backwards: scanned 20 to 40
    // Slow enough for closed ports to answer after the report of the last open one: the
    // report still ends with every closed port counted.
    t.panel()->m_performance->setValue(10000);
    t.start(scanlab::TARGET4);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out();
    const QString want = QStringLiteral("TCP Port Scan          : 10.99.121.2 (10.99.121.2)\n"
                                        "TCP Ports              : 20 to 40\n"
                                        "TCP Scan Type          : Scan for open ports ACK | SYN\n"
                                        "TCP Probe delay (usec) : 10000\n"
                                        "\n"
                                        "Open TCP ports\n"
                                        "   22        open            ssh\n"
                                        "   25        open            smtp\n"
                                        "\n"
                                        "Open   TCP ports found   : 2\n"
                                        "Closed TCP ports found   : 18\n"
                                        "\n"
                                        "Probes sent        : 22\n"
                                        "Responses received : 20\n"
                                        "\n"
                                        "\nElapsed (sec): ");
    EXPECT_TRUE(t.out().startsWith(want)) << t.out();
    EXPECT_TRUE(t.out().contains(
        QRegularExpression(QStringLiteral("Elapsed \\(sec\\): \\d+\\.\\d{3}$"))));
    EXPECT_EQ(t.w.progressBar()->maximum(), 21);
    EXPECT_EQ(t.w.progressBar()->value(), 20); // 33 is dropped
    FlowMonitors::shared().remove(&monitor);
    EXPECT_EQ(monitor.seen(), (std::vector<bool>{true, false}));
}

// The user's Stop in the wait for a dropped port ends the scan long before its 30 s time-out,
// with the cancel line after the summary, for either protocol; UDP scans in a row take one
// identifier each. How fast the line comes is measured by bench/portscan.
TEST(PortScanWindowTest, StopEndsTheScan)
{
    CHILD_ONLY();
    ScanWindow t;
    PortScan::setPortScanIdent(40000);
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        t.set(tcp, 33, 33, 30, 3);
        t.start(scanlab::TARGET4);
        // In the wait for the dropped port: its probe is on its way.
        const QString waiting = tcp ? QStringLiteral("Scanning for open ports")
                                    : QStringLiteral("Waiting for ICMP response: 33");
        ASSERT_TRUE(toolstest::waitFor(
            [&] { return t.w.headerStatus()->text().endsWith(waiting); }, 10000))
            << t.w.headerStatus()->text().toStdString();
        ASSERT_FALSE(t.idle()) << t.out();
        t.w.performAction(); // Stop
        // Well inside the time-out: only the Stop can have ended the wait.
        EXPECT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 10000)) << t.out();
        EXPECT_TRUE(t.out().contains(QStringLiteral("Responses received : 0\n\n"
                                                    "Port Scan cancelled by user\n"
                                                    "Elapsed (sec): ")))
            << t.out();
    }
    t.set(false, 22, 22, 1, 3);
    t.start(scanlab::TARGET4);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 10000)) << t.out();
    // Two UDP scans took 40000 and 40001.
    EXPECT_EQ(PortScan::nextPortScanIdent(), 40002);
}

// A scan that finds no open port still reports: the host, the range and the totals, on screen
// and in the saved output.
TEST(PortScanWindowTest, ClosedPortsStillGiveTheHeadingAndTotals)
{
    CHILD_ONLY();
    ScanWindow t;
    t.set(true, 26, 32, 1, 2);
    t.start(scanlab::TARGET4);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out();
    const QString want = QStringLiteral("TCP Port Scan          : 10.99.121.2 (10.99.121.2)\n"
                                        "TCP Ports              : 26 to 32\n"
                                        "TCP Scan Type          : Scan for open ports ACK | SYN\n"
                                        "TCP Probe delay (usec) : 50\n"
                                        "\n"
                                        "Open TCP ports\n"
                                        "\n"
                                        "Open   TCP ports found   : 0\n"
                                        "Closed TCP ports found   : 7\n"
                                        "\n"
                                        "Probes sent        : 7\n"
                                        "Responses received : 7\n"
                                        "\n"
                                        "\nElapsed (sec): ");
    EXPECT_TRUE(t.out().startsWith(want)) << t.out();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("scan.txt"));
    t.w.saveDocumentAs();
    ASSERT_NE(t.w.savePanel(), nullptr);
    emit t.w.savePanel()->fileSelected(file);
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), t.out());
    t.w.savePanel()->close();
}

// A scan that could never see an answer ends with the network error sheet instead of a report
// of every port filtered: when its capture cannot be opened (the helper runs in a namespace
// without the interface: refused before the first probe), and when every probe of a sweep is
// refused on the way out (a firewall rule of this host).
void expectNetworkSheet(bool captureRefused)
{
    std::unique_ptr<testnet::ScopedNetns> elsewhere;
    std::unique_ptr<helpertest::HelperProcess> helper;
    if (captureRefused) {
        elsewhere = std::make_unique<testnet::ScopedNetns>("psx");
        helper = std::make_unique<helpertest::HelperProcess>(elsewhere->name());
    } else {
        helper = std::make_unique<helpertest::HelperProcess>("");
        ASSERT_EQ(testnet::run("nft -f - <<'EOF'\ntable inet psblock {\n chain out {\n"
                               "  type filter hook output priority 0; policy accept;\n"
                               "  ip daddr 10.99.121.2 tcp dport 40-45 drop\n }\n}\nEOF\n"),
                  0);
    }
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper->socket())));
    ScanWindow t(false);
    t.set(true, 40, 45, 1, 2);
    t.start(scanlab::TARGET4);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 10000)) << t.out();
    ASSERT_TRUE(
        toolstest::waitFor([&] { return !t.w.findChildren<QMessageBox *>().isEmpty(); }, 5000));
    const QList<QMessageBox *> sheets = t.w.findChildren<QMessageBox *>();
    ASSERT_EQ(sheets.size(), 1);
    EXPECT_EQ(sheets.front()->text(), QStringLiteral("Network error"));
    // Refused before the first probe, or after a sweep of failed sends.
    EXPECT_EQ(sheets.front()->informativeText().contains(
                  QStringLiteral("No probe of the scan could be sent")),
              !captureRefused)
        << sheets.front()->informativeText().toStdString();
    EXPECT_FALSE(t.out().contains(QStringLiteral("Probes sent"))) << t.out();
    EXPECT_FALSE(t.out().contains(QStringLiteral("filtered"))) << t.out();
    delete sheets.front();
    testnet::run("nft delete table inet psblock 2>/dev/null");
}

TEST(PortScanWindowTest, ACaptureTheHelperRefusesGivesTheNetworkSheet)
{
    CHILD_ONLY();
    expectNetworkSheet(true);
}

TEST(PortScanWindowTest, ASweepOfRefusedSendsGivesTheNetworkSheet)
{
    CHILD_ONLY();
    expectNetworkSheet(false);
}

// Two scans at once: the flow monitors are suspended from the start of the first to the end of
// the second (not resumed when the first ends), and a monitor's status line says why meanwhile.
TEST(PortScanWindowTest, TwoScansAtOnceKeepTheMonitorsSuspendedUntilTheLastEnds)
{
    CHILD_ONLY();
    NotingMonitor noting;
    FlowMonitors::shared().add(&noting);
    ScanWindow shortScan;
    ScanWindow longScan(false);
    NetworkConfigMonitor::shared().update();
    auto *monitor = new FlowMonitor;
    monitor->setDefaults(QString(), false);
    monitor->show();
    const int item = [&] {
        for (int i = 2; i < monitor->form()->m_data_source->count(); ++i)
            if (monitor->form()->m_data_source->itemText(i).contains(QStringLiteral("psc")))
                return i;
        return -1;
    }();
    ASSERT_GE(item, 2);
    monitor->form()->m_data_source->setCurrentIndex(item);
    monitor->doMonitor();
    ASSERT_TRUE(monitor->running()) << monitor->stopReason().toStdString();
    const QString why = QStringLiteral("Suspended while a port scan runs");
    const auto status = [&] { return monitor->form()->m_status->text(); };
    EXPECT_FALSE(status().contains(why)) << status().toStdString();

    // Port 33 is dropped: each scan waits out its time-out, one second and four.
    shortScan.set(true, 33, 33, 1, 1);
    longScan.set(true, 33, 33, 4, 1);
    longScan.start(scanlab::TARGET4);
    shortScan.start(scanlab::TARGET4);
    ASSERT_TRUE(toolstest::waitFor([&] { return status().contains(why); }, 5000))
        << status().toStdString();
    ASSERT_TRUE(toolstest::waitFor([&] { return shortScan.idle(); }, 10000)) << shortScan.out();
    ASSERT_FALSE(longScan.idle()) << longScan.out();
    EXPECT_TRUE(TrafficSuspension::shared().suspended());
    EXPECT_EQ(noting.seen(), (std::vector<bool>{true}));
    EXPECT_TRUE(status().contains(why)) << status().toStdString();

    ASSERT_TRUE(toolstest::waitFor([&] { return longScan.idle(); }, 10000)) << longScan.out();
    EXPECT_FALSE(TrafficSuspension::shared().suspended());
    EXPECT_EQ(noting.seen(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(toolstest::waitFor([&] { return !status().contains(why); }, 5000))
        << status().toStdString();
    EXPECT_TRUE(monitor->running());
    FlowMonitors::shared().remove(&noting);
    const QPointer<FlowMonitor> closing(monitor);
    monitor->close(); // deleted on close
    EXPECT_TRUE(toolstest::waitFor([&] { return closing.isNull(); }, 10000));
}


// Without the helper no probe can leave: one sheet, whatever the protocol, and no summary.
TEST(PortScanWindowTest, NoSocketGivesOneSheet)
{
    CHILD_ONLY();
    ScanWindow t(false);
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        t.set(tcp, 20, 60, 1, 3);
        t.start(scanlab::TARGET4);
        ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 10000)) << t.out();
        // The sheet comes from the run's queue through the GUI thread.
        ASSERT_TRUE(
            toolstest::waitFor([&] { return !t.w.findChildren<QMessageBox *>().isEmpty(); }, 5000));
        const QList<QMessageBox *> sheets = t.w.findChildren<QMessageBox *>();
        EXPECT_EQ(sheets.size(), 1);
        EXPECT_FALSE(t.out().contains(QStringLiteral("Probes sent"))) << t.out();
        for (QMessageBox *sheet : sheets) {
            sheet->close();
            delete sheet;
        }
    }
}

// The panel: closed-port controls only for TCP, the time-out's default, the chosen interface
// kept through a configuration change, and the settings through a tool switch and a new window.
TEST(PortScanWindowTest, Panel)
{
    CHILD_ONLY();
    NetworkConfigMonitor::shared().update();
    auto t = std::make_unique<ScanWindow>(false);
    PortScanControls *p = t->panel();
    EXPECT_EQ(p->m_timeout->integerValue(), 2); // never stored
    EXPECT_EQ(p->m_usecs->text(), QStringLiteral("Delay(us): 500"));

    p->m_tcp_udp->setCurrentIndex(1);
    p->m_check_closed->setChecked(true);
    p->enableControls();
    EXPECT_FALSE(p->m_check_closed->isEnabled());
    EXPECT_FALSE(p->m_closed_type->isEnabled());
    p->m_tcp_udp->setCurrentIndex(0);
    p->enableControls();
    EXPECT_TRUE(p->m_check_closed->isEnabled());
    EXPECT_TRUE(p->m_closed_type->isEnabled());
    p->m_check_closed->setChecked(false);
    EXPECT_FALSE(p->m_closed_type->isEnabled());

    // An interface chosen by name stays chosen when the configuration changes.
    ASSERT_GE(p->m_interface->count(), 3);
    p->m_interface->setCurrentIndex(2);
    const QString chosen = p->m_interface->currentText();
    EXPECT_EQ(p->interface(), chosen);
    NetworkConfigMonitor::shared().update();
    QTest::qWait(200);
    EXPECT_EQ(p->interface(), chosen);
    p->m_interface->setCurrentIndex(1);
    EXPECT_TRUE(p->interface().isEmpty());

    // Settings through a tool switch and into a new window.
    p->m_check_closed->setChecked(true);
    p->m_closed_type->setCurrentIndex(2);
    t->set(true, 100, 200, 7, 5);
    p->m_performance->setValue(1234);
    const auto check = [](PortScanControls *q) {
        EXPECT_EQ(q->m_startport->integerValue(), 100);
        EXPECT_EQ(q->m_endport->integerValue(), 200);
        EXPECT_EQ(q->m_timeout->integerValue(), 7);
        EXPECT_EQ(q->m_max_retry->integerValue(), 5);
        EXPECT_EQ(q->m_performance->value(), 1234);
        EXPECT_EQ(q->m_usecs->text(), QStringLiteral("Delay(us): 1234"));
        EXPECT_TRUE(q->m_check_closed->isChecked());
        EXPECT_EQ(q->m_closed_type->currentIndex(), 2);
        EXPECT_TRUE(q->m_closed_type->isEnabled());
    };
    t->w.toolPopUp()->setCurrentIndex(ActionMenu::raw(ActionMenu::ActionType::ACT_PING));
    t->w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_PING));
    t->w.toolPopUp()->setCurrentIndex(ActionMenu::raw(ActionMenu::ActionType::ACT_PORTSCAN));
    t->w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_PORTSCAN));
    check(p);
    t.reset();
    ScanWindow again(false);
    check(again.panel());

    // The run's options follow the panel; a stored time-out out of range is brought into it.
    Defaults::shared().saveInteger(QStringLiteral("PORTSCAN_Timeout"), 0);
    again.panel()->loadDefaults();
    EXPECT_EQ(again.panel()->m_timeout->integerValue(), 1);
    PortScanControls::setupPrefsPortScan(again.w);
    const std::shared_ptr<portscan_opts> o = again.w.options<portscan_opts>(portscan_opts_key);
    EXPECT_EQ(o->scan_timeout, 1);
    EXPECT_EQ(o->user_scan_type, tcp_scan_type::look_FOR_CLOSED_XMAS);
    EXPECT_TRUE(o->scan_tcp);
    EXPECT_FALSE(o->scan_udp);
    EXPECT_EQ(o->probe_delay, 1234u);
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), PortScan::registerTool())
