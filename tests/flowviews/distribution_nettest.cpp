// The flow distribution end to end: the test re-runs inside a client namespace joined by a veth
// pair to a server namespace, where dnsmasq answers at once and a small responder on a second
// address answers 100 ms late. A flow monitor window captures the client's end through the real
// helper and hands every flow to the open distribution window on its capture thread. The
// client's resolver is its own lo, so the process's own lookups stay off the captured link.
#include "../tools/ToolsTestEnv.h"
#include "Bus.h"
#include "FlowDistribution.h"
#include "FlowDistributionData.h"
#include "FlowHistogram.h"
#include "FlowMonitor.h"
#include "HelperProcess.h"
#include "MACAddress.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "NetworkMonitor.h"
#include "NumberStepper.h"
#include "PathlarkHelper.h"
#include "childtest.h"
#include "testnet.h"
#include "ui_FlowMonitor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>

#include <algorithm>
#include <fstream>
#include <signal.h>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_FLOWDIST_CHILD";
constexpr const char *kClient = "10.99.234.1";
constexpr const char *kDnsmasq = "10.99.234.2";
constexpr const char *kSlow = "10.99.234.3";

std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

// A loaded machine may take seconds to start a Python interpreter.
long readPid(const std::string &file, int ms = 30000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        std::ifstream f(file);
        long pid = 0;
        if (f >> pid && pid > 1)
            return pid;
        usleep(50000);
    }
    return 0;
}

// A responder (tests/flowviews/dns_responder.py) on address:53, in namespace ns ("" here).
struct Responder {
    Responder(const std::string &ns, const char *address, int delayMs)
    {
        char tmpl[] = "/tmp/plfdrespXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir = tmpl;
        const std::string exec = ns.empty() ? "" : "ip netns exec " + ns + " ";
        testnet::run(exec + "python3 " + PATHLARK_DNS_RESPONDER + " " + address + " " +
                     std::to_string(delayMs) + " " + dir + "/pid >/dev/null 2>&1 &");
        pid = readPid(dir + "/pid");
    }
    ~Responder()
    {
        if (pid > 1)
            kill(pid_t(pid), SIGTERM);
        testnet::run("rm -rf " + dir);
    }
    std::string dir;
    long pid = 0;
};

// Two namespaces, dnsmasq and the late responder in the server's; the test re-runs in the
// client's.
void runInLab()
{
    testnet::ScopedNetns client("fdc");
    testnet::ScopedNetns server("fds");
    for (const testnet::ScopedNetns *ns : {&client, &server})
        ASSERT_EQ(testnet::run(ns->exec() + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                                            "net.ipv6.conf.default.disable_ipv6=1"),
                  0);
    const testnet::VethEnds ends = testnet::joinNamespaces(
        client, "fdc", std::string(kClient) + "/24", server, "fds", std::string(kDnsmasq) + "/24");
    server.ip("addr add " + std::string(kSlow) + "/24 dev " + ends.b);
    client.ip("link set lo up");
    server.ip("link set lo up");

    char tmpl[] = "/tmp/plfddnsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream conf(dir + "/dnsmasq.conf");
        conf << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=" << kDnsmasq
             << "\nport=53\nlocal=/pl.test/\naddress=/a.pl.test/10.99.234.9\npid-file=" << dir
             << "/dnsmasq.pid\nuser=root\ncache-size=0\n";
    }
    ASSERT_EQ(
        testnet::run(server.exec() + "/usr/sbin/dnsmasq --conf-file=" + dir + "/dnsmasq.conf"), 0);
    const long dnsmasq = readPid(dir + "/dnsmasq.pid");
    {
        Responder slow(server.name(), kSlow, 100);
        ASSERT_GT(slow.pid, 1);
        setenv("PATHLARK_FD_VETH", ends.a.c_str(), 1);
        testnet::runCurrentTestIn(client.name(), CHILD_ENV, "nameserver 127.0.0.1\n");
    }
    if (dnsmasq > 1)
        kill(pid_t(dnsmasq), SIGTERM);
    testnet::run("rm -rf " + dir);
}

#define CHILD_ONLY()                                                                               \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        runInLab();                                                                                \
        return;                                                                                    \
    }

// dig's queries, one after the other, each from a new port.
void dig(const char *server, int count, const char *name = "a.pl.test")
{
    for (int i = 0; i < count; ++i)
        testnet::run(std::string("/usr/bin/dig @") + server + " +tries=1 +time=2 +noedns " + name +
                     " >/dev/null 2>&1");
}

// A flow monitor window capturing the interface whose menu item names `intf`; its source name
// is that item's title.
struct Monitor {
    explicit Monitor(const QString &intf)
    {
        window = new FlowMonitor;
        window->setDefaults(QString(), false);
        window->show();
        QComboBox *menu = window->form()->m_data_source;
        for (int i = 2; i < menu->count(); ++i)
            if (menu->itemText(i).contains(QStringLiteral("(") + intf + QStringLiteral(")")))
                menu->setCurrentIndex(i);
        source = menu->currentText();
        window->form()->m_show_names->setChecked(false);
        window->flagsHaveChanged();
        window->doMonitor();
    }
    ~Monitor()
    {
        if (window)
            window->close();
    }
    QPointer<FlowMonitor> window;
    QString source;
};

