// The flow distribution's views (offscreen): the histogram's bars, curve, median, probability
// under the pointer and size limit; the time ruler's marks and labels; the window's settings,
// enabling, source menu, statistics and colours, with flows sent on the bus as a monitor sends
// them; a close that waits for no analysis under way.
#include "../tools/ToolsTestEnv.h"
#include "BandwidthControls.h"
#include "Bus.h"
#include "ColorWell.h"
#include "Defaults.h"
#include "FDTimeScale.h"
#include "FlowDistribution.h"
#include "FlowDistributionColours.h"
#include "FlowDistributionData.h"
#include "FlowHistogram.h"
#include "NumberStepper.h"
#include "Popover.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>

#include <atomic>
#include <cmath>
#include <thread>
#include <limits>
#include <vector>

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A histogram in a scroll area whose viewport is `w` x `h`.
struct Area {
    explicit Area(int w = 50, int h = 300)
    {
        scroll.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view = new FlowHistogram;
        scroll.setWidget(view);
        view->setupHRuler();
        scroll.resize(w + 2 * scroll.frameWidth(),
                      h + FDTimeScale::kHeight + 2 * scroll.frameWidth());
        scroll.show();
        QCoreApplication::processEvents();
    }
    RulerScrollArea scroll;
    FlowHistogram *view = nullptr;
};

TEST(FlowHistogramView, BarsCurveAndWidthForTwoClasses)
{
    Area a;
    FlowHistogram *v = a.view;
    v->m_class_width = 50000;
    v->m_use_logscale = false;
    v->updateValues({{0, 1}, {1, 3}});
    const double H = v->height();
    EXPECT_EQ(H, a.scroll.viewport()->height()) << "the plotting height is the viewport's";
    EXPECT_DOUBLE_EQ(v->binWidth(), 5.0);
    ASSERT_EQ(v->m_hist_rects.size(), 2);
    EXPECT_EQ(v->m_hist_rects[0], QRectF(0, 0, 5, H / 3.0));
    EXPECT_EQ(v->m_hist_rects[1], QRectF(5, 0, 5, H));
    const QPainterPath path = v->distributionPath();
    ASSERT_EQ(path.elementCount(), 5);
    EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(2.5, 0.25 * H));
    EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(7.5, H));
    EXPECT_EQ(QPointF(path.elementAt(3)), QPointF(7.5, 0));
    EXPECT_GE(v->width(), 100) << "a span of one second at 100 points a second";
    EXPECT_DOUBLE_EQ(v->m_mean_index, FlowHistogram::findResponseTime(0.5, {0.25, 1.0}) + 0.5);

    // The log scale: a thousandth of the tallest bar is left out, a hundredth is a third.
    v->m_use_logscale = true;
    v->updateValues({{0, 1}, {2, 1000}});
    ASSERT_EQ(v->m_hist_rects.size(), 1);
    EXPECT_EQ(v->m_hist_rects[0].x(), 10.0);
    v->updateValues({{0, 10}, {2, 1000}});
    ASSERT_EQ(v->m_hist_rects.size(), 2);
    EXPECT_NEAR(v->m_hist_rects[0].height(), H / 3.0, 1e-9);
    EXPECT_NEAR(v->m_hist_rects[1].height(), H, 1e-9);

    // Nothing yet: no bars, no curve, the median at half a class, the visible width or the
    // second that one class rounds up to.
    v->updateValues({});
    EXPECT_TRUE(v->m_hist_rects.isEmpty());
    EXPECT_TRUE(v->m_probability.isEmpty());
    EXPECT_DOUBLE_EQ(v->m_mean_index, 0.5);
    EXPECT_EQ(v->width(), std::max(100, a.scroll.viewport()->width()));
}

