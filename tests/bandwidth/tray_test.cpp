// The tray item's numbers: raw rates in kbit/s and packets/s, counter restarts, the smoothing
// weights and the climb of the smoothed value, the baseline update and resets; and the graph's
// full scale, ticks and bars, also at a link speed of 1 kbit/s.
#include "FeaturePanes.h"
#include "../tools/ToolsTestEnv.h"
#include "BandwidthCollector.h"
#include "Defaults.h"
#include "MenubarRates.h"
#include "Preferences.h"
#include "PreferencesDesktop.h"
#include "PreferencesGeneral.h"
#include "StatusBarController.h"
#include "StatusBarGraph.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <cmath>

namespace
{

ifstats sample(double secs, uint64_t bytesIn, uint64_t bytesOut, uint64_t packetsIn = 0,
               uint64_t packetsOut = 0)
{
    ifstats s;
    s.uptime = 5000000 + int64_t(std::llround(secs * 1e6));
    s.stats = {bytesIn, bytesOut, packetsIn, packetsOut};
    return s;
}

TEST(TrayRates, RawRatesAndWeights)
{
    struct Case {
        uint64_t previous, now;
        int64_t dt;
        bool kbits;
        int64_t want;
    };
    for (const Case &c : {Case{1000, 2250, 1000000, true, 10}, Case{1000, 1001, 1000000, true, 1},
                          Case{0, 301, 2000000, false, 150}, Case{5, 5, 1000000, true, 0},
                          Case{0, 1000, 0, true, 0}, Case{0, 1000, -5, false, 0},
                          // a counter that started again: its whole value is the growth
                          Case{4294967000ull, 200, 1000000, false, 200},
                          // 64-bit counters pass 2^32 as any other value
                          Case{4294967000ull, 4294968000ull, 1000000, false, 1000},
                          Case{0, ~0ull, 1, false, INT64_MAX}})
        EXPECT_EQ(MenubarRates::rawRate(c.previous, c.now, c.dt, c.kbits), c.want)
            << c.previous << " -> " << c.now << " in " << c.dt;
    struct Weight {
        int interval;
        double want;
    };
    for (const Weight &w : {Weight{1, 1.0}, Weight{0, 1.0}, Weight{-3, 1.0}, Weight{5, 0.375},
                            Weight{10, 1.0 / (10 / 3.0 + 1)}, Weight{30, 1.0 / 11},
                            Weight{60, 1.0 / 21}, Weight{300, 1.0 / 101}})
        EXPECT_DOUBLE_EQ(MenubarRates::weight(w.interval), w.want) << w.interval;
}

TEST(TrayRates, BaselineSmoothingAndResets)
{
    // A steady 100 kbit/s (12,500 bytes a second) in, 100 packets/s out.
    MenubarRates r;
    EXPECT_FALSE(r.update(sample(0, 0, 0), 10, true)); // the baseline only
    std::vector<int64_t> shown;
    for (int s = 1; s <= 6; ++s)
        shown.push_back(r.update(sample(s, 12500ull * s, 0, 0, 100ull * s), 10, true)->first);
    EXPECT_EQ(shown, (std::vector<int64_t>{23, 41, 54, 65, 73, 79}));

    // Interval 1: each second's raw rate as it is; packets/s take the packet counters.
    MenubarRates one;
    one.update(sample(0, 0, 0, 0, 0), 1, false);
    const auto p = one.update(sample(2, 999, 999, 301, 40), 1, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, std::make_pair(int64_t(150), int64_t(20)));

    // A restart of the counters shows the new value's rate, not an enormous one.
    const auto restarted = one.update(sample(3, 0, 0, 7, 4), 1, false);
    EXPECT_EQ(*restarted, std::make_pair(int64_t(7), int64_t(4)));
    // The same instant again: raw rates of 0, so the smoothed value moves toward 0.
    MenubarRates same;
    same.update(sample(0, 0, 0), 5, true);
    same.update(sample(1, 125000, 0), 5, true); // 1000 kbit/s, shown 375
    EXPECT_EQ(same.update(sample(1, 250000, 0), 5, true)->first, 234);

    // A reset starts from a new baseline and from 0.
    r.reset();
    EXPECT_FALSE(r.m_prev_stats);
    EXPECT_FALSE(r.update(sample(10, 0, 0), 10, true));
    EXPECT_EQ(r.update(sample(11, 12500, 0), 10, true)->first, 23);
}

TEST(TrayGraph, FullScaleTicksAndBars)
{
    struct Scale {
        bool kbps;
        int64_t speed;
        double want;
    };
    for (const Scale &s : {Scale{true, 1000000, 6}, Scale{true, 100, 2}, Scale{true, 101, 3},
                           Scale{true, 0, 6}, Scale{true, -1, 6}, Scale{false, 100, 5},
                           Scale{false, 0, 5}, Scale{true, 1, 1}, Scale{true, 100000, 5}})
        EXPECT_DOUBLE_EQ(StatusBarGraph::fullScale(s.kbps, s.speed), s.want)
            << s.speed << (s.kbps ? " kbit/s" : " pps");

    struct Bar {
        int64_t rate;
        double maxVal;
        double want; // of the width
    };
    for (const Bar &b : {Bar{1000, 6, 0.5}, Bar{100, 6, 1.0 / 3}, Bar{10, 6, 1.0 / 6},
                         Bar{10, 2, 0.5}, Bar{0, 6, 0}, Bar{1, 6, 0}, Bar{-20, 6, 0},
                         Bar{10000000, 6, 7.0 / 6}, Bar{10, 0, 0}})
        EXPECT_NEAR(StatusBarGraph::barLength(b.rate, 120, b.maxVal), 120 * b.want, 1e-9)
            << b.rate << " at " << b.maxVal;

    StatusBarGraph g;
    g.m_speed = 1000000;
    g.m_in = 1000;
    g.m_out = 0;
    const StatusBarGraph::Layout l = g.layout(120, 22);
    ASSERT_EQ(l.scale.size(), 8); // the top edge and seven ticks
    EXPECT_EQ(l.scale[0], QLineF(0, 22, 120, 22));
    EXPECT_EQ(l.scale[1], QLineF(0, 22, 0, 18));
    EXPECT_EQ(l.scale[7], QLineF(120, 22, 120, 18));
    EXPECT_EQ(l.in_bar, QRectF(0, 10, 60, 6));
    EXPECT_TRUE(l.out_bar.isEmpty());
    EXPECT_EQ(l.border, QRectF(0, -1, 120, 24));
    g.m_use_kbps = false;
    EXPECT_EQ(g.layout(120, 22).scale.size(), 7); // packets/s: six ticks

    // A link of 1 kbit/s: one decade, and the picture is made.
    g.m_use_kbps = true;
    g.m_speed = 1;
    g.m_out = 100;
    g.m_color_in = QColor(Qt::blue);
    g.m_color_out = QColor(Qt::green);
    const StatusBarGraph::Layout tiny = g.layout(22, 22);
    EXPECT_EQ(tiny.max_val, 1);
    EXPECT_EQ(tiny.out_bar, QRectF(0, 2, 44, 6));
    QPalette palette;
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    const QImage image = g.render(QSize(22, 22), palette);
    ASSERT_FALSE(image.isNull());
    // The outgoing bar (cut off at the edge) in the lower rows, the incoming one above it.
    EXPECT_EQ(image.pixelColor(10, 22 - 1 - 4), QColor(Qt::green));
    EXPECT_EQ(image.pixelColor(10, 22 - 1 - 12), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(10, 1), QColor(Qt::white));
}

QAction *itemTitled(QMenu *menu, const QString &title)
{
    for (QAction *a : menu->actions())
        if (a->text() == title)
            return a;
    return nullptr;
}

QStringList checkedTitles(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        if (a->isChecked())
            out << a->text();
    return out;
}

TEST(TrayItem, MenuChoicesAreStoredAndTakeEffect)
{
    BandwidthCollector &collector = BandwidthCollector::shared();
    for (const char *name : {"zeta0", "alpha1", "mid0"})
        collector.collector(QString::fromLatin1(name), interface_stats{});
    Defaults &d = Defaults::shared();
    d.saveString("MENUBAR_interface", "mid0");
    PreferencesGeneral *general = Preferences::shared().prefsGeneral;
    general->setStatusbarType(StatusBarController::DISPLAY_BANDWIDTH);
    general->startStatusBar();
    QPointer<StatusBarController> item = StatusBarController::shared;
    ASSERT_TRUE(item);
    EXPECT_EQ(item.data(), StatusBarController::item());
    EXPECT_EQ(item->m_display_type, StatusBarController::DISPLAY_BANDWIDTH);
    ASSERT_TRUE(item->m_timer);
    EXPECT_EQ(item->m_timer->label(), QStringLiteral("menubar.update"));
    EXPECT_EQ(checkedTitles(item->m_statustype), QStringList{"Bandwidth"});

    // The interfaces in ascending order, the current one checked; no information line.
    item->menuNeedsUpdate();
    QMenu *interfaces = item->m_interfaces_menu->menu();
    QStringList titles;
    for (QAction *a : interfaces->actions())
        titles << a->text();
    EXPECT_EQ(titles, (QStringList{"alpha1", "mid0", "zeta0"}));
    EXPECT_EQ(checkedTitles(interfaces), QStringList{"mid0"});
    EXPECT_FALSE(item->m_info_item->isVisible());

    // Another interface: stored, and the display starts from a new baseline at 0.
    item->m_rates.m_in_rate = 50;
    item->selectInterface(itemTitled(interfaces, "zeta0"));
    EXPECT_EQ(item->m_interface, QStringLiteral("zeta0"));
    EXPECT_EQ(d.loadString("MENUBAR_interface", {}), QStringLiteral("zeta0"));
    EXPECT_FALSE(item->m_rates.m_prev_stats);
    EXPECT_EQ(item->m_rates.m_in_rate, 0);
    EXPECT_EQ(checkedTitles(interfaces), QStringList{"zeta0"});

    // Another interval: stored and from 0; the same one again changes nothing but the mark.
    QMenu *smoothing = item->m_smoothing_menu->menu();
    EXPECT_EQ(checkedTitles(smoothing), QStringList{"10"});
    item->m_rates.m_out_rate = 40;
    item->selectInterval(itemTitled(smoothing, "30"));
    EXPECT_EQ(item->m_interval, 30);
    EXPECT_EQ(d.loadInteger("MENUBAR_smoothing_interval", 0), 30);
    EXPECT_EQ(item->m_rates.m_out_rate, 0);
    EXPECT_EQ(checkedTitles(smoothing), QStringList{"30"});
    item->m_rates.m_out_rate = 40;
    item->selectInterval(itemTitled(smoothing, "30"));
    EXPECT_EQ(item->m_rates.m_out_rate, 40);
    item->selectInterval(itemTitled(smoothing, "1"));

    // The unit: stored, from 0, and the tooltip's lines follow it.
    item->displayPackets();
    EXPECT_FALSE(d.loadBool("MENUBAR_kbits", true));
    EXPECT_FALSE(item->m_show_kbits->isChecked());
    // The rate is 60 packets over the time between the two samples, which a loaded machine
    // stretches: it lies between 60 over the time around both and 60 over the time between them.
    QElapsedTimer around;
    around.start();
    collector.collector("zeta0", interface_stats{0, 0, 0, 0});
    item->menubarUpdate(); // the baseline
    QElapsedTimer between;
    between.start();
    QTest::qWait(200);
    const double inner = double(between.nsecsElapsed()) / 1e9;
    collector.collector("zeta0", interface_stats{0, 0, 30, 60});
    item->menubarUpdate();
    const double outer = double(around.nsecsElapsed()) / 1e9;
    const QRegularExpression lines("^In: (\\d+) pps\nOut: (\\d+) pps$");
    const auto match = lines.match(item->statusBarItem->toolTip());
    ASSERT_TRUE(match.hasMatch()) << item->statusBarItem->toolTip().toStdString();
    EXPECT_GE(match.captured(2).toDouble(), 60 / outer - 1);
    EXPECT_LE(match.captured(2).toDouble(), 60 / inner + 1);
    item->displayKbps();

    // The desktop items are enabled as the pane's four buttons are (none is left out), and an
    // item sets the pane's provider.
    {
        PreferencesDesktop *dp = Preferences::shared().prefsDesktop;
        const QList<QAction *> items = item->m_desktop->actions();
        ASSERT_EQ(items.size(), 4);
        const QList<QRadioButton *> buttons = {dp->m_use_default, dp->m_use_map,
                                               dp->m_use_localnetwork, dp->m_use_flow_treemap};
        for (QRadioButton *b : buttons)
            b->setEnabled(true);
        item->menuNeedsUpdate();
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(items[i]->isEnabled()) << i;
        item->chooseDesktop(items.at(3));
        EXPECT_EQ(dp->m_provider, 1027);
        EXPECT_TRUE(dp->m_use_flow_treemap->isChecked());
    }
    item->chooseDesktop(item->m_desktop->actions().at(0));
    EXPECT_EQ(Preferences::shared().prefsDesktop->m_provider, 1024);
    EXPECT_TRUE(Preferences::shared().prefsDesktop->m_use_default->isChecked());

    // Flush DNS always says what it did.
    item->flushDNS();
    EXPECT_TRUE(toolstest::waitFor([&] { return !item->m_flush_message.isEmpty(); }, 35000));
    EXPECT_TRUE(item->m_flush_message.startsWith("Pathlark's DNS cache was flushed ("))
        << item->m_flush_message.toStdString();

    // A display type from the item's own menu: replaced by a new item of that type, stored.
    item->chooseStatusType(item->m_statustype->actions().at(StatusBarController::DISPLAY_GRAPH));
    QPointer<StatusBarController> graph = StatusBarController::shared;
    ASSERT_TRUE(graph);
    EXPECT_NE(graph.data(), item.data());
    EXPECT_EQ(graph->m_display_type, StatusBarController::DISPLAY_GRAPH);
    EXPECT_EQ(d.loadInteger("PREFS_menubar_type2", -1), 2);
    EXPECT_EQ(general->m_menubar_display->currentIndex(), 2);
    EXPECT_TRUE(toolstest::waitFor([&] { return item.isNull(); }, 2000));
    EXPECT_FALSE(graph->makeGraph(5, 5).isNull());

    general->stopStatusBar();
    EXPECT_FALSE(StatusBarController::shared);
    EXPECT_TRUE(toolstest::waitFor([&] { return graph.isNull(); }, 2000));
}

} // namespace

int main(int argc, char **argv)
{
    toolstest::setupEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
