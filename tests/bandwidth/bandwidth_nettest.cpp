// The collector and the bandwidth window on a veth pair between two private namespaces: each
// test re-runs itself in a child process inside the first, where the collector samples with its
// real repeater. Traffic is UDP between 10.99.41.1 and 10.99.41.2; IPv6 is off in both
// namespaces so that no neighbour or router messages add to the counters.
#include "FeaturePanes.h"
#include "../tools/ToolsTestEnv.h"
#include "AppDelegate.h"
#include "BandwidthCollector.h"
#include "BandwidthControls.h"
#include "BandwidthSettings.h"
#include "BandwidthView.h"
#include "BandwidthWindow.h"
#include "Defaults.h"
#include "Popover.h"
#include "Preferences.h"
#include "PreferencesGeneral.h"
#include "StatusBarController.h"
#include "childtest.h"
#include "testnet.h"
#include "udptest.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace
{

using bwtest::env;
using bwtest::kOverhead;
using bwtest::sendTo;
using bwtest::udpSocket;

constexpr const char *CHILD_ENV = "PATHLARK_BANDWIDTH_CHILD";
constexpr const char *kAddrA = "10.99.41.1";
constexpr const char *kAddrB = "10.99.41.2";
constexpr uint16_t kPort = 47001;

// Two namespaces joined by a veth pair; the current test runs again inside the first.
void runInPair()
{
    testnet::ScopedNetns a("bwa");
    testnet::ScopedNetns b("bwb");
    for (const testnet::ScopedNetns *ns : {&a, &b})
        ASSERT_EQ(testnet::run(ns->exec() + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                                            "net.ipv6.conf.default.disable_ipv6=1"),
                  0);
    const testnet::VethEnds ends = testnet::joinNamespaces(
        a, "bwa", std::string(kAddrA) + "/24", b, "bwb", std::string(kAddrB) + "/24");
    setenv("PATHLARK_BW_A", ends.a.c_str(), 1);
    setenv("PATHLARK_BW_B", ends.b.c_str(), 1);
    setenv("PATHLARK_BW_NSB", b.name().c_str(), 1);
    testnet::runCurrentTestIn(a.name(), CHILD_ENV);
}

#define CHILD_ONLY()                                                                               \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        runInPair();                                                                               \
        return;                                                                                    \
    }

QString vethA()
{
    return QString::fromStdString(env("PATHLARK_BW_A"));
}

// Both ends' sockets: A's made here, B's inside B's namespace.
struct Ends {
    int a = -1;
    int b = -1;
    Ends()
    {
        a = udpSocket(kAddrA, kPort);
        b = udpSocket(kAddrB, kPort, env("PATHLARK_BW_NSB"));
    }
    ~Ends()
    {
        close(a);
        close(b);
    }
    // One datagram each way, so both neighbour entries exist before counting starts.
    void warmUp()
    {
        const std::vector<char> one(1, 'w');
        sendTo(a, kAddrB, kPort, one);
        sendTo(b, kAddrA, kPort, one);
        QTest::qWait(300);
    }
};

void startCollector()
{
    AppDelegate::startBandwidthCollector();
    ASSERT_TRUE(BandwidthCollector::shared().m_interval_timer);
    ASSERT_EQ(BandwidthCollector::shared().m_interval_timer->label(),
              QStringLiteral("bandwidth.collector"));
}

// Waits for the next sample of the interface and returns its boot-clock time.
int64_t nextSample(const QString &name, int ms = 4000)
{
    const auto last = BandwidthCollector::shared().lastStats(name);
    const int64_t since = last ? last->uptime : 0;
    int64_t got = 0;
    toolstest::waitFor(
        [&] {
            const auto s = BandwidthCollector::shared().lastStats(name);
            got = s && s->uptime > since ? s->uptime : 0;
            return got != 0;
        },
        ms);
    return got;
}

// The collector's rates over the intervals that start at or after `from`, each times its length.
double integrate(const QVector<ifstats> &h, ifstats::stats_direction direction,
                 ifstats::stats_type type, int64_t from)
{
    const auto rates = BandwidthCollector::rateCalc(h, direction, type);
    if (!rates)
        return 0;
    double sum = 0;
    for (qsizetype i = 1; i < h.size(); ++i) {
        if (h[i - 1].uptime < from)
            continue;
        const int64_t k = (h[i].uptime - h[0].uptime + 500000) / 1000000;
        if (k < rates->size())
            sum += (*rates)[k] * double(h[i].uptime - h[i - 1].uptime) / 1e6;
    }
    return sum;
}

