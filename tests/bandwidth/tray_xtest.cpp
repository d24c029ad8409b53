// The tray item in a real X tray: Xvfb with trayer as the tray host (display :133 unless
// PATHLARK_TRAY_DISPLAY names another). The Pathlark executable, started in a private namespace
// with a test helper, puts its icon in trayer's panel in each display type, and also when trayer
// starts after it. Tooltips and menus of another process cannot be read from outside, so the
// rates, the menu's choices and Flush DNS are driven on the tray item of this test process,
// shown in the same tray from inside a namespace pair with a steady sender on its veth.
#include "../app/XSession.h"
#include "FeaturePanes.h"
#include "../tools/ToolsTestEnv.h"
#include "AppDelegate.h"
#include "BandwidthCollector.h"
#include "CacheDNS.h"
#include "Defaults.h"
#include "HelperProcess.h"
#include "HelperWire.h"
#include "PathlarkHelper.h"
#include "Preferences.h"
#include "PreferencesDesktop.h"
#include "PreferencesGeneral.h"
#include "StatusBarController.h"
#include "childtest.h"
#include "testnet.h"
#include "udptest.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSet>
#include <QSystemTrayIcon>
#include <QWidgetAction>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

// The session bus library that Qt's X platform loads keeps a buffer for the life of the process,
// which LeakSanitizer reports as a leak.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1\nleak:libfontconfig\n";
}

namespace
{

using bwtest::env;
using bwtest::kOverhead;
using bwtest::sendTo;
using bwtest::udpSocket;

constexpr const char *CHILD_ENV = "PATHLARK_TRAY_CHILD";
constexpr const char *kAddrA = "10.99.43.1";
constexpr const char *kAddrB = "10.99.43.2";
constexpr uint16_t kPort = 47301;

std::string display()
{
    const std::string d = env("PATHLARK_TRAY_DISPLAY");
    return d.empty() ? ":133" : d;
}

using xsession::have;
using xsession::Spawned;
using xsession::waitUntil;

std::string x(const std::string &cmd)
{
    return xsession::xrun(display(), cmd);
}

// trayer's panel window, empty while there is none.
std::string panelWindow()
{
    static const QRegularExpression line(R"re((0x[0-9a-f]+) "panel": \("panel" "trayer"\))re");
    const auto m = line.match(QString::fromStdString(x("xwininfo -root -tree")));
    return m.hasMatch() ? m.captured(1).toStdString() : std::string();
}

// True when the panel holds a window of the program (an icon embedded in the tray): its
// instance or class name.
bool embedded(const std::string &program)
{
    const std::string panel = panelWindow();
    return !panel.empty() &&
           x("xwininfo -tree -id " + panel).find("\"" + program + "\"") != std::string::npos;
}

// Xvfb and, while wanted, trayer at the top right (a 120×24 panel).
class XTray
{
public:
    XTray() : m_x(display(), "1280x800") {}
    bool ok() const { return m_x.ok(); }
    bool startTrayer()
    {
        m_trayer = std::make_unique<Spawned>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                     "--widthtype", "pixel", "--width", "120", "--height", "24"},
            std::vector<std::string>{"DISPLAY=" + display()});
        return waitUntil([] { return !panelWindow().empty(); }, 60000);
    }
    void stopTrayer() { m_trayer.reset(); }
    // What a picture of the panel showed; kept in tray-shots under the working directory.
    struct Shot {
        std::string file;
        bool taken = false;
        QSize size;
        qsizetype colours = 0;
        // More than the panel's own background: an icon is drawn in it.
        bool drawn() const { return taken && colours > 1; }
    };
    static Shot shot(const std::string &name)
    {
        const std::string dir = QDir::current().filePath("tray-shots").toStdString();
        QDir().mkpath(QString::fromStdString(dir));
        Shot s{dir + "/" + name + ".png"};
        const std::string panel = panelWindow();
        s.taken = !panel.empty() &&
                  x("import -window " + panel + " " + s.file + " && echo ok").starts_with("ok");
        const QImage image(QString::fromStdString(s.file));
        s.size = image.size();
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y)
            for (int px = 0; px < image.width(); ++px)
                colours.insert(image.pixel(px, y));
        s.colours = colours.size();
        return s;
    }
    // An embedded icon is drawn a while after it is embedded (a loaded machine may take seconds):
    // takes pictures until one shows it. The last picture's account when none does.
    static std::string waitForIcon(const std::string &name)
    {
        Shot s;
        if (waitUntil([&] { return (s = shot(name)).drawn(); }, 60000))
            return {};
        return "no icon drawn in the panel: the last picture " + s.file +
               (s.taken ? " (" + std::to_string(s.size.width()) + "x" +
                              std::to_string(s.size.height()) + ") had " +
                              std::to_string(s.colours) + " colour(s)"
                        : std::string(" could not be taken")) +
               "; the panel's windows:\n" + x("xwininfo -tree -id " + panelWindow());
    }

