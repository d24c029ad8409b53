// The Neighbours, Interfaces, Netstat and Tcpdump tools through a real tool window (offscreen),
// the whole test process inside the DNS laboratory's namespace: a veth pair "sysa0"/"sysb0"
// with permanent IPv4 and IPv6 neighbour entries (two of them with names in the laboratory's
// zone) and a failed one, a default route through the pair, and the real helper for tcpdump.
#include "../helper/HelperProcess.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionWindow.h"
#include "Defaults.h"
#include "Execute.h"
#include "Interfaces.h"
#include "InterfacesControls.h"
#include "Neighbours.h"
#include "NeighboursControls.h"
#include "Netstat.h"
#include "NetstatControls.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "NumberStepper.h"
#include "Path.h"
#include "PathlarkHelper.h"
#include "../toolbench/StallProbe.h"
#include "Tcpdump.h"
#include "TcpdumpControls.h"
#include "Timeval.h"
#include "childtest.h"
#include "dns_lab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_SYSTOOLS_CHILD";
const QString IF_A = QStringLiteral("sysa0");

DnsLab &lab()
{
    static DnsLab l(false);
    static const bool ready = [] {
        const std::string n = "ip -n " + l.ns() + " ";
        for (const std::string &cmd : {
                 std::string("link add sysa0 type veth peer name sysb0"),
                 std::string("link set sysa0 addrgenmode none"),
                 std::string("link set sysb0 addrgenmode none"),
                 std::string("link set sysa0 up"), std::string("link set sysb0 up"),
                 std::string("addr add 10.99.123.1/24 dev sysa0"),
                 std::string("addr add fd99:123::1/64 dev sysa0 nodad"),
                 std::string("route add default via 10.99.123.254 dev sysa0"),
                 std::string("neigh add 10.99.53.10 lladdr 1b:00:00:00:00:0a dev sysa0 nud permanent"),
                 std::string("neigh add 10.99.123.5 lladdr 0a:00:00:00:00:05 dev sysa0 nud permanent"),
                 std::string("neigh add 10.99.123.3 dev sysa0 nud failed"),
                 std::string("neigh add fd99:53::20 lladdr 0a:00:00:00:00:20 dev sysa0 nud permanent"),
             }) {
            if (testnet::run(n + cmd) != 0) {
                ADD_FAILURE() << cmd;
            }
        }
        return true;
    }();
    (void)ready;
    return l;
}

#define IN_LAB()                                                                                   \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        testnet::runCurrentTestIn(lab().ns(), CHILD_ENV);                                          \
        return;                                                                                    \
    }

struct ToolWindow {
    ActionWindow w;

    explicit ToolWindow(ActionMenu::ActionType tool)
    {
        Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), false);
        w.show();
        w.toolPopUp()->setCurrentIndex(ActionMenu::raw(tool));
        w.changeFunction(ActionMenu::raw(tool));
    }
    template <class T> T *panel() { return static_cast<T *>(w.shownPanel()); }
    bool idle() { return !w.isBusy(); }
    QString run(int ms = 30000)
    {
        w.performAction();
        EXPECT_TRUE(toolstest::waitFor([&] { return idle(); }, ms)) << out();
        return body();
    }
    QString out() const { return w.outputText(); }
    // The output without the closing elapsed-time line.
    QString body() const
    {
        const QString o = out();
        const qsizetype at = o.lastIndexOf(QStringLiteral("\nElapsed (sec): "));
        return at < 0 ? o : o.left(at);
    }
};

QStringList sortedLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

TEST(NeighboursNetTest, ScriptPrintsEntriesWithHardwareAddresses)
{
    IN_LAB();
    const QString script = Path::script(QStringLiteral("neighbours.sh")).value_or(QString());
    ASSERT_TRUE(script.startsWith(QLatin1Char('/'))) << script;
    const QStringList v4{"ipv4 sysa0 0a:00:00:00:00:05 10.99.123.5 PERMANENT",
                         "ipv4 sysa0 1b:00:00:00:00:0a 10.99.53.10 PERMANENT"};
    const QStringList v6{"ipv6 sysa0 0a:00:00:00:00:20 fd99:53::20 PERMANENT"};
    EXPECT_EQ(sortedLines(Execute(script, {"-4"})), v4);
    EXPECT_EQ(sortedLines(Execute(script, {"-6"})), v6);
    const QString both = Execute(script, {"-4", "-6"});
    EXPECT_EQ(sortedLines(both), sortedLines((v4 + v6).join('\n')));
    EXPECT_TRUE(both.trimmed().endsWith(v6.first())) << both;
    EXPECT_EQ(Execute(script, {}), QString());
}