uint64_t sysCounter(const QString &name, const char *counter)
{
    std::ifstream in("/sys/class/net/" + name.toStdString() + "/statistics/" + counter);
    uint64_t v = 0;
    in >> v;
    return v;
}

void expectWithin(double got, double want, double fraction, const char *what)
{
    EXPECT_NEAR(got, want, want * fraction) << what;
}

TEST(BandwidthCollectorNet, RatesIntegrateToTheTrafficInBothDirections)
{
    CHILD_ONLY();
    startCollector();
    Ends ends;
    ASSERT_GE(ends.a, 0);
    ASSERT_GE(ends.b, 0);
    ends.warmUp();
    const QString a = vethA();
    ASSERT_NE(nextSample(a), 0);
    ASSERT_NE(nextSample(a), 0);
    const int64_t from = BandwidthCollector::shared().lastStats(a)->uptime;

    // 100 datagrams of 1000 bytes each way, spread over five seconds.
    constexpr int N = 100;
    constexpr size_t S = 1000;
    const std::vector<char> payload(S, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < N; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * i));
        ASSERT_TRUE(sendTo(ends.a, kAddrB, kPort, payload));
        ASSERT_TRUE(sendTo(ends.b, kAddrA, kPort, payload));
    }
    nextSample(a);
    nextSample(a);
    const auto h = BandwidthCollector::shared().interfaceStats(a);
    ASSERT_TRUE(h);
    const double bytes = double(N * (S + kOverhead));
    expectWithin(integrate(*h, ifstats::stats_out, ifstats::stats_bytes, from), bytes, 0.02,
                 "bytes out");
    expectWithin(integrate(*h, ifstats::stats_in, ifstats::stats_bytes, from), bytes, 0.02,
                 "bytes in");
    expectWithin(integrate(*h, ifstats::stats_out, ifstats::stats_packets, from), N, 0.02,
                 "packets out");
    expectWithin(integrate(*h, ifstats::stats_in, ifstats::stats_packets, from), N, 0.02,
                 "packets in");
    // Readers get copies: a later pass does not change the history already handed out.
    const qsizetype held = h->size();
    nextSample(a);
    EXPECT_EQ(h->size(), held);
}

TEST(BandwidthCollectorNet, SendingCounterPast4GiB)
{
    CHILD_ONLY();
    const QString a = vethA();
    const std::string b = env("PATHLARK_BW_B");
    ASSERT_EQ(testnet::run("ip link set dev " + a.toStdString() + " mtu 65535"), 0);
    ASSERT_EQ(testnet::run("ip -n " + env("PATHLARK_BW_NSB") + " link set dev " + b + " mtu 65535"),
              0);
    startCollector();
    Ends ends;
    ends.warmUp();
    ASSERT_NE(nextSample(a), 0);
    ASSERT_NE(nextSample(a), 0);
    const int64_t from = BandwidthCollector::shared().lastStats(a)->uptime;
    const uint64_t before = sysCounter(a, "tx_bytes");

    // Datagrams as large as IPv4 allows: 66,000 of them are a little over 4 GiB.
    constexpr size_t S = 65535 - 20 - 8;
    constexpr int N = 66000;
    const std::vector<char> payload(S, 'y');
    for (int i = 0; i < N; ++i)
        ASSERT_TRUE(sendTo(ends.a, kAddrB, kPort, payload)) << i;
    nextSample(a);
    nextSample(a);
    const uint64_t after = sysCounter(a, "tx_bytes");
    ASSERT_GT(after, uint64_t(1) << 32);
    const auto h = BandwidthCollector::shared().interfaceStats(a);
    ASSERT_TRUE(h);
    const double sent = double(after - before);
    expectWithin(sent, double(N) * double(S + kOverhead), 0.02, "the kernel's count");
    expectWithin(integrate(*h, ifstats::stats_out, ifstats::stats_bytes, from), sent, 0.02,
                 "bytes out past 2^32");
}

