// The bandwidth monitor's numbers where faults hide: rates over resets, gaps and jitter, the
// two averages, the vertical and horizontal mappings and the view's size, the grid's minute
// lines, the rulers' marks and labels (with conversions that must draw nothing), the window's
// scale factors and rate texts, the settings pane's load rules, and painting at the extremes.
#include "FeaturePanes.h"
#include "../tools/ToolsTestEnv.h"
#include "BandwidthCollector.h"
#include "BandwidthControls.h"
#include "BandwidthRulers.h"
#include "BandwidthSettings.h"
#include "BandwidthView.h"
#include "BandwidthWindow.h"
#include "Defaults.h"
#include "Preferences.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QSpinBox>

#include <cmath>
#include <ctime>
#include <limits>

namespace
{

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A history of (seconds since the first sample, counter) pairs on the incoming byte counter.
QVector<ifstats> history(std::initializer_list<std::pair<double, uint64_t>> samples)
{
    QVector<ifstats> h;
    for (const auto &[secs, value] : samples) {
        ifstats s;
        s.uptime = 1000000000 + int64_t(std::llround(secs * 1e6));
        s.stats.bytes_in = value;
        s.stats.packets_out = value / 100;
        h.append(s);
    }
    return h;
}

void expectSeries(const QVector<double> &got, const QVector<double> &want, const char *what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (qsizetype i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::abs(want[i])))
            << what << " entry " << i;
}

TEST(BandwidthRates, PositionsDeltasAndResets)
{
    struct Case {
        const char *what;
        QVector<ifstats> h;
        std::optional<QVector<double>> want;
    };
    const Case cases[] = {
        {"one sample has no rate", history({{0, 100}}), std::nullopt},
        {"regular seconds", history({{0, 0}, {1, 100}, {2, 300}}), QVector<double>{0, 100, 200}},
        {"a gap fills zeros and spreads the delta", history({{0, 0}, {1, 100}, {4, 400}}),
         QVector<double>{0, 100, 0, 0, 100}},
        {"a counter smaller than before started again",
         history({{0, 4294967000ull}, {1, 200}}), QVector<double>{0, 200}},
        {"64-bit counters pass 2^32 without a wrap",
         history({{0, 4294967000ull}, {1, 4294968000ull}}), QVector<double>{0, 1000}},
        {"a sample at the same instant adds nothing", history({{0, 0}, {1, 100}, {1, 150}}),
         QVector<double>{0, 100}},
        {"half a second counts up", history({{0, 0}, {1.5, 300}}), QVector<double>{0, 0, 200}},
        {"just under half a second counts down", history({{0, 0}, {1.49, 149}}),
         QVector<double>{0, 100}},
        {"jitter divides by the real interval", history({{0, 0}, {0.98, 98}, {2.03, 308}}),
         QVector<double>{0, 100, 200}},
    };
    for (const Case &c : cases) {
        const auto got = BandwidthCollector::rateCalc(c.h, ifstats::stats_in, ifstats::stats_bytes);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got)
            expectSeries(*got, *c.want, c.what);
    }
    // The direction and type pick their own counter.
    const auto packets = BandwidthCollector::rateCalc(history({{0, 0}, {1, 1000}}),
                                                      ifstats::stats_out, ifstats::stats_packets);
    ASSERT_TRUE(packets);
    expectSeries(*packets, {0, 10}, "outgoing packets");
    const auto quiet = BandwidthCollector::rateCalc(history({{0, 0}, {1, 1000}}),
                                                    ifstats::stats_out, ifstats::stats_bytes);
    ASSERT_TRUE(quiet);
    expectSeries(*quiet, {0, 0}, "outgoing bytes");
}