TEST(NeighboursNetTest, ListingWithAndWithoutNames)
{
    IN_LAB();
    ToolWindow t(ActionMenu::ActionType::ACT_NEIGHBOURS);
    auto *p = t.panel<NeighboursControls>();
    p->m_auto_refresh->setChecked(false);
    p->m_show_names->setChecked(false);
    p->m_show_mac->setChecked(true);
    EXPECT_EQ(t.run(), QStringLiteral("Interface: sysa0\n"
                                      "  0a:00:00:00:00:05 ipv4 10.99.123.5\n"
                                      "  1b:00:00:00:00:0a ipv4 10.99.53.10\n"
                                      "\n"
                                      "  0a:00:00:00:00:20 ipv6 fd99:53::20"));

    p->m_show_names->setChecked(true);
    p->m_show_mac->setChecked(false);
    p->m_show_ipv6->setChecked(false);
    const QString friendly = NetworkConfigMonitor::shared().devices()->getfriendlyname(IF_A);
    EXPECT_EQ(t.run(), QStringLiteral("Interface: ") + friendly +
                           QStringLiteral("\n"
                                          "  ipv4 10.99.123.5\n"
                                          "  ipv4 v4.pl.test"));
    p->m_show_ipv4->setChecked(false);
    p->m_show_ipv6->setChecked(true);
    EXPECT_EQ(t.run(), QStringLiteral("Interface: ") + friendly +
                           QStringLiteral("\n  ipv6 v6only.pl.test"));
}

// A resource folder whose neighbours.sh notes the time of each pass, then runs `rest`.
struct StandIn {
    QTemporaryDir dir;
    explicit StandIn(const QString &rest)
    {
        QDir(dir.path()).mkdir(QStringLiteral("scripts"));
        if (!rest.isNull()) {
            QFile f(dir.path() + QStringLiteral("/scripts/neighbours.sh"));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("#!/bin/sh\ndate +%s.%N >> %1/passes\n%2\n")
                        .arg(dir.path(), rest)
                        .toUtf8());
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATHLARK_SHARE_DIR", dir.path().toUtf8());
    }
    ~StandIn() { qunsetenv("PATHLARK_SHARE_DIR"); }
    QList<double> passes() const
    {
        QFile f(dir.path() + QStringLiteral("/passes"));
        QList<double> times;
        if (f.open(QIODevice::ReadOnly)) {
            for (const QString &l : sortedLines(QString::fromUtf8(f.readAll()))) {
                times << l.toDouble();
            }
        }
        return times;
    }
};

TEST(NeighboursNetTest, RefreshStopAndMissingScript)
{
    IN_LAB();
    ToolWindow t(ActionMenu::ActionType::ACT_NEIGHBOURS);
    auto *p = t.panel<NeighboursControls>();
    p->m_show_names->setChecked(false);
    p->m_auto_refresh->setChecked(true);
    p->m_refresh_interval->setIntegerValue(1);
    {
        StandIn quick(QStringLiteral("echo ipv4 sysa0 0a:00:00:00:00:05 10.99.123.5"));
        t.w.performAction();
        EXPECT_TRUE(toolstest::waitFor([&] { return quick.passes().size() >= 5; }, 30000));
        // Stop in the wait between passes: at once, without a cancel line.
        toolstest::waitFor([] { return false; }, 300);
        t.w.doCancelled();
        EXPECT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 1500));
        EXPECT_FALSE(t.out().contains(QStringLiteral("cancelled"))) << t.out();
        EXPECT_TRUE(t.out().startsWith(QStringLiteral("Interface: sysa0\n"))) << t.out();
        // Each pass is timed from its start; the script notes its own start a little later,
        // by as much as the machine's load delays it, so one gap can read short or long. The
        // mean over four or more is the interval.
        const QList<double> at = quick.passes();
        ASSERT_GE(at.size(), 5);
        const double mean = (at.last() - at.first()) / double(at.size() - 1);
        EXPECT_GT(mean, 0.8);
        EXPECT_LT(mean, 1.8);
    }
    {
        StandIn slow(QStringLiteral("exec sleep 30"));
        t.w.performAction();
        EXPECT_TRUE(toolstest::waitFor([&] { return slow.passes().size() == 1; }, 5000));
        const Timeval stopped;
        t.w.doCancelled();
        EXPECT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 2000));
        EXPECT_LT(stopped.elapsed(), 2000000);
        EXPECT_TRUE(t.body().endsWith(QStringLiteral("\n'neighbours' cancelled by user")))
            << t.out();
    }
    {
        StandIn none{QString()};
        EXPECT_EQ(t.run(5000),
                  QStringLiteral("The neighbour list script neighbours.sh cannot be found.\n"));
    }
}

