// Network scans through the tool window: a real ActionWindow (offscreen) runs the Net Scan tool
// with the real helper, the whole test process inside the client namespace of a client-and-LAN
// pair made for the test. Each test re-runs itself in a child process started with "ip netns
// exec" and a private /etc/resolv.conf that points at no server, so no name query leaves.
#include "../helper/HelperProcess.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionArgs.h"
#include "ActionWindow.h"
#include "Bus.h"
#include "Defaults.h"
#include "NetScan.h"
#include "NetScanControls.h"
#include "NetScanLab.h"
#include "NumberStepper.h"
#include "PathlarkHelper.h"
#include "SettingsSnapshot.h"
#include "childtest.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>

#include <unistd.h>

#include <algorithm>
#include <memory>

using netscantest::addr;

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_NETSCAN_CHILD";

// 10.99.60.0/28 and fd99:60::/124 as in the engine test: the client holds .1 and ::1.
void runInClient()
{
    netscantest::Lab lab;
    lab.addClient("10.99.60.1/28");
    lab.addClient("fd99:60::1/64");
    for (const char *a : {"10.99.60.2/28", "10.99.60.3/28", "10.99.60.6/28", "10.99.60.9/28",
                          "10.99.60.14/28", "fd99:60::2/64"}) {
        lab.addLan(a);
    }
    testnet::runCurrentTestIn(lab.client.name(), CHILD_ENV,
                              "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

#define CHILD_ONLY()                                                                               \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        runInClient();                                                                             \
        return;                                                                                    \
    }

// The count of ICMP or ICMPv6 echo requests this namespace has sent.
long echoesSent(bool v6)
{
    QFile f(v6 ? QStringLiteral("/proc/net/snmp6") : QStringLiteral("/proc/net/snmp"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QString all = QString::fromLatin1(f.readAll());
    if (v6) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("Icmp6OutEchos\\s+(\\d+)")).match(all);
        return m.hasMatch() ? m.captured(1).toLong() : -1;
    }
    // Two "Icmp:" lines: the names, then the values.
    const QStringList lines = all.split(QLatin1Char('\n'));
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].startsWith(QStringLiteral("Icmp: "))) {
            const int at = lines[i].split(QLatin1Char(' ')).indexOf(QStringLiteral("OutEchos"));
            return lines[i + 1].split(QLatin1Char(' ')).value(at).toLong();
        }
    }
    return -1;
}

// The helper, the ping settings and a window showing the Net Scan tool.
struct ScanWindow {
    std::unique_ptr<helpertest::HelperProcess> helper;
    ActionWindow w;

    explicit ScanWindow(int delayMs, int payload = 56)
        : helper(std::make_unique<helpertest::HelperProcess>(""))
    {
        EXPECT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper->socket())));
        NetScan::setNetScanIdent(uint16_t(getpid() * 11 + 3));
        Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), false);
        SettingsSnapshot::update([&](SettingsSnapshot &s) {
            s.geoServer = QStringLiteral("http://127.0.0.1:9/");
            s.dnsTimeout = 500;
            s.ping = {{QStringLiteral("continuous"), 0}, {QStringLiteral("zerofill"), 0}};
            s.pingnumbers = {{QStringLiteral("max_ttl"), 64},
                             {QStringLiteral("timeout"), 500},
                             {QStringLiteral("delay"), delayMs},
                             {QStringLiteral("packet_size"), payload},
                             {QStringLiteral("maxpings"), 5}};
        });
        w.show();
        w.toolPopUp()->setCurrentIndex(ActionMenu::raw(ActionMenu::ActionType::ACT_NETSCAN));
        w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_NETSCAN));
    }
    ~ScanWindow() { PathlarkHelper::shared().shutdown(); }

    NetScanControls *panel()
    {
        return static_cast<NetScanControls *>(w.panel(ActionMenu::ActionType::ACT_NETSCAN));
    }
    bool idle() { return !w.isBusy(); }
    void start(const char *host, int prefix)
    {
        panel()->m_prefix_len->setIntegerValue(prefix);
        w.hostEntry()->setEditText(QString::fromLatin1(host));
        w.performAction();
    }
    QString out() const { return w.outputText(); }
    // The responder lines: everything after the heading and its empty line, before the
    // elapsed line.
    QStringList lines() const
    {
        QStringList all = out().split(QLatin1Char('\n'));
        all = all.mid(4);
        while (!all.isEmpty() &&
               (all.last().isEmpty() || all.last().startsWith(QStringLiteral("Elapsed")))) {
            all.removeLast();
        }
        return all;
    }
    int queried() const
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("Queried: (\\d+)")).match(out());
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
};

