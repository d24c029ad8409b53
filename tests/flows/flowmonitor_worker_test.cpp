// A flow monitor window under concurrent use, offscreen and without a network: one thread hands
// it flows as a capture would (each seen first by a distribution listener), another keeps asking
// for refreshes, while the GUI thread sorts, hides columns, pauses, clears and finally closes the
// window with refreshes still asked for. Run under ThreadSanitizer as well.
#include "../tools/QtTestMain.h"
#include "Bus.h"
#include "FlowDistributionData.h"
#include "FlowMonitor.h"
#include "Timeval.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
class Distribution final : public Listener
{
public:
    Distribution() { AddListener(FLOWDISTRIBUTION_KEY, this); }
    ~Distribution() override { RemoveListener(this); }
    void listenForMessage(const QString &, const BusObject &object) override
    {
        if (const auto *d = std::any_cast<FlowDistributionData>(&object);
            d != nullptr && validate(d->flow))
            heard.fetch_add(1);
    }
    QString listenDescription() const override { return QStringLiteral("test distribution"); }
    static bool validate(const Flow &f) { return flow_validate_signature(&f.m_flow) == 0; }
    std::atomic<int64_t> heard{0};
};

Flow flowNumber(int i)
{
    flow_t f{};
    nadr src{}, dst{};
    string_to_address("10.99.240.1", &src);
    string_to_address("198.18.240.1", &dst);
    src.addr[3] = uint8_t(i % 200);
    f.hdr.src_ip = src;
    f.hdr.dst_ip = dst;
    f.hdr.prot = i % 2 == 0 ? 6 : 17;
    f.hdr.src_port = uint16_t(1024 + i % 3000);
    f.hdr.dst_port = uint16_t(i % 5 == 0 ? 443 : 53);
    f.packets_in = 1;
    f.bytes_in = uint64_t(60 + i % 1400);
    f.ts_start = f.ts_end = Timeval::nowTv();
    flow_set_signature(&f);
    return Flow(f);
}
} // namespace

TEST(FlowMonitorWorker, FlowsRefreshesAndControlsAtOnce)
{
    auto *w = new FlowMonitor;
    QPointer<FlowMonitor> alive(w);
    w->setDefaults(QString(), false);
    // Not shown: Qt's own painting threads are no part of this.
    w->form()->m_show_names->setChecked(false);
    w->flagsHaveChanged();
    w->setColumnHidden(FlowMonitor::col_id_src_locn, true);
    w->setColumnHidden(FlowMonitor::col_id_dst_locn, true);
    w->engine().m_flowdb.start();
    Distribution distribution;

    std::atomic<bool> stop{false};
    std::atomic<int64_t> sent{0};
    std::thread capture([&] {
        for (int i = 0; !stop.load(); ++i) {
            w->addFlow(flowNumber(i));
            sent.fetch_add(1);
        }
    });
    std::thread asker([&] {
        while (!stop.load()) {
            w->queueRefresh();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QElapsedTimer t;
    t.start();
    int step = 0;
    while (t.elapsed() < 3000) {
        switch (step++ % 6) {
        case 0:
            w->updateSortKey(FlowMonitor::col_id_bytes_in, step % 4 == 0);
            break;
        case 1:
            w->setColumnHidden(FlowMonitor::col_id_src_port, step % 4 == 1);
            break;
        case 2:
            w->headerPause();
            break;
        case 3:
            w->headerStart();
            break;
        case 4:
            w->clearFlows();
            break;
        default:
            w->form()->m_search->setText(step % 4 == 1 ? QStringLiteral("443") : QString());
            break;
        }
        QTest::qWait(20);
        ASSERT_LE(w->flowData().size(), FlowMonitor::kMaxRows);
    }
    stop = true;
    capture.join();
    asker.join();
    EXPECT_EQ(distribution.heard.load(), sent.load());
    EXPECT_GT(sent.load(), 1000);
    // A clear may have come just before the capture stopped, on a loaded machine with few flows
    // after it: the set gets enough again for a full table.
    for (int i = 0; i < 2 * FlowMonitor::kMaxRows; ++i)
        w->addFlow(flowNumber(i));

    // Settled: one more refresh shows a full, sorted table.
    if (w->paused())
        w->headerStart();
    EXPECT_FALSE(w->paused());
    w->form()->m_search->clear();
    w->setColumnHidden(FlowMonitor::col_id_src_port, false);
    w->updateSortKey(FlowMonitor::col_id_bytes_in, false);
    const int64_t before = w->refreshesDone();
    w->queueRefresh();
    // Refreshes from before may be running or their rows on their way: the rows waited for
    // were made under the settings just given.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            w->queueRefresh();
            return w->refreshesDone() > before + 2 && w->showsCurrentView();
        },
        10000));
    EXPECT_EQ(w->displayed(), w->flowData().size());
    EXPECT_EQ(w->flowData().size(), FlowMonitor::kMaxRows);
    for (qsizetype i = 1; i < w->flowData().size(); ++i)
        EXPECT_GE(w->flowData()[i - 1][flowtable::BYTES_IN].toLongLong(),
                  w->flowData()[i][flowtable::BYTES_IN].toLongLong());

    // Closing with refreshes asked for: the window waits for its worker and goes.
    for (int i = 0; i < 5; ++i)
        w->queueRefresh();
    w->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 5000));
}

int main(int argc, char **argv)
{
    return testenv::runQtWidgetTests(argc, argv);
}