bool linkUp(const QString &name)
{
    std::string out;
    testnet::run("ip -o link show " + name.toStdString(), &out);
    return out.find("UP") != std::string::npos;
}

TEST(InterfacesNetTest, ChosenInterfaceTypedWordsAndRefusals)
{
    IN_LAB();
    NetworkConfigMonitor::shared().update();
    ToolWindow t(ActionMenu::ActionType::ACT_INTERFACES);
    auto *p = t.panel<InterfacesControls>();
    p->networkConfigChanged();
    const QString friendly = NetworkConfigMonitor::shared().devices()->getfriendlyname(IF_A);
    const int item = p->m_interface->findText(friendly);
    ASSERT_GT(item, 0) << friendly;
    p->m_interface->setCurrentIndex(item);
    p->m_other_options->clear();
    QString body = t.run();
    EXPECT_TRUE(body.startsWith(QStringLiteral("/usr/sbin/ifconfig sysa0\nsysa0: flags="))) << body;
    EXPECT_TRUE(body.contains(QStringLiteral("inet 10.99.123.1  netmask 255.255.255.0"))) << body;

    p->m_other_options->setText(QStringLiteral("-a -v"));
    body = t.run();
    EXPECT_TRUE(body.startsWith(QStringLiteral("/usr/sbin/ifconfig -a -v sysa0\n"))) << body;

    p->m_interface->setCurrentIndex(0);
    for (const char *typed : {"sysa0 down", "mtu 1000"}) {
        p->m_other_options->setText(QString::fromUtf8(typed));
        body = t.run();
        EXPECT_TRUE(body.startsWith(QStringLiteral("Refused \""))) << body;
        EXPECT_TRUE(linkUp(IF_A));
    }
}

TEST(NetstatNetTest, UdpSocketsAndRoutingTable)
{
    IN_LAB();
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(40123);
    inet_pton(AF_INET, "10.99.123.1", &sin.sin_addr);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);

    ToolWindow t(ActionMenu::ActionType::ACT_NETSTAT);
    auto *p = t.panel<NetstatControls>();
    p->m_subcommand->setCurrentIndex(int(NetstatControls::subcommands::sockets));
    p->m_allsockets->setChecked(true);
    p->m_selectprotocol->setChecked(true);
    p->m_protocol->setCurrentIndex(int(NetstatControls::protocol_family::udp));
    QString body = t.run();
    EXPECT_TRUE(body.startsWith(QStringLiteral("/usr/bin/netstat -n -a -u\n\n"))) << body;
    EXPECT_TRUE(body.contains(QStringLiteral("10.99.123.1:40123"))) << body;
    for (const QString &line : body.split(QLatin1Char('\n'))) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("tcp"))) << line;
    }
    close(udp);

    p->m_subcommand->setCurrentIndex(int(NetstatControls::subcommands::route));
    body = t.run();
    EXPECT_TRUE(body.startsWith(QStringLiteral("/usr/bin/netstat -r -n\n\n"))) << body;
    EXPECT_TRUE(body.contains(QRegularExpression(QStringLiteral("\n0\\.0\\.0\\.0 +10\\.99\\.123\\.254 "))))
        << body;
}

// tcpdump processes capturing on the test's interface, each sent `signal` when one is named.
int tcpdumpsOnTestLink(const char *signal = nullptr)
{
    std::string out;
    const std::string kill = signal != nullptr ? std::string(" && kill -") + signal + " $p" : "";
    // Tests of other runs may capture on a link of the same name in their own namespace at the
    // same time: count only the captures in this test's network namespace.
    testnet::run("ns=$(readlink /proc/$$/ns/net); for p in $(pgrep -f -x 'tcpdump .*-i sysa0.*'); "
                 "do [ \"$(readlink /proc/$p/ns/net 2>/dev/null)\" = \"$ns\" ] && echo $p" +
                     kill + "; done | wc -l",
                 &out);
    return std::stoi(out);
}