TEST(FlowHistogramView, MedianSearch)
{
    struct Case {
        QVector<double> P;
        double p;
        double want;
    };
    const Case cases[] = {
        {{}, 0.5, 0},
        {{1.0}, 0.5, 0},
        {{0.2, 0.6, 1.0}, 0.5, 0.75},
        {{0, 0, 0, 1.0}, 0.5, 2.5},
        {{0.1, 0.5, 0.9, 1.0}, 0.5, 1},
        {{0.5, 0.5, 1.0}, 0.5, 1},
        {{0.3, 0.3}, 0.5, 0.5},
        // Most responses in the first class: the median stays in it, never below zero.
        {{0.98, 1.0}, 0.5, 0},
        {{0.6, 0.8, 1.0}, 0.5, 0},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(FlowHistogram::findResponseTime(c.p, c.P), c.want) << c.P.size();
    // A single occupied class 3: the median three class widths out.
    Area a;
    a.view->m_class_width = 10000;
    a.view->updateValues({{3, 7}});
    EXPECT_EQ(a.view->m_probability, (QVector<double>{0, 0, 0, 1.0}));
    EXPECT_DOUBLE_EQ(a.view->m_mean_index, 3.0);
}

TEST(FlowHistogramView, ProbabilityUnderThePointerAndItsField)
{
    Area a;
    FlowHistogram *v = a.view;
    EXPECT_FALSE(v->probabilityAt(10).has_value()) << "nothing before the first values";
    v->m_class_width = 100000; // 10 points a class
    v->updateValues({{0, 1}, {1, 1}, {3, 2}});
    ASSERT_EQ(v->m_probability, (QVector<double>{0.25, 0.5, 0.5, 1.0}));
    struct Case {
        double x;
        double want;
    };
    for (const Case &c : {Case{-1, 0}, Case{0, 0.25}, Case{5, 0.375}, Case{25, 0.75}, Case{30, 1.0},
                          Case{39.9, 1.0}, Case{40, 0}, Case{400, 0}})
        EXPECT_DOUBLE_EQ(*v->probabilityAt(c.x), c.want) << c.x;

    const QSizeF field(40, 18);
    EXPECT_EQ(FlowHistogram::probabilityFieldPosition({100, 50}, field, 300), QPointF(108, 41));
    EXPECT_EQ(FlowHistogram::probabilityFieldPosition({252, 50}, field, 300), QPointF(260, 41));
    EXPECT_EQ(FlowHistogram::probabilityFieldPosition({253, 50}, field, 300), QPointF(209, 41))
        << "near the right edge the field flips to the pointer's left";
}

TEST(FlowHistogramView, TheViewNeverGrowsPastAWidget)
{
    Area a;
    a.view->m_class_width = 1000000; // a second a class
    a.view->x_scale = 100.0 * 64;
    a.view->updateValues({{0, 1}, {9999, 1}});
    EXPECT_LE(a.view->width(), int(FlowHistogram::kMaxWidth));
    EXPECT_GT(a.view->width(), 1000000);
    EXPECT_EQ(a.view->m_probability.size(), 10000);
    EXPECT_FALSE(a.scroll.grab().isNull());
}

TEST(FlowTimeScale, TicksAndLabels)
{
    // Conversion 100, no scrolling: a tick every 10 points.
    RulerLayout l = FDTimeScale::layout(100.0, 0, 0, 101);
    ASSERT_EQ(l.lines.size(), 1 + 11);
    EXPECT_EQ(l.lines[0], QLineF(0, 1, 101, 1)) << "the baseline";
    const double heights[] = {11, 5, 5, 5, 5, 8, 5, 5, 5, 5, 11};
    for (int i = 0; i <= 10; ++i)
        EXPECT_EQ(l.lines[1 + i], QLineF(i * 10.0, 1, i * 10.0, heights[i])) << i;
    ASSERT_EQ(l.labels.size(), 3);
    EXPECT_EQ(l.labels[0].text, QStringLiteral("0.0"));
    EXPECT_EQ(l.labels[0].box, QRectF(-24, 12, 48, 18));
    EXPECT_EQ(l.labels[1].text, QStringLiteral("0.5"));
    EXPECT_EQ(l.labels[2].text, QStringLiteral("1.0"));
    EXPECT_EQ(l.labels[2].box.center().x(), 100.0);

    // Conversion 50: half seconds 25 points apart, so only whole seconds carry labels.
    l = FDTimeScale::layout(50.0, 0, 0, 120);
    QStringList texts;
    for (const auto &label : l.labels)
        texts << label.text;
    EXPECT_EQ(texts, (QStringList{"0.0", "1.0", "2.0"}));

    // Scrolled 1,000 points at 100 points a second: the first tick is 10 s.
    l = FDTimeScale::layout(100.0, 1000, 0, 60);
    ASSERT_FALSE(l.labels.isEmpty());
    EXPECT_EQ(l.labels[0].text, QStringLiteral("10.0"));

    // Conversions that cannot draw give nothing, and nothing loops.
    for (double c : {0.0, -1.0, kNaN, 1e-300})
        EXPECT_TRUE(FDTimeScale::layout(c, 0, 0, 1000).lines.isEmpty()) << c;
    EXPECT_TRUE(FDTimeScale::layout(100, kNaN, 0, 1000).lines.isEmpty());
    EXPECT_LE(FDTimeScale::layout(100.0 / 64, 0, 0, 2000).lines.size(), 2000 / 0.15 + 2);
}

// The window, opened as the menu opens it, on a fresh settings store.
class DistributionWindow : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        for (const char *k :
             {"FLOWDIST_classwidth", "FLOWDIST_port", "FLOWDIST_period", "FLOWDIST_logscale",
              "FLOWDIST_show_hist", "FLOWDIST_show_dist", "FLOWDIST_show_tooltip", "FLOWDIST_zoom",
              "FLOW_DIST_HIST_COLOR", "FLOW_DIST_DIST_COLOR"})
            Defaults::shared().remove(QString::fromLatin1(k));
    }

    void TearDown() override
    {
        if (gFlowDistribution != nullptr)
            gFlowDistribution->close();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static Flow flow(const char *src, uint16_t sport, const char *dst, uint16_t dport, int64_t usec)
    {
        flow_t f{};
        string_to_address(src, &f.hdr.src_ip);
        string_to_address(dst, &f.hdr.dst_ip);
        f.hdr.prot = 17;
        f.hdr.src_port = sport;
        f.hdr.dst_port = dport;
        f.ts_start = f.ts_end = timeval{time_t(usec / 1000000), suseconds_t(usec % 1000000)};
        return Flow(f);
    }

    // A monitor's synchronous broadcast of one exchange answered after `rt` microseconds.
    static void exchange(const QString &source, uint16_t client, int64_t rt, uint16_t port = 53)
    {
        const int64_t t = 1700000000LL * 1000000;
        Broadcast(FLOWDISTRIBUTION_KEY,
                  FlowDistributionData{source, flow("10.99.1.2", client, "10.99.1.1", port, t)},
                  false);
        Broadcast(
            FLOWDISTRIBUTION_KEY,
            FlowDistributionData{source, flow("10.99.1.1", port, "10.99.1.2", client, t + rt)},
            false);
    }

    static bool observed(FlowDistribution *w, const QString &count)
    {
        w->display();
        return toolstest::waitFor([&] { return w->m_observed->text() == count; }, 5000);
    }
};

