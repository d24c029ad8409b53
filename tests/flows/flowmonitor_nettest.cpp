// A capture flow monitor end to end, offscreen, in a child process inside the captured
// namespace: the real helper captures one end of a veth pair, the peer namespace sends UDP, TCP
// and ping, a dnsmasq on the namespace's loopback names the peer. The table refreshes, sorts,
// folds by hidden columns, pauses, clears, names the peer later, feeds the map, and the monitor
// stops when its interface goes away.
#include "../corenet/HttpServer.h"
#include "../helper/HelperProcess.h"
#include "../toolbench/StallProbe.h"
#include "../tools/QtTestMain.h"
#include "Bus.h"
#include "Execute.h"
#include "FlowCollector.h"
#include "FlowMonitor.h"
#include "FlowTableModel.h"
#include "FlowSet.h"
#include "GeoLocation.h"
#include "MaxmindDB.h"
#include "MapTrajectories.h"
#include "NetworkConfigMonitor.h"
#include "NetworkMonitor.h"
#include "NumberStepper.h"
#include "PathlarkHelper.h"
#include "SettingsSnapshot.h"
#include "childtest.h"
#include "testnet.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace flowtable;

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_FLOWMONITOR_NET_CHILD";
constexpr const char *kHere = "10.99.233.1";
constexpr const char *kPeer = "10.99.233.2";
constexpr const char *kPeerName = "peer.flowlab.test";

// The namespaces, the veth between them and the name server; the child runs in `here`.
struct Lab {
    testnet::ScopedNetns here{"fmca"};
    testnet::ScopedNetns peer{"fmcp"};
    testnet::VethEnds ends;
    std::string dir;

    Lab()
    {
        ends = testnet::joinNamespaces(here, "fm", std::string(kHere) + "/24", peer, "fp",
                                       std::string(kPeer) + "/24");
        char tmpl[] = "/tmp/plflowlabXXXXXX";
        dir = mkdtemp(tmpl);
        testnet::run(here.exec() + "dnsmasq --port=53 --listen-address=127.0.0.1 "
                                   "--bind-interfaces --no-resolv --no-hosts --user=root "
                                   "--pid-file=" + dir + "/dnsmasq.pid --host-record=" +
                     kPeerName + "," + kPeer);
    }
    ~Lab()
    {
        testnet::run("kill $(cat " + dir + "/dnsmasq.pid) 2>/dev/null");
        testnet::run("rm -rf " + dir);
    }
};

bool waitFor(const std::function<bool()> &done, int ms = 15000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(20);
    return done();
}

// Runs on a thread of the peer namespace.
void fromPeer(const std::function<void()> &work)
{
    std::thread t([&] {
        testnet::Enter in(std::getenv("PATHLARK_FLOW_PEER_NS"));
        work();
    });
    t.join();
}

void udpFromPeer(int port, int n)
{
    testnet::sendUdpFrom(std::getenv("PATHLARK_FLOW_PEER_NS"), kHere, port, "flow-data", n);
}

// `n` TCP connections from the peer to a listener here, each sending a little.
void tcpFromPeer(int port, int n)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, kHere, &a.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(listener, 8);
    fromPeer([&] {
        for (int i = 0; i < n; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                send(fd, "hello", 5, 0);
            close(fd);
        }
    });
    for (int i = 0; i < n; ++i) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (c >= 0)
            close(c);
    }
    close(listener);
}

// What the bus says to the map, kept for the test.
class MapListener final : public Listener
{
public:
    MapListener() { AddListeners({MAPFLOWS_KEY, MAPCLEAR_KEY}, this); }
    ~MapListener() override { RemoveListener(this); }
    void listenForMessage(const QString &key, const BusObject &object) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (key == MAPCLEAR_KEY)
            ++clears;
        else if (const auto *p = std::any_cast<MapFlowDataPtr>(&object))
            last = *p;
    }
    QString listenDescription() const override { return QStringLiteral("test map"); }
    MapFlowDataPtr lastFlows()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return last;
    }
    int clearCount()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return clears;
    }

private:
    std::mutex m_mutex;
    MapFlowDataPtr last;
    int clears = 0;
};

// Waits for a refresh begun after this call and made under the present settings: refreshes
// from before may still be running or their rows on their way to the GUI thread.
bool nextRefresh(FlowMonitor *w, int ms = 15000)
{
    const int64_t before = w->refreshesDone();
    return waitFor(
        [&] {
            w->queueRefresh();
            return w->refreshesDone() > before + 2 && w->showsCurrentView();
        },
        ms);
}

const FlowRow *findRow(FlowMonitor *w, const QString &protocol, const QString &dport)
{
    for (const FlowRow &r : w->flowData())
        if (r[PROTOCOL] == protocol && (dport.isEmpty() || r[DST_PORT] == dport))
            return &r;
    return nullptr;
}

// In the test process: makes the lab and runs the current test in its child inside the lab's
// namespace, then says true. In that child: says false, and the test's body goes on.
bool runInLab()
{
    if (testnet::inChild(CHILD_ENV))
        return false;
    Lab lab;
    setenv("PATHLARK_FLOW_PEER_NS", lab.peer.name().c_str(), 1);
    setenv("PATHLARK_FLOW_HERE_END", lab.ends.a.c_str(), 1);
    testnet::runCurrentTestIn(lab.here.name(), CHILD_ENV,
                              "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    return true;
}

// A new monitor window, shown, with the lab's captured end selected; none while that end is
// not listed.
FlowMonitor *labWindow()
{
    const QString end = QString::fromLocal8Bit(std::getenv("PATHLARK_FLOW_HERE_END"));
    auto *w = new FlowMonitor;
    w->setDefaults(QString(), false);
    w->show();
    for (int i = 2; i < w->form()->m_data_source->count(); ++i)
        if (w->form()->m_data_source->itemText(i).contains(end)) {
            w->form()->m_data_source->setCurrentIndex(i);
            return w;
        }
    delete w;
    return nullptr;
}

// Waits until the capture of the lab's end is open with the monitor's collector on it: from
// then on the kernel keeps every packet of the link for it. doMonitor() returns before that,
// while the collector's run still waits for the helper's descriptor, and a connection opened
// meanwhile would be seen only from its first packet captured, perhaps the peer's answer.
bool captureLive(const QString &end)
{
    return waitFor([&] {
        const auto m = NetworkMonitor::shared().monitor(end);
        return m && m->running() && m->contextCount() == 1;
    });
}

// Closes the window; the capture loops end and the helper is let go.
// Closes the lab's window and waits until it is gone: a refresh still on the worker keeps the
// window until it has finished, and the test must not end while one runs.
void closeLab(FlowMonitor *w)
{
    const QPointer<FlowMonitor> window(w);
    w->close();
    EXPECT_TRUE(waitFor([&] { return window.isNull(); }, 30000)) << "the window did not go";
    EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
    PathlarkHelper::shared().shutdown();
}

} // namespace