TEST(BandwidthCollectorNet, LinkDownIsGoneAndStartsAnewWhenUp)
{
    CHILD_ONLY();
    startCollector();
    const QString a = vethA();
    ASSERT_NE(nextSample(a), 0);
    ASSERT_NE(nextSample(a), 0);
    ASSERT_GE(BandwidthCollector::shared().interfaceStats(a)->size(), 2);

    ASSERT_EQ(testnet::run("ip link set dev " + a.toStdString() + " down"), 0);
    const int64_t down = BandwidthCollector::uptimeNow();
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return !BandwidthCollector::shared().interfaceNames().contains(a); }, 3000));
    EXPECT_FALSE(BandwidthCollector::shared().lastStats(a));
    EXPECT_FALSE(BandwidthCollector::shared().interfaceStats(a));
    EXPECT_FALSE(BandwidthCollector::shared().finishTime(a));

    ASSERT_EQ(testnet::run("ip link set dev " + a.toStdString() + " up"), 0);
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return BandwidthCollector::shared().lastStats(a).has_value(); }, 3000));
    const auto h = BandwidthCollector::shared().interfaceStats(a);
    ASSERT_TRUE(h);
    EXPECT_GT(h->first().uptime, down);
    EXPECT_FALSE(BandwidthCollector::shared().rateCalc(a, ifstats::stats_in, ifstats::stats_bytes)
                     .has_value() &&
                 h->size() < 2);
}

TEST(BandwidthCollectorNet, VethMadeAnewBetweenPassesGivesNoSpike)
{
    CHILD_ONLY();
    startCollector();
    const QString a = vethA();
    const std::string nsB = env("PATHLARK_BW_NSB");
    {
        Ends ends;
        ends.warmUp();
        // Counters well above what the new link will start with.
        const std::vector<char> payload(60000, 'z');
        for (int i = 0; i < 50; ++i)
            sendTo(ends.a, kAddrB, kPort, payload);
    }
    ASSERT_NE(nextSample(a), 0);
    ASSERT_NE(nextSample(a), 0);
    // Right after a pass: the link goes and a new one takes its name before the next.
    const std::string name = a.toStdString();
    const std::string peer = env("PATHLARK_BW_B");
    ASSERT_NE(nextSample(a), 0);
    ASSERT_EQ(testnet::run("ip link del " + name + " && ip link add " + name +
                           " type veth peer " + peer + " netns " + nsB + " && ip addr add " +
                           kAddrA + "/24 dev " + name + " && ip link set " + name +
                           " up && ip -n " + nsB + " addr add " + kAddrB + "/24 dev " + peer +
                           " && ip -n " + nsB + " link set " + peer + " up"),
              0);
    nextSample(a);
    nextSample(a);
    for (auto type : {ifstats::stats_bytes, ifstats::stats_packets})
        for (auto dir : {ifstats::stats_in, ifstats::stats_out}) {
            const auto rates = BandwidthCollector::shared().rateCalc(a, dir, type);
            ASSERT_TRUE(rates);
            for (double r : *rates)
                EXPECT_LT(r, 4e6) << "direction " << dir << " type " << type;
        }
}

double fieldValue(QLabel *field)
{
    bool ok = false;
    const double v = field->text().toDouble(&ok);
    return ok ? v : -1;
}