TEST(BandwidthRates, SlidingAndExponentialAverages)
{
    struct Case {
        const char *what;
        bool sliding;
        QVector<double> rates;
        int window;
        double scale;
        QVector<double> want;
    };
    const Case cases[] = {
        {"sliding window 3", true, {0, 10, 20, 30}, 3, 1.0, {0, 5, 10, 20}},
        {"sliding window 1 is the rates", true, {4, 8}, 1, 0.5, {2, 4}},
        {"sliding window 0 counts as 1", true, {4, 8}, 0, 1.0, {4, 8}},
        {"sliding window below 0 counts as 1", true, {4, 8}, -7, 1.0, {4, 8}},
        {"sliding window longer than the rates", true, {10, 20}, 100, 1.0, {10, 15}},
        {"sliding kbit/s scale", true, {1000, 3000}, 2, 0.008, {8, 16}},
        {"a large rate leaves nothing behind", true, {1e12, 0.1, 0.2, 0.3, 0, 0}, 2, 1.0,
         {1e12, 5e11, 0.15, 0.25, 0.15, 0}},
        {"window 4 over two blocks", true, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, 1.0,
         {1, 1.5, 2, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5}},
        {"exponential window 3", false, {0, 10, 20}, 3, 1.0, {0, 5, 12.5}},
        {"exponential window 1 is the rates", false, {3, 9, 1}, 1, 2.0, {6, 18, 2}},
        {"exponential window 0 is the rates", false, {3, 9}, 0, 1.0, {3, 9}},
        {"exponential starts at the first rate", false, {10, 10}, 10, 1.0, {10, 10}},
        {"nothing in, nothing out", false, {}, 3, 1.0, {}},
    };
    for (const Case &c : cases) {
        const QVector<double> got = c.sliding
                                        ? BandwidthCollector::ratesAvg(c.rates, c.window, c.scale)
                                        : BandwidthCollector::ratesExp(c.rates, c.window, c.scale);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (qsizetype i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.want[i], 1e-12 * std::max(1.0, std::abs(c.want[i])))
                << c.what << " entry " << i;
    }
    // Window 10 weighs each new rate by 1 / (10 / 3 + 1).
    const QVector<double> exp10 = BandwidthCollector::ratesExp({0, 1}, 10, 1.0);
    EXPECT_NEAR(exp10[1], 0.230769230769, 1e-9);
}

TEST(BandwidthGraph, MappingsGridAndSize)
{
    struct Map {
        double v;
        bool log;
        double vscale;
        double want;
    };
    for (const Map &m : {Map{1000, false, 50, 100}, Map{1000, true, 50, 150}, Map{0.5, true, 50, 0},
                         Map{1, true, 50, 0}, Map{0, true, 50, 0}, Map{-3, true, 50, 0},
                         Map{kNaN, false, 50, 0}, Map{kNaN, true, 50, 0}})
        EXPECT_DOUBLE_EQ(BandwidthView::verticalPosition(m.v, m.log, m.vscale), m.want)
            << m.v << (m.log ? " log" : " linear");

    // 10:15:20 UTC on some day.
    const int64_t at101520 = 1700000000 - 1700000000 % 86400 + 10 * 3600 + 15 * 60 + 20;
    struct Grid {
        double hscale;
        int64_t start;
        double left;
        double width;
        QVector<double> want;
        double offset;
    };
    const Grid grids[] = {
        {1.0, at101520, 0, 200, {40, 100, 160}, 40},
        {0.5, at101520, 0, 200, {20, 80, 140, 200}, 20},
        {0.1, at101520, 0, 120, {4, 52, 100}, 4},
        {1.0, at101520 + 40, 0, 130, {60, 120}, 60}, // on the full minute: one minute on
        {1.0, at101520, 250, 400, {220, 280, 340, 400}, 40}, // from one left of the visible part
        {0.0, at101520, 0, 200, {}, 0},
        {-1.0, at101520, 0, 200, {}, -40},
        {kNaN, at101520, 0, 200, {}, kNaN},
    };
    for (const Grid &g : grids) {
        double offset = 0;
        const QVector<double> xs =
            BandwidthView::gridXs(g.hscale, g.start, g.left, g.width, 0.0, &offset);
        expectSeries(xs, g.want, "grid x");
        if (std::isnan(g.offset))
            EXPECT_TRUE(std::isnan(offset));
        else
            EXPECT_DOUBLE_EQ(offset, g.offset) << g.hscale;
    }
    expectSeries(BandwidthView::gridYs(50, 0, 120, 120), {0, 50, 100}, "rows");
    expectSeries(BandwidthView::gridYs(50, 60, 200, 160), {50, 100, 150}, "visible rows");
    for (double vscale : {0.0, -5.0, 0.5, kNaN})
        EXPECT_TRUE(BandwidthView::gridYs(vscale, 0, 1000, 1000).isEmpty()) << vscale;

    // The view is as wide as its longest series and a fifth of a row above its highest value.
    BandwidthView view;
    view.m_in_bps = QVector<double>(3600, 0.0);
    EXPECT_EQ(view.contentSize(100, 100), QSizeF(3599, 100));
    EXPECT_EQ(view.contentSize(5000, 100), QSizeF(5000, 100));
    view.m_out_pps = {0, 1250};
    EXPECT_EQ(view.contentSize(100, 100), QSizeF(3599, 50 * 3.2));
    view.m_vscale = kNaN;
    EXPECT_EQ(view.contentSize(100, 100).width(), 3599);
}

