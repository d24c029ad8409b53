// Flow monitor windows offscreen, each test in a child process inside a private namespace of its
// own (its loopback, its UDP ports): the registry (identifiers, front order, saved keys), the
// settings under the data-source prefix, and the ways a start can go (NetFlow through the real
// nfacctd, a bad exporter, a port taken, starting twice, a missing interface).
#include "../toolbench/StallProbe.h"
#include "../tools/QtTestMain.h"
#include "Bus.h"
#include "ChildProcess.h"
#include "Defaults.h"
#include "FlowCollector.h"
#include "FlowDistributionData.h"
#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "HelpViewer.h"
#include "InspectorFlowData.h"
#include "MACdataStats.h"
#include "MapTrajectories.h"
#include "Netflow.h"
#include "NumberStepper.h"
#include "childtest.h"
#include "testnet.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_FLOWMONITOR_CHILD";

#define IN_NAMESPACE()                                                                             \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        testnet::ScopedNetns ns("flmo");                                                           \
        testnet::runCurrentTestIn(ns.name(), CHILD_ENV);                                           \
        return;                                                                                    \
    }

bool waitFor(const std::function<bool()> &done, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(10);
    return done();
}

// A registry member that is no window.
class Member final : public FlowCollection
{
public:
    explicit Member(QString key = {}, bool netflow = false) : m_key(std::move(key)), m_netflow(netflow) {}
    void suspend(bool flag) override { suspended.push_back(flag); }
    QString monitorKey() const override { return m_key; }
    bool usesNetflow() const override { return m_netflow; }
    void stopMonitor() override { ++stops; }
    std::vector<bool> suspended;
    int stops = 0;

private:
    QString m_key;
    bool m_netflow;
};

// A configured monitor window, closed (and freed) at the end of the scope.
struct Window {
    QPointer<FlowMonitor> w;
    explicit Window(const QString &prefix = {})
    {
        w = new FlowMonitor;
        w->setDefaults(prefix, false);
        w->show();
    }
    ~Window()
    {
        if (!w.isNull())
            w->close();
        QTest::qWait(1);
    }
    FlowMonitor *operator->() const { return w.data(); }
    void netflow(int port, const QString &host = QStringLiteral("0.0.0.0"))
    {
        w->form()->m_data_source->setCurrentIndex(0);
        w->netflowPort()->setIntegerValue(port);
        w->form()->m_netflow_host->setText(host);
        w->useDataSource();
    }
};

// Records 10.99.A.B -> 198.18.A.B of i + 1 packets and (i + 1) * 100 bytes; with `answers`
// the records of their answers, the other way with three times as much.
void send(int port, int first, int count, bool answers = false)
{
    QStringList args = {PATHLARK_NETFLOW_SENDER, "--dest", "127.0.0.1", "--port", QString::number(port),
                        "--first", QString::number(first), "--count", QString::number(count)};
    if (answers)
        args << QStringLiteral("--answers");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start("/usr/bin/python3", args);
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);
}

// The statistics the inspector is sent, the last of each monitor.
class InspectorListener final : public Listener
{
public:
    InspectorListener() { AddListener(INSPECTOR_KEY, this); }
    ~InspectorListener() override { RemoveListener(this); }
    void listenForMessage(const QString &, const BusObject &object) override
    {
        if (const auto *d = std::any_cast<InspectorFlowData>(&object)) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_last[d->monitor_id] = *d;
        }
    }
    QString listenDescription() const override { return QStringLiteral("test inspector"); }
    std::optional<InspectorFlowData> last(int64_t id)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        const auto it = m_last.find(id);
        return it == m_last.end() ? std::nullopt : std::optional<InspectorFlowData>(it->second);
    }

private:
    std::mutex m_mutex;
    std::map<int64_t, InspectorFlowData> m_last;
};

// Flows heard by the response-time distribution, single or in bursts.
class DistributionCount final : public Listener
{
public:
    DistributionCount() { AddListener(FLOWDISTRIBUTION_KEY, this); }
    ~DistributionCount() override { RemoveListener(this); }
    void listenForMessage(const QString &, const BusObject &object) override
    {
        if (const auto *batch = std::any_cast<FlowDistributionBatch>(&object))
            heard += int64_t(batch->flows.size());
        else if (std::any_cast<FlowDistributionData>(&object) != nullptr)
            ++heard;
    }
    QString listenDescription() const override { return QStringLiteral("test distribution"); }
    std::atomic<int64_t> heard{0};
};
} // namespace