TEST_F(DistributionWindow, FirstOpeningStatisticsAndSettings)
{
    FlowDistribution *w = FlowDistribution::showFlowDistribution();
    ASSERT_EQ(gFlowDistribution, w);
    EXPECT_EQ(FlowDistribution::showFlowDistribution(), w) << "one window";
    EXPECT_EQ(w->m_classwidth->integerValue(), 50);
    EXPECT_EQ(w->m_port->integerValue(), 53);
    EXPECT_EQ(w->m_period->integerValue(), 300);
    for (QCheckBox *b :
         {w->m_use_logscale, w->m_show_histogram, w->m_show_distrib, w->m_show_tooltip})
        EXPECT_TRUE(b->isChecked()) << b->objectName();
    EXPECT_DOUBLE_EQ(w->m_distr_view->x_scale, 100.0);
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Flow Distribution - All Sources"));
    EXPECT_EQ(w->m_minimum->text(), QStringLiteral("0.000"));
    EXPECT_EQ(
        ListenerDescriptions(FLOWDISTRIBUTION_KEY),
        QStringList{QStringLiteral("FlowDistribution: FLOWDISTRIBUTION_KEY || KEY_NETCONFIG")});

    // Three responses of 12, 20 and 31 ms at a class width of 10 ms.
    w->m_classwidth->spinBox()->setValue(10);
    exchange(QStringLiteral("eth0"), 1000, 12000);
    exchange(QStringLiteral("eth0"), 1001, 20000);
    exchange(QStringLiteral("eth0"), 1002, 31000);
    exchange(QStringLiteral("eth0"), 1003, 5000, 80); // another port: never counted
    ASSERT_TRUE(observed(w, QStringLiteral("3")));
    EXPECT_EQ(w->m_histogram.histogram, (std::map<int64_t, int64_t>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(w->m_minimum->text(), QStringLiteral("0.012"));
    EXPECT_EQ(w->m_maximum->text(), QStringLiteral("0.031"));
    EXPECT_EQ(w->m_mean->text(), QStringLiteral("0.020"));

    // A wider class rebins the kept responses at once.
    w->m_classwidth->spinBox()->setValue(50);
    ASSERT_TRUE(toolstest::waitFor([&] {
        return w->m_histogram.histogram == std::map<int64_t, int64_t>{{0, 2}, {1, 1}};
    }));

    // The enabling of the two dependent boxes.
    w->m_show_histogram->click();
    EXPECT_FALSE(w->m_use_logscale->isEnabled());
    w->m_show_distrib->click();
    EXPECT_FALSE(w->m_show_tooltip->isEnabled());
    w->m_show_histogram->click();
    w->m_show_distrib->click();
    EXPECT_TRUE(w->m_use_logscale->isEnabled());
    EXPECT_TRUE(w->m_show_tooltip->isEnabled());

    // A new port empties the histogram and is stored; only its flows count from then on.
    w->m_port->spinBox()->setValue(443);
    ASSERT_TRUE(toolstest::waitFor([&] { return w->m_observed->text() == QStringLiteral("0"); }));
    EXPECT_EQ(w->m_minimum->text(), QStringLiteral("0.000"));
    EXPECT_EQ(Defaults::shared().loadInteger(QStringLiteral("FLOWDIST_port"), 0), 443);
    exchange(QStringLiteral("eth0"), 1004, 1000);
    exchange(QStringLiteral("eth0"), 1005, 1000, 443);
    ASSERT_TRUE(observed(w, QStringLiteral("1")));

    // The settings come back in the next window.
    w->m_period->spinBox()->setValue(600);
    w->m_use_logscale->click();
    w->m_hscale->setDoubleValue(2.0);
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(gFlowDistribution, nullptr);
    EXPECT_TRUE(ListenerDescriptions(FLOWDISTRIBUTION_KEY).isEmpty());
    exchange(QStringLiteral("eth0"), 1006, 1000, 443); // heard by nobody
    FlowDistribution *again = FlowDistribution::showFlowDistribution();
    EXPECT_EQ(again->m_port->integerValue(), 443);
    EXPECT_EQ(again->m_period->integerValue(), 600);
    EXPECT_EQ(again->m_classwidth->integerValue(), 50);
    EXPECT_FALSE(again->m_use_logscale->isChecked());
    EXPECT_DOUBLE_EQ(again->m_distr_view->x_scale, 400.0);
    EXPECT_TRUE(observed(again, QStringLiteral("0"))) << "a new window starts empty";
    again->m_port->spinBox()->setValue(53);
    again->m_use_logscale->click();
    again->m_hscale->setDoubleValue(0.0);
}

// The median is estimated from the histogram, good to half a class: it is never shown beyond
// the minimum and maximum observed.
TEST_F(DistributionWindow, MedianStaysWithinTheObservedMinimumAndMaximum)
{
    FlowDistribution *w = FlowDistribution::showFlowDistribution();
    const struct {
        int classMs;
        std::vector<int64_t> responses; // microseconds
        const char *minimum, *median, *maximum;
    } cases[] = {
        {50, {200, 250, 5000}, "0.000", "0.005", "0.005"},      // estimate 0.025: above them all
        {50, {60000, 61000, 62000}, "0.060", "0.060", "0.062"}, // estimate 0.050: below
        {10, {12000, 20000, 31000}, "0.012", "0.020", "0.031"}, // within: as estimated
    };
    uint16_t client = 2000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.classMs);
        w->clearAction();
        ASSERT_TRUE(observed(w, QStringLiteral("0")));
        w->m_classwidth->spinBox()->setValue(c.classMs);
        for (const int64_t rt : c.responses)
            exchange(QStringLiteral("eth0"), client++, rt);
        ASSERT_TRUE(observed(w, QString::number(c.responses.size())));
        EXPECT_EQ(w->m_minimum->text(), QLatin1String(c.minimum));
        EXPECT_EQ(w->m_mean->text(), QLatin1String(c.median));
        EXPECT_EQ(w->m_maximum->text(), QLatin1String(c.maximum));
    }
}