TEST(BandwidthGraph, PlotPointsAndPaths)
{
    const QVector<double> v = {5, 500, 1000, 1500};
    const QVector<QPointF> all = BandwidthView::plotPoints(v, 2.0, 50, false, 0, 1000);
    EXPECT_EQ(all, (QVector<QPointF>{{0, 0}, {2, 50}, {4, 100}, {6, 150}}));
    EXPECT_EQ(BandwidthView::plotPoints(v, 2.0, 50, false, 3, 5),
              (QVector<QPointF>{{2, 0}, {4, 100}}));
    EXPECT_TRUE(BandwidthView::plotPoints(v, 2.0, 50, false, 8, 20).isEmpty());
    EXPECT_TRUE(BandwidthView::plotPoints({1}, 2.0, 50, false, 0, 20).isEmpty());
    for (double h : {0.0, -1.0, kNaN})
        EXPECT_TRUE(BandwidthView::plotPoints(v, h, 50, false, 0, 20).isEmpty()) << h;

    const QPainterPath open = BandwidthView::makeBezierCurve({{1, 5}, {2, 6}}, false);
    EXPECT_EQ(open.elementCount(), 2);
    EXPECT_EQ(QPointF(open.elementAt(0)), QPointF(1, 5));
    const QPainterPath filled = BandwidthView::makeBezierCurve({{1, 5}, {2, 6}}, true);
    EXPECT_EQ(filled.elementCount(), 3);
    EXPECT_EQ(QPointF(filled.elementAt(0)), QPointF(1, 0));
}

QVector<double> ys(const RulerLayout &l, double x1, double x2)
{
    QVector<double> out;
    for (const QLineF &line : l.lines)
        if (line.x1() == x1 && line.x2() == x2)
            out.append(line.y1());
    return out;
}

QStringList texts(const RulerLayout &l)
{
    QStringList out;
    for (const auto &label : l.labels)
        out.append(label.text);
    return out;
}

TEST(BandwidthRulers, VerticalMarksAndLabels)
{
    // Linear, 50 points a step: majors every 50, minors at fifths.
    const RulerLayout lin = BWLinearScale::layout(56, 0, 160, 0, 50);
    expectSeries(ys(lin, 56, 46), {0, 50, 100, 150}, "linear majors");
    expectSeries(ys(lin, 56, 52).mid(0, 4), {10, 20, 30, 40}, "linear minors");
    EXPECT_EQ(texts(lin), (QStringList{"0", "500K", "1M", "1.5M"}));
    EXPECT_EQ(lin.labels[1].box, QRectF(0, 46, 40, 18));
    EXPECT_EQ(lin.labels[1].alignment, Qt::AlignRight);

    struct Label {
        double v;
        const char *want;
    };
    for (const Label &l : {Label{0, "0"}, Label{500000, "500K"}, Label{1000000, "1M"},
                           Label{2000000, "2.0M"}, Label{2500000, "2.5M"},
                           Label{500000000, "500.0M"}, Label{1e9, "1.0G"}})
        EXPECT_EQ(BWLinearScale::labelText(l.v), QString::fromLatin1(l.want)) << l.v;

    // Logarithmic, 60 points a decade: the 2 and 8 marks at 18.06 and 54.19.
    const RulerLayout log = BWLogScale::layout(28, 0, 130, 0, 60);
    const QVector<double> minors = ys(log, 28, 24);
    ASSERT_EQ(minors.size(), 12);
    EXPECT_NEAR(minors[0], 18.06, 0.005);
    EXPECT_NEAR(minors[3], 54.19, 0.005);
    EXPECT_EQ(texts(log), (QStringList{"1K", "10K", "100K"}));
    EXPECT_EQ(log.labels[0].box.width(), 26);

    // Scrolled up: the zero line far below, only the visible steps are laid out.
    const RulerLayout far = BWLinearScale::layout(56, 100000, 100120, 0, 50);
    EXPECT_LE(far.labels.size(), 5);
    EXPECT_TRUE(texts(far).contains("999.5M"));
    EXPECT_TRUE(texts(far).contains("1.0G"));

    // Conversions that would never advance, or smear, draw nothing and end.
    for (double c : {0.0, -1.0, kNaN, 0.5, std::numeric_limits<double>::infinity()}) {
        EXPECT_TRUE(BWLinearScale::layout(56, 0, 500, 0, c).lines.isEmpty()) << c;
        EXPECT_TRUE(BWLogScale::layout(28, 0, 500, 0, c).lines.isEmpty()) << c;
    }
    EXPECT_TRUE(BWLinearScale::layout(56, 0, 500, kNaN, 50).lines.isEmpty());
}