TEST(FlowMonitorCapture, TableFromARealCapture)
{
    if (runInLab())
        return;
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    MapListener map;
    // The location service: a web server on the namespace's loopback places the lab's network
    // in Berlin.
    HttpServer geo;
    geo.set("/geoip3.php?ip=10.99.233.0",
            {200, "10.99.233.0|DE|Germany|Berlin|Berlin|10115|52.52|13.40|20", 0});
    GeoLocation::shared().SetupMMDB(false, false, MaxmindDB::MMDB_UPDATE_NEVER);
    GeoLocation::shared().drainQueue();
    SettingsSnapshot::update([&](SettingsSnapshot &s) {
        s.geoServer = QString::fromStdString(geo.base()) + QStringLiteral("/geoip3.php");
    });
    const QString end = QString::fromLocal8Bit(std::getenv("PATHLARK_FLOW_HERE_END"));

    auto *w = new FlowMonitor;
    w->setDefaults(QString(), false);
    w->show();
    const int item = [&] {
        for (int i = 2; i < w->form()->m_data_source->count(); ++i)
            if (w->form()->m_data_source->itemText(i).contains(end))
                return i;
        return -1;
    }();
    ASSERT_GE(item, 2);
    w->form()->m_data_source->setCurrentIndex(item);
    w->form()->m_show_names->setChecked(false);
    w->updateInterval()->setIntegerValue(3);
    // Rows stay while the test goes on, however slowly a loaded machine runs it.
    w->idleTime()->setIntegerValue(600);
    // The process columns stay empty without process attribution: hide them, keep the rest.
    w->setColumnHidden(QStringLiteral("proc_name"), true);
    w->setColumnHidden(QStringLiteral("src_asn"), true);
    w->flagsHaveChanged();

    // Refreshes: every second during the first update interval, then at the interval.
    QElapsedTimer clock;
    clock.start();
    w->doMonitor();
    ASSERT_TRUE(w->running()) << w->stopReason().toStdString();
    EXPECT_TRUE(w->form()->m_status->text().endsWith(w->interface()));
    QList<qint64> times;
    int64_t seen = w->refreshesDone();
    while (clock.elapsed() < 9500) {
        QTest::qWait(20);
        if (w->refreshesDone() != seen) {
            seen = w->refreshesDone();
            times.append(clock.elapsed());
        }
    }
    const int early = int(std::count_if(times.begin(), times.end(), [](qint64 t) { return t < 3000; }));
    const int late = int(std::count_if(times.begin(), times.end(),
                                       [](qint64 t) { return t >= 3500 && t < 9500; }));
    EXPECT_GE(early, 2) << early;
    EXPECT_GE(late, 1);
    EXPECT_LE(late, 3) << late;
    // Every packet of the peer's is to be counted.
    ASSERT_TRUE(captureLive(end));

    // The peer's UDP, TCP and ping.
    udpFromPeer(40000, 4);
    udpFromPeer(53, 2);
    udpFromPeer(7, 3);
    tcpFromPeer(8080, 3);
    testnet::run("ip netns exec " + std::string(std::getenv("PATHLARK_FLOW_PEER_NS")) +
                 " ping -c 3 -i 0.2 -q " + kHere + " >/dev/null");
    ASSERT_TRUE(waitFor([&] {
        w->queueRefresh();
        return findRow(w, QStringLiteral("17"), QStringLiteral("40000")) &&
               findRow(w, QStringLiteral("6"), QStringLiteral("8080")) &&
               findRow(w, QStringLiteral("1"), {});
    })) << w->flowData().size();
    const FlowRow *udp = findRow(w, QStringLiteral("17"), QStringLiteral("40000"));
    EXPECT_EQ((*udp)[SRC_IP], QString::fromLatin1(kPeer));
    EXPECT_EQ((*udp)[PACKETS_IN].toInt(), 4);
    EXPECT_EQ((*udp)[IP_VERSION], QStringLiteral("4"));
    EXPECT_EQ(w->displayed(), w->flowData().size());

    // The location arrives in a later refresh, and its cell shows the flag.
    ASSERT_TRUE(waitFor([&] {
        w->queueRefresh();
        const FlowRow *r = findRow(w, QStringLiteral("17"), QStringLiteral("40000"));
        return r && (*r)[SRCISO] == QStringLiteral("DE");
    }));
    {
        int rowIndex = 0;
        while (w->flowData()[rowIndex][DST_PORT] != QStringLiteral("40000"))
            ++rowIndex;
        EXPECT_TRUE(w->flowData()[rowIndex][SRC_LOCN].contains(QStringLiteral("Berlin")));
        const QModelIndex cell = w->model()->index(rowIndex, SRC_LOCN);
        w->form()->m_tableview->scrollTo(cell);
        const QImage grab =
            w->form()->m_tableview->viewport()->grab(w->form()->m_tableview->visualRect(cell)).toImage();
        int gold = 0, red = 0;
        for (int y = 0; y < grab.height(); ++y)
            for (int x = 0; x < grab.width(); ++x) {
                const QColor c = grab.pixelColor(x, y);
                gold += c.red() > 200 && c.green() > 170 && c.blue() < 90;
                red += c.red() > 190 && c.green() < 60 && c.blue() < 60;
            }
        EXPECT_GT(gold, 8);
        EXPECT_GT(red, 8);
    }

    // Sorted by bytes in, descending.
    w->updateSortKey(QStringLiteral("bytes_in"), false);
    ASSERT_TRUE(nextRefresh(w));
    for (qsizetype i = 1; i < w->flowData().size(); ++i)
        EXPECT_GE(w->flowData()[i - 1][BYTES_IN].toLongLong(), w->flowData()[i][BYTES_IN].toLongLong());
    // Sorted by destination port shown as names: numbers first, then names.
    w->form()->m_show_names->setChecked(true);
    w->flagsHaveChanged();
    w->updateSortKey(QStringLiteral("dst_port"), true);
    ASSERT_TRUE(nextRefresh(w));
    QStringList ports;
    for (const FlowRow &r : w->flowData())
        if (r[SRC_IP] == QString::fromLatin1(kPeer) || r[SRC_IP] == QString::fromLatin1(kPeerName))
            ports.append(r[DST_PORT]);
    const qsizetype at40000 = ports.indexOf(QStringLiteral("40000"));
    const qsizetype atDomain = ports.indexOf(QStringLiteral("domain"));
    const qsizetype atEcho = ports.indexOf(QStringLiteral("echo"));
    ASSERT_GE(at40000, 0) << ports.join(',').toStdString();
    EXPECT_LT(at40000, atDomain) << ports.join(',').toStdString();
    EXPECT_LT(atDomain, atEcho) << ports.join(',').toStdString();
    // The peer's name arrives from the name server in a later refresh.
    EXPECT_TRUE(waitFor([&] {
        w->queueRefresh();
        for (const FlowRow &r : w->flowData())
            if (r[SRC_IP] == QString::fromLatin1(kPeerName))
                return true;
        return false;
    }));
    // The row keeps the numeric address beside the name it shows: tools run on that.
    for (const FlowRow &r : w->flowData())
        if (r[SRC_IP] == QString::fromLatin1(kPeerName))
            EXPECT_EQ(r.src_address, QString::fromLatin1(kPeer));
    w->form()->m_show_names->setChecked(false);
    w->flagsHaveChanged();

    // The hidden source port folds the three connections to 8080 into one row.
    w->setColumnHidden(QStringLiteral("src_port"), true);
    w->updateSortKey(QStringLiteral("bytes_in"), false);
    ASSERT_TRUE(nextRefresh(w));
    int rows8080 = 0;
    for (const FlowRow &r : w->flowData())
        if (r[PROTOCOL] == QStringLiteral("6") && r[DST_PORT] == QStringLiteral("8080") &&
            r[SRC_IP] == QString::fromLatin1(kPeer)) {
            ++rows8080;
            EXPECT_TRUE(r[SRC_PORT].isEmpty());
            EXPECT_GE(r[PACKETS_IN].toInt(), 6); // at least SYN and ACK of each
        }
    EXPECT_EQ(rows8080, 1);
    w->setColumnHidden(QStringLiteral("src_port"), false);

    // With the destination hidden the map still gets the real destinations, in table order.
    w->setColumnHidden(QStringLiteral("dst_ip"), true);
    ASSERT_TRUE(nextRefresh(w));
    ASSERT_TRUE(waitFor([&] {
        const MapFlowDataPtr m = map.lastFlows();
        return m && m->monitor_id == w->m_monitor_id && !m->flows.isEmpty();
    }));
    {
        const MapFlowDataPtr m = map.lastFlows();
        EXPECT_LE(m->flows.size(), FlowMonitor::kMaxRows);
        EXPECT_EQ(m->title, QStringLiteral("Flow Monitor ") + w->interface());
        ASSERT_TRUE(m->addresses.has_value());
        EXPECT_FALSE(m->addresses->isEmpty());
        for (const Flow &f : m->flows)
            EXPECT_EQ(is_anyaddr(f.m_flow.hdr.dst_ip), 0);
        ASSERT_FALSE(w->flowData().isEmpty());
        EXPECT_EQ(QString::number(m->flows.first().m_flow.bytes_in), w->flowData().first()[BYTES_IN]);
        EXPECT_EQ(w->flowData().first()[DST_IP], QStringLiteral("0.0.0.0"));
    }
    w->setColumnHidden(QStringLiteral("dst_ip"), false);

    // Pause: flows are still counted, the rows stay, the status says so.
    ASSERT_TRUE(nextRefresh(w));
    w->headerPause();
    const QList<FlowRow> kept = w->flowData();
    const int64_t added = w->engine().m_flowdb.stats().m_flows_added;
    udpFromPeer(40001, 5);
    EXPECT_TRUE(waitFor([&] { return w->engine().m_flowdb.stats().m_flows_added >= added + 5; }));
    w->queueRefresh();
    QTest::qWait(2500);
    EXPECT_EQ(w->flowData().size(), kept.size());
    EXPECT_EQ(findRow(w, QStringLiteral("17"), QStringLiteral("40001")), nullptr);
    EXPECT_TRUE(w->form()->m_status->text().endsWith(QStringLiteral("(PAUSED)")));
    EXPECT_TRUE(w->form()->m_header_start->isEnabled());
    EXPECT_FALSE(w->form()->m_header_pause->isEnabled());
    w->headerStart();
    EXPECT_TRUE(w->running());
    EXPECT_TRUE(waitFor([&] {
        w->queueRefresh();
        return findRow(w, QStringLiteral("17"), QStringLiteral("40001")) != nullptr;
    }));

    // Clear: the table empties at once, the map is told, new flows come back.
    const int clears = map.clearCount();
    w->clearFlows();
    EXPECT_TRUE(w->flowData().isEmpty());
    EXPECT_TRUE(waitFor([&] { return map.clearCount() == clears + 1; }));
    udpFromPeer(40002, 2);
    EXPECT_TRUE(waitFor([&] {
        w->queueRefresh();
        return findRow(w, QStringLiteral("17"), QStringLiteral("40002")) != nullptr &&
               findRow(w, QStringLiteral("17"), QStringLiteral("40000")) == nullptr;
    }));

    // The interface goes away: the monitor stops and says why.
    testnet::run("ip link del " + end.toStdString());
    EXPECT_TRUE(waitFor([&] { return !w->running(); }, 20000));
    // Stopping until the collector has left the capture, then idle with the reason.
    EXPECT_TRUE(waitFor([&] { return w->monitorState() == FlowMonitor::MonitorState::Idle; }));
    EXPECT_TRUE(w->form()->m_status->text().startsWith(QStringLiteral("Flow Monitor : Idle (")))
        << w->form()->m_status->text().toStdString();
    EXPECT_EQ(w->collector(), nullptr);
    closeLab(w);
}