struct Capture {
    helpertest::HelperProcess helper{""};
    ToolWindow t{ActionMenu::ActionType::ACT_TCPDUMP};
    Capture() { EXPECT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket()))); }
    ~Capture() { PathlarkHelper::shared().shutdown(); }
    void options(const char *text)
    {
        t.panel<TcpdumpControls>()->m_tcpdump_options->setText(QString::fromUtf8(text));
    }
};

// The parent of a process (the field after the state in /proc/PID/stat); 0 when it is gone.
pid_t parentOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toInt()) : 0;
}

// The socket inodes of the tcpdump processes `helper` started (its children or theirs).
QSet<QByteArray> tcpdumpSockets(pid_t helper)
{
    QSet<QByteArray> inodes;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const pid_t pid = pid_t(entry.toInt());
        QFile comm(QStringLiteral("/proc/%1/comm").arg(entry));
        if (pid <= 0 || !comm.open(QIODevice::ReadOnly) || comm.readAll() != "tcpdump\n")
            continue;
        pid_t up = parentOf(pid);
        while (up > 1 && up != helper)
            up = parentOf(up);
        if (up != helper)
            continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(entry);
        for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
            char link[64];
            const ssize_t n =
                readlink((fds + QLatin1Char('/') + fd).toUtf8().constData(), link, sizeof link);
            const QByteArray target(link, n > 0 ? n : 0);
            if (target.startsWith("socket:[") && target.endsWith(']'))
                inodes.insert(target.mid(8, target.size() - 9));
        }
    }
    return inodes;
}

// A packet socket of tcpdump's (started by `helper`), bound to the interface and receiving: its
// capture is live. Another capture on the link is not tcpdump's.
bool captureLiveOn(const QString &name, pid_t helper)
{
    const unsigned index = if_nametoindex(name.toUtf8().constData());
    QFile f(QStringLiteral("/proc/net/packet"));
    if (index == 0 || !f.open(QIODevice::ReadOnly))
        return false;
    const QSet<QByteArray> tcpdumps = tcpdumpSockets(helper);
    // sk RefCnt Type Proto Iface R Rmem User Inode
    for (const QByteArray &line : f.readAll().split('\n').mid(1)) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() >= 9 && cols[4].toUInt() == index && cols[5] == "1" &&
            tcpdumps.contains(cols[8]))
            return true;
    }
    return false;
}

// A capture of the test's own on the interface: a packet socket bound to it.
int captureOn(const QString &name)
{
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = int(if_nametoindex(name.toUtf8().constData()));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(TcpdumpNetTest, CaptureUntilStop)
{
    IN_LAB();
    Capture c;
    c.options("-i sysa0 -n icmp");
    // Another capture on the link, live before tcpdump's: only tcpdump's own socket tells that
    // tcpdump listens.
    const int other = captureOn(IF_A);
    ASSERT_GE(other, 0) << strerror(errno);
    EXPECT_FALSE(captureLiveOn(IF_A, c.helper.pid()));
    c.t.w.performAction();
    ASSERT_TRUE(toolstest::waitFor([&] { return captureLiveOn(IF_A, c.helper.pid()); }, 30000));
    // Lines are shown while tcpdump runs (it writes each line as it comes: -l, checked below),
    // a flush interval after the capture saw them: from the first packet sent once the capture
    // is live, a few seconds, however loaded the machine, never a quarter of a minute.
    const auto sent = std::chrono::steady_clock::now();
    QProcess ping;
    ping.start(QStringLiteral("ping"), {"-q", "-i", "0.5", "10.99.123.5"});
    ASSERT_TRUE(ping.waitForStarted());
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return c.t.out().contains(QStringLiteral("ICMP echo request")); }, 30000))
        << c.t.out();
    const auto shown = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(shown, std::chrono::seconds(10))
        << "first line shown after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms";
    EXPECT_TRUE(c.t.out().startsWith(QStringLiteral("/usr/bin/tcpdump -l -Z ") +
                                     Tcpdump::loginName() +
                                     QStringLiteral(" -i sysa0 -n icmp\n")));
    c.t.w.doCancelled();
    EXPECT_TRUE(toolstest::waitFor([&] { return c.t.idle(); }, 5000));
    EXPECT_TRUE(c.t.body().endsWith(QStringLiteral("\n'tcpdump' cancelled by user"))) << c.t.out();
    EXPECT_EQ(c.t.w.headerStatus()->text(), QStringLiteral("Tcpdump : Cancelled"));
    EXPECT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 0; }, 3000));
    ping.kill();
    ping.waitForFinished();
    close(other);
}

