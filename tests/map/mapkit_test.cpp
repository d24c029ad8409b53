// The location map window and its network detail, offscreen with no tile server (the offline
// picture): zoom spans, the two modes, settings kept across reopening, circles and lines, and
// the pin, callout, detail and tool buttons reaching a real tool window.
#include "../app/AppTestEnv.h"

#include "ActionArgs.h"
#include "ActionCatcher.h"
#include "ActionWindow.h"
#include "Bus.h"
#include "DoubleSlider.h"
#include "MapKitDetail.h"
#include "MapKitWindow.h"
#include "Popover.h"
#include "SegmentedControl.h"
#include "TestTool.h"
#include "TileMapView.h"
#include "TileSources.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <arpa/inet.h>
#include <cmath>
#include <mutex>
#include <vector>

namespace
{


LocationRec located(const char *address, int prefix, LatLong where)
{
    LocationRec rec;
    const bool v6 = std::strchr(address, ':') != nullptr;
    unsigned char bytes[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, address, bytes);
    rec.netmask.addr = nadr_make(v6 ? AF_INET6 : AF_INET, bytes);
    rec.netmask.prefixlen = prefix;
    rec.latlong = where;
    return rec;
}

// The open window, closed (and freed) at the end of the test.
struct OpenWindow {
    QPointer<MapKitWindow> w;
    OpenWindow()
    {
        TileSources::setCurrent(TileSources{});
        w = MapKitWindow::makeAndShowWindow();
        w->resize(900, 640);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    ~OpenWindow()
    {
        if (w)
            w->close();
        apptest::waitFor([&] { return w.isNull(); }, 5000);
    }
    MapKitWindow *operator->() const { return w; }
};

bool near(double a, double b, double tolerance)
{
    return std::fabs(a - b) <= tolerance;
}

} // namespace

TEST(MapKitWindowTest, SpanForZoom)
{
    const QSize view(800, 600);
    // Level 12 at 0, 0: the view's width times 2^8 degrees over 2^28 of 180, up to rounding.
    MapKitWindow::Span s = MapKitWindow::spanForZoom(view, LatLong(0, 0), 12);
    EXPECT_NEAR(s.longitudeDelta, 800 * 256 * 180.0 / 268435456.0, 1e-5);
    EXPECT_NEAR(s.latitudeDelta, 600 * 256 * 180.0 / 268435456.0, 1e-3); // square near 0, 0
    // Slider values are clamped before use: 25 as 20, -1 as 0, not a number as 0.
    const struct {
        double value, level;
    } levels[] = {{25, 20}, {20, 20}, {12.5, 12.5}, {-1, 0}, {NAN, 0}};
    for (const auto &l : levels)
        EXPECT_EQ(MapKitWindow::usableZoomLevel(l.value), l.level) << l.value;
    // At zoom 0 the span would pass the world: clamped to it, even at 89.9 N.
    s = MapKitWindow::spanForZoom(view, LatLong(89.9, 0), 0);
    EXPECT_TRUE(std::isfinite(s.latitudeDelta) && std::isfinite(s.longitudeDelta));
    EXPECT_LE(s.longitudeDelta, 360);
    EXPECT_LE(s.latitudeDelta, 180);
    EXPECT_GT(s.latitudeDelta, 0);
    EXPECT_EQ(MapKitWindow::mapShows(1), MapKitWindow::MAPSHOWS::region);
    EXPECT_FALSE(MapKitWindow::mapShows(2).has_value());
}

// The specific mode in both zoom types, with and without accuracy; the subtitle of the labels
// and the satellite flag.
TEST(MapKitWindowTest, ShowLocationZoomsByLevelOrAccuracy)
{
    OpenWindow w;
    TileMapView *view = w->m_mapview;
    const LatLong where(51.5, -0.12);
    const struct {
        int zoomType;
        double accuracy;
        bool circle;
        bool byAccuracy;
    } cases[] = {
        {0, 0, false, false}, {0, 50, true, false}, {1, 0, false, false}, {1, 50, true, true}};
    for (const auto &c : cases) {
        w->m_map_zoom->setSelectedSegment(c.zoomType);
        w->m_zoom_level->setDoubleValue(10);
        w->showLocation(false, where, {}, c.accuracy, false);
        EXPECT_EQ(view->circles().size(), c.circle ? 1 : 0) << c.zoomType << " " << c.accuracy;
        const QPointF centre = TileMapView::mapPoint(where);
        EXPECT_TRUE(near(view->visibleMapRect().center().x(), centre.x(), 2));
        if (c.byAccuracy) {
            // The circle fills the view in one direction.
            const QRectF circle = TileMapView::boundingMapRect({where, 50000});
            const QRectF shown = view->visibleMapRect();
            EXPECT_TRUE(near(shown.height(), circle.height(), 2) ||
                        near(shown.width(), circle.width(), 2));
        } else {
            // Level 10 shows a world 256 * 2^11 pixels across.
            EXPECT_NEAR(view->zoom(), 11, 0.01) << c.zoomType << " " << c.accuracy;
        }
        ASSERT_EQ(view->annotations().size(), 1);
        EXPECT_EQ(view->annotations()[0].title, QStringLiteral("Network(s) near location"));
    }

    w->showLocation(false, where, {"a", "", "b"}, 0, false);
    EXPECT_EQ(view->annotations()[0].subtitle, QStringLiteral("a\n\nb"));
    EXPECT_FALSE(view->annotations()[0].info);

    // The satellite flag selects the satellite map; without it the type stays.
    w->m_map_type->setSelectedSegment(2);
    w->updateMapType();
    w->showLocation(false, where, {}, 0, false);
    EXPECT_EQ(w->m_map_type->selectedSegment(), 2);
    EXPECT_EQ(view->mapType(), TileMapView::MapType::hybrid);
    w->showLocation(true, where, {}, 0, false);
    EXPECT_EQ(w->m_map_type->selectedSegment(), 1);
    EXPECT_EQ(view->mapType(), TileMapView::MapType::satellite);
}

TEST(MapKitWindowTest, CircleColourFollowsTheMapType)
{
    OpenWindow w;
    w->m_map_type->setSelectedSegment(1);
    w->showLocation(false, LatLong(10, 10), {}, 20, false);
    ASSERT_EQ(w->m_mapview->circles().size(), 1);
    const TileMapView::Circle circle = w->m_mapview->circles()[0];
    EXPECT_EQ(w->m_mapview->circleRenderer(circle).stroke, QColor(Qt::white));
    w->m_map_type->setSelectedSegment(0);
    w->selectMapType();
    ASSERT_EQ(w->m_mapview->circles().size(), 1);
    const TileMapView::Style style = w->m_mapview->circleRenderer(w->m_mapview->circles()[0]);
    EXPECT_EQ(style.stroke, QColor(Qt::blue));
    EXPECT_NEAR(style.fill.alphaF(), 0.05, 0.01);
    EXPECT_EQ(style.width, 1.0);
}

// A selection across the date line shows its whole width; latitudes are clamped, not folded.
TEST(MapKitWindowTest, RegionsAcrossTheDateLine)
{
    OpenWindow w;
    TileMapView *view = w->m_mapview;
    const struct {
        LLRect region;
        double west, east;
    } cases[] = {
        {LLRect{LatLong(-10, -190), 20, 20}, -190, -170},
        {LLRect{LatLong(-10, 170), 20, 20}, 170, 180}, // east edge past 180 stops there
        {LLRect{LatLong(70, 10), 20, 30}, 10, 30},     // north edge clamped to the map
    };
    for (const auto &c : cases) {
        w->showDetail(c.region, {});
        EXPECT_FALSE(w->m_map_zoom->isEnabled());
        EXPECT_TRUE(view->annotations().isEmpty());
        const QRectF shown = view->visibleMapRect();
        const double west = TileMapView::mapPoint(LatLong(0, c.west)).x();
        const double east = TileMapView::mapPoint(LatLong(0, c.east)).x();
        const double south = TileMapView::mapPoint(c.region.origin).y();
        const double north =
            TileMapView::mapPoint(LatLong(c.region.origin.m_lat + c.region.height, 0)).y();
        EXPECT_GE(north, -1); // clamped at the map's top, not folded south
        // Fitted: the selection lies inside and fills one direction.
        EXPECT_LE(shown.left(), west + 1) << c.west;
        EXPECT_GE(shown.right(), east - 1) << c.west;
        EXPECT_TRUE(near(shown.width(), east - west, 2) || near(shown.height(), south - north, 2))
            << c.west;
    }
    w->showLocation(false, LatLong(0, 0), {}, 0, false);
    EXPECT_TRUE(w->m_map_zoom->isEnabled());
}

// Lines: two calls add both sets; two points make a line, one makes none; the next mode change
// removes them.
TEST(MapKitWindowTest, TrajectoriesBecomeGeodesicLines)
{
    OpenWindow w;
    w->showDetail(LLRect{LatLong(-40, -180), 360, 120}, {});
    Trajectory hop;
    hop.m_points = {LatLong(51.5, -0.12), LatLong(40.7, -74.0)};
    hop.m_color = Qt::red;
    Trajectory lone;
    lone.m_points = {LatLong(1, 1)};
    Trajectory route;
    route.m_points = {LatLong(35.7, 139.7), LatLong(37.8, -122.4), LatLong(40.7, -74.0)};
    w->overlayTrajectories({hop, lone});
    EXPECT_EQ(w->m_mapview->geodesicCount(), 1);
    w->overlayTrajectories({route});
    EXPECT_EQ(w->m_mapview->geodesicCount(), 2);
    const TileMapView::Style style = w->m_mapview->lineRenderer(w->m_mapview->geodesic(0));
    EXPECT_EQ(style.width, 1.5);
    EXPECT_NEAR(style.stroke.alphaF(), 0.25, 0.01);
    EXPECT_EQ(style.stroke.red(), 255);
    w->showDetail(LLRect{LatLong(-40, -180), 360, 120}, {});
    EXPECT_EQ(w->m_mapview->geodesicCount(), 0);
}

TEST(MapKitWindowTest, SettingsKeptAcrossReopening)
{
    {
        OpenWindow w;
        w->m_map_type->setSelectedSegment(2);
        w->selectMapType();
        w->m_map_zoom->setSelectedSegment(1);
        w->selectDefaultZoom();
        w->m_zoom_level->setDoubleValue(7.5);
        w->m_auto_updates->setChecked(false);
        // Nothing shown yet: the controls place no pin.
        EXPECT_TRUE(w->m_mapview->annotations().isEmpty());
    }
    EXPECT_EQ(MapKitWindow::shared(), nullptr);
    OpenWindow again;
    EXPECT_EQ(again->m_map_type->selectedSegment(), 2);
    EXPECT_EQ(again->m_mapview->mapType(), TileMapView::MapType::hybrid);
    EXPECT_EQ(again->m_map_zoom->selectedSegment(), 1);
    EXPECT_NEAR(again->m_zoom_level->doubleValue(), 7.5, 0.05);
    EXPECT_FALSE(again->m_auto_updates->isChecked());
    again->m_auto_updates->setChecked(true);
    again->m_map_type->setSelectedSegment(0);
    again->m_map_zoom->setSelectedSegment(0);
    again->saveDefaults();
}

// show_on_map with the in-app box opens the window and pins the place; a visible window is
// reused.
TEST(MapKitWindowTest, ShowOnMapOpensTheWindow)
{
    TileSources::setCurrent(TileSources{});
    MapKitWindow::installInAppMap();
    LatLong::setMapChoiceSource([] { return MapChoices{true, false, false}; });
    LatLong(48.8566, 2.3522).show_on_map(false, {QStringLiteral("Paris")}, 3);
    QPointer<MapKitWindow> w = MapKitWindow::shared();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());
    ASSERT_EQ(w->m_mapview->annotations().size(), 1);
    EXPECT_EQ(w->m_mapview->annotations()[0].subtitle, QStringLiteral("Paris"));
    EXPECT_EQ(w->m_mapview->circles().size(), 1);
    LatLong(40.7, -74.0).show_on_map(false, {}, 0);
    EXPECT_EQ(MapKitWindow::shared(), w.data());
    EXPECT_TRUE(w->m_mapview->circles().isEmpty());
    LatLong::setMapChoiceSource({});
    LatLong::setInAppMap({});
    w->close();
    apptest::waitFor([&] { return w.isNull(); }, 5000);
}