namespace
{
// The counts of a row as a tally, so that a row compares with what the link carried.
testnet::LinkTally::Counts rowCounts(const FlowRow *r)
{
    if (r == nullptr)
        return {~0ull, ~0ull, ~0ull, ~0ull};
    return {(*r)[PACKETS_IN].toULongLong(), (*r)[BYTES_IN].toULongLong(),
            (*r)[PACKETS_OUT].toULongLong(), (*r)[BYTES_OUT].toULongLong()};
}

std::string text(const testnet::LinkTally::Counts &c)
{
    return "in " + std::to_string(c.packets_in) + "/" + std::to_string(c.bytes_in) + " out " +
           std::to_string(c.packets_out) + "/" + std::to_string(c.bytes_out);
}

const FlowRow *rowOf(FlowMonitor *w, const QString &protocol, int sport, int dport)
{
    for (const FlowRow &r : w->flowData())
        if (r[PROTOCOL] == protocol && r[SRC_PORT] == QString::number(sport) &&
            r[DST_PORT] == QString::number(dport))
            return &r;
    return nullptr;
}

sockaddr_in at(const char *addr, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A socket of this namespace bound to kHere:port.
int boundHere(int type, int port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in a = at(kHere, port);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0) << port;
    return fd;
}

// The peer's servers, on a thread of the peer namespace: UDP on kEchoPort answers each datagram
// with kAnswer bytes; TCP on kDownloadPort reads a request and sends kDownload bytes back.
constexpr int kEchoPort = 7777, kDownloadPort = 8088, kAnswer = 300, kDownload = 200000;
class PeerServers
{
public:
    PeerServers()
    {
        std::promise<void> ready;
        m_thread = std::thread([this, &ready] {
            testnet::Enter in(std::getenv("PATHLARK_FLOW_PEER_NS"));
            const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in u = at(kPeer, kEchoPort), t = at(kPeer, kDownloadPort);
            bind(udp, reinterpret_cast<const sockaddr *>(&u), sizeof u);
            bind(tcp, reinterpret_cast<const sockaddr *>(&t), sizeof t);
            listen(tcp, 4);
            ready.set_value();
            const std::string answer(kAnswer, 'a'), body(kDownload, 'd');
            while (!m_stop) {
                pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
                if (poll(p, 2, 100) <= 0)
                    continue;
                if (p[0].revents & POLLIN) {
                    char buf[2048];
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    if (recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                                 &len) > 0)
                        sendto(udp, answer.data(), answer.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), len);
                }
                if (p[1].revents & POLLIN) {
                    const int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
                    char request[64];
                    if (c >= 0 && recv(c, request, sizeof request, 0) > 0)
                        send(c, body.data(), body.size(), MSG_NOSIGNAL);
                    if (c >= 0)
                        close(c);
                }
            }
            close(udp);
            close(tcp);
        });
        ready.get_future().wait();
    }
    ~PeerServers()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// `n` datagrams of 100 bytes from kHere:port to the echo server, each answered before the next.