TEST(BandwidthRulers, TimeTicksAndLabels)
{
    const int64_t noon = 1700000000 - 1700000000 % 86400 + 12 * 3600; // 12:00:00 UTC
    // One point a second: ticks every 10 points, 5, 8 and 11 high; every minute labelled.
    const RulerLayout one = BWTimeScale::layout(noon, 0, 0, 0, 125, 60);
    ASSERT_FALSE(one.lines.isEmpty());
    EXPECT_EQ(one.lines[0], QLineF(0, 1, 125, 1));
    QVector<double> xs, hs;
    for (qsizetype i = 1; i < one.lines.size(); ++i) {
        xs.append(one.lines[i].x1());
        hs.append(one.lines[i].y2());
    }
    expectSeries(xs, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}, "tick x");
    expectSeries(hs, {11, 5, 5, 8, 5, 5, 11, 5, 5, 8, 5, 5, 11}, "tick heights");
    EXPECT_EQ(texts(one), (QStringList{"12:00", "12:01", "12:02"}));
    EXPECT_EQ(one.labels[1].box, QRectF(36, 13, 48, 18));

    // Half a point a second: minutes 30 points apart, every second one labelled.
    EXPECT_EQ(texts(BWTimeScale::layout(noon, 0, 0, 0, 200, 30)),
              (QStringList{"12:00", "12:02", "12:04", "12:06"}));
    // Scrolled to 12:00:07 with a 20-point offset: the first tick at 12:00:10, 3 s on.
    const RulerLayout scrolled = BWTimeScale::layout(noon, 7, 20, 0, 100, 60);
    EXPECT_EQ(scrolled.lines[1], QLineF(23, 1, 23, 5));
    // No multiple of ten seconds in view: nothing at all, not even the baseline.
    EXPECT_TRUE(BWTimeScale::layout(noon + 1, 0, 0, 0, 8, 60).lines.isEmpty());
    for (double c : {0.0, -1.0, kNaN, 5.0})
        EXPECT_TRUE(BWTimeScale::layout(noon, 0, 0, 0, 1000, c).lines.isEmpty()) << c;
}

TEST(BandwidthWindowNumbers, ScaleFactorsAndRateTexts)
{
    struct Factor {
        double v;
        bool log;
        double want;
    };
    for (const Factor &f : {Factor{0, true, 1}, Factor{0, false, 1}, Factor{2, true, 3},
                            Factor{-1, true, 0.5}, Factor{1, false, 10}, Factor{-1.5, true, 0.25},
                            Factor{2, false, 100}})
        EXPECT_DOUBLE_EQ(BandwidthWindow::verticalFactor(f.v, f.log) * 50.0, f.want * 50.0)
            << f.v << (f.log ? " log" : " linear");
    struct Text {
        double v;
        const char *want;
    };
    for (const Text &t : {Text{1234.4, "1234"}, Text{1234.6, "1235"}, Text{0, "0"},
                          Text{0.4, "0"}, Text{kNaN, ""}})
        EXPECT_EQ(BandwidthWindow::rateText(t.v), QString::fromLatin1(t.want)) << t.v;
}