class DistributionNet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testnet::inChild(CHILD_ENV))
            return;
        helper = std::make_unique<helpertest::HelperProcess>("");
        ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper->socket())));
        NetworkConfigMonitor::shared().update();
    }
    void TearDown() override
    {
        if (gFlowDistribution != nullptr)
            gFlowDistribution->close();
        QCoreApplication::processEvents();
        if (helper) {
            EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
            PathlarkHelper::shared().shutdown();
        }
    }

    // The window's count after the next display tick.
    static bool observed(FlowDistribution *w, int count, int ms = 30000)
    {
        const QString want = QString::number(count);
        return toolstest::waitFor(
            [&] {
                w->display();
                QTest::qWait(50);
                return w->m_observed->text() == want;
            },
            ms);
    }

    // Exchanges through first until one is seen, so the capture surely reads. A query sent
    // before the capture was bound is never counted, so the count is not held to what was sent:
    // nothing more is sent until the count stops moving (the same over two display ticks half a
    // second apart), for a packet still on its way when the window is cleared would be counted
    // after it. Then the window starts from nothing.
    static bool warmUp(FlowDistribution *w, const char *server)
    {
        const bool seen = toolstest::waitFor(
            [&] {
                dig(server, 1);
                w->display();
                QTest::qWait(100);
                return w->m_observed->text() != QStringLiteral("0");
            },
            30000);
        const auto steady = [&] {
            w->display();
            const QString before = w->m_observed->text();
            QTest::qWait(500);
            w->display();
            return w->m_observed->text() == before;
        };
        const bool settled = seen && toolstest::waitFor(steady, 30000);
        w->clearAction();
        return settled && observed(w, 0);
    }

    static size_t waiting(FlowDistribution *w)
    {
        size_t n = 0;
        w->m_engine->queue().sync([&] { n = w->m_engine->m_flows.size(); });
        return n;
    }

    static void choose(QComboBox *menu, int index)
    {
        menu->setCurrentIndex(index);
        emit menu->activated(index);
    }

    std::unique_ptr<helpertest::HelperProcess> helper;
};

TEST_F(DistributionNet, DnsResponseTimesOnTheClientsLink)
{
    CHILD_ONLY();
    const QString veth = QString::fromStdString(env("PATHLARK_FD_VETH"));
    FlowDistribution *w = FlowDistribution::showFlowDistribution();
    w->m_classwidth->spinBox()->setValue(20);
    ASSERT_EQ(w->m_port->integerValue(), 53);
    Monitor monitor(veth);
    ASSERT_TRUE(monitor.window->running()) << monitor.window->stopReason().toStdString();
    const QString friendly = monitor.source;
    EXPECT_EQ(friendly, NetworkConfigMonitor::shared().devices()->getfriendlyname(veth));

    ASSERT_TRUE(warmUp(w, kDnsmasq));

    dig(kDnsmasq, 50);
    ASSERT_TRUE(observed(w, 50)) << w->m_observed->text().toStdString();
    // dnsmasq answers within half a class (10 ms); a loaded machine may hold up a few answers,
    // never most of them.
    EXPECT_GE(w->m_histogram.histogram[0], 40);
    // The median estimate is half a class, shown within what was observed.
    const double estimate = std::clamp(0.010, w->m_minimum->text().toDouble(),
                                       w->m_maximum->text().toDouble());
    EXPECT_EQ(w->m_mean->text(), QString::number(estimate, 'f', 3));
    EXPECT_EQ(waiting(w), 0u);

    // The late responder: every answer 100 ms after its query, class 5 of 20 ms.
    w->clearAction();
    ASSERT_TRUE(observed(w, 0));
    dig(kSlow, 10);
    ASSERT_TRUE(observed(w, 10)) << w->m_observed->text().toStdString();
    // Class 5 holds 90 to 110 ms; an answer held up by a loaded machine may land later, never
    // earlier.
    EXPECT_GE(w->m_histogram.histogram[5], 6);
    EXPECT_EQ(w->m_histogram.histogram.begin()->first, 5);
    for (QLabel *field : {w->m_minimum, w->m_mean}) {
        const double s = field->text().toDouble();
        EXPECT_GE(s, 0.090) << field->objectName().toStdString();
        EXPECT_LE(s, 0.110) << field->objectName().toStdString();
    }
    EXPECT_GE(w->m_maximum->text().toDouble(), 0.090);
    EXPECT_LT(w->m_maximum->text().toDouble(), 0.5);

    // The client's interface in the source menu counts them; NetFlow counts none.
    QComboBox *menu = w->m_interfaces;
    const int item = menu->findText(friendly);
    ASSERT_GE(item, 2) << friendly.toStdString();
    choose(menu, item);
    EXPECT_TRUE(observed(w, 10));
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Flow Distribution - ") + friendly);
    choose(menu, 1);
    EXPECT_TRUE(observed(w, 0));
    choose(menu, 0);
    EXPECT_TRUE(observed(w, 10));
}

TEST_F(DistributionNet, LoopbackQueriesCountOnce)
{
    CHILD_ONLY();
    Responder local("", "127.0.0.1", 0);
    ASSERT_GT(local.pid, 1);
    FlowDistribution *w = FlowDistribution::showFlowDistribution();
    Monitor monitor(QStringLiteral("lo"));
    ASSERT_TRUE(monitor.window->running()) << monitor.window->stopReason().toStdString();
    ASSERT_TRUE(warmUp(w, "127.0.0.1"));
    dig("127.0.0.1", 10);
    ASSERT_TRUE(observed(w, 10)) << w->m_observed->text().toStdString();
    // A second copy of each packet would leave every answer's copy waiting for a reply.
    EXPECT_EQ(waiting(w), 0u);
    EXPECT_EQ(w->m_histogram.count, 10);
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), {})