void udpExchange(int port, int n)
{
    const int fd = boundHere(SOCK_DGRAM, port);
    const sockaddr_in to = at(kPeer, kEchoPort);
    const std::string request(100, 'q');
    for (int i = 0; i < n; ++i) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
        char buf[2048];
        ASSERT_EQ(recv(fd, buf, sizeof buf, 0), kAnswer) << i;
    }
    close(fd);
}

// One download from kHere:port; the whole body arrives.
void tcpDownload(int port)
{
    const int fd = boundHere(SOCK_STREAM, port);
    const sockaddr_in to = at(kPeer, kDownloadPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
    send(fd, "GET /", 5, MSG_NOSIGNAL);
    size_t total = 0;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        total += size_t(n);
    close(fd);
    EXPECT_EQ(total, size_t(kDownload));
}
} // namespace

// In and Out are what this machine received and sent, whichever end began, with both directions
// merged into one row or kept in two: a UDP exchange of known sizes (100-byte datagrams out,
// 300-byte answers back) and a TCP download, against a tally of the link the kernel keeps apart.
TEST(FlowMonitorCapture, InAndOutAreWhatThisMachineReceivedAndSent)
{
    if (runInLab())
        return;
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    const std::string end = std::getenv("PATHLARK_FLOW_HERE_END");
    PeerServers servers;

    auto *w = new FlowMonitor;
    w->setDefaults(QString(), false);
    w->show();
    for (int i = 2; i < w->form()->m_data_source->count(); ++i)
        if (w->form()->m_data_source->itemText(i).contains(QString::fromStdString(end)))
            w->form()->m_data_source->setCurrentIndex(i);
    ASSERT_GE(w->form()->m_data_source->currentIndex(), 2);
    w->form()->m_show_names->setChecked(false);
    w->updateInterval()->setIntegerValue(1);
    w->idleTime()->setIntegerValue(600);
    w->flagsHaveChanged();
    w->doMonitor();
    ASSERT_TRUE(w->running()) << w->stopReason().toStdString();
    // The capture reads once a datagram of the peer shows.
    ASSERT_TRUE(waitFor([&] {
        udpFromPeer(9, 1);
        w->queueRefresh();
        return findRow(w, QStringLiteral("17"), QStringLiteral("9")) != nullptr;
    }));

    using Counts = testnet::LinkTally::Counts;
    const QString UDP = QStringLiteral("17"), TCP = QStringLiteral("6");
    for (const bool merge : {true, false}) {
        SCOPED_TRACE(merge ? "merged" : "kept apart");
        w->form()->m_merge_flows->setChecked(merge);
        w->flagsHaveChanged();
        w->clearFlows();
        const int udpPort = merge ? 41001 : 41002, tcpPort = merge ? 42001 : 42002;
        testnet::LinkTally tcpLink(end, 6, tcpPort);
        udpExchange(udpPort, 20);
        tcpDownload(tcpPort);
        // 20 requests of 128 bytes (IP and UDP headers included) sent, 20 answers of 328 received.
        const Counts sent{0, 0, 20, 20 * 128}, received{20, 20 * 328, 0, 0};
        const Counts exchange{20, 20 * 328, 20, 20 * 128};
        const auto tcpSent = [&] {
            const Counts c = tcpLink.counts();
            return Counts{0, 0, c.packets_out, c.bytes_out};
        };
        const auto tcpReceived = [&] {
            const Counts c = tcpLink.counts();
            return Counts{c.packets_in, c.bytes_in, 0, 0};
        };
        const bool shown = waitFor([&] {
            w->queueRefresh();
            if (merge)
                return rowCounts(rowOf(w, UDP, udpPort, kEchoPort)) == exchange &&
                       rowCounts(rowOf(w, TCP, tcpPort, kDownloadPort)) == tcpLink.counts();
            return rowCounts(rowOf(w, UDP, udpPort, kEchoPort)) == sent &&
                   rowCounts(rowOf(w, UDP, kEchoPort, udpPort)) == received &&
                   rowCounts(rowOf(w, TCP, tcpPort, kDownloadPort)) == tcpSent() &&
                   rowCounts(rowOf(w, TCP, kDownloadPort, tcpPort)) == tcpReceived();
        });
        EXPECT_TRUE(shown) << "udp " << text(rowCounts(rowOf(w, UDP, udpPort, kEchoPort)))
                           << " | " << text(rowCounts(rowOf(w, UDP, kEchoPort, udpPort)))
                           << "\ntcp " << text(rowCounts(rowOf(w, TCP, tcpPort, kDownloadPort)))
                           << " | " << text(rowCounts(rowOf(w, TCP, kDownloadPort, tcpPort)))
                           << "\nlink " << text(tcpLink.counts());
        // The download is mostly received: its bytes in dwarf its bytes out.
        EXPECT_GT(tcpLink.counts().bytes_in, uint64_t(kDownload));
        EXPECT_LT(tcpLink.counts().bytes_out, uint64_t(kDownload) / 4);
        if (merge) {
            EXPECT_EQ(rowOf(w, UDP, kEchoPort, udpPort), nullptr);
            EXPECT_EQ(rowOf(w, TCP, kDownloadPort, tcpPort), nullptr);
        }
    }
    closeLab(w);
}