TEST_F(DistributionWindow, SourceMenuSelectsAndSurvivesRebuilds)
{
    FlowDistribution *w = FlowDistribution::showFlowDistribution();
    QComboBox *menu = w->m_interfaces;
    ASSERT_GE(menu->count(), 2);
    EXPECT_EQ(menu->itemText(1), QStringLiteral("NetFlow"));
    exchange(QStringLiteral("Loopback (lo)"), 2000, 1000);
    exchange(NETFLOW_SOURCE, 2001, 1000);
    exchange(NETFLOW_SOURCE, 2002, 1000);
    ASSERT_TRUE(observed(w, QStringLiteral("3")));
    menu->setCurrentIndex(1);
    emit menu->activated(1);
    ASSERT_TRUE(toolstest::waitFor([&] { return w->m_observed->text() == QStringLiteral("2"); }));
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Flow Distribution - NetFlow"));

    // An interface that the rebuilt menu still offers stays selected, one that is gone gives
    // way to all sources.
    menu->addItem(QStringLiteral("Loopback (lo)"));
    menu->setCurrentIndex(menu->count() - 1);
    emit menu->activated(menu->count() - 1);
    ASSERT_TRUE(toolstest::waitFor([&] { return w->m_observed->text() == QStringLiteral("1"); }));
    w->addInterfaceNames();
    const bool loListed = menu->findText(QStringLiteral("Loopback (lo)")) >= 2;
    if (loListed) {
        EXPECT_EQ(menu->currentText(), QStringLiteral("Loopback (lo)"));
    }
    menu->addItem(QStringLiteral("Ethernet (gone0)"));
    menu->setCurrentIndex(menu->count() - 1);
    emit menu->activated(menu->count() - 1);
    ASSERT_TRUE(toolstest::waitFor([&] { return w->m_observed->text() == QStringLiteral("0"); }));
    w->addInterfaceNames();
    EXPECT_EQ(menu->currentIndex(), 0);
    EXPECT_EQ(menu->findText(QStringLiteral("Ethernet (gone0)")), -1);
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Flow Distribution - All Sources"));
    EXPECT_TRUE(toolstest::waitFor([&] { return w->m_observed->text() == QStringLiteral("3"); }));
}