// A run ends as failed when the helper refuses to start tcpdump, and when tcpdump itself ends
// with an error or by any signal the user's Stop did not send; its own end with status 0
// completes.
TEST(TcpdumpNetTest, RefusedOptionAndBadFilter)
{
    IN_LAB();
    Capture c;
    // What the helper refuses to start ends the run as failed, never completed.
    const struct {
        const char *options, *says;
    } refused[] = {
        {"-i sysa0 -w /tmp/x", "tcpdump option not allowed: -w"},
        {"-i nosuch0", "tcpdump -i nosuch0: not a network interface"},
    };
    QString body;
    for (const auto &r : refused) {
        c.options(r.options);
        body = c.t.run(10000);
        EXPECT_TRUE(body.contains(QString::fromLatin1(r.says))) << body;
        EXPECT_TRUE(toolstest::waitFor(
            [&] { return c.t.w.headerStatus()->text() == QStringLiteral("Tcpdump : Failed"); },
            5000))
            << c.t.w.headerStatus()->text().toStdString();
    }

    const struct {
        const char *options;
        bool traffic;       // pings go out of the link meanwhile
        const char *signal; // sent to tcpdump once it runs
        const char *says, *ends;
    } ownEnd[] = {
        {"-n port nonsense", false, nullptr, "tcpdump: unknown port 'nonsense'", "Failed"},
        {"-i sysa0 nosuchword", false, nullptr, "tcpdump: ", "Failed"},
        {"-i sysa0 -n -c 1 icmp", true, nullptr, "ICMP echo request", "Completed"},
        {"-i sysa0 -n", false, "PROF", "", "Failed"},
        {"-i sysa0 -n", false, "KILL", "", "Failed"}, // Stop's own signal, sent from outside
    };
    for (const auto &e : ownEnd) {
        QProcess ping;
        if (e.traffic) {
            ping.start(QStringLiteral("ping"), {"-q", "-i", "0.2", "10.99.123.5"});
            ASSERT_TRUE(ping.waitForStarted());
        }
        c.options(e.options);
        c.t.w.performAction();
        if (e.signal != nullptr) {
            ASSERT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 1; }, 10000));
            tcpdumpsOnTestLink(e.signal);
        }
        EXPECT_TRUE(toolstest::waitFor([&] { return c.t.idle(); }, 15000)) << e.options;
        body = c.t.body();
        EXPECT_TRUE(body.contains(QString::fromLatin1(e.says))) << e.options << "\n" << body;
        EXPECT_FALSE(body.contains(QStringLiteral("cancelled"))) << body;
        const QString header = QStringLiteral("Tcpdump : ") + QString::fromLatin1(e.ends);
        EXPECT_TRUE(
            toolstest::waitFor([&] { return c.t.w.headerStatus()->text() == header; }, 5000))
            << e.options << ": " << c.t.w.headerStatus()->text().toStdString();
        ping.kill();
        ping.waitForFinished();
    }
}

// Stop and close during a capture leave the GUI thread serving events; tcpdump ends either way.
TEST(TcpdumpNetTest, StopAndCloseDoNotHoldTheGuiThread)
{
    IN_LAB();
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    StallProbe probe;
    for (const bool closing : {false, true}) {
        Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), false);
        QPointer<ActionWindow> w = new ActionWindow;
        w->show();
        const int tool = ActionMenu::raw(ActionMenu::ActionType::ACT_TCPDUMP);
        w->toolPopUp()->setCurrentIndex(tool);
        w->changeFunction(tool);
        static_cast<TcpdumpControls *>(w->shownPanel())
            ->m_tcpdump_options->setText(QStringLiteral("-i sysa0 -n"));
        w->performAction();
        ASSERT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 1; }, 10000));
        // The helper stopped for a second: a GUI thread that waited on it, or on the worker
        // that asks it, would be held up that long, far beyond what a loaded machine's
        // preempted lock holders cost it.
        kill(helper.pid(), SIGSTOP);
        probe.start();
        if (closing)
            w->close();
        else
            w->doCancelled();
        QTest::qWait(1000);
        probe.stop();
        kill(helper.pid(), SIGCONT);
        EXPECT_LT(probe.longestBlockedMs(), 500)
            << (closing ? "close: " : "stop: ") << probe.describe(500);
        EXPECT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 0; }, 5000));
        if (closing) {
            EXPECT_TRUE(toolstest::waitFor([&] { return w.isNull(); }, 5000));
        } else {
            EXPECT_TRUE(toolstest::waitFor([&] { return !w->isBusy(); }, 5000));
            w->close();
        }
    }
    PathlarkHelper::shared().shutdown();
}