namespace
{
// The pop-up item of the interface whose name contains `end`; -1 while it is not listed.
int itemOf(FlowMonitor *w, const QString &end)
{
    for (int i = 2; i < w->form()->m_data_source->count(); ++i)
        if (w->form()->m_data_source->itemText(i).contains(end))
            return i;
    return -1;
}

// A command run on a thread of its own while the GUI thread goes on serving events.
void runAside(const std::string &cmd)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        testnet::run(cmd);
        done = true;
    });
    waitFor([&] { return done.load(); }, 30000);
    t.join();
}

// Fails the test (instead of hanging it) when the GUI thread stops serving events: after 10 s
// the helper is let go, after 40 s the process ends with the reason.
class Watchdog
{
public:
    explicit Watchdog(pid_t helper) : m_helper(helper)
    {
        m_beat.setInterval(5);
        QObject::connect(&m_beat, &QTimer::timeout, [this] { m_last = now(); });
        m_beat.start();
        m_last = now();
        m_thread = std::thread([this] {
            while (m_running.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const int64_t held = now() - m_last.load();
                if (held > 10000)
                    kill(m_helper, SIGCONT);
                if (held > 40000) {
                    fprintf(stderr, "the GUI thread served no event for %lld ms\n",
                            static_cast<long long>(held));
                    _exit(3);
                }
            }
        });
    }
    ~Watchdog()
    {
        m_running = false;
        m_thread.join();
    }

private:
    static int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    pid_t m_helper;
    QTimer m_beat;
    std::atomic<int64_t> m_last{0};
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};
} // namespace

// The process columns of folded rows, end to end: a Python process of this namespace talks to
// the peer over two TCP connections and two UDP sockets while the monitor captures. With the
// source port hidden (and the protocol too) each row folds that process's flows, whose merged
// port matches no socket, and still shows the process by name.
TEST(FlowMonitorCapture, FoldedRowsStillShowTheirProcess)
{
    if (runInLab())
        return;
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    PeerServers servers;
    FlowMonitor *w = labWindow();
    ASSERT_NE(w, nullptr);
    w->form()->m_show_names->setChecked(false);
    w->updateInterval()->setIntegerValue(1);
    w->idleTime()->setIntegerValue(600);
    for (const char *column : {"proc_name", "pid", "src_port", "protocol"})
        w->setColumnHidden(QString::fromLatin1(column), false);
    w->flagsHaveChanged();
    w->doMonitor();
    ASSERT_TRUE(w->running()) << w->stopReason().toStdString();
    // The talker's connections are to be seen from their SYN on, keyed from this machine.
    ASSERT_TRUE(captureLive(QString::fromLocal8Bit(std::getenv("PATHLARK_FLOW_HERE_END"))));

    QProcess talker;
    talker.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import socket,sys,time\n"
                        "peer=sys.argv[1]\n"
                        "t=[socket.create_connection((peer,%1)) for _ in range(2)]\n"
                        "for s in t: s.sendall(b'GET /')\n"
                        "u=[socket.socket(socket.AF_INET,socket.SOCK_DGRAM) for _ in range(2)]\n"
                        "for s in u: s.connect((peer,%2)); s.settimeout(5)\n"
                        "print('ready',flush=True)\n"
                        "while True:\n"
                        "  for s in u: s.send(b'q'*100); s.recv(2048)\n"
                        "  for s in t:\n"
                        "    try: s.recv(65536,socket.MSG_DONTWAIT)\n"
                        "    except BlockingIOError: pass\n"
                        "  time.sleep(0.2)\n")
             .arg(kDownloadPort)
             .arg(kEchoPort),
         QString::fromLatin1(kPeer)});
    ASSERT_TRUE(talker.waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] { return talker.canReadLine(); }, 20000))
        << talker.readAllStandardError().toStdString();
    const QString python = pidname(pid_t(talker.processId()));
    ASSERT_TRUE(python.startsWith(QStringLiteral("python"))) << python.toStdString();

    // The row of this machine's flows to the peer's port, whichever way the protocol shows.
    const auto rowTo = [&](int port) -> const FlowRow * {
        for (const FlowRow &r : w->flowData())
            if (r[SRC_IP] == QString::fromLatin1(kHere) && r[DST_PORT] == QString::number(port))
                return &r;
        return nullptr;
    };
    const struct {
        const char *hidden;
        QList<const char *> columns;
    } cases[] = {{"source port", {"src_port"}},
                 {"source port and protocol", {"src_port", "protocol"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hidden);
        for (const char *column : c.columns)
            w->setColumnHidden(QString::fromLatin1(column), true);
        ASSERT_TRUE(nextRefresh(w));
        const bool named = waitFor([&] {
            w->queueRefresh();
            for (const int port : {kDownloadPort, kEchoPort}) {
                const FlowRow *r = rowTo(port);
                if (r == nullptr || (*r)[PROC_NAME] != python)
                    return false;
            }
            return true;
        });
        for (const int port : {kDownloadPort, kEchoPort}) {
            const FlowRow *r = rowTo(port);
            ASSERT_NE(r, nullptr) << port;
            EXPECT_TRUE(named) << port << ": \"" << (*r)[PROC_NAME].toStdString() << "\"";
            EXPECT_EQ((*r)[PID], QString::number(talker.processId())) << port;
            EXPECT_TRUE((*r)[SRC_PORT].isEmpty()) << port;
            // Two sockets of the process fold into this one row.
            EXPECT_GE((*r)[PACKETS_OUT].toInt() + (*r)[PACKETS_IN].toInt(), 4) << port;
        }
    }
    talker.kill();
    talker.waitForFinished(10000);
    closeLab(w);
}