TEST(BandwidthWindowNet, SteadyRateHeaderControlsAndPopover)
{
    CHILD_ONLY();
    startCollector();
    const QString a = vethA();
    Defaults &d = Defaults::shared();
    d.saveInteger("BW_refresh", 1);
    d.saveInteger("BW_interval", 1);
    d.saveString("BW_interface", a);
    Preferences::shared();
    ASSERT_NE(nextSample(a), 0);

    auto *w = new BandwidthWindow;
    QPointer<BandwidthWindow> alive = w;
    w->show();
    EXPECT_EQ(BandwidthWindow::current(), w);
    if (!w->m_running)
        w->m_monitor->click();
    EXPECT_TRUE(w->m_running);
    EXPECT_EQ(w->m_monitor->text(), QStringLiteral("Stop"));
    ASSERT_TRUE(toolstest::waitFor([&] { return w->m_interface->currentText() == a; }, 4000));

    // A steady sender in B: 200 datagrams of 1000 bytes a second, 1667.2 kbit/s on the wire.
    // Each send is noted on the boot clock, so that the rate of any interval between two
    // samples is known from the sender's side too (a loaded machine delays some sends).
    std::atomic<bool> stop{false};
    std::mutex sentMutex;
    // Each datagram's send is bracketed by the clock before and after it: on a loaded machine the
    // sender can be held between the two, and the kernel counted it somewhere in that bracket.
    std::vector<std::pair<int64_t, int64_t>> sentAt;
    const int fdB = udpSocket(kAddrB, kPort + 1, env("PATHLARK_BW_NSB"));
    const int fdA = udpSocket(kAddrA, kPort + 1);
    ASSERT_GE(fdB, 0);
    ASSERT_GE(fdA, 0);
    std::thread sender([&] {
        const std::vector<char> payload(1000, 's');
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; !stop; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(5000 * i));
            const int64_t before = BandwidthCollector::uptimeNow();
            sendTo(fdB, kAddrA, kPort + 1, payload);
            const int64_t after = BandwidthCollector::uptimeNow();
            std::lock_guard<std::mutex> hold(sentMutex);
            sentAt.emplace_back(before, after);
        }
    });
    const double nominal = 200.0 * 1042 * 8 / 1000;
    QTest::qWait(3500);
    // Three updates: each shows the rate of the interval between the two newest samples.
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(1000);
        std::optional<QVector<ifstats>> before, after;
        do {
            before = BandwidthCollector::shared().interfaceStats(a);
            w->updateGraph();
            after = BandwidthCollector::shared().interfaceStats(a);
        } while (before && after && before->last().uptime != after->last().uptime);
        ASSERT_TRUE(after && after->size() >= 2);
        const int64_t t1 = (*after)[after->size() - 2].uptime;
        const int64_t t2 = after->last().uptime;
        // Surely in the interval, and perhaps in it (its bracket crosses an end).
        int64_t surely = 0, perhaps = 0;
        {
            std::lock_guard<std::mutex> hold(sentMutex);
            for (const auto &[before, after] : sentAt) {
                surely += before > t1 && after <= t2;
                perhaps += after > t1 && before <= t2;
            }
        }
        const double perSecond = 1042.0 * 8 / 1000 / (double(t2 - t1) / 1e6);
        const double shown = fieldValue(w->m_in_bps);
        EXPECT_GE(shown, double(surely) * perSecond * 0.98) << "current incoming kbit/s";
        EXPECT_LE(shown, double(perhaps) * perSecond * 1.02) << "current incoming kbit/s";
        EXPECT_NEAR(shown, nominal, nominal * 0.25) << "update " << i;
    }
    EXPECT_GE(fieldValue(w->m_in_pk_bps), fieldValue(w->m_in_bps));
    EXPECT_FALSE(w->m_bandwidthview->m_in_bps.isEmpty());
    const QRegularExpression header(QStringLiteral(
        "^Bandwidth Monitor : %1 \\d\\d:\\d\\d:\\d\\d - (\\d\\d:\\d\\d:\\d\\d)$").arg(a));
    const auto match = header.match(w->m_header_title->text());
    ASSERT_TRUE(match.hasMatch()) << w->m_header_title->text().toStdString();
    const QString nowUtc = QDateTime::currentDateTimeUtc().toString(QStringLiteral("HH:mm:ss"));
    EXPECT_LE(std::abs(QTime::fromString(match.captured(1), "HH:mm:ss")
                           .secsTo(QTime::fromString(nowUtc, "HH:mm:ss"))),
              5);

    // The chooser's list stays open across seconds (it is not rebuilt while the names hold).
    w->m_interface->showPopup();
    QTest::qWait(2200);
    EXPECT_TRUE(w->m_interface->view()->isVisible());
    w->m_interface->hidePopup();

    // Stop and start.
    w->m_monitor->click();
    EXPECT_FALSE(w->m_running);
    EXPECT_EQ(w->m_monitor->text(), QStringLiteral("Start"));
    const QString stopped = w->m_in_bps->text();
    QTest::qWait(2200);
    EXPECT_EQ(w->m_in_bps->text(), stopped);
    w->m_monitor->click();
    EXPECT_TRUE(w->m_running);

    // Both sliders at their ends, on both scales: the scales stay above 0 and everything paints.
    BandwidthSettings *settings = BandwidthSettings::pane();
    for (QRadioButton *scale : {settings->m_linear_scale, settings->m_log_scale}) {
        scale->click();
        w->updateGraph();
        for (ValueSlider *slider : {w->m_hslider, w->m_vslider})
            for (int end : {slider->minimum(), slider->maximum()}) {
                slider->setValue(end);
                EXPECT_GT(w->m_bandwidthview->m_hscale, 0);
                EXPECT_GT(w->m_bandwidthview->m_vscale, 0);
                EXPECT_FALSE(w->grab().isNull());
            }
    }

    // The popover borrows the settings pane and gives it back when it closes.
    QWidget *home = settings->preferencesView();
    EXPECT_EQ(settings->parentWidget(), home);
    w->findChild<QToolButton *>(QStringLiteral("m_settings"))->click();
    ASSERT_TRUE(w->m_popover->m_popover);
    EXPECT_TRUE(w->m_popover->m_popover->isVisible());
    EXPECT_TRUE(w->m_popover->m_popover->isAncestorOf(settings));
    w->m_popover->close();
    EXPECT_TRUE(toolstest::waitFor([&] { return settings->parentWidget() == home; }, 2000));

    // Clear: every history goes, the numbers blank, the header alone.
    w->findChild<QPushButton *>(QStringLiteral("m_clear"))->click();
    EXPECT_TRUE(w->m_in_bps->text().isEmpty());
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return w->m_header_title->text() == QStringLiteral("Bandwidth Monitor"); }, 2000));

    stop = true;
    sender.join();
    close(fdA);
    close(fdB);
    w->close();
    EXPECT_TRUE(toolstest::waitFor([&] { return alive.isNull(); }, 2000));
    EXPECT_EQ(BandwidthWindow::current(), nullptr);
    EXPECT_EQ(settings->parentWidget(), home);
    EXPECT_EQ(d.loadString("BW_interface", QString()), a);
}