TEST_F(DistributionWindow, ColoursLoadSaveAndRedraw)
{
    FlowDistribution *w = FlowDistribution::showFlowDistribution();
    FlowDistributionColours *pane = w->m_colours;
    EXPECT_EQ(pane->m_hist_color->color(), QColor(Qt::blue));
    EXPECT_EQ(pane->m_dist_color->color(), QColor(Qt::red));
    w->colorAdjust(w->m_title);
    ASSERT_TRUE(toolstest::waitFor([&] { return pane->isVisible(); }));
    pane->m_hist_color->choose(QColor(0, 128, 0));
    EXPECT_EQ(w->m_distr_view->m_colors->m_hist_color->color(), QColor(0, 128, 0));
    w->m_popover->close();
    ASSERT_TRUE(toolstest::waitFor([&] { return !pane->isVisible(); }));
    EXPECT_EQ(Defaults::shared().loadColor(QStringLiteral("FLOW_DIST_HIST_COLOR"), Qt::black),
              QColor(0, 128, 0));
    FlowDistributionColours fresh;
    EXPECT_EQ(fresh.m_hist_color->color(), QColor(0, 128, 0));
    EXPECT_EQ(fresh.m_dist_color->color(), QColor(Qt::red));
    Defaults::shared().remove(QStringLiteral("FLOW_DIST_HIST_COLOR"));
}

// Closing returns while the analysis queue is busy (a long pass): the queued work and the
// display pass waiting behind it share the engine, which goes once they end.
TEST_F(DistributionWindow, ClosingWaitsForNoAnalysisUnderWay)
{
    FlowDistribution *w = FlowDistribution::showFlowDistribution();
    const std::weak_ptr<FlowDistributionEngine> engine = w->m_engine;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<bool> closed{false};
    w->m_engine->queue().async([&] {
        held = true;
        toolstest::waitFor([&] { return release.load(); }, 60000);
    });
    ASSERT_TRUE(toolstest::waitFor([&] { return held.load(); }));
    w->display(); // queued behind it
    // Should the close wait after all, this lets it go so that the test fails instead of hanging.
    std::thread rescue([&] {
        for (int i = 0; i < 1000 && !closed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        release = true;
    });
    w->close();
    const bool stillHeld = !release.load();
    closed = true;
    rescue.join();
    EXPECT_TRUE(stillHeld) << "the close waited for the analysis queue";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(gFlowDistribution, nullptr);
    EXPECT_TRUE(ListenerDescriptions(FLOWDISTRIBUTION_KEY).isEmpty());
    release = true;
    EXPECT_TRUE(toolstest::waitFor([&] { return engine.expired(); }));
}

} // namespace

PATHLARK_TOOLS_TEST_MAIN({})