bool sortedByAddress(const QStringList &lines)
{
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray a = lines[i - 1].section(QLatin1Char(' '), 0, 0).toLatin1();
        const QByteArray b = lines[i].section(QLatin1Char(' '), 0, 0).toLatin1();
        if (!ip_less(addr(a.constData()), addr(b.constData()))) {
            return false;
        }
    }
    return true;
}

// All four boxes off: each line is only the time, right-aligned in ten places.
TEST(NetScanWindowTest, AllBoxesOffLeavesTimes)
{
    CHILD_ONLY();
    ScanWindow t(5);
    for (QCheckBox *box : {t.panel()->m_show_names, t.panel()->m_show_location,
                           t.panel()->m_show_address, t.panel()->m_show_asn}) {
        box->setChecked(false);
    }
    t.start("10.99.60.9", 28);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    EXPECT_TRUE(t.out().startsWith(QStringLiteral(
        "Scan network: 10.99.60.1 to 10.99.60.14\n     Queried: 14\n   Responded: 6\n\n")))
        << t.out().toStdString();
    const QStringList lines = t.lines();
    ASSERT_EQ(lines.size(), 6) << t.out().toStdString();
    for (const QString &line : lines) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^ *\\d+\\.\\d{3} ms $")).match(line).hasMatch())
            << line.toStdString();
        EXPECT_EQ(line.size(), 14) << line.toStdString();
    }
    EXPECT_EQ(t.w.hostEntry()->itemText(0), QStringLiteral("10.99.60.9"));
}

// A box cleared while the scan runs: its part is gone from the next redraw on.
TEST(NetScanWindowTest, BoxClearedDuringScan)
{
    CHILD_ONLY();
    ScanWindow t(150);
    t.start("10.99.60.9", 28);
    // With names on, a responder's line ends in its name (here its numeric text).
    const QRegularExpression named(QStringLiteral("^10\\.99\\.60\\.2 +\\d+\\.\\d{3} ms  10\\.99\\.60\\.2$"));
    auto shows = [&](const QRegularExpression &re) {
        const QStringList lines = t.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &l) { return re.match(l).hasMatch(); });
    };
    ASSERT_TRUE(toolstest::waitFor([&] { return shows(named); }, 10000)) << t.out().toStdString();
    t.panel()->m_show_names->setChecked(false);
    const int at = t.queried();
    const QRegularExpression bare(QStringLiteral("^10\\.99\\.60\\.2 +\\d+\\.\\d{3} ms $"));
    ASSERT_TRUE(toolstest::waitFor([&] { return shows(bare) && !shows(named); }, 5000))
        << t.out().toStdString();
    EXPECT_LE(t.queried(), at + 1);
    EXPECT_LT(t.queried(), 14);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000));
    for (const QString &line : t.lines()) {
        EXPECT_TRUE(line.endsWith(QStringLiteral(" ms "))) << line.toStdString();
    }
}

// Stop after a few probes: the sweep ends at once with the sorted list and the count reached.
TEST(NetScanWindowTest, StopAfterFewProbes)
{
    CHILD_ONLY();
    ScanWindow t(300);
    t.start("10.99.60.9", 28);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.queried() >= 3; }, 10000))
        << t.out().toStdString();
    t.w.performAction(); // Stop
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return t.out().contains(QStringLiteral("\nElapsed (sec): ")); }, 10000));
    const int queried = t.queried();
    EXPECT_GE(queried, 3);
    EXPECT_LT(queried, 14);
    const QStringList lines = t.lines();
    EXPECT_GE(lines.size(), 2) << t.out().toStdString(); // .1 and .2 answered
    EXPECT_TRUE(sortedByAddress(lines)) << t.out().toStdString();
    EXPECT_TRUE(t.out().contains(QStringLiteral("Responded: %1\n").arg(lines.size())));
    EXPECT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 5000));
}

