// The local network window in the LAN laboratory (tests/net/lanlab.h), the whole test process
// inside "me" with the lab's resolver, the real helper and a vendor service on loopback: the
// sweep at load (captured on br0 and on the 198.18.0.0/16 link), the hosts on the map with
// their labels and the gateway's frame, the detail popover, the ping request, the curve of a
// flow monitor's flow, and the clearing of the neighbour caches through the helper.
#include "FeaturePanes.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionCatcher.h"
#include "Defaults.h"
#include "FlowMonitor.h"
#include "Geometry.h"
#include "HelperProcess.h"
#include "HttpServer.h"
#include "LocalNetworkView.h"
#include "LocalNetworkWindow.h"
#include "Logger.h"
#include "MACVendor.h"
#include "MapSettingsView.h"
#include "MapTrajectories.h"
#include "NetworkConfigMonitor.h"
#include "NetworkMonitor.h"
#include "PathlarkHelper.h"
#include "Preferences.h"
#include "childtest.h"
#include "ui_FlowMonitor.h"
#include "lanlab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <netinet/in.h>

#include <mutex>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_LANLAB_CHILD";
const char *PERMANENT = "10.99.70.50";

testnet::LanLab &lab()
{
    static testnet::LanLab l;
    static const bool ready = [] {
        l.me().ip(std::string("neigh add ") + PERMANENT +
                  " lladdr 02:70:00:00:00:50 dev br0 nud permanent");
        return true;
    }();
    (void)ready;
    return l;
}

MACAddress mac(const char *t)
{
    return MACAddress(*MACAddress::macFromString(QString::fromLatin1(t)));
}

// A capture of ARP and ICMPv4 on one interface of this namespace, into a file.
class Capture
{
public:
    Capture(const QString &dir, const std::string &interface)
        : m_file(dir.toStdString() + "/" + interface + ".pcap"),
          m_err(dir.toStdString() + "/" + interface + ".err")
    {
        testnet::run("/usr/bin/tcpdump -i " + interface + " -n -U -w " + m_file +
                     " 'arp or icmp' >/dev/null 2>" + m_err + " & echo $! > " + m_file + ".pid");
        EXPECT_TRUE(toolstest::waitFor(
            [&] {
                QFile f(QString::fromStdString(m_err));
                return f.open(QIODevice::ReadOnly) && f.readAll().contains("listening on");
            },
            10000));
    }
    ~Capture() { stop(); }
    void stop()
    {
        testnet::run("kill $(cat " + m_file + ".pid) 2>/dev/null; sleep 0.2");
    }
    // The capture as tcpdump prints it.
    std::string lines() const
    {
        std::string out;
        testnet::run("/usr/bin/tcpdump -n -r " + m_file + " 2>/dev/null", &out);
        return out;
    }

private:
    std::string m_file, m_err;
};