private:
    xsession::XServer m_x;
    std::unique_ptr<Spawned> m_trayer;
};

#define NEED_X_TOOLS()                                                                             \
    if (!have("Xvfb") || !have("trayer") || !have("xwininfo") || !have("import"))                  \
        GTEST_SKIP() << "Xvfb, trayer, xwininfo and import are needed";

using xsession::AppDirs;

// The settings of an application with the tray item in `type`.
QString traySettings(int type)
{
    return QStringLiteral("PREFS_ShowStatus=true\nPREFS_menubar_type2=%1\nDONATION_HasDonated=true\n"
                          "MENUBAR_interface=lo\nDNSSERVERPERF_WindowVisible=true\n")
        .arg(type);
}

std::unique_ptr<Spawned> startApp(const testnet::ScopedNetns &ns, const AppDirs &dirs,
                                  const helpertest::HelperProcess &helper)
{
    return xsession::startApp(PATHLARK_APP_BIN, ns, display(), dirs, helper);
}

TEST(TrayItemApp, IconInTrayersPanelInEachTypeAndOnceTrayerRuns)
{
    NEED_X_TOOLS();
    XTray tray;
    ASSERT_TRUE(tray.ok()) << "Xvfb did not start on " << display();
    testnet::ScopedNetns ns("tri");
    ns.ip("link set lo up");
    helpertest::HelperProcess helper(ns.name());
    ASSERT_TRUE(tray.startTrayer());
    for (int type : {0, 1, 2}) {
        AppDirs dirs(traySettings(type));
        auto app = startApp(ns, dirs, helper);
        EXPECT_TRUE(waitUntil([] { return embedded("Pathlark"); }, 60000)) << "type " << type;
        const std::string drawn = XTray::waitForIcon("tray-type" + std::to_string(type));
        EXPECT_TRUE(drawn.empty()) << "type " << type << ": " << drawn;
        if (type == 1 && have("xdotool")) {
            // A left click on the icon opens its menu: one more visible window of the program.
            auto visible = [] {
                const std::string ids = x("xdotool search --onlyvisible --class Pathlark");
                return std::count(ids.begin(), ids.end(), '\n');
            };
            const auto before = visible();
            x("xdotool mousemove 1268 12 click 1");
            EXPECT_TRUE(waitUntil([&] { return visible() > before; }, 10000));
            x("xdotool key Escape");
            EXPECT_TRUE(waitUntil([&] { return visible() == before; }, 10000));
            // Its last item quits the application. The two clicks are kept further apart than
            // any double-click interval (a lower bound on their spacing, not a wait for a state).
            std::this_thread::sleep_for(std::chrono::seconds(1));
            x("xdotool mousemove 1268 12 click 1");
            EXPECT_TRUE(waitUntil([&] { return visible() > before; }, 10000));
            x("xdotool key Up Return");
            EXPECT_TRUE(waitUntil([&] { return !app->running(); }, 30000));
        }
        const int status = app->stop(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "type " << type << " ended with " << status;
        // The window open at the quit (from the tray item's menu or by a signal) reopens next time.
        EXPECT_EQ(dirs.setting(QStringLiteral("DNSSERVERPERF_WindowVisible")),
                  QStringLiteral("true"))
            << "type " << type;
        EXPECT_TRUE(waitUntil([] { return !embedded("Pathlark"); }, 30000));
    }

    // No tray yet: the item waits, and is in the panel once trayer runs.
    tray.stopTrayer();
    AppDirs dirs(traySettings(2));
    auto app = startApp(ns, dirs, helper);
    // The tray item is shown before the windows open at launch reopen: once the benchmark
    // window is mapped, the item has met the missing tray.
    EXPECT_TRUE(waitUntil(
        [&] {
            return !app->running() ||
                   x("xwininfo -name 'DNS Server Benchmark'").find("IsViewable") !=
                       std::string::npos;
        },
        120000))
        << "the DNS Server Benchmark window did not open";
    ASSERT_TRUE(app->running()) << "Pathlark ended without a tray";
    ASSERT_TRUE(tray.startTrayer());
    EXPECT_TRUE(waitUntil([] { return embedded("Pathlark"); }, 60000));
    const std::string drawn = XTray::waitForIcon("tray-late");
    EXPECT_TRUE(drawn.empty()) << drawn;
    const int status = app->stop(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A steady sender on A's side: 200 datagrams of 1000 bytes a second, each send noted on the boot
// clock so that the rate between any two samples is known from the sender's side too.
class SteadySender
{
public:
    SteadySender()
    {
        m_fd = udpSocket(kAddrA, kPort);
        m_sink = udpSocket(kAddrB, kPort, env("PATHLARK_TRAY_NSB"));
        m_thread = std::thread([this] {
            const std::vector<char> payload(1000, 's');
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; !m_stop; ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(5000 * i));
                sendTo(m_fd, kAddrB, kPort, payload);
                const int64_t now = BandwidthCollector::uptimeNow();
                std::lock_guard<std::mutex> hold(m_mutex);
                m_sent.push_back(now);
            }
        });
    }
    ~SteadySender()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
        close(m_sink);
    }
    bool ok() const { return m_fd >= 0 && m_sink >= 0; }
    // What went out in (t1, t2], in kbit/s and packets/s.
    std::pair<double, double> rates(int64_t t1, int64_t t2)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        const auto n = std::count_if(m_sent.begin(), m_sent.end(),
                                     [&](int64_t t) { return t > t1 && t <= t2; });
        const double secs = double(t2 - t1) / 1e6;
        return {double(n) * double(1000 + kOverhead) * 8 / 1000 / secs, double(n) / secs};
    }

