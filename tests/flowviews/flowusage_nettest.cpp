// The flow usage window end to end, offscreen, in a child process inside the client namespace:
// the real helper and a real flow monitor capture the client's end of a veth pair while the
// client sends three UDP conversations of about 1:2:4 bytes and one TCP conversation to the
// server namespace; a dnsmasq on the client's loopback names the server by PTR. The window
// follows the monitor: status line, areas, grouping, zoom, and the detail of the largest flow.
#include "../helper/HelperProcess.h"
#include "../tools/XdgTestDirs.h"
#include "Bus.h"
#include "Controls.h"
#include "Defaults.h"
#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "FlowRows.h"
#include "FlowUsageView.h"
#include "FlowUsageWindow.h"
#include "FlowView.h"
#include "MapTrajectories.h"
#include "NetworkMonitor.h"
#include "NumberStepper.h"
#include "PathlarkHelper.h"
#include "Popover.h"
#include "childtest.h"
#include "testnet.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_FLOWUSAGE_NET_CHILD";
constexpr const char *kClient = "10.99.234.1";
constexpr const char *kServer = "10.99.234.2";
constexpr const char *kServerName = "server.usagelab.test";

struct Lab {
    testnet::ScopedNetns client{"fuc"};
    testnet::ScopedNetns server{"fus"};
    testnet::VethEnds ends;
    std::string dir;

    Lab()
    {
        // No IPv6: neighbour discovery would add flows of its own.
        for (const testnet::ScopedNetns *ns : {&client, &server})
            testnet::run(ns->exec() + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                                      "net.ipv6.conf.default.disable_ipv6=1");
        ends = testnet::joinNamespaces(client, "fu", std::string(kClient) + "/24", server, "fs",
                                       std::string(kServer) + "/24");
        char tmpl[] = "/tmp/plusagelabXXXXXX";
        dir = mkdtemp(tmpl);
        testnet::run(client.exec() + "dnsmasq --port=53 --listen-address=127.0.0.1 "
                                     "--bind-interfaces --no-resolv --no-hosts --user=root "
                                     "--pid-file=" + dir + "/dnsmasq.pid --host-record=" +
                     kServerName + "," + kServer);
    }
    ~Lab()
    {
        testnet::run("kill $(cat " + dir + "/dnsmasq.pid) 2>/dev/null");
        testnet::run("rm -rf " + dir);
    }
};

bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(20);
    return done();
}

sockaddr_in serverAddr(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, kServer, &a.sin_addr);
    return a;
}

// Sockets made on a thread inside the server namespace stay there.
int serverSocket(int type, int port)
{
    int fd = -1;
    std::thread t([&] {
        testnet::Enter in(std::getenv("PATHLARK_USAGE_SERVER_NS"));
        fd = socket(AF_INET, type, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = serverAddr(port);
        bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        if (type == SOCK_STREAM)
            listen(fd, 4);
    });
    t.join();
    return fd;
}

// Sends from a socket of its own, which stays open (and so stays this process's) until closed.
int sendUdp(int port, int packets, int size)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = serverAddr(port);
    const std::string payload(size_t(size), 'u');
    for (int i = 0; i < packets; ++i)
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
    return fd;
}

uint64_t flowBytes(const Flow &f)
{
    return f.m_flow.bytes_in + f.m_flow.bytes_out;
}

double area(const TreemapRect &r)
{
    return r.w() * r.h();
}

const Flow *udpTo(const QList<Flow> &flows, int port)
{
    for (const Flow &f : flows)
        if (f.m_flow.hdr.prot == IPPROTO_UDP &&
            (f.m_flow.hdr.dst_port == port || f.m_flow.hdr.src_port == port))
            return &f;
    return nullptr;
}

} // namespace