TEST(BandwidthSettingsPane, LoadRulesDefaultsAndActions)
{
    Preferences::shared();
    BandwidthSettings *s = BandwidthSettings::pane();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->m_initialised);
    EXPECT_EQ(s->preferencesTitle(), QStringLiteral("Bandwidth"));
    EXPECT_EQ(s->listenDescription(), QStringLiteral("BandwidthSettingsView: BANDWIDTHSETTINGS_KEY"));
    // A first run: the defaults.
    EXPECT_EQ(s->m_avg_interval_value, 10);
    EXPECT_EQ(s->m_retention_value, 3600);
    EXPECT_EQ(s->m_refresh_value, 5);
    EXPECT_EQ(s->m_color_in_bps->color(), QColor(0, 0, 255));
    EXPECT_EQ(s->m_color_out_pps->color(), QColor(255, 128, 0));
    EXPECT_TRUE(s->m_show_in_bps->isChecked());
    EXPECT_FALSE(s->m_show_in_pps->isChecked());
    EXPECT_TRUE(s->m_avg_slide->isChecked());
    EXPECT_FALSE(s->m_avg_exp->isChecked());
    EXPECT_TRUE(s->m_log_scale->isChecked());
    EXPECT_FALSE(s->m_linear_scale->isChecked());
    EXPECT_DOUBLE_EQ(s->lineSize(), 0.0);

    Defaults &d = Defaults::shared();
    struct Stored {
        qint64 interval, retention, refresh;
        int wantInterval, wantRetention, wantRefresh;
    };
    // Stored values outside the fields' ranges are clamped on load.
    for (const Stored &st : {Stored{0, 5, 0, 1, 10, 1}, Stored{99999, 999999, 99999, 3600, 86400, 3600},
                             Stored{-4, -4, -4, 1, 10, 1}, Stored{20, 7200, 2, 20, 7200, 2}}) {
        d.saveInteger("BW_interval", st.interval);
        d.saveInteger("BW_retention", st.retention);
        d.saveInteger("BW_refresh", st.refresh);
        s->loadDefaults();
        EXPECT_EQ(s->m_avg_interval_value, st.wantInterval) << st.interval;
        EXPECT_EQ(s->m_retention_value, st.wantRetention) << st.retention;
        EXPECT_EQ(s->m_refresh_value, st.wantRefresh) << st.refresh;
    }
    // Each scale key loads by itself; the averaging pair follows its one key.
    d.saveBool("BW_avg_slide", false);
    d.saveBool("BW_log_scale", true);
    d.saveBool("BW_linear_scale", true);
    s->loadDefaults();
    EXPECT_TRUE(s->m_avg_exp->isChecked());
    EXPECT_FALSE(s->m_avg_slide->isChecked());
    EXPECT_TRUE(s->m_log_scale->isChecked());
    EXPECT_TRUE(s->m_linear_scale->isChecked());
    // Clicking linear turns log off and stores both.
    s->m_linear_scale->click();
    EXPECT_FALSE(s->m_log_scale->isChecked());
    EXPECT_TRUE(s->m_linear_scale->isChecked());
    EXPECT_FALSE(d.loadBool("BW_log_scale", true));
    EXPECT_TRUE(d.loadBool("BW_linear_scale", false));

    // A field takes effect when editing ends, and only its own cached value changes.
    s->m_retention->setValue(9000);
    EXPECT_EQ(s->m_retention_value, 7200);
    s->endEditing(s->m_retention);
    EXPECT_EQ(s->m_retention_value, 9000);
    EXPECT_EQ(s->m_avg_interval_value, 20);
    EXPECT_EQ(d.loadInteger("BW_retention", 0), 9000);
    // A second load of the view does not reload.
    d.saveInteger("BW_retention", 100);
    s->viewDidLoad();
    EXPECT_EQ(s->m_retention_value, 9000);

    // Its own message changes nothing; another instance's reloads.
    s->m_refresh->setValue(33);
    s->listenForMessage(BANDWIDTHSETTINGS_KEY, BusObject(s));
    EXPECT_EQ(s->m_refresh->value(), 33);
    auto *other = new BandwidthSettings;
    s->listenForMessage(BANDWIDTHSETTINGS_KEY, BusObject(other));
    EXPECT_EQ(s->m_refresh->value(), 2);
    EXPECT_EQ(s->m_retention_value, 100);
    s->listenForMessage(QStringLiteral("other.key"), BusObject(other));
    delete other->preferencesView();
}

TEST(BandwidthPainting, ExtremeScalesAndConversionsReturn)
{
    RulerScrollArea area;
    area.resize(500, 300);
    auto *view = new BandwidthView;
    area.setWidget(view);
    view->setupRulers();
    ASSERT_TRUE(view->m_hruler);
    ASSERT_TRUE(view->m_vruler);
    QVector<double> series(3601);
    for (qsizetype i = 0; i < series.size(); ++i)
        series[i] = std::fmod(double(i) * 137.0, 5000.0);
    view->m_in_bps = view->m_out_bps = view->m_in_pps = view->m_out_pps = series;
    area.show();
    struct Scale {
        double h, v;
        bool log;
    };
    for (const Scale &sc : {Scale{0.1, 1.58, false}, Scale{10, 5000, false}, Scale{0.1, 12.5, true},
                            Scale{10, 150, true}, Scale{0, 0, false}, Scale{-1, -1, true},
                            Scale{kNaN, kNaN, false}, Scale{1e-300, 1e300, false}}) {
        view->m_hscale = sc.h;
        view->m_vscale = sc.v;
        view->m_log_scale = sc.log;
        view->setupRulers();
        view->adjustscroller();
        EXPECT_FALSE(area.grab().isNull()) << sc.h << " " << sc.v;
    }
    for (double c : {0.0, -1.0, kNaN}) {
        view->m_hruler->m_specs.conversion = c;
        view->m_vruler->m_specs.conversion = c;
        EXPECT_FALSE(view->m_hruler->grab().isNull()) << c;
        EXPECT_FALSE(view->m_vruler->grab().isNull()) << c;
    }
}

} // namespace

int main(int argc, char **argv)
{
    setenv("TZ", "UTC", 1);
    tzset();
    toolstest::setupEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