private:
    int m_fd = -1, m_sink = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int64_t> m_sent;
    std::thread m_thread;
};

QAction *itemTitled(QMenu *menu, const QString &title)
{
    for (QAction *a : menu->actions())
        if (a->text() == title)
            return a;
    return nullptr;
}

// The Out line's number and unit of the item's tooltip.
std::pair<double, QString> outLine(StatusBarController *item)
{
    static const QRegularExpression lines("^In: (\\d+) (Kbps|pps)\nOut: (\\d+) (Kbps|pps)$");
    const auto m = lines.match(item->statusBarItem->toolTip());
    if (!m.hasMatch())
        return {-1, item->statusBarItem->toolTip()};
    return {m.captured(3).toDouble(), m.captured(4)};
}

// Waits for the item's next update that takes a new sample; the interval it showed.
std::pair<int64_t, int64_t> nextShown(StatusBarController *item)
{
    const int64_t before = item->m_rates.m_prev_stats ? item->m_rates.m_prev_stats->uptime : 0;
    int64_t after = 0;
    toolstest::waitFor(
        [&] {
            after = item->m_rates.m_prev_stats ? item->m_rates.m_prev_stats->uptime : 0;
            return after != before && before != 0;
        },
        4000);
    return {before, after};
}

bool inTray(StatusBarController *item)
{
    return toolstest::waitFor(
        [&] { return item->statusBarItem != nullptr && !item->iconSize().isEmpty() &&
                     item->statusBarItem->geometry().width() > 0 && embedded("tray_xtest"); },
        20000);
}