// Nothing stored (or an empty name stored by an earlier start): the window and the tray item
// start on the interface of the default route, here the veth, not on the first name listed.
TEST(BandwidthWindowNet, WindowAndTrayStartOnTheDefaultRoutesInterface)
{
    CHILD_ONLY();
    ASSERT_EQ(testnet::run(std::string("ip route add default via ") + kAddrB), 0);
    const QString a = vethA();
    Defaults &d = Defaults::shared();
    d.remove("BW_interface");
    d.saveString("MENUBAR_interface", QString());
    startCollector();
    ASSERT_NE(nextSample(a), 0);
    ASSERT_TRUE(BandwidthCollector::shared().interfaceNames().contains("lo"));

    auto *w = new BandwidthWindow;
    QPointer<BandwidthWindow> alive = w;
    w->show();
    EXPECT_TRUE(toolstest::waitFor([&] { return w->m_interface->count() >= 2; }, 4000));
    EXPECT_EQ(w->m_interface->currentText(), a);

    PreferencesGeneral *general = Preferences::shared().prefsGeneral;
    general->startStatusBar();
    QPointer<StatusBarController> item = StatusBarController::shared;
    ASSERT_TRUE(item);
    EXPECT_EQ(item->m_interface, a);
    item->menuNeedsUpdate();
    QStringList ticked;
    for (QAction *action : item->m_interfaces_menu->menu()->actions())
        if (action->isChecked())
            ticked << action->text();
    EXPECT_EQ(ticked, QStringList{a});
    general->stopStatusBar();

    w->close();
    EXPECT_TRUE(toolstest::waitFor([&] { return alive.isNull(); }, 2000));
    EXPECT_EQ(d.loadString("BW_interface", QString()), a);
}

} // namespace

int main(int argc, char **argv)
{
    setenv("TZ", "UTC", 1);
    tzset();
    if (testnet::inChild(CHILD_ENV)) {
        toolstest::setupEnvironment();
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        const int rc = RUN_ALL_TESTS();
        AppDelegate::stopBandwidthCollector();
        return rc;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