// However the capture's reads cut the packets into bursts (one packet each, reads of 16, a read
// longer than a batch), the flow set, the per-address counters and the distribution count every
// packet once, and the records come out the same.
TEST(FlowMonitorTest, BurstsCountEveryPacketOnce)
{
    IN_NAMESPACE();
    Window w;
    DistributionCount distribution;
    // 150 frames from one peer over 40 source ports; every tenth is ARP (no flow), which takes
    // all the frames of four ports: 36 flows.
    std::vector<std::vector<uint8_t>> frames;
    int withFlow = 0;
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> f(14 + 28, 0);
        const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, peer[6] = {2, 0, 0, 0, 0, 2};
        memcpy(f.data(), all, 6);
        memcpy(f.data() + 6, peer, 6);
        f[12] = 0x08;
        f[13] = i % 10 == 9 ? 0x06 : 0x00;
        uint8_t *ip = f.data() + 14;
        ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
        ip[12] = 10, ip[13] = 99, ip[15] = 2, ip[16] = 10, ip[17] = 99, ip[18] = 255, ip[19] = 255;
        ip[20] = 4, ip[21] = uint8_t(i % 40), ip[23] = 53, ip[25] = 8;
        frames.push_back(std::move(f));
        withFlow += i % 10 == 9 ? 0 : 1;
    }
    const MACAddress broadcast(MACAddress::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    std::optional<std::vector<flow_t>> first;
    for (const size_t burst : {size_t(1), size_t(16), FlowCollector::kMaxBatch + 7}) {
        SCOPED_TRACE(burst);
        w->engine().m_flowdb.start();
        MACdataStats::shared().clear();
        distribution.heard = 0;
        const int64_t addedBefore = w->engine().m_flowdb.stats().m_flows_added;
        auto collector = std::make_shared<FlowCollector>();
        collector->delegate = w->engine().collectorSink();
        for (size_t at = 0; at < frames.size(); at += burst) {
            std::vector<bpf_packet_data> packets;
            for (size_t i = at; i < std::min(frames.size(), at + burst); ++i) {
                bpf_packet_data p{};
                p.frame = frames[i].data();
                p.len = int32_t(frames[i].size());
                p.dlt = NADR_DLT_EN10MB;
                p.pid = -1;
                p.rx = {2000000000, suseconds_t(i)};
                packets.push_back(p);
            }
            ASSERT_EQ(collector->actionBurst(packets.data(), packets.size()), 0);
        }
        collector->stop();
        const FlowdbStats stats = w->engine().m_flowdb.stats();
        EXPECT_EQ(stats.m_flows_added - addedBefore, withFlow);
        EXPECT_EQ(stats.m_total_size, 36);
        EXPECT_EQ(distribution.heard.load(), withFlow);
        const auto mac = MACdataStats::shared().lookupStats(broadcast);
        ASSERT_TRUE(mac.has_value());
        EXPECT_EQ(mac->dst_packets, withFlow);
        EXPECT_EQ(mac->dst_bytes, 28 * withFlow);
        const std::optional<QList<Flow>> list = w->engine().m_flowdb.getFlowList(0x1f);
        ASSERT_TRUE(list.has_value());
        std::vector<flow_t> records;
        for (const Flow &f : *list)
            records.push_back(f.m_flow);
        if (!first) {
            first = records;
            continue;
        }
        ASSERT_EQ(records.size(), first->size());
        for (size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(memcmp(&records[i], &(*first)[i], sizeof(flow_t)), 0) << i;
    }
    MACdataStats::shared().clear();
}

TEST(FlowMonitorsTest, IdentifiersOrderAndKeys)
{
    IN_NAMESPACE();
    FlowMonitors &r = FlowMonitors::shared();
    // Empty: nothing in front, nothing saved.
    EXPECT_EQ(r.first(), nullptr);
    EXPECT_FALSE(r.isFirstInterface(0));
    r.stopAll();
    r.suspendAll(true);
    r.saveKeys();
    EXPECT_EQ(Defaults::shared().loadStringArray(FlowMonitors::KEYS), QStringList());

    // Identifiers in joining order, never reused; joining twice changes nothing.
    Member a(QStringLiteral("en0")), b(QStringLiteral("en0")), c(QStringLiteral("x"), true);
    r.add(&a);
    r.add(&b);
    r.add(&c);
    const int64_t base = a.m_monitor_id;
    EXPECT_EQ(b.m_monitor_id, base + 1);
    EXPECT_EQ(c.m_monitor_id, base + 2);
    r.add(&b);
    EXPECT_EQ(b.m_monitor_id, base + 1);
    EXPECT_EQ(r.count(), 3);
    r.remove(&a);
    Member d;
    r.add(&d);
    EXPECT_EQ(d.m_monitor_id, base + 3);
    EXPECT_EQ(r.first(), nullptr); // the front member is no window

    // Activation order: the last of three to the front, the others keep theirs.
    r.moveToFront(&d);
    EXPECT_EQ(r.monitors(), (QList<FlowCollection *>{&d, &b, &c}));
    r.moveToFront(&d);
    EXPECT_EQ(r.monitors(), (QList<FlowCollection *>{&d, &b, &c}));
    // Suspension and stops reach every member.
    r.suspendAll(true);
    r.suspendAll(false);
    EXPECT_EQ(b.suspended, (std::vector<bool>{true, false}));
    r.stopAll();
    EXPECT_EQ(c.stops, 1);
    // The front NetFlow member is skipped by isFirstInterface.
    r.moveToFront(&c);
    EXPECT_TRUE(r.isFirstInterface(d.m_monitor_id));
    EXPECT_FALSE(r.isFirstInterface(c.m_monitor_id));
    // Keys: one per data source, in list order; a member without a source has none.
    EXPECT_EQ(r.keys(), (QStringList{QStringLiteral("x."), QStringLiteral("en0.")}));
    r.clear();

    // Real windows: NetFlow on two ports, two on one interface (each with its own key).
    Window n1, n2, i1, i2;
    n1.netflow(2100);
    n2.netflow(2101);
    ASSERT_GE(i1->form()->m_data_source->count(), 3); // lo is listed
    i1->form()->m_data_source->setCurrentIndex(2);
    i2->form()->m_data_source->setCurrentIndex(2);
    const QString lo = i1->interface();
    EXPECT_FALSE(lo.isEmpty());
    EXPECT_EQ(r.count(), 4);
    EXPECT_EQ(r.first(), n1.w.data());
    r.saveKeys();
    EXPECT_EQ(Defaults::shared().loadStringArray(FlowMonitors::KEYS),
              (QStringList{QStringLiteral("Netflow :2100."), QStringLiteral("Netflow :2101."),
                           lo + QLatin1Char('.'), lo + QStringLiteral(" #2.")}));
    EXPECT_EQ(n2->windowTitle(), QStringLiteral("Flow Monitor Netflow :2101"));
    i1->enableToolbarControls();
    EXPECT_EQ(i1->windowTitle(), QStringLiteral("Flow Monitor ") + lo);
    EXPECT_TRUE(r.isFirstInterface(i1->m_monitor_id));
    // A closed window leaves the registry, with an empty flow list for the map first.
    const int64_t closedId = n1->m_monitor_id;
    n1->close();
    QTest::qWait(1);
    EXPECT_EQ(r.count(), 3);
    EXPECT_NE(r.first()->m_monitor_id, closedId);
}

// The window's help button opens its own installed page.
TEST(FlowMonitorTest, HelpOpensItsPage)
{
    IN_NAMESPACE();
    Window w;
    w->form()->m_help->click();
    HelpViewer *viewer = HelpViewer::current();
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(
        viewer->currentPage().toLocalFile().endsWith(QStringLiteral("help/flowmonitor.html")))
        << viewer->currentPage().toString().toStdString();
    EXPECT_TRUE(viewer->browser()->toPlainText().contains(QStringLiteral("Merge flows")));
    viewer->close();
}

// A refresh begun before a click on a header comes back sorted the old way: it is shown in the
// order asked for now.
TEST(FlowMonitorTest, ARefreshUnderTheOldSortShowsTheNewOrder)
{
    IN_NAMESPACE();
    Window w;
    w->setColumnHidden(QStringLiteral("bytes_in"), false);
    w->updateSortKey(QStringLiteral("bytes_in"), false);
    const auto descending = std::make_shared<const FlowRowsView>(w->view());
    w->updateSortKey(QStringLiteral("bytes_in"), true);
    QList<FlowRow> rows;
    for (int bytes : {300, 20, 1}) {
        FlowRow r;
        r[flowtable::BYTES_IN] = QString::number(bytes);
        rows << r;
    }
    w->showRows(rows, descending);
    ASSERT_EQ(w->flowData().size(), 3);
    EXPECT_EQ(w->flowData()[0][flowtable::BYTES_IN], QStringLiteral("1"));
    EXPECT_EQ(w->flowData()[2][flowtable::BYTES_IN], QStringLiteral("300"));
    // Rows sorted as the window asks now stay as they come.
    w->showRows(rows, std::make_shared<const FlowRowsView>(w->view()));
    EXPECT_EQ(w->flowData()[0][flowtable::BYTES_IN], QStringLiteral("300"));
}

TEST(FlowMonitorTest, SettingsUnderTheSourcePrefix)
{
    IN_NAMESPACE();
    Defaults &d = Defaults::shared();
    // A new monitor reads the bare names, which no monitor writes.
    d.saveInteger(QStringLiteral("FLOW_MONITOR_Idle"), 77);
    d.saveString(QStringLiteral("FLOW_MONITOR_SortKey"), QStringLiteral("nosuchcolumn"));
    d.saveBool(QStringLiteral("FLOW_MONITOR_Ascending"), false);
    {
        Window w;
        EXPECT_EQ(w->idleTime()->integerValue(), 77);
        // An unknown sort key falls back to idle, ascending.
        EXPECT_EQ(w->sortKey(), QStringLiteral("idle"));
        EXPECT_TRUE(w->sortAscending());
        w.netflow(2345);
        w->form()->m_show_names->setChecked(false);
        w->updateSortKey(QStringLiteral("bytes_in"), false);
        w->netflowPort()->setIntegerValue(500); // clamped to the stepper's range
        EXPECT_EQ(w->netflowPort()->integerValue(), 1024);
        w->netflowPort()->setIntegerValue(2345);
        w->resize(934, 556);
    } // closing saves
    EXPECT_EQ(d.loadInteger(QStringLiteral("Netflow :2345.FLOW_MONITOR_Idle"), 0), 77);
    EXPECT_TRUE(d.loadBool(QStringLiteral("Netflow :2345.FLOW_MONITOR_Use_Netflow"), false));
    EXPECT_FALSE(d.loadBool(QStringLiteral("Netflow :2345.FLOW_MONITOR_Show_names"), true));
    EXPECT_EQ(d.loadString(QStringLiteral("Netflow :2345.FLOW_MONITOR_SortKey"), {}),
              QStringLiteral("bytes_in"));
    EXPECT_TRUE(d.loadString(QStringLiteral("Netflow :2345.FLOW_MONITOR_window"), {})
                    .endsWith(QStringLiteral(" 934 556")));
    EXPECT_FALSE(d.contains(QStringLiteral("FLOW_MONITOR_Show_names")));

    // Reopened under its key: NetFlow selected, the saved sort in the header.
    Window again(QStringLiteral("Netflow :2345."));
    EXPECT_EQ(again->form()->m_data_source->currentIndex(), 0);
    EXPECT_EQ(again->dataSourceTitle(), QStringLiteral("Netflow :2345"));
    EXPECT_EQ(again->size(), QSize(934, 556));
    EXPECT_FALSE(again->form()->m_show_names->isChecked());
    EXPECT_EQ(again->sortKey(), QStringLiteral("bytes_in"));
    EXPECT_FALSE(again->sortAscending());
    EXPECT_EQ(again->form()->m_tableview->horizontalHeader()->sortIndicatorSection(),
              flowtable::BYTES_IN);
    EXPECT_TRUE(again->form()->m_promiscuous_mode->isHidden());
    EXPECT_FALSE(again->form()->m_netflow_host->isHidden());
    // Hiding the sort column hands the sort to the first visible one, same direction.
    again->setColumnHidden(QStringLiteral("bytes_in"), true);
    EXPECT_EQ(again->sortKey(), QStringLiteral("src_locn"));
    EXPECT_FALSE(again->sortAscending());
    EXPECT_TRUE(again->colIsHidden(QStringLiteral("bytes_in")));
    EXPECT_TRUE(again->colIsHidden(QStringLiteral("nosuch")));
    // The default layout: load-time widths and the saved sort; hidden columns stay hidden.
    again->form()->m_tableview->horizontalHeader()->resizeSection(flowtable::DST_IP, 400);
    again->setDefaultLayout();
    EXPECT_EQ(again->form()->m_tableview->horizontalHeader()->sectionSize(flowtable::DST_IP),
              flowtable::kColumns[flowtable::DST_IP].width);
    EXPECT_TRUE(again->form()->m_tableview->isColumnHidden(flowtable::BYTES_IN));

    // Moved to another source, it saves under that source's key and leaves nothing under the
    // old one.
    again->netflowPort()->setIntegerValue(2347);
    again->useDataSource();
    EXPECT_EQ(d.loadInteger(QStringLiteral("Netflow :2347.FLOW_MONITOR_Idle"), 0), 77);
    for (const char *name : {"Idle", "Use_Netflow", "SortKey", "window", "Columns", "interface"})
        EXPECT_FALSE(d.contains(QStringLiteral("Netflow :2345.FLOW_MONITOR_") +
                                QLatin1String(name)))
            << name;
}

// A frame stored by an earlier version (QWidget::saveGeometry's bytes) is still read, and the
// window then keeps its frame as the other windows do; unreadable text leaves the default.
TEST(FlowMonitorTest, FramesOfEarlierVersionsAreRead)
{
    IN_NAMESPACE();
    Defaults &d = Defaults::shared();
    const QString prefix = QStringLiteral("Netflow :2346.");
    d.saveBool(prefix + QStringLiteral("FLOW_MONITOR_Use_Netflow"), true);
    d.saveInteger(prefix + QStringLiteral("FLOW_MONITOR_Netflow_port"), 2346);
    {
        QWidget old;
        old.resize(901, 533);
        d.saveString(prefix + QStringLiteral("FLOW_MONITOR_window"),
                     QString::fromLatin1(old.saveGeometry().toBase64()));
    }
    {
        Window w(prefix);
        ASSERT_EQ(w->dataSourceTitle(), QStringLiteral("Netflow :2346"));
        EXPECT_EQ(w->size(), QSize(901, 533));
    }
    EXPECT_TRUE(d.loadString(prefix + QStringLiteral("FLOW_MONITOR_window"), {})
                    .endsWith(QStringLiteral(" 901 533")));

    const QSize fresh = Window().w->size();
    d.saveString(prefix + QStringLiteral("FLOW_MONITOR_window"), QStringLiteral("1 2 -3 4"));
    Window damaged(prefix);
    EXPECT_EQ(damaged->size(), fresh);
}

// The ways a start can go; each leaves a stopped monitor stopped completely.
TEST(FlowMonitorTest, StartTable)
{
    IN_NAMESPACE();
    InspectorListener inspector;
    Window w;
    const auto stoppedCleanly = [&] {
        EXPECT_FALSE(w->running());
        // The source ends on its own worker and tells it: then the monitor is idle.
        EXPECT_TRUE(waitFor([&] { return w->monitorState() == FlowMonitor::MonitorState::Idle; }));
        EXPECT_EQ(w->form()->m_start_stop->text(), QStringLiteral("Start"));
        EXPECT_TRUE(w->form()->m_status->text().startsWith(QStringLiteral("Flow Monitor : Idle")))
            << w->form()->m_status->text().toStdString();
        EXPECT_TRUE(w->form()->m_elapsed->isHidden());
        EXPECT_TRUE(w->form()->m_data_source->isEnabled());
        EXPECT_EQ(w->netflow(), nullptr);
        EXPECT_EQ(w->collector(), nullptr);
    };
    const auto alertSays = [&](const QString &text, const QString &info) {
        ASSERT_TRUE(waitFor([&] { return w->alert() != nullptr && w->alert()->isVisible(); }));
        EXPECT_EQ(w->alert()->text(), text);
        EXPECT_EQ(w->alert()->informativeText(), info);
        EXPECT_EQ(w->alert()->buttons().size(), 1);
        EXPECT_EQ(w->alert()->buttons().front()->text(), QStringLiteral("Dismiss"));
        w->alert()->close();
        QTest::qWait(1);
    };

    // Any exporter, blanks around it; the data arrives through nfacctd into the table.
    const int port = testnet::freeUdpPort();
    w.netflow(port, QStringLiteral("  0.0.0.0 "));
    w->updateInterval()->setIntegerValue(2);
    w->doMonitor();
    ASSERT_TRUE(w->running());
    EXPECT_EQ(w->form()->m_start_stop->text(), QStringLiteral("Stop"));
    EXPECT_EQ(w->form()->m_status->text(), QStringLiteral("Flow Monitor: Netflow :%1").arg(port));
    EXPECT_FALSE(w->form()->m_data_source->isEnabled());
    EXPECT_TRUE(w->form()->m_header_stop->isEnabled());
    // The collector starts on the monitor's worker: the window shows it running at once.
    ASSERT_TRUE(waitFor([&] { return w->netflow() != nullptr && w->netflow()->listening(); }));
    const pid_t collector = w->netflow()->collectorPid();
    // The collector's print plug-in starts a while after the collector listens and records
    // sent before it are lost: one record, once through, shows it ready. It prints every 10 s.
    constexpr int kWarmUp = 999;
    ASSERT_TRUE(waitFor(
        [&] {
            send(port, kWarmUp, 1);
            return waitFor([&] { return !w->flowData().isEmpty(); }, 12000);
        },
        45000));
    send(port, 0, 5);
    EXPECT_TRUE(waitFor([&] { return w->flowData().size() == 6; }, 30000))
        << w->flowData().size();
    EXPECT_EQ(w->displayed(), 6);
    EXPECT_GE(w->engine().m_flowdb.stats().m_flows_added, 6);
    // The inspector hears the counts; a NetFlow monitor has no capture counters.
    EXPECT_TRUE(waitFor([&] {
        const auto d = inspector.last(w->m_monitor_id);
        return d && d->flowstats && d->flowstats->displayed == 6;
    }));
    if (const auto d = inspector.last(w->m_monitor_id)) {
        ASSERT_TRUE(d->capture && d->flowstats);
        EXPECT_EQ(d->capture->received, 0u);
        EXPECT_EQ(d->capture->dropped, 0u);
        EXPECT_GE(d->flowstats->db_stats.m_flows_added, 6);
        EXPECT_EQ(d->flowstats->db_stats.m_total_size, 6);
    }
    // An exporter cannot know which end is this machine: a record counts from its source's
    // side, what the source sent being Out. Merged, the answers' record folds into the row of
    // the request from the same side, so the row's In is what its source received.
    const auto rowFrom = [&](const QString &src) -> std::optional<FlowRow> {
        for (const FlowRow &r : w->flowData())
            if (r.src_address == src)
                return r;
        return std::nullopt;
    };
    const auto counts = [](const std::optional<FlowRow> &r) {
        using namespace flowtable;
        return r ? QStringList{(*r)[PACKETS_OUT], (*r)[BYTES_OUT], (*r)[PACKETS_IN], (*r)[BYTES_IN]}
                 : QStringList{};
    };
    ASSERT_TRUE(rowFrom(QStringLiteral("10.99.0.1")));
    EXPECT_EQ(counts(rowFrom(QStringLiteral("10.99.0.1"))),
              (QStringList{"2", "200", "0", "0"}));
    send(port, 1, 1, true);
    EXPECT_TRUE(waitFor([&] { return counts(rowFrom(QStringLiteral("10.99.0.1"))) ==
                                     QStringList{"2", "200", "6", "600"}; },
                        30000))
        << counts(rowFrom(QStringLiteral("10.99.0.1"))).join(' ').toStdString();
    EXPECT_FALSE(rowFrom(QStringLiteral("198.18.0.1")));
    // Kept apart, each record's row counts what its own source sent.
    w->form()->m_merge_flows->setChecked(false);
    w->flagsHaveChanged();
    w->clearFlows();
    send(port, 2, 1);
    send(port, 2, 1, true);
    EXPECT_TRUE(waitFor([&] { return counts(rowFrom(QStringLiteral("10.99.0.2"))) ==
                                         QStringList{"3", "300", "0", "0"} &&
                                     counts(rowFrom(QStringLiteral("198.18.0.2"))) ==
                                         QStringList{"9", "900", "0", "0"}; },
                        30000))
        << w->flowData().size();

    // Starting again stops; no collector is left.
    w->doMonitor();
    stoppedCleanly();
    EXPECT_TRUE(waitFor([&] { return kill(collector, 0) != 0; }));

    // A host name is no exporter address.
    w.netflow(port, QStringLiteral("example.com"));
    w->doMonitor();
    alertSays(QStringLiteral("Invalid IP"), QStringLiteral("Invalid IP address: example.com"));
    stoppedCleanly();

    // A port another program holds.
    const int held = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    w.netflow(port);
    w->doMonitor();
    alertSays(QStringLiteral("Cannot start Netflow"),
              QStringLiteral("Unable to start the Netflow daemon.\n\nPerhaps netflow is already "
                             "running on port %1")
                  .arg(port));
    stoppedCleanly();
    close(held);

    // A capture interface that is not (or no longer) in the device list.
    w->form()->m_data_source->addItem(QStringLiteral("Ghost (gh0)"));
    w->form()->m_data_source->setCurrentIndex(w->form()->m_data_source->count() - 1);
    w->doMonitor();
    stoppedCleanly();
    EXPECT_TRUE(w->form()->m_status->text().contains(QStringLiteral("Ghost (gh0) not found")));
    w->form()->m_data_source->setCurrentIndex(-1);
    w->doMonitor();
    stoppedCleanly();
    EXPECT_TRUE(w->form()->m_status->text().contains(QStringLiteral("no interface")));
}

// Stop and close of a NetFlow monitor return at once: the collector ends on the monitor's worker
// (SIGINT, which nfacctd ends on, SIGKILL past a short deadline) while the GUI thread goes on
// serving events; a closed window is freed once the collector has ended.
TEST(FlowMonitorTest, NetflowStopAndCloseDoNotHoldTheGuiThread)
{
    IN_NAMESPACE();
    StallProbe probe;
    for (const bool closing : {false, true}) {
        Window w;
        const int port = testnet::freeUdpPort();
        w.netflow(port);
        w->doMonitor();
        ASSERT_TRUE(w->running());
        ASSERT_TRUE(waitFor([&] { return w->netflow() != nullptr && w->netflow()->listening(); }));
        const pid_t collector = w->netflow()->collectorPid();
        ASSERT_GT(collector, 0);
        probe.start();
        if (closing) {
            w->close();
        } else {
            w->doMonitor();
            EXPECT_FALSE(w->running());
            EXPECT_EQ(w->monitorState(), FlowMonitor::MonitorState::Stopping);
            w->headerStop(); // a second stop while stopping: nothing
        }
        QTest::qWait(100);
        probe.stop();
        EXPECT_FALSE(probe.heldUp())
            << (closing ? "close: " : "stop: ") << probe.describe();
        EXPECT_TRUE(waitFor([&] { return !ChildProcess::groupAlive(collector); }, 5000));
        if (closing) {
            EXPECT_TRUE(waitFor([&] { return w.w.isNull(); })) << "the closed window is freed";
        } else {
            EXPECT_TRUE(
                waitFor([&] { return w->monitorState() == FlowMonitor::MonitorState::Idle; }));
            EXPECT_TRUE(w->form()->m_status->text().startsWith(QStringLiteral("Flow Monitor : Idle")));
        }
    }
}

int main(int argc, char **argv)
{
    return testenv::runQtWidgetTestsInChild(CHILD_ENV, argc, argv);
}