TEST(TrayItemNet, RatesMenuChoicesDisplayTypesAndFlush)
{
    if (!testnet::inChild(CHILD_ENV)) {
        NEED_X_TOOLS();
        XTray tray;
        ASSERT_TRUE(tray.ok()) << "Xvfb did not start on " << display();
        ASSERT_TRUE(tray.startTrayer());
        testnet::ScopedNetns a("tra");
        testnet::ScopedNetns b("trb");
        for (const testnet::ScopedNetns *ns : {&a, &b})
            ASSERT_EQ(testnet::run(ns->exec() + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                                                "net.ipv6.conf.default.disable_ipv6=1"),
                      0);
        a.ip("link set lo up");
        const testnet::VethEnds ends = testnet::joinNamespaces(
            a, "tra", std::string(kAddrA) + "/24", b, "trb", std::string(kAddrB) + "/24");
        helpertest::HelperProcess helper(a.name());
        setenv("PATHLARK_TRAY_A", ends.a.c_str(), 1);
        setenv("PATHLARK_TRAY_NSB", b.name().c_str(), 1);
        setenv("PATHLARK_TRAY_HELPER", helper.socket().c_str(), 1);
        testnet::runCurrentTestIn(a.name(), CHILD_ENV);
        return;
    }
    const QString veth = QString::fromStdString(env("PATHLARK_TRAY_A"));
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(env("PATHLARK_TRAY_HELPER"))));
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    AppDelegate::startBandwidthCollector();
    Defaults &d = Defaults::shared();
    d.saveString("MENUBAR_interface", veth);
    d.saveInteger("MENUBAR_smoothing_interval", 1);
    d.saveBool("MENUBAR_kbits", true);
    PreferencesGeneral *general = Preferences::shared().prefsGeneral;
    general->setStatusbarType(StatusBarController::DISPLAY_BANDWIDTH);
    general->startStatusBar();
    QPointer<StatusBarController> item = StatusBarController::shared;
    ASSERT_TRUE(item);
    ASSERT_TRUE(inTray(item));

    // Smoothing 1: each update's Out line is the sender's rate over the samples it took. A
    // sample is timed just after its counters are read, so on a loaded machine a packet or two
    // near either end can fall on the other side of it: a fault in the rate shows in every
    // update, that jitter in few.
    SteadySender sender;
    ASSERT_TRUE(sender.ok());
    QTest::qWait(2500);
    int within2 = 0;
    for (int i = 0; i < 5; ++i) {
        const auto [t1, t2] = nextShown(item);
        ASSERT_GT(t1, 0);
        const double truth = sender.rates(t1, t2).first;
        const auto [shown, unit] = outLine(item);
        EXPECT_EQ(unit, QStringLiteral("Kbps"));
        within2 += std::abs(shown - truth) <= truth * 0.02;
        EXPECT_NEAR(shown, truth, truth * 0.1) << "update " << i;
        EXPECT_NEAR(shown, 1667.2, 1667.2 * 0.25) << "update " << i;
    }
    EXPECT_GE(within2, 3);

    // The menu as it opens: the namespace's interfaces in ascending order, the current checked.
    item->statusMenu->popup(QPoint(1100, 30));
    ASSERT_TRUE(toolstest::waitFor([&] { return item->statusMenu->isVisible(); }, 3000));
    QMenu *interfaces = item->m_interfaces_menu->menu();
    QStringList titles, checked;
    for (QAction *act : interfaces->actions()) {
        titles << act->text();
        if (act->isChecked())
            checked << act->text();
    }
    QStringList here = QDir("/sys/class/net").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    here.sort();
    EXPECT_EQ(titles, here);
    EXPECT_EQ(checked, QStringList{veth});
    item->statusMenu->hide();

    // The unit: stored, from 0, and packets/s of the same sender.
    item->m_show_packets->trigger();
    EXPECT_FALSE(d.loadBool("MENUBAR_kbits", true));
    EXPECT_EQ(item->m_rates.m_out_rate, 0);
    nextShown(item);
    within2 = 0;
    for (int i = 0; i < 3; ++i) {
        const auto [p1, p2] = nextShown(item);
        const double pps = sender.rates(p1, p2).second;
        within2 += std::abs(outLine(item).first - pps) <= pps * 0.02;
        EXPECT_NEAR(outLine(item).first, pps, pps * 0.1);
        EXPECT_EQ(outLine(item).second, QStringLiteral("pps"));
    }
    EXPECT_GE(within2, 2);

    // An interval: stored and from 0.
    item->m_rates.m_out_rate = 77;
    itemTitled(item->m_smoothing_menu->menu(), "5")->trigger();
    EXPECT_EQ(d.loadInteger("MENUBAR_smoothing_interval", 0), 5);
    EXPECT_EQ(item->m_rates.m_out_rate, 0);

    // Another interface: stored, a new baseline, and loopback's quiet shows.
    itemTitled(interfaces, "lo")->trigger();
    EXPECT_EQ(d.loadString("MENUBAR_interface", {}), QStringLiteral("lo"));
    EXPECT_FALSE(item->m_rates.m_prev_stats);
    EXPECT_EQ(item->m_rates.m_out_rate, 0);
    nextShown(item);
    nextShown(item);
    EXPECT_EQ(outLine(item).first, 0);

    // Each display type from the item's own menu: a new item of that type in the tray, stored.
    for (int type : {StatusBarController::DISPLAY_ICON, StatusBarController::DISPLAY_BANDWIDTH,
                     StatusBarController::DISPLAY_GRAPH}) {
        QPointer<StatusBarController> old = StatusBarController::shared;
        old->m_statustype->actions().at(type)->trigger();
        item = StatusBarController::shared;
        ASSERT_TRUE(item);
        EXPECT_NE(item.data(), old.data());
        EXPECT_EQ(item->m_display_type, type);
        EXPECT_EQ(d.loadInteger("PREFS_menubar_type2", -1), type);
        EXPECT_TRUE(toolstest::waitFor([&] { return old.isNull(); }, 3000));
        EXPECT_TRUE(inTray(item)) << "type " << type;
    }

    // In graph mode, with Alt held as the menu opens, the information line leads it.
    for (bool alt : {true, false}) {
        x(std::string("xdotool ") + (alt ? "keydown" : "keyup") + " Alt_L");
        ASSERT_TRUE(toolstest::waitFor(
            [&] {
                return bool(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) == alt;
            },
            3000));
        item->statusMenu->popup(QPoint(1100, 30));
        ASSERT_TRUE(toolstest::waitFor([&] { return item->statusMenu->isVisible(); }, 3000));
        EXPECT_EQ(item->m_info_item->isVisible(), alt);
        const auto *info = qobject_cast<QLabel *>(
            static_cast<QWidgetAction *>(item->m_info_item.data())->defaultWidget());
        // The line's label goes with it, rather than staying drawn over the first items.
        EXPECT_EQ(info->isVisible(), alt);
        if (alt) {
            EXPECT_TRUE(info->text().startsWith("Interface: lo\n")) << info->text().toStdString();
        }
        item->statusMenu->hide();
    }

    // A desktop item sets the desktop pane's provider.
    item->m_desktop->actions().at(0)->trigger();
    EXPECT_EQ(Preferences::shared().prefsDesktop->m_provider, 1024);

    // Flush DNS with the helper: the cached name is gone and the message says what was done.
    nadr addr{};
    addr.family = AF_INET;
    inet_pton(AF_INET, "10.99.43.9", addr.addr);
    timeval now{};
    gettimeofday(&now, nullptr);
    CacheDNS::shared().storeName(CacheDNS::forwardKey(AF_INET, "cached.pathlark.test"), addr, now,
                                 300);
    ASSERT_GE(CacheDNS::shared().m_stats().name_size, 1);
    itemTitled(item->statusMenu.get(), "Flush DNS")->trigger();
    ASSERT_TRUE(toolstest::waitFor([&] { return !item->m_flush_message.isEmpty(); }, 35000));
    EXPECT_EQ(CacheDNS::shared().m_stats().name_size, 0);
    const bool resolved = QFile::exists("/run/systemd/resolve/io.systemd.Resolve") &&
                          QFile::exists("/usr/bin/resolvectl");
    // What was done on this machine: the entries removed, then the system's cache.
    EXPECT_TRUE(item->m_flush_message.startsWith(QStringLiteral("Pathlark's DNS cache was flushed (")))
        << item->m_flush_message.toStdString();
    const QString expected = resolved ? QStringLiteral("The system's DNS cache")
                                      : QStringLiteral("This computer keeps no system DNS cache to flush.");
    EXPECT_TRUE(item->m_flush_message.contains(expected)) << item->m_flush_message.toStdString();

    general->stopStatusBar();
    PathlarkHelper::shared().shutdown();
}

} // namespace

int main(int argc, char **argv)
{
    if (testnet::inChild(CHILD_ENV)) {
        toolstest::setupEnvironment();
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DISPLAY", display().c_str(), 1);
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        const int rc = RUN_ALL_TESTS();
        AppDelegate::stopBandwidthCollector();
        return rc;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