// The helper killed mid-capture: tcpdump goes with it, and the window ends the run as failed,
// saying why; Stop is not needed, and a later run works with the helper started again.
TEST(TcpdumpNetTest, AKilledHelperEndsTheCaptureAndTheWindowSaysSo)
{
    IN_LAB();
    Capture c;
    c.options("-i sysa0 -n");
    c.t.w.performAction();
    ASSERT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 1; }, 10000));
    c.helper.killNow();
    // Never shown as completed on the way to its end.
    bool completed = false;
    EXPECT_TRUE(toolstest::waitFor(
        [&] {
            completed |= c.t.w.headerStatus()->text().endsWith(QStringLiteral(" : Completed"));
            return c.t.idle();
        },
        10000))
        << c.t.out();
    EXPECT_FALSE(completed);
    EXPECT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 0; }, 5000));
    EXPECT_TRUE(c.t.body().endsWith(
        QStringLiteral("\nThe privileged helper went away: the run ended with it.")))
        << c.t.out();
    EXPECT_FALSE(c.t.body().contains(QStringLiteral("cancelled"))) << c.t.out();
    EXPECT_TRUE(toolstest::waitFor(
        [&] { return c.t.w.headerStatus()->text().endsWith(QStringLiteral(" : Failed")); }, 5000))
        << c.t.w.headerStatus()->text().toStdString();

    c.helper.restart();
    c.options("-i sysa0 -n");
    c.t.w.performAction();
    EXPECT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 1; }, 10000));
    c.t.w.doCancelled();
    EXPECT_TRUE(toolstest::waitFor([&] { return c.t.idle(); }, 5000));
    EXPECT_TRUE(c.t.body().endsWith(QStringLiteral("\n'tcpdump' cancelled by user"))) << c.t.out();
    EXPECT_TRUE(toolstest::waitFor([] { return tcpdumpsOnTestLink() == 0; }, 5000));
}

// Quitting the application while the Tcpdump tool captures leaves no tcpdump behind.
TEST(TcpdumpNetTest, QuittingTheApplicationEndsTheCapture)
{
    IN_LAB();
    helpertest::HelperProcess helper("");
    QProcess prog;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATHLARK_HELPER_SOCKET"), QString::fromStdString(helper.socket()));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    prog.setProcessEnvironment(env);
    Defaults::shared().saveString(QStringLiteral("PREFS_Ext_IP_url"),
                                  QStringLiteral("http://127.0.0.1:9/"));
    Defaults::shared().sync();
    prog.start(QStringLiteral(PATHLARK_TCPDUMP_QUITPROG), {IF_A});
    ASSERT_TRUE(prog.waitForStarted());
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return prog.canReadLine() || prog.state() != QProcess::Running; }, 60000));
    ASSERT_EQ(prog.readLine().trimmed(), "capturing") << prog.readAllStandardError().constData();
    EXPECT_EQ(tcpdumpsOnTestLink(), 1);
    prog.write("quit\n");
    ASSERT_TRUE(prog.waitForFinished(30000));
    EXPECT_EQ(prog.exitCode(), 0) << prog.readAllStandardError().constData();
    EXPECT_EQ(prog.readAll().trimmed(), "quit");
    // Ended by the application before it told the helper to quit, and the helper is gone too.
    EXPECT_EQ(tcpdumpsOnTestLink(), 0);
    EXPECT_TRUE(WIFEXITED(helper.waitExit(std::chrono::seconds(10))));
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), {
    Neighbours::registerTool();
    Interfaces::registerTool();
    Netstat::registerTool();
    Tcpdump::registerTool();
})