// An IPv6 /64 is swept only after the user agrees: Cancel, or a stop while the sheet is open,
// ends the run with nothing sent; Scan starts the sweep on a scaled progress bar.
TEST(NetScanWindowTest, LargeRangeAsksFirst)
{
    CHILD_ONLY();
    ScanWindow t(100);
    auto sheet = [&]() { return t.w.findChild<QMessageBox *>(QStringLiteral("netscan_confirm")); };
    for (const char *answer : {"Cancel", "stop", "Scan"}) {
        SCOPED_TRACE(answer);
        const long before = echoesSent(true);
        ASSERT_GE(before, 0);
        t.start("fd99:60::1", 64);
        ASSERT_TRUE(toolstest::waitFor([&] { return sheet() != nullptr; }, 10000));
        EXPECT_EQ(sheet()->text(),
                  QStringLiteral("Scan a network of 18,446,744,073,709,551,616 addresses?"));
        EXPECT_TRUE(sheet()->isVisible());
        if (QLatin1String(answer) == QLatin1String("stop")) {
            t.w.doCancelled();
        } else {
            for (QAbstractButton *b : sheet()->buttons()) {
                if (b->text() == QLatin1String(answer)) {
                    b->click();
                }
            }
        }
        if (QLatin1String(answer) == QLatin1String("Scan")) {
            ASSERT_TRUE(toolstest::waitFor([&] { return t.queried() >= 2; }, 10000))
                << t.out().toStdString();
            EXPECT_TRUE(t.out().startsWith(
                QStringLiteral("Scan network: fd99:60:: to fd99:60::ffff:ffff:ffff:ffff\n")));
            EXPECT_EQ(t.w.progressBar()->maximum(), NetScan::PROGRESS_SCALE);
            t.w.performAction(); // Stop
            ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 5000));
            EXPECT_GE(echoesSent(true) - before, 2);
            continue;
        }
        ASSERT_TRUE(toolstest::waitFor([&] { return t.idle() && sheet() == nullptr; }, 5000));
        EXPECT_EQ(echoesSent(true), before);
        EXPECT_TRUE(t.out().startsWith(QStringLiteral("Scan cancelled: no probe was sent.\n")))
            << t.out().toStdString();
    }
}

// An outside request with "prefixLen" 28 scans the /28 around its host.
TEST(NetScanWindowTest, OutsideRequestWithPrefix)
{
    CHILD_ONLY();
    ScanWindow t(5);
    t.w.toolPopUp()->setCurrentIndex(ActionMenu::raw(ActionMenu::ActionType::ACT_PING));
    t.w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_PING));
    Broadcast(ACTION_KEY,
              ActionArgs(ActionMenu::ActionType::ACT_NETSCAN, QStringLiteral("10.99.60.6"),
                         QStringLiteral("4"), {{QStringLiteral("prefixLen"), QStringLiteral("28")}}),
              true);
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return t.out().contains(QStringLiteral("\nElapsed (sec): ")); }, 20000))
        << t.out().toStdString();
    EXPECT_TRUE(t.out().startsWith(QStringLiteral(
        "Scan network: 10.99.60.1 to 10.99.60.14\n     Queried: 14\n   Responded: 6\n")))
        << t.out().toStdString();
    EXPECT_TRUE(sortedByAddress(t.lines())) << t.out().toStdString();
    EXPECT_EQ(t.panel()->m_prefix_len->integerValue(), 28);
}

// A payload setting of 8 bytes: the times are the veth's round trips, not waiting times; and a
// prefix above 32 scans the IPv4 host alone while the panel keeps it.
TEST(NetScanWindowTest, ShortPayloadAndLongPrefix)
{
    CHILD_ONLY();
    ScanWindow t(5, 8);
    // The second sweep finds the neighbours' hardware addresses known: its times are the
    // round trips alone.
    for (int sweep = 0; sweep < 2; ++sweep) {
        t.start("10.99.60.9", 28);
        ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    }
    const QStringList lines = t.lines();
    ASSERT_EQ(lines.size(), 6) << t.out().toStdString();
    std::vector<double> times;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral(" (\\d+\\.\\d{3}) ms ")).match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        times.push_back(m.captured(1).toDouble());
    }
    // Waiting times would spread over the receiver's 20 ms wait slices; on a loaded machine a
    // round trip may come late now and then, so the middle one decides.
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[times.size() / 2], 3.0) << t.out().toStdString();

    t.start("10.99.60.2", 40);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000)) << t.out().toStdString();
    EXPECT_TRUE(t.out().startsWith(QStringLiteral(
        "Scan network: 10.99.60.2 to 10.99.60.2\n     Queried: 1\n   Responded: 1\n")))
        << t.out().toStdString();
    EXPECT_EQ(t.w.options<netscan_opts>(netscan_opts_key)->prefix_length, 32);
    EXPECT_EQ(t.panel()->m_prefix_len->integerValue(), 40);
    EXPECT_EQ(Defaults::shared().loadInteger(QStringLiteral("NETSCAN_PrefixLen"), 0), 40);
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), NetScan::registerTool())