QString logText()
{
    QFile f(Logger::directory() + QStringLiteral("/pathlark.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

TEST(LocalNetworkLab, SweepMapDetailPingAndClear)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::runCurrentTestIn(lab().me().name(), CHILD_ENV, lab().resolvConf());
        return;
    }
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    HttpServer vendors;
    vendors.set(std::string("/") + testnet::LanLab::H2_MAC, {200, "Acme Lab", 0});
    Defaults::shared().saveString(QStringLiteral("MACVENDOR_URL"),
                                  QString::fromStdString(vendors.base() + "/"));
    Defaults::shared().saveBool(QStringLiteral("PREFS_LanDiscovery"), true);
    Preferences::shared().loadPreferences(); // as at start-up
    // h2's IPv6 address in the neighbour cache beside its IPv4 one.
    ASSERT_EQ(testnet::run("ping -6 -c 1 -W 2 " + std::string(testnet::LanLab::H2_6) + " >/dev/null"), 0);

    // The application starts the interface table at launch, long before the window opens.
    ASSERT_TRUE(toolstest::waitFor([] {
        const auto devices = NetworkConfigMonitor::shared().currentDevices();
        return devices && devices->getinterfaceaddresses(QStringLiteral("br0"));
    }));

    QTemporaryDir dir;
    Capture lan(dir.path(), "br0");
    Capture wan(dir.path(), "wan0");
    LocalNetworkWindow *w = LocalNetworkWindow::showLocalNetworkWindow();
    w->resize(900, 700);
    LocalNetworkView *v = w->m_localview;

    // Within 12 s (the sweep at load, then the first listing at 10 s) the three hosts are on
    // the map, h1 and h2 by name and h3 by its address.
    const MACAddress h1 = mac(testnet::LanLab::H1_MAC), h2 = mac(testnet::LanLab::H2_MAC),
                     h3 = mac(testnet::LanLab::H3_MAC);
    ASSERT_TRUE(toolstest::waitFor(
        [&] {
            v->repaint();
            return v->m_layout.contains(h1) && v->m_layout.contains(h2) && v->m_layout.contains(h3);
        },
        12000))
        << [&] {
               std::string neigh;
               testnet::run("ip neigh show", &neigh);
               QStringList keys;
               for (const MACAddress &m : v->m_layout.keys())
                   keys << m.toString();
               return keys.join(QLatin1Char(' ')).toStdString() + "\n" + neigh + "\n" +
                      logText().toStdString();
           }();
    EXPECT_TRUE(toolstest::waitFor(
        [&] {
            return v->hostLabel(h1) == QLatin1String("h1") &&
                   v->hostLabel(h2) == QLatin1String("h2");
        },
        5000))
        << v->hostLabel(h1) << " " << v->hostLabel(h2);
    EXPECT_EQ(v->hostLabel(h3), QString::fromLatin1(testnet::LanLab::H3_4));

    // The sweep asked for every other address of the /26, and nothing went to the /16 link,
    // which is logged as skipped.
    lan.stop();
    wan.stop();
    QSet<QString> asked;
    const QRegularExpression who(QStringLiteral("who-has (10\\.99\\.70\\.\\d+)"));
    const QRegularExpression echo(QStringLiteral("> (10\\.99\\.70\\.\\d+): ICMP echo request"));
    for (const QString &line : QString::fromStdString(lan.lines()).split(QLatin1Char('\n'))) {
        for (const QRegularExpression &re : {who, echo}) {
            const auto m = re.match(line);
            if (m.hasMatch())
                asked.insert(m.captured(1));
        }
    }
    QStringList missing;
    for (int i = 1; i <= 62; ++i) {
        const QString a = QStringLiteral("10.99.70.%1").arg(i);
        if (i != 10 && !asked.contains(a))
            missing << a;
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.join(QLatin1Char(' '));
    EXPECT_EQ(wan.lines(), "");
    EXPECT_TRUE(logText().contains(QStringLiteral("Scan skipped: 198.18.0.10/16"))) << logText();

    // The gateway h1 in the dark green frame.
    v->repaint();
    const QImage shot = v->grab().toImage();
    const auto frameOf = [&](const MACAddress &m) {
        const QRectF icon = v->m_layout.value(m).rect;
        return v->toWidget(icon.adjusted(-5, -30, 5, 5)); // the label lies under the icon
    };
    auto greenOnLeftEdge = [&](const QRectF &r) {
        for (int y = int(r.top()) + 2; y < int(r.bottom()) - 2; ++y) {
            for (int x = int(r.left()) - 2; x <= int(r.left()) + 2; ++x) {
                if (!shot.valid(x, y))
                    continue;
                const QColor p = shot.pixelColor(x, y);
                if (p.green() > p.red() + 40 && p.green() > p.blue() + 40 && p.green() < 170)
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(greenOnLeftEdge(frameOf(h1)));
    EXPECT_FALSE(greenOnLeftEdge(frameOf(h3)));

    // Two clicks on h2: its addresses, name and vendor.
    const QPoint onH2 = v->toWidget(v->m_layout.value(h2).rect).center().toPoint();
    QTest::mouseClick(v, Qt::LeftButton, {}, onH2);
    EXPECT_EQ(v->m_selected_host, h2);
    QTest::mouseClick(v, Qt::LeftButton, {}, onH2);
    ASSERT_TRUE(v->m_host_view);
    EXPECT_TRUE(toolstest::waitFor(
        [&] {
            v->repaint(); // an open panel is refreshed by every pass
            return v->m_host_view->m_vendor->text() == QLatin1String("Acme Lab");
        },
        10000))
        << v->m_host_view->m_vendor->text();
    const QString detail = v->m_host_view->m_scroller->toPlainText();
    EXPECT_TRUE(detail.contains(QStringLiteral("10.99.70.2 (h2.lan.test)"))) << detail;
    EXPECT_TRUE(detail.contains(QStringLiteral("fd99:70::2 (h2.lan.test)"))) << detail;
    EXPECT_EQ(v->m_host_view->m_macaddress->text(), QString::fromLatin1(testnet::LanLab::H2_MAC));

    // Ping: the tool window is asked to ping h2's address.
    ActionCatcher catcher;
    w->menuWillOpen(w->m_popupmenu);
    ASSERT_TRUE(w->m_ping_item->isEnabled());
    w->m_ping_item->trigger();
    ASSERT_TRUE(toolstest::waitFor([&] { return !catcher.all().isEmpty(); }));
    EXPECT_EQ(catcher.all().at(0).action, ActionMenu::ActionType::ACT_PING);
    EXPECT_EQ(catcher.all().at(0).host, QString::fromLatin1(testnet::LanLab::H2_4));
    EXPECT_EQ(catcher.all().at(0).ipVersion, QStringLiteral("4"));

    // A flow monitor on br0 while h3 is pinged: a curve joins the centre and h3.
    auto *monitor = new FlowMonitor;
    monitor->setDefaults(QString(), false);
    monitor->show();
    const int item = [&] {
        for (int i = 2; i < monitor->form()->m_data_source->count(); ++i)
            if (monitor->form()->m_data_source->itemText(i).contains(QLatin1String("br0")))
                return i;
        return -1;
    }();
    ASSERT_GE(item, 2);
    monitor->form()->m_data_source->setCurrentIndex(item);
    monitor->form()->m_show_names->setChecked(false);
    monitor->doMonitor();
    ASSERT_TRUE(monitor->running()) << monitor->stopReason().toStdString();
    // The pings go once: the capture has to be reading before they do.
    ASSERT_TRUE(toolstest::waitFor(
        [&] {
            const auto m = NetworkMonitor::shared().monitor(QStringLiteral("br0"));
            return m && m->running() && m->contextCount() == 1;
        },
        15000));
    testnet::run("ping -c 10 -i 0.2 -q " + std::string(testnet::LanLab::H3_4) + " >/dev/null");
    const MACAddress br0 =
        NetworkConfigMonitor::shared().devices()->getmacaddress(QStringLiteral("br0"));
    ASSERT_TRUE(toolstest::waitFor(
        [&] {
            for (const Flow &f : v->m_flows)
                if (MACAddress(f.m_flow.src_mac) == br0 && MACAddress(f.m_flow.dst_mac) == h3)
                    return true;
            return false;
        },
        15000))
        << v->m_flows.size();
    // The title line names the followed monitor.
    EXPECT_TRUE(w->m_title->text().startsWith(QStringLiteral("Local Network: "))) << w->m_title->text();
    v->repaint();
    const QImage curve = v->grab().toImage();
    ASSERT_TRUE(v->m_layout.contains(h3));
    ASSERT_EQ(curve.size(), v->size());
    const QPointF c = v->toWidget(centre(v->modelBounds()));
    const QPointF end = v->toWidget(centre(v->m_layout.value(h3).rect));
    // From the centre the curve runs straight to h3: halfway (t = 0.5) it is 3/8 of the way.
    const QPointF mid = c + (end - c) * 0.375;
    const QColor colour = MapSettingsView::pane()->flowColor([&] {
        flow_t icmp{};
        icmp.hdr.prot = IPPROTO_ICMP;
        return icmp;
    }());
    bool found = false;
    for (int dy = -4; dy <= 4 && !found; ++dy) {
        for (int dx = -4; dx <= 4 && !found; ++dx) {
            const QColor p = curve.pixelColor(mid.toPoint() + QPoint(dx, dy));
            found = std::abs(p.hue() - colour.hue()) < 20 && p.saturation() > 80;
        }
    }
    EXPECT_TRUE(found) << "no curve near " << mid.x() << "," << mid.y();
    monitor->close();
    QCoreApplication::processEvents();

    // Clear: the caches keep only the permanent entry, and the helper ran the two flushes only.
    const size_t logBefore = helper.log().size();
    w->m_clear_item->trigger();
    std::string neigh;
    EXPECT_TRUE(toolstest::waitFor(
        [&] {
            neigh.clear();
            testnet::run("ip neigh show", &neigh);
            return neigh.find(PERMANENT) != std::string::npos &&
                   neigh.find('\n') == neigh.size() - 1;
        },
        10000))
        << neigh;
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return logText().contains(QStringLiteral("IPv6 neighbour Success:")); }, 5000))
        << logText();
    QStringList ran;
    for (const QString &line :
         QString::fromStdString(helper.log().substr(logBefore)).split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QStringLiteral("EXECUTE "));
        if (at >= 0)
            ran << line.mid(at);
    }
    EXPECT_EQ(ran, (QStringList{"EXECUTE /usr/sbin/ip -4 neigh flush all",
                                "EXECUTE /usr/sbin/ip -6 neigh flush all"}));
    EXPECT_TRUE(v->m_neighbours.isEmpty());
    w->close();
    QCoreApplication::processEvents();
    while (MACVendor::shared().pendingLookups() > 0)
        QThread::msleep(10);
}

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), {})