// Stopping never holds the GUI thread: the monitored link is deleted so that the capture's end
// and the configuration notice arrive together, and Stop is pressed while the helper has not
// answered the capture request yet (stopped with SIGSTOP), with a link deleted meanwhile.
// Through both the GUI thread serves its events and the monitor ends stopped.
TEST(FlowMonitorCapture, StopsWithoutHoldingTheGuiThread)
{
    if (runInLab())
        return;
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    Watchdog watchdog(helper.pid());
    StallProbe probe;
    const QString end = QString::fromLocal8Bit(std::getenv("PATHLARK_FLOW_HERE_END"));
    FlowMonitor *w = labWindow();
    ASSERT_NE(w, nullptr);

    // The link goes while capturing: both the capture's end and the notice stop the monitor.
    w->doMonitor();
    ASSERT_TRUE(w->running()) << w->stopReason().toStdString();
    ASSERT_TRUE(captureLive(end));
    probe.start();
    runAside("ip link del " + end.toStdString());
    EXPECT_TRUE(
        waitFor([&] { return w->monitorState() == FlowMonitor::MonitorState::Idle; }, 20000));
    probe.stop();
    EXPECT_FALSE(w->running());
    EXPECT_TRUE(w->form()->m_status->text().startsWith(QStringLiteral("Flow Monitor : Idle (")))
        << w->form()->m_status->text().toStdString();
    EXPECT_FALSE(probe.heldUp()) << probe.describe();

    // Stop while the helper has not answered the capture request, and the notice of another
    // link's removal meanwhile.
    const std::string b = "fmb" + testnet::uniqueToken();
    runAside("ip link add " + b + "a type veth peer name " + b +
             "b && ip addr add "
             "10.99.234.1/24 dev " +
             b + "a && ip link set " + b + "a up && ip link set " + b + "b up");
    const QString endB = QString::fromStdString(b + "a");
    ASSERT_TRUE(waitFor([&] { return itemOf(w, endB) >= 2; }));
    w->form()->m_data_source->setCurrentIndex(itemOf(w, endB));
    ASSERT_EQ(kill(helper.pid(), SIGSTOP), 0);
    probe.start();
    w->doMonitor();
    ASSERT_TRUE(w->running());
    // The collector's run has registered and waits for the helper's capture descriptor.
    ASSERT_TRUE(waitFor([&] {
        const auto m = NetworkMonitor::shared().monitor(endB);
        return m && m->contextCount() == 1 && !m->running();
    }));
    w->headerStop();
    EXPECT_FALSE(w->running());
    EXPECT_EQ(w->monitorState(), FlowMonitor::MonitorState::Stopping);
    EXPECT_TRUE(w->form()->m_status->text().contains(QStringLiteral("Stopping")))
        << w->form()->m_status->text().toStdString();
    EXPECT_FALSE(w->form()->m_start_stop->isEnabled());
    runAside("ip link del " + b + "a");
    w->doMonitor(); // a second stop (the same button) while stopping: nothing
    w->headerStop();
    QTest::qWait(500);
    EXPECT_EQ(w->monitorState(), FlowMonitor::MonitorState::Stopping);
    kill(helper.pid(), SIGCONT);
    EXPECT_TRUE(
        waitFor([&] { return w->monitorState() == FlowMonitor::MonitorState::Idle; }, 40000));
    probe.stop();
    EXPECT_TRUE(w->form()->m_status->text().startsWith(QStringLiteral("Flow Monitor : Idle")))
        << w->form()->m_status->text().toStdString();
    EXPECT_TRUE(w->form()->m_start_stop->isEnabled());
    EXPECT_EQ(w->form()->m_start_stop->text(), w->startTitle());
    EXPECT_FALSE(probe.heldUp()) << probe.describe();

    // Closing while the capture request is unanswered returns at once too; the window stays
    // (hidden) until the collector's run has ended, and is freed then.
    const std::string c = "fmc" + testnet::uniqueToken();
    runAside("ip link add " + c + "a type veth peer name " + c +
             "b && ip addr add "
             "10.99.235.1/24 dev " +
             c + "a && ip link set " + c + "a up && ip link set " + c + "b up");
    const QString endC = QString::fromStdString(c + "a");
    ASSERT_TRUE(waitFor([&] { return itemOf(w, endC) >= 2; }));
    w->form()->m_data_source->setCurrentIndex(itemOf(w, endC));
    ASSERT_EQ(kill(helper.pid(), SIGSTOP), 0);
    w->doMonitor();
    ASSERT_TRUE(waitFor([&] {
        const auto m = NetworkMonitor::shared().monitor(endC);
        return m && m->contextCount() == 1 && !m->running();
    }));
    QPointer<FlowMonitor> alive(w);
    probe.start();
    w->close();
    QTest::qWait(100);
    probe.stop();
    EXPECT_FALSE(probe.heldUp()) << probe.describe();
    EXPECT_FALSE(alive.isNull());
    kill(helper.pid(), SIGCONT);
    EXPECT_TRUE(waitFor([&] { return alive.isNull(); }, 40000));
    EXPECT_TRUE(waitFor([&] { return !NetworkMonitor::shared().monitor(endC); }));
    EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
    PathlarkHelper::shared().shutdown();
}