TEST(FlowUsageCapture, FollowsARealMonitor)
{
    if (!testnet::inChild(CHILD_ENV)) {
        Lab lab;
        setenv("PATHLARK_USAGE_SERVER_NS", lab.server.name().c_str(), 1);
        setenv("PATHLARK_USAGE_CLIENT_END", lab.ends.a.c_str(), 1);
        testnet::runCurrentTestIn(lab.client.name(), CHILD_ENV,
                                  "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        return;
    }
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    const QString end = QString::fromLocal8Bit(std::getenv("PATHLARK_USAGE_CLIENT_END"));

    // The monitor on the client's end of the veth.
    auto *monitor = new FlowMonitor;
    monitor->setDefaults(QString(), false);
    monitor->show();
    int item = -1;
    for (int i = 2; i < monitor->form()->m_data_source->count(); ++i)
        if (monitor->form()->m_data_source->itemText(i).contains(end))
            item = i;
    ASSERT_GE(item, 2);
    monitor->form()->m_data_source->setCurrentIndex(item);
    monitor->form()->m_show_names->setChecked(false);
    monitor->updateInterval()->setIntegerValue(1);
    monitor->flagsHaveChanged();
    monitor->doMonitor();
    ASSERT_TRUE(monitor->running()) << monitor->stopReason().toStdString();
    ASSERT_EQ(FlowMonitors::shared().first(), monitor);
    // The traffic is sent once: the capture has to be reading before it goes.
    ASSERT_TRUE(waitFor([&] {
        const auto m = NetworkMonitor::shared().monitor(end);
        return m && m->running() && m->contextCount() == 1;
    }));

    // The usage window by bytes, squarified.
    Defaults::shared().saveInteger(QStringLiteral("TREEMAP_property"), 0);
    Defaults::shared().saveInteger(QStringLiteral("TREEMAP_algorithm"), 4);
    Defaults::shared().saveBool(QStringLiteral("TREEMAP_group_by_protocol"), false);
    FlowUsageWindow *w = FlowUsageWindow::openFlowUsage();
    w->resize(800, 560);
    FlowUsageView *v = w->m_usage_view;

    // Three UDP conversations of about 1:2:4 bytes, received by the server, and one TCP one.
    const int udpPorts[] = {45101, 45102, 45103};
    int sinks[3];
    for (int i = 0; i < 3; ++i)
        sinks[i] = serverSocket(SOCK_DGRAM, udpPorts[i]);
    const int listener = serverSocket(SOCK_STREAM, 45180);
    const int senders[] = {sendUdp(udpPorts[0], 10, 200), sendUdp(udpPorts[1], 10, 428),
                           sendUdp(udpPorts[2], 10, 884)};
    int tcpClient = -1;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        tcpClient = fd;
        const sockaddr_in to = serverAddr(45180);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        const int c = accept(listener, nullptr, nullptr);
        const std::string data(3000, 't');
        send(fd, data.data(), data.size(), 0);
        char buf[4096];
        for (size_t got = 0; got < data.size();) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        close(c);
    }

    // The window and the monitor agree once the traffic is in and counted.
    auto monitorTotals = [&] {
        uint64_t bytes = 0;
        for (const FlowRow &r : monitor->flowData())
            bytes += r[flowtable::BYTES_IN].toULongLong() + r[flowtable::BYTES_OUT].toULongLong();
        return std::pair<qsizetype, uint64_t>(monitor->flowData().size(), bytes);
    };
    QString expected;
    ASSERT_TRUE(waitFor([&] {
        monitor->queueRefresh();
        if (!udpTo(w->m_flowlist, udpPorts[0]) || !udpTo(w->m_flowlist, udpPorts[2]))
            return false;
        const auto [count, bytes] = monitorTotals();
        expected = QStringLiteral("Total flows: %1 Total Bytes: %2 Bytes").arg(count).arg(bytes);
        return w->m_status->text() == expected;
    })) << w->m_status->text().toStdString() << " / " << expected.toStdString();
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Flow Usage: ") + w->m_flow_title);

    // The UDP rectangles' areas stand in the ratio of their bytes.
    const QList<Flow> flows = w->m_flowlist;
    const double totalBytes = [&] {
        double s = 0;
        for (const Flow &f : flows)
            s += double(flowBytes(f));
        return s;
    }();
    for (int port : udpPorts) {
        const Flow *f = udpTo(flows, port);
        ASSERT_NE(f, nullptr);
        const auto r = v->rectForFlow(*f);
        ASSERT_TRUE(r.has_value());
        const double share = r->width() * r->height() / (double(v->width()) * v->height());
        EXPECT_NEAR(share, double(flowBytes(*f)) / totalBytes, 0.01 * double(flowBytes(*f)) / totalBytes)
            << port;
    }
    std::vector<double> udpAreas;
    for (int port : udpPorts)
        for (const auto &item : v->m_items)
            if (*item->member == *udpTo(flows, port))
                udpAreas.push_back(area(item->bounds));
    ASSERT_EQ(udpAreas.size(), 3u);
    const double b0 = double(flowBytes(*udpTo(flows, udpPorts[0])));
    const double b1 = double(flowBytes(*udpTo(flows, udpPorts[1])));
    const double b2 = double(flowBytes(*udpTo(flows, udpPorts[2])));
    EXPECT_NEAR(udpAreas[1] / udpAreas[0], b1 / b0, 0.01 * b1 / b0);
    EXPECT_NEAR(udpAreas[2] / udpAreas[0], b2 / b0, 0.01 * b2 / b0);
    EXPECT_NEAR(b1 / b0, 2.0, 0.1);
    EXPECT_NEAR(b2 / b0, 4.0, 0.2);

    // Grouping: a TCP block and a UDP block (the slice layout keeps list order).
    w->m_algorithm->actions().at(2)->trigger();
    w->m_sort_by_protocol->trigger();
    {
        QList<int> prots;
        for (const auto &item : v->m_items)
            if (prots.isEmpty() || prots.last() != item->member->m_flow.hdr.prot)
                prots.append(item->member->m_flow.hdr.prot);
        EXPECT_EQ(prots.size(), 2) << prots.size();
        EXPECT_TRUE(prots.contains(IPPROTO_TCP));
        EXPECT_TRUE(prots.contains(IPPROTO_UDP));
    }
    w->m_sort_by_protocol->trigger();
    w->m_algorithm->actions().at(4)->trigger();

    // Zoom in keeps the smaller half: the flows from position n - n/2 (rounded) on.
    const QList<Flow> sorted = w->zoomedFlowList();
    const qsizetype n = sorted.size();
    ASSERT_GE(n, 4);
    w->m_zoom->button(0)->click();
    const qsizetype start = qsizetype(double(n) - double(n) / 2 + 0.5);
    ASSERT_EQ(qsizetype(v->m_items.size()), n - start);
    for (const auto &item : v->m_items)
        EXPECT_LE(flowBytes(*item->member), flowBytes(sorted[start]));
    EXPECT_EQ(std::count_if(v->m_items.begin(), v->m_items.end(),
                            [&](const auto &item) { return *item->member == sorted[0]; }),
              0);
    w->m_zoom->button(1)->click();

    // A click and a second click on the largest flow open its detail.
    ASSERT_TRUE(waitFor([&] { return v->isVisible() && v->width() > 100; }));
    const auto &largest = v->m_items.front();
    const Flow big = *largest->member;
    const QPoint at = v->viewRect(largest->bounds).center().toPoint();
    QTest::mouseClick(v, Qt::LeftButton, {}, at);
    QTest::mouseClick(v, Qt::LeftButton, {}, at);
    ASSERT_TRUE(v->isPaused());
    EXPECT_EQ(v->m_popover->m_detached_window->windowTitle(), QStringLiteral("Flow Detail"));
    FlowView *detail = v->m_flow_detail_view;
    // The server's name arrives by PTR from dnsmasq and shows at a later fill.
    ASSERT_TRUE(waitFor([&] {
        monitor->queueRefresh();
        return detail->m_dst_address->text() ==
                   QStringLiteral("%1 (%2)").arg(kServer, kServerName) ||
               detail->m_src_address->text() ==
                   QStringLiteral("%1 (%2)").arg(kServer, kServerName);
    })) << detail->m_dst_address->text().toStdString();
    const bool outbound = detail->m_src_address->text().startsWith(kClient);
    QLabel *clientAddr = outbound ? detail->m_src_address : detail->m_dst_address;
    EXPECT_TRUE(clientAddr->text().startsWith(kClient)) << clientAddr->text().toStdString();
    const flow_t &bf = big.m_flow;
    // The largest flow is the TCP one (3000 bytes and its acknowledgements) or the largest UDP
    // one; its ports have no service names here.
    EXPECT_EQ(detail->m_src_port->text(), QString::number(bf.hdr.src_port));
    EXPECT_EQ(detail->m_dst_port->text(), QString::number(bf.hdr.dst_port));
    EXPECT_TRUE(detail->m_src_bytes->text().startsWith(QString::number(bf.bytes_out) + " ("));
    EXPECT_TRUE(detail->m_src_bytes->text().endsWith(" kbps)"));
    EXPECT_TRUE(detail->m_src_packets->text().startsWith(QString::number(bf.packets_out) + " ("));
    EXPECT_TRUE(detail->m_src_packets->text().endsWith(" pps)"));
    EXPECT_TRUE(detail->m_dst_bytes->text().startsWith(QString::number(bf.bytes_in) + " ("));
    EXPECT_TRUE(detail->m_dst_packets->text().startsWith(QString::number(bf.packets_in) + " ("));
    EXPECT_EQ(detail->m_protocol->text(), bf.hdr.prot == IPPROTO_UDP ? "udp" : "tcp");
    // While the detail shows the monitor attributes flows to processes: this one is ours.
    EXPECT_TRUE(waitFor([&] {
        monitor->queueRefresh();
        return detail->m_proc_pid->text() == QStringLiteral("PID: %1").arg(getpid());
    })) << detail->m_proc_pid->text().toStdString();
    EXPECT_FALSE(detail->m_proc_name->text().isEmpty());

    // A second monitor's data changes nothing.
    const QString status = w->m_status->text();
    v->m_popover->close();
    ASSERT_TRUE(waitFor([&] { return !v->isPaused(); }));
    auto other = std::make_shared<MapFlowData>();
    other->title = QStringLiteral("other");
    other->monitor_id = monitor->m_monitor_id + 1;
    other->flows = {flows.front()};
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(other), true);
    monitor->headerStop();
    QTest::qWait(1500);
    EXPECT_NE(w->m_flow_title, QStringLiteral("other"));
    EXPECT_NE(w->m_flowlist.size(), 1);

    w->close();
    for (int fd : senders)
        close(fd);
    close(tcpClient);
    for (int fd : sinks)
        close(fd);
    close(listener);
    monitor->close();
    QCoreApplication::processEvents();
    PathlarkHelper::shared().shutdown();
}

int main(int argc, char **argv)
{
    if (testnet::inChild(CHILD_ENV)) {
        static QByteArray root;
        char tmpl[] = "/tmp/plusagenetXXXXXX";
        root = mkdtemp(tmpl);
        testenv::useXdgRoot(root);
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        const int rc = RUN_ALL_TESTS();
        QDir(QString::fromLocal8Bit(root)).removeRecursively();
        return rc;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