// A /24 IPv4 and a /48 IPv6 network: pin, callout, info button, detail, each tool button; the
// requests a bus listener hears, and a real tool window that comes forward with tool and host.
TEST(MapKitWindowTest, DetailButtonsAskTheToolWindow)
{
    registerTestTool();
    // The test tool stands in for the four tools, so nothing leaves the machine.
    const ToolDefinition test = ToolRunner::toolDefinition(ActionType::ACT_WHOIS);
    for (ActionType tool :
         {ActionType::ACT_DNSLOOKUP, ActionType::ACT_ASNLOOKUP, ActionType::ACT_NETSCAN}) {
        ToolDefinition def = test;
        def.makePanel = [tool](ActionWindow *w, QWidget *parent) -> ToolPanel * {
            return new TestToolPanel(w, tool, parent);
        };
        def.setupPrefs = [](ActionWindow &) {};
        ToolRunner::registerTool(tool, def);
    }
    QPointer<ActionWindow> tools = new ActionWindow;
    tools->show();
    OpenWindow w;
    const LocationRec v4 = located("192.0.2.0", 24, LatLong(51.5, -0.12));
    const LocationRec v6 = located("2001:db8:5::", 48, LatLong(40.7, -74.0));
    LocationRec unprintable = v4;
    unprintable.netmask.addr.family = 99;
    w->showDetail(LLRect{LatLong(20, -100), 120, 45}, {v4, v6, unprintable});
    TileMapView *view = w->m_mapview;
    ASSERT_EQ(view->annotations().size(), 2); // the unprintable network gets no pin

    const struct {
        const char *title;
        const char *host;
        const char *version;
        const char *prefix;
    } networks[] = {{"192.0.2.0/24", "192.0.2.0", "4", "24"},
                    {"2001:db8:5::/48", "2001:db8:5::", "6", "48"}};
    for (const auto &n : networks) {
        int index = -1;
        for (int i = 0; i < view->annotations().size(); ++i)
            if (view->annotations()[i].title == QLatin1String(n.title))
                index = i;
        ASSERT_GE(index, 0) << n.title;
        // A click on the pin opens its callout with the info button.
        const QPointF pin = view->convert(view->annotations()[index].coordinate);
        QTest::mouseClick(view, Qt::LeftButton, {}, (pin - QPointF(0, 18)).toPoint());
        ASSERT_EQ(view->selectedAnnotation(), index) << n.title;
        EXPECT_TRUE(view->callout()->isVisible());
        ASSERT_TRUE(view->calloutInfoButton()->isVisible());
        view->calloutInfoButton()->click();
        MapKitDetail *detail = w->m_detail;
        ASSERT_TRUE(apptest::waitFor([&] { return detail->isVisible(); }, 3000)) << n.title;
        EXPECT_EQ(detail->m_network->text(), QLatin1String(n.host));
        EXPECT_EQ(detail->m_prefixlen->text(), QLatin1String(n.prefix));

        ActionCatcher catcher;
        struct {
            QPushButton *button;
            ActionType tool;
            const char *version;
        } buttons[] = {{detail->m_whois, ActionType::ACT_WHOIS, ""},
                       {detail->m_dnslookup, ActionType::ACT_DNSLOOKUP, n.version},
                       {detail->m_asn, ActionType::ACT_ASNLOOKUP, n.version},
                       {detail->m_netscan, ActionType::ACT_NETSCAN, n.version}};
        int sent = 0;
        for (const auto &b : buttons) {
            const int runs = testToolStats().runs.load();
            b.button->click();
            ++sent;
            ASSERT_TRUE(apptest::waitFor([&] { return catcher.args().size() == size_t(sent); }))
                << n.title;
            const ActionArgs args = catcher.args().back();
            EXPECT_EQ(args.action, b.tool);
            EXPECT_EQ(args.host, QLatin1String(n.host));
            EXPECT_EQ(args.ipVersion, QLatin1String(b.version));
            if (b.tool == ActionType::ACT_NETSCAN)
                EXPECT_EQ(args.extra.value(QStringLiteral("prefixLen")), QLatin1String(n.prefix));
            else
                EXPECT_TRUE(args.extra.isEmpty());
            // The tool window comes forward and runs that tool on the network.
            ASSERT_TRUE(apptest::waitFor([&] { return testToolStats().runs.load() > runs; }))
                << n.title;
            ASSERT_TRUE(apptest::waitFor([&] { return !tools->isBusy(); }));
            EXPECT_EQ(tools->shownTool(), b.tool);
            EXPECT_EQ(tools->hostEntry()->itemText(0), QLatin1String(n.host));
        }
        w->m_popover->close();
    }
    tools->close();
    apptest::waitFor([&] { return tools.isNull(); }, 5000);
}

TEST(MapKitDetailTest, ShowsPlainTextAndKeepsTheLastPrintableNetwork)
{
    MapKitDetail detail;
    auto label = std::make_shared<NetworkLabel>(
        QStringLiteral("192.0.2.0/24"), LatLong(51.5, -0.12),
        located("192.0.2.0", 24, LatLong(51.5, -0.12)).netmask, nullptr,
        located("192.0.2.0", 24, LatLong(51.5, -0.12)));
    detail.setValues(label);
    EXPECT_EQ(detail.m_latitude->text(), QStringLiteral("51.5000"));
    EXPECT_EQ(detail.m_longitude->text(), QStringLiteral("-0.1200"));
    EXPECT_EQ(detail.m_network->textFormat(), Qt::PlainText);
    EXPECT_TRUE(detail.m_country_flag->pixmap().isNull()); // no place known, no flag
    auto broken = std::make_shared<NetworkLabel>(*label);
    broken->netmask.addr.family = 99;
    detail.setValues(broken);
    EXPECT_EQ(detail.m_detail, label);
    EXPECT_EQ(detail.m_network->text(), QStringLiteral("192.0.2.0"));
}

PATHLARK_APP_TEST_MAIN()