namespace
{
// The resident memory of this process, in bytes.
int64_t residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// The time the refresh worker spent on a processor or waiting for one (its threads' scheduler
// counters, /proc/self/task/TID/schedstat), read on a thread of its own every 20 ms until stop().
// The worker is a pool thread, taken afresh at each turn of the rows queue where each refresh is
// made; the engine tells which one runs it now. What a stretch of time leaves of that is when the
// refresh path was neither working nor held up by a busy machine: blocked, or idle between
// refreshes. Other threads count for nothing, whatever their name.
class RefreshWorkerBusy
{
public:
    explicit RefreshWorkerBusy(FlowMonitorEngine &engine) : m_engine(engine)
    {
        m_thread = std::thread([this] {
            while (!m_quit.load()) {
                pass();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        while (m_passes.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RefreshWorkerBusy()
    {
        stop();
        for (const auto &[tid, t] : m_threads)
            if (t.stat >= 0)
                close(t.stat);
    }
    // Before the engine goes.
    void stop()
    {
        m_quit = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // So far, in nanoseconds.
    int64_t busyNs() const { return m_busy.load(); }

private:
    struct Seen {
        int stat = -1;
        int64_t counted = -1; // run plus wait at the last pass
        bool ran = false;     // ran the worker at the last pass
        bool alive = false;
    };

    static QByteArray readAt(int fd)
    {
        char text[128];
        const ssize_t n = fd < 0 ? -1 : pread(fd, text, sizeof text - 1, 0);
        return n > 0 ? QByteArray(text, int(n)).trimmed() : QByteArray();
    }

    // Each thread's counters since the last pass count when it ran the worker at either pass:
    // the work of a thread that has just taken up or left the worker still counts.
    void pass()
    {
        const pid_t worker = m_engine.refreshThread();
        for (auto &[tid, t] : m_threads)
            t.alive = false;
        QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &entry : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const int tid = entry.toInt();
            Seen &t = m_threads[tid];
            t.alive = true;
            if (t.stat < 0)
                t.stat = open("/proc/self/task/" + entry.toLatin1() + "/schedstat",
                              O_RDONLY | O_CLOEXEC);
            const bool ran = tid == worker;
            const QList<QByteArray> fields = readAt(t.stat).split(' ');
            if (fields.size() < 2) {
                // Ended; a thread that takes its number later is read afresh.
                t.alive = false;
                continue;
            }
            const int64_t counted = fields[0].toLongLong() + fields[1].toLongLong();
            if (t.counted >= 0 && (ran || t.ran))
                m_busy += counted - t.counted;
            t.counted = counted;
            t.ran = ran;
        }
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (it->second.alive) {
                ++it;
                continue;
            }
            if (it->second.stat >= 0)
                close(it->second.stat);
            it = m_threads.erase(it);
        }
        ++m_passes;
    }

    FlowMonitorEngine &m_engine;
    std::map<int, Seen> m_threads; // the sampling thread's
    std::atomic<int64_t> m_busy{0};
    std::atomic<int> m_passes{0};
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};
} // namespace

// A flood of distinct flows into a running monitor: hping3 in the peer namespace sends UDP from
// random source addresses as fast as it can. The table keeps refreshing, the flow set stays at
// its bound and the process's memory with it, the status line counts what was evicted, the GUI
// thread is never blocked, and Stop, pressed during the flood, returns at once. The flood lasts
// 60 s; under CI (many tests beside it) until the set has taken twice its bound in new flows and
// at least 20 s, at most 60 s.
TEST(FlowMonitorCapture, AFloodOfDistinctFlowsStaysBoundedAndResponsive)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps up to 256 MB of freed blocks from reuse (more with its threads' own
    // quarantines): without them the process's memory shows the bound.
    if (!testnet::inChild(CHILD_ENV)) {
        const char *given = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               ((given && *given ? std::string(given) + ":" : std::string()) +
                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
                   .c_str(),
               1);
    }
#endif
    if (runInLab())
        return;
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    Watchdog watchdog(helper.pid());
    const QString end = QString::fromLocal8Bit(std::getenv("PATHLARK_FLOW_HERE_END"));
    FlowMonitor *w = labWindow();
    ASSERT_NE(w, nullptr);
    w->resize(1180, 620);
    w->updateInterval()->setIntegerValue(1);
    // No location service in the lab: those columns stay hidden, the rest as a user has them
    // (names from the lab's name server, the process columns).
    for (const char *column : {"src_locn", "dst_locn", "src_asn", "dst_asn"})
        w->setColumnHidden(QString::fromLatin1(column), true);
    w->flagsHaveChanged();
    w->doMonitor();
    ASSERT_TRUE(w->running()) << w->stopReason().toStdString();
    ASSERT_TRUE(captureLive(end));
    ASSERT_TRUE(nextRefresh(w));
    const int64_t before = residentBytes();
    ASSERT_GT(before, 0);

    QProcess flood;
    flood.start(QStringLiteral("ip"),
                {QStringLiteral("netns"), QStringLiteral("exec"),
                 QString::fromLocal8Bit(std::getenv("PATHLARK_FLOW_PEER_NS")),
                 QStringLiteral("timeout"), QStringLiteral("120"), QStringLiteral("hping3"),
                 QStringLiteral("--udp"), QStringLiteral("--flood"),
                 QStringLiteral("--rand-source"), QStringLiteral("-q"), QStringLiteral("-p"),
                 QStringLiteral("9"), QString::fromLatin1(kHere)});
    ASSERT_TRUE(flood.waitForStarted(10000));
    StallProbe probe;
    probe.start();
    // The whole minute only when asked for (PATHLARK_FLOOD_FULL=1): in the suite the flood ends
    // once twice the bound has come in, after 20 s at least, to spare the tests beside it.
    const bool shortened = std::getenv("PATHLARK_FLOOD_FULL") == nullptr;
    const int64_t limit = int64_t(FlowSet::kDefaultLimit);
    // The set's counts and the memory are read on a thread of their own: the GUI thread's
    // gaps are the window's alone.
    std::atomic<int64_t> peak{before}, largestSet{0}, created{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const FlowdbStats db = w->engine().m_flowdb.stats();
            largestSet = std::max<int64_t>(largestSet.load(), db.m_total_size);
            created = db.m_flows_created;
            peak = std::max<int64_t>(peak.load(), residentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Between two refreshes the refresh path works (on a processor or waiting for one) and
    // is blocked: idle until the next update (a second, as set) and, now and then, briefly on
    // a lock. A refresh that waits (on a lookup, a lock held across other work, a sleep) is
    // blocked for as long; a loaded machine only makes the work wait for a processor.
    RefreshWorkerBusy refreshPath(w->engine());
    QElapsedTimer clock;
    clock.start();
    const int64_t refreshesBefore = w->refreshesDone();
    int64_t refreshes = refreshesBefore, lastRefreshAt = 0, longestWithout = 0;
    int64_t busyAtRefresh = refreshPath.busyNs(), longestBlocked = 0, longestBlockedAt = 0;
    bool sawEvicted = false;
    // The window must go on refreshing under the flood: it runs until a few refreshes have
    // come through it.
    constexpr int64_t kRefreshesInFlood = 3;
    const auto flooded = [&] {
        if (clock.elapsed() >= 60000)
            return true;
        return shortened && clock.elapsed() >= 20000 && created.load() >= 2 * limit &&
               refreshes - refreshesBefore >= kRefreshesInFlood;
    };
    while (!flooded() && flood.state() == QProcess::Running) {
        QTest::qWait(50);
        const int64_t busy = refreshPath.busyNs();
        const int64_t without = clock.elapsed() - lastRefreshAt;
        if (without - (busy - busyAtRefresh) / 1000000 > longestBlocked) {
            longestBlocked = without - (busy - busyAtRefresh) / 1000000;
            longestBlockedAt = clock.elapsed();
        }
        longestWithout = std::max<int64_t>(longestWithout, without);
        if (w->refreshesDone() != refreshes) {
            refreshes = w->refreshesDone();
            lastRefreshAt = clock.elapsed();
            busyAtRefresh = busy;
        }
        sawEvicted = sawEvicted ||
                     w->form()->m_status->text().contains(QStringLiteral(" flows evicted at the "));
    }
    refreshPath.stop();
    EXPECT_EQ(flood.state(), QProcess::Running) << flood.readAllStandardError().toStdString();
    const int64_t floodMs = clock.elapsed();
    const FlowdbStats db = w->engine().m_flowdb.stats();
    // Stop during the flood: the button's work returns at once, the capture ends soon after.
    QElapsedTimer stopClock;
    stopClock.start();
    w->headerStop();
    const int64_t stopReturnedMs = stopClock.elapsed();
    EXPECT_FALSE(w->running());
    EXPECT_TRUE(
        waitFor([&] { return w->monitorState() == FlowMonitor::MonitorState::Idle; }, 20000));
    const int64_t idleMs = stopClock.elapsed();
    probe.stop();
    flood.terminate();
    flood.waitForFinished(10000);
    sampling = false;
    sampler.join();

    // Every figure of the run, told with any failure.
    const std::string figures =
        "flood " + std::to_string(floodMs) + " ms: " + std::to_string(db.m_flows_created) +
        " flows made, " + std::to_string(db.m_evicted) + " evicted, largest set " +
        std::to_string(largestSet.load()) + ", " + std::to_string(w->displayed()) +
        " rows; " + std::to_string(refreshes - refreshesBefore) + " refreshes; memory " + std::to_string(before >> 20) + " MB before, " +
        std::to_string(peak.load() >> 20) + " MB at most; longest without a refresh " +
        std::to_string(longestWithout) + " ms, the refresh path blocked without one at most " +
        std::to_string(longestBlocked) + " ms (until " + std::to_string(longestBlockedAt) +
        " ms); stop returned in " + std::to_string(stopReturnedMs) + " ms, idle after " + std::to_string(idleMs) + " ms; the GUI thread's longest gap " +
        std::to_string(probe.longestGapMs()) + " ms (blocked " +
        std::to_string(probe.longestBlockedMs()) + " ms, ending " +
        std::to_string(probe.longestGapEndMs()) + " ms after the flood began), " +
        std::to_string(probe.gapsOverBound()) + " gap(s) blocked over " +
        std::to_string(probe.boundMs()) + " ms";
    std::printf("%s\n", figures.c_str());
    // The flood overflowed the bound, and the set held no more than it.
    EXPECT_GE(db.m_flows_created, 2 * limit) << figures;
    EXPECT_GT(db.m_evicted, 0) << figures;
    EXPECT_LE(largestSet.load(), limit) << figures;
    // The window went on refreshing with a full table, the refresh path never blocked for
    // long: the update interval and short waits stay far below the 5 s bound, a refresh held
    // 10 s goes beyond it however loaded the machine is.
    EXPECT_GE(refreshes - refreshesBefore, kRefreshesInFlood) << figures;
    EXPECT_LT(longestBlocked, 5000) << figures;
    EXPECT_EQ(w->displayed(), FlowMonitor::kMaxRows) << figures;
    // Memory: the bound's records (under 256 bytes each, their index included) and a fixed
    // margin for the rest: the refresh's copy of the set, the sanitizer's shadow.
    EXPECT_LT(peak.load() - before, limit * 256 + (int64_t(160) << 20)) << figures;
    // The status line said what was evicted while it ran.
    EXPECT_TRUE(sawEvicted) << figures;
    EXPECT_LT(stopReturnedMs, 250) << figures;
    EXPECT_LT(idleMs, 5000) << figures;
    // Under the flood the machine is saturated (the flood, the capture, the sanitizer), yet the
    // GUI thread is held to the same bound as on Stop: it frees none of the rows it replaces
    // (that took the allocator's locks for up to ~60 ms at each refresh), and reverse lookups
    // run on reused workers, not on a thread mapped and unmapped for each name (the kernel's
    // memory-map lock then held the GUI thread's own mappings 25–31 ms at a time). A wait of
    // the GUI thread's own comes back at every refresh; tests beside this one can preempt a
    // lock's holder now and then, never for long. What the machine held the probe's control
    // threads within a gap is taken off it: that is not the GUI thread's.
    EXPECT_LE(probe.gapsOverBound(), 2) << probe.describe() << "; " << figures;
    EXPECT_LT(probe.longestBlockedMs(), 1000) << probe.describe(1000) << "; " << figures;
    closeLab(w);
}

int main(int argc, char **argv)
{
    return testenv::runQtWidgetTestsInChild(CHILD_ENV, argc, argv);
}
