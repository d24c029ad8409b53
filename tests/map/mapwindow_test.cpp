// The world map window offscreen: night bands at fixed clocks and their drawing at the map's
// edges, the label colour at half cover, the location list's texts, the path layer's mouse
// (hover squares across the date line, a location in both sets, a drag leaving the view, the
// nearer of two squares, a selection across the date line), fading and widths, the flow layer
// against a small city database, and the window's bus handling, projection menu and desktop
// picture.
#include "FeaturePanes.h"
#include "../app/AppTestEnv.h"
#include "TestCityDb.h"

#include "Bus.h"
#include "Desktop.h"
#include "DoubleSlider.h"
#include "GeoLocation.h"
#include "HelpViewer.h"
#include "Popover.h"
#include "LocationView.h"
#include "MapNightView.h"
#include "MapPathView.h"
#include "MapSettingsView.h"
#include "MapWindow.h"
#include "Preferences.h"
#include "PreferencesDesktop.h"
#include "Sunriset.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include <arpa/inet.h>

#include <cmath>

namespace
{

const LatLong kSanFrancisco(37.7749, -122.4194);
const LatLong kTokyo(35.6895, 139.6917);
const LatLong kSydney(-33.8688, 151.2093);

netmask_t net(const char *text, int prefix)
{
    netmask_t n{};
    string_to_address(text, &n.addr);
    n.prefixlen = prefix;
    return n;
}

LocationRec rec(const char *text, int prefix, LatLong where, double accuracy = 10)
{
    LocationRec r;
    r.netmask = net(text, prefix);
    r.latlong = where;
    r.accuracy = accuracy;
    return r;
}

Trajectory path(std::initializer_list<LatLong> points, QColor colour = Qt::red)
{
    Trajectory t;
    t.m_points = points;
    t.m_color = colour;
    return t;
}

// ---- Night overlay

struct NightFixture {
    explicit NightFixture(std::shared_ptr<const WorldMap> m, int width = 1200) : map(std::move(m))
    {
        view.resize(width, int(std::lround(width * map->height / map->width)));
        view.m_map = map;
    }
    std::shared_ptr<const WorldMap> map;
    MapNightView view;
};

TEST(MapNightViewTest, BandsAtBothSolstices)
{
    const struct {
        const char *name;
        QDateTime at;
        bool southPolarDay; // December: the far south is skipped, the walk goes on northwards
    } cases[] = {
        {"June", QDateTime(QDate(2024, 6, 20), QTime(12, 0), Qt::UTC), false},
        {"December", QDateTime(QDate(2024, 12, 21), QTime(12, 0), Qt::UTC), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NightFixture f(std::make_shared<const Miller>());
        f.view.calcNightregionAt(c.at);
        const QList<MapNightView::nightRegion> &bands = f.view.m_nightregion;
        ASSERT_GT(bands.size(), 100);
        for (qsizetype i = 1; i < bands.size(); ++i)
            ASSERT_GT(bands[i].llrect.origin.m_lat, bands[i - 1].llrect.origin.m_lat);
        for (const auto &b : bands) {
            EXPECT_LE(b.astronomical, b.nautical + 1e-9);
            EXPECT_LE(b.nautical, b.civil + 1e-9);
            EXPECT_LE(b.civil, b.llrect.width + 1e-9);
            EXPECT_LE(b.llrect.width, 360.0);
            EXPECT_LE(b.llrect.origin.m_lng + b.llrect.width, 180.0 + 1e-9);
        }
        const double first = bands.first().llrect.origin.m_lat;
        const double last = bands.last().llrect.origin.m_lat;
        if (c.southPolarDay) {
            EXPECT_GT(first, -70.0); // polar day near the south pole: no bands there
            EXPECT_LT(first, -60.0);
            EXPECT_GT(last, 84.0); // polar night in the north: 360 degrees wide
            EXPECT_NEAR(bands.last().llrect.width, 360.0, 1e-6);
        } else {
            EXPECT_LT(first, -85.0); // polar night in the south
            EXPECT_GT(last, 60.0);   // the walk stops at the first polar-day band
            EXPECT_LT(last, 67.0);
        }
    }

    // No map, or shading off: nothing is computed; a zero height gives no bands.
    MapNightView none;
    none.resize(100, 50);
    none.calcNightregionAt(cases[0].at);
    EXPECT_TRUE(none.m_nightregion.isEmpty());
    NightFixture flat(std::make_shared<const Mercator>());
    flat.view.resize(400, 0);
    flat.view.calcNightregionAt(cases[0].at);
    EXPECT_TRUE(flat.view.m_nightregion.isEmpty());
}

TEST(MapNightViewTest, ABandPastTheLeftEdgeShowsAtBothEdges)
{
    NightFixture f(std::make_shared<const Mercator>());
    MapNightView::nightRegion band;
    band.llrect.origin = LatLong(0, 170);
    band.llrect.width = 100;
    band.llrect.height = 10;
    band.llrect = band.llrect.normalise();
    EXPECT_DOUBLE_EQ(band.llrect.origin.m_lng, -190.0);
    band.civil = band.nautical = band.astronomical = 0;
    f.view.m_nightregion = {band};
    f.view.m_night_color = Qt::black;
    f.view.m_night_alpha = 0.5;
    const QImage image = f.view.makeNightzones();
    const QRectF bounds(QPointF(0, 0), QSizeF(f.view.size()));
    const double y = bounds.height() - f.map->latlng_to_projection(LatLong(5, 0), bounds).y();
    auto alphaAt = [&](double lng) {
        const double x = f.map->latlng_to_projection(LatLong(5, lng), bounds).x();
        return image.pixelColor(int(std::clamp(x, 1.0, bounds.width() - 2)), int(y)).alpha();
    };
    EXPECT_NEAR(alphaAt(-168), 128, 2); // the left edge (the band's eastern part)
    EXPECT_NEAR(alphaAt(-100), 128, 2);
    EXPECT_EQ(alphaAt(0), 0);
    EXPECT_NEAR(alphaAt(185), 128, 2); // the right edge: the copy one world east
    EXPECT_EQ(alphaAt(160), 0);
}

TEST(MapNightViewTest, TwilightDeepensTheMiddleOfTheNight)
{
    const QDateTime at(QDate(2024, 3, 20), QTime(0, 0), Qt::UTC); // midnight at Greenwich
    NightFixture plain(std::make_shared<const Mercator>());
    plain.view.m_night_color = Qt::black;
    plain.view.calcNightregionAt(at);
    NightFixture twilight(std::make_shared<const Mercator>());
    twilight.view.m_night_color = Qt::black;
    twilight.view.m_show_twilight = true;
    twilight.view.calcNightregionAt(at);
    const QRectF bounds(QPointF(0, 0), QSizeF(plain.view.size()));
    const QPointF up = plain.map->latlng_to_projection(LatLong(0, 0), bounds);
    const QPoint p(int(up.x()), int(bounds.height() - up.y()));
    const int a = plain.view.makeNightzones().pixelColor(p).alpha();
    const int deep = twilight.view.makeNightzones().pixelColor(p).alpha();
    EXPECT_NEAR(a, 102, 2); // 0.4
    // Four layers: 1 - (1 - .4)(1 - .2)(1 - .1)(1 - .05) = 0.5896.
    EXPECT_NEAR(deep, 150, 3);
}

TEST(MapNightViewTest, ALabelExactlyHalfInTheNightStaysBlack)
{
    NightFixture f(std::make_shared<const Mercator>());
    const QRectF text(300, 200, 240, 30);
    const QRectF bounds(QPointF(0, 0), QSizeF(f.view.size()));
    const double h = bounds.height();
    const LatLong sw = f.map->projection_to_latlng(QPointF(text.left(), h - text.bottom()), bounds);
    const LatLong se =
        f.map->projection_to_latlng(QPointF(text.right(), h - text.bottom()), bounds);
    const LatLong nw = f.map->projection_to_latlng(QPointF(text.left(), h - text.top()), bounds);
    for (const auto &[share, white] :
         {std::pair{0.0, false}, {0.5, false}, {0.52, true}, {1.0, true}}) {
        SCOPED_TRACE(share);
        MapNightView::nightRegion band;
        band.llrect.origin = sw;
        band.llrect.width = (se.m_lng - sw.m_lng) * share;
        band.llrect.height = nw.m_lat - sw.m_lat;
        f.view.m_nightregion = {band};
        f.view.m_image = f.view.makeNightzones();
        EXPECT_EQ(f.view.nightCovers(text), white);
    }
    // No current overlay: no verdict.
    f.view.m_image = QImage();
    EXPECT_FALSE(f.view.nightCovers(text));
}

// ---- Location view

TEST(LocationViewTest, Texts)
{
    GeoGrid &grid = GeoLocation::shared().grid();
    PlaceRec london;
    london.latitude = 51.5;
    london.longitude = -0.12;
    london.country_code = QStringLiteral("GB");
    london.country_name = QStringLiteral("United Kingdom");
    london.city = QStringLiteral("London");
    PlaceRec zurich;
    zurich.latitude = 47.3769;
    zurich.longitude = 8.5417;
    zurich.country_code = QStringLiteral("CH");
    zurich.country_name = QStringLiteral("Switzerland");
    zurich.city = QStringLiteral("Zurich");
    ASSERT_TRUE(grid.addPlace(london) || grid.findPlace(LatLong(51.5, -0.12)));
    ASSERT_TRUE(grid.addPlace(zurich) || grid.findPlace(LatLong(47.3769, 8.5417)));
    const QString L = GeoLocation::shared().phys_addr(rec("192.0.2.0", 24, LatLong(51.5, -0.12)));
    const QString Z =
        GeoLocation::shared().phys_addr(rec("192.0.2.0", 24, LatLong(47.3769, 8.5417)));
    ASSERT_FALSE(L.isEmpty());
    ASSERT_FALSE(Z.isEmpty());
    ASSERT_GT(L, Z); // so London's block comes first

    const struct {
        const char *name;
        QList<LocationRec> set;
        bool accuracy;
        QString text;
        QStringList labels;
        double maxAccuracy;
    } cases[] = {
        {"one place, accuracy shown",
         {rec("198.51.100.0", 24, LatLong(51.5, -0.12), 100),
          rec("192.0.2.0", 24, LatLong(51.5, -0.12), 50)},
         true,
         "Location: " + L +
             "\n Network: 192.0.2.0/24 +/- 50 kms\n Network: 198.51.100.0/24 +/- 100 kms\n\n",
         {"192.0.2.0/24", "198.51.100.0/24"},
         100},
        {"IPv6 after IPv4, accuracy hidden",
         {rec("fd99:1::", 32, LatLong(51.5, -0.12), 0),
          rec("192.0.2.0", 24, LatLong(51.5, -0.12), 7)},
         false,
         "Location: " + L + "\n Network: 192.0.2.0/24\n Network: fd99:1::/32\n\n",
         {"192.0.2.0/24", "fd99:1::/32"},
         7},
        {"two places, descending",
         {rec("192.0.2.0", 24, LatLong(47.3769, 8.5417), 0),
          rec("198.51.100.0", 24, LatLong(51.5, -0.12), 0)},
         true,
         "Location: " + L + "\n Network: 198.51.100.0/24 +/- 0 kms\n\nLocation: " + Z +
             "\n Network: 192.0.2.0/24 +/- 0 kms\n\n",
         {"198.51.100.0/24", "192.0.2.0/24"},
         0},
        {"nothing", {}, true, "", {}, 0},
    };
    LocationView view;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        view.displayNetworksAtLocation(c.set, c.accuracy);
        EXPECT_EQ(view.text(), c.text);
        EXPECT_EQ(view.m_labels, c.labels);
        EXPECT_DOUBLE_EQ(view.m_accuracy, c.maxAccuracy);
    }
    EXPECT_EQ(view.m_latlong->text(), QStringLiteral("0.0000,0.0000"));
    view.displayNetworksAtLocation({rec("192.0.2.0", 24, LatLong(51.5, -0.12))}, true);
    EXPECT_EQ(view.m_latlong->text(), QStringLiteral("51.5000,-0.1200"));
    EXPECT_FALSE(view.m_flag->pixmap().isNull());
}

// ---- Path layer

class PathLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        map = std::make_shared<const Mercator>();
        settings = new MapSettingsView(&host);
        settings->hide();
        view = new MapPathView(&host);
        const int h = int(std::lround(1200 * map->height / map->width));
        host.resize(1200, h);
        view->setGeometry(0, 0, 1200, h);
        view->m_map = map;
        view->m_settings = settings;
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
    }
    QPointF at(const LatLong &where) const { return *view->project(where); }

    QWidget host;
    std::shared_ptr<const WorldMap> map;
    MapSettingsView *settings = nullptr;
    MapPathView *view = nullptr;
};

TEST_F(PathLayerTest, HoverSquaresWrapAcrossTheDateLine)
{
    // Tokyo to San Francisco eastwards: the great circle ends at 237.6 degrees, past the right
    // edge; its square is found one world west, on San Francisco.
    view->updateRouteTrajectories({path({kTokyo, kSanFrancisco})}, {});
    QCoreApplication::processEvents();
    ASSERT_EQ(view->m_popover_tracking.size(), 2);
    const QPointF end = view->m_popover_tracking[1].center();
    EXPECT_NEAR(end.x(), at(kSanFrancisco).x(), 1.0);
    EXPECT_NEAR(end.y(), at(kSanFrancisco).y(), 1.0);
    EXPECT_LT(view->xWrapped(QPointF(-5, 0)).x(), view->width());
    EXPECT_GE(view->xWrapped(QPointF(-5, 0)).x(), 0);
}

TEST_F(PathLayerTest, AClickListsALocationInBothSetsOnce)
{
    const LocationRec sf = rec("10.99.1.0", 24, kSanFrancisco);
    const LocationRec tokyo = rec("10.99.2.0", 24, kTokyo);
    const LocationRec sydney = rec("10.99.3.0", 24, kSydney);
    view->updateRouteTrajectories({path({kSanFrancisco, kTokyo})}, {sf, tokyo});
    MapPathView::updateFlowTrajectories(*view->m_layer, {path({kTokyo, kSydney})}, {tokyo, sydney});
    view->setMouseTracking();
    QTest::mouseClick(view, Qt::LeftButton, {}, at(kTokyo).toPoint());
    ASSERT_TRUE(view->m_location_view);
    EXPECT_EQ(view->m_location_view->m_labels, QStringList{QStringLiteral("10.99.2.0/24")});
    view->m_popover->close();

    // Off every square: no popover content changes.
    view->m_location_view->displayNetworksAtLocation({}, false);
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(view->m_location_view->m_labels.isEmpty());
}

TEST_F(PathLayerTest, ADragLeavingTheViewKeepsItsLastPointInside)
{
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(300, 200));
    QMouseEvent inside(QEvent::MouseMove, QPointF(250, 150), view->mapToGlobal(QPointF(250, 150)),
                       Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(view, &inside);
    QMouseEvent outside(QEvent::MouseMove, QPointF(-20, 900), view->mapToGlobal(QPointF(-20, 900)),
                        Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(view, &outside);
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(-20, 900));
    EXPECT_FALSE(view->m_dragging);
    EXPECT_EQ(view->m_drag_start, QPointF(300, 200));
    EXPECT_EQ(view->m_drag_end, QPointF(250, 150));
    EXPECT_EQ(view->selectionRect(), QRectF(250, 150, 50, 50));

    // clearFlows also drops the selection.
    view->clearFlows();
    EXPECT_FALSE(view->hasSelection());
}

TEST_F(PathLayerTest, ARightClickRecordsTheNearerOfTwoSquares)
{
    view->m_popover_tracking = {QRectF(97, 97, 6, 6), QRectF(101, 97, 6, 6)};
    const struct {
        QPoint click;
        std::optional<QPointF> hit;
    } cases[] = {
        {{103, 100}, QPointF(104, 100)},
        {{101, 100}, QPointF(100, 100)},
        {{102, 100}, QPointF(100, 100)}, // equal distances: the first square
        {{140, 100}, std::nullopt},
    };
    for (const auto &c : cases) {
        QContextMenuEvent e(QContextMenuEvent::Mouse, c.click, view->mapToGlobal(c.click));
        QCoreApplication::sendEvent(view, &e);
        EXPECT_EQ(view->m_context_menu_hit_point, c.hit) << c.click.x();
    }
}

TEST_F(PathLayerTest, ASelectionAcrossTheDateLineHasAPositiveSpan)
{
    // The date line lies near the right edge of the picture (its left edge is at -168.5).
    const double x180 = at(LatLong(0, 180)).x();
    view->m_drag_start = QPointF(x180 - 40, 100);
    view->m_drag_end = QPointF(x180 + 25, 300);
    const std::optional<LLRect> region = view->selectionRegion();
    ASSERT_TRUE(region);
    const double degrees = 65.0 * 360 / view->worldWidth();
    EXPECT_NEAR(region->width, degrees, 0.1);
    EXPECT_GT(region->height, 0);
    EXPECT_LE(region->origin.m_lng + region->width, 180.0 + 1e-9);
}

TEST(PathLayerDrawing, FadeAndWidth)
{
    const QColor c(200, 100, 50);
    const struct {
        double idle;
        int64_t limit;
        bool fade;
        int alpha;
    } cases[] = {
        {5, 0, true, 255},  // a limit of 0: unfaded, no division
        {5, -3, true, 255}, // below 0 as well
        {0, 30, true, 255},   {15, 30, true, 128}, {30, 30, true, 0},
        {45, 30, true, 0}, // past the limit: clamped, never a wrapped or negative alpha
        {10, 30, false, 255},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.idle);
        EXPECT_NEAR(MapPathView::fadedColour(c, k.idle, k.limit, k.fade).alpha(), k.alpha, 1);
    }
    EXPECT_DOUBLE_EQ(MapPathView::widthFactor(1000, true), 1.0);
    EXPECT_DOUBLE_EQ(MapPathView::widthFactor(1e6, true), 4.0);
    EXPECT_DOUBLE_EQ(MapPathView::widthFactor(1e6, false), 1.0);
}

// ---- Flow layer against the city database

class FlowLayerTest : public PathLayerTest
{
protected:
    static void SetUpTestSuite() { s_city.make("mapflows"); }
    static void TearDownTestSuite() { s_city.remove(); }
    void SetUp() override
    {
        PathLayerTest::SetUp();
        GeoLocation::shared().SetupMMDB(true, false, MaxmindDB::MMDB_UPDATE_NEVER);
        GeoLocation::shared().drainQueue();
        mmdb_close();
        ASSERT_EQ(mmdb_open(s_city.path.c_str()), 0);
        GeoLocation::shared().purge(0);
    }
    static Flow flow(const char *src, const char *dst, uint64_t packets, int idleSecs)
    {
        flow_t f{};
        string_to_address(src, &f.hdr.src_ip);
        string_to_address(dst, &f.hdr.dst_ip);
        f.hdr.prot = IPPROTO_TCP;
        f.hdr.src_port = 40000;
        f.hdr.dst_port = 443;
        f.packets_out = packets;
        f.bytes_out = packets * 1000;
        const timeval now = Timeval().tv();
        f.ts_start = now;
        f.ts_start.tv_sec -= 100;
        f.ts_end = now;
        f.ts_end.tv_sec -= idleSecs;
        f.signature = FLOW_SIGNATURE;
        return Flow(f);
    }
    // Locations answer from the database at once; the first ask may queue.
    QList<Trajectory> flowsAfter(const QList<Flow> &flows)
    {
        for (int i = 0; i < 2; ++i)
            MapPathView::doAddFlows(view->m_layer, flows, {}, view->width(), settings);
        return view->m_layer->m_flows;
    }
    static lookuptest::TestCityDb s_city;
};
lookuptest::TestCityDb FlowLayerTest::s_city;

TEST_F(FlowLayerTest, FlowsBecomeGreatCirclesLeastIdleFirst)
{
    view->updateRouteTrajectories({path({kSanFrancisco, kTokyo})}, {});
    const QList<Trajectory> flows =
        flowsAfter({flow("10.99.1.5", "10.99.3.7", 50, 20), flow("10.99.1.6", "10.99.3.8", 1, 2),
                    flow("10.99.1.7", "192.0.2.1", 5, 1)});
    // Two flows between the same networks: two trajectories, the less idle first; the third
    // has an end with no location and is left out.
    ASSERT_EQ(flows.size(), 2);
    EXPECT_NEAR(flows[0].m_idle, 2, 1);
    EXPECT_NEAR(flows[1].m_idle, 20, 1);
    EXPECT_EQ(flows[0].m_bitrate, 0); // one packet: no rate
    EXPECT_EQ(flows[0].m_packetrate, 0);
    EXPECT_NEAR(flows[1].m_bitrate, 50 * 1000 * 8 / 100.0, 50);
    EXPECT_EQ(flows[1].m_color, settings->flowColor(flow("10.99.1.5", "10.99.3.7", 50, 20).m_flow));
    EXPECT_EQ(flows[0].m_points.first(), kSanFrancisco);
    EXPECT_EQ(flows[0].m_points.last().normalised(), kSydney); // reached westwards, past -180
    EXPECT_GT(flows[0].m_points.size(), 10);
    EXPECT_EQ(view->m_layer->m_flow_locations.size(), 2);

    // An empty list clears the flows at once and leaves the route.
    view->addFlows({}, {});
    EXPECT_TRUE(view->m_layer->m_flows.isEmpty());
    EXPECT_TRUE(view->m_layer->m_flow_locations.isEmpty());
    EXPECT_EQ(view->m_layer->m_routes.size(), 1);

    // A layer gone before the work runs: nothing happens.
    std::weak_ptr<MapPathView::Layer> gone = std::make_shared<MapPathView::Layer>();
    MapPathView::doAddFlows(gone, {flow("10.99.1.5", "10.99.3.7", 50, 20)}, {}, 1200, settings);

    // Through the window's entry: the MapFlows queue does the work.
    view->addFlows({flow("10.99.1.5", "10.99.3.7", 50, 20)}, {});
    EXPECT_TRUE(apptest::waitFor([&] {
        return view->m_layer->m_mutex.acquire_block(
                   [&] { return view->m_layer->m_flows.size(); }) == 1;
    }));
}

// ---- The window

class MapWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MapWindow::firstMonitorId = [] { return std::optional<int64_t>(7); };
        window = MapWindow::showMapWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    void TearDown() override
    {
        if (MapWindow::shared() != nullptr)
            MapWindow::shared()->close();
        QCoreApplication::processEvents();
        MapWindow::firstMonitorId = s_registry;
    }
    static inline const std::function<std::optional<int64_t>()> s_registry =
        MapWindow::firstMonitorId;
    bool titleIs(const QString &text)
    {
        return apptest::waitFor([&] { return window->title() == text; }, 10000);
    }
    MapTrajectories route() const
    {
        MapTrajectories r;
        r.title = QStringLiteral("10.99.3.2");
        r.trajectories = {path({kSanFrancisco, kTokyo}, Qt::magenta),
                          path({kTokyo, kSydney}, Qt::magenta)};
        r.locations = {rec("10.99.1.0", 24, kSanFrancisco), rec("10.99.2.0", 24, kTokyo),
                       rec("10.99.3.0", 24, kSydney)};
        return r;
    }
    MapWindow *window = nullptr;
};

TEST_F(MapWindowTest, RouteTitleAndPayloadTypes)
{
    EXPECT_EQ(MapWindow::shared(), window);
    EXPECT_TRUE(titleIs(QStringLiteral("Map")));
    Broadcast(MAPSETTRAJECTORY_KEY, route(), true);
    EXPECT_TRUE(titleIs(QStringLiteral("Map : 10.99.3.2")));
    EXPECT_EQ(window->m_paths_view->m_layer->m_routes.size(), 2);

    // Payloads of another type are ignored.
    Broadcast(MAPSETTRAJECTORY_KEY, QStringLiteral("x"), true);
    Broadcast(MAPFLOWS_KEY, 5, true);
    Broadcast(MAPSHOWNEAREST_KEY, QStringLiteral("x"), true);
    QTest::qWait(200);
    EXPECT_EQ(window->title(), QStringLiteral("Map : 10.99.3.2"));

    // Flows of a monitor that is not the first change nothing; the first one's empty list
    // with no title clears the flows and the title.
    auto data = std::make_shared<MapFlowData>();
    data->monitor_id = 8;
    data->title = QStringLiteral("other");
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(data), true);
    QTest::qWait(200);
    EXPECT_EQ(window->title(), QStringLiteral("Map : 10.99.3.2"));
    auto first = std::make_shared<MapFlowData>();
    first->monitor_id = 7;
    first->max_idle = 0;
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(first), true);
    EXPECT_TRUE(titleIs(QStringLiteral("Map")));
    EXPECT_EQ(window->m_paths_view->m_max_idle, 0);
    // The followed monitor's goodbye is heard after it left; another's is not.
    MapWindow::firstMonitorId = [] { return std::optional<int64_t>(); };
    auto other = std::make_shared<MapFlowData>();
    other->monitor_id = 9;
    other->max_idle = 44;
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(other), true);
    auto goodbye = std::make_shared<MapFlowData>();
    goodbye->monitor_id = 7;
    goodbye->max_idle = 33;
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(goodbye), true);
    EXPECT_TRUE(apptest::waitFor([&] { return window->m_paths_view->m_max_idle == 33; }, 10000));
    MapWindow::firstMonitorId = [] { return std::optional<int64_t>(7); };

    // Clearing empties the map; a reopened window starts empty.
    Broadcast(MAPSETTRAJECTORY_KEY, route(), true);
    EXPECT_TRUE(titleIs(QStringLiteral("Map : 10.99.3.2")));
    Broadcast(MAPCLEAR_KEY, {}, true);
    EXPECT_TRUE(titleIs(QStringLiteral("Map")));
    EXPECT_TRUE(window->m_paths_view->m_layer->m_routes.isEmpty());
    Broadcast(MAPSETTRAJECTORY_KEY, route(), true);
    EXPECT_TRUE(titleIs(QStringLiteral("Map : 10.99.3.2")));
    window->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(MapWindow::shared(), nullptr);
    window = MapWindow::showMapWindow();
    EXPECT_EQ(window->title(), QStringLiteral("Map"));
    EXPECT_TRUE(window->m_paths_view->m_layer->m_routes.isEmpty());
}

TEST_F(MapWindowTest, ProjectionMenu)
{
    auto usesMiller = [&] {
        return dynamic_cast<const Miller *>(window->m_world.get()) != nullptr;
    };
    ASSERT_FALSE(usesMiller());
    const WorldMap *before = window->m_world.get();
    window->m_use_mercator->trigger(); // the checked one: nothing changes
    QTest::qWait(200);
    EXPECT_EQ(window->m_world.get(), before);
    EXPECT_TRUE(window->m_use_mercator->isChecked());
    window->m_use_miller->trigger();
    EXPECT_TRUE(apptest::waitFor(usesMiller, 3000));
    EXPECT_TRUE(window->m_use_miller->isChecked());
    EXPECT_FALSE(window->m_use_mercator->isChecked());
    window->m_use_mercator->trigger();
    EXPECT_TRUE(apptest::waitFor([&] { return !usesMiller(); }, 3000));
    // The detail button waits for the tile map window.
    EXPECT_FALSE(window->m_show_detail->isVisible());
    // A flow monitor's port colour: the settings view gets a row for the port.
    Broadcast(MAPEDITPORTCOLOR_KEY, 8081, true);
    EXPECT_TRUE(apptest::waitFor(
        [&] { return window->m_settings_view->index_from_port(8081) >= 0; }, 10000));
    window->m_popover->close();
    EXPECT_TRUE(HelpViewer::openPage(QStringLiteral("map")));
    HelpViewer::current()->close();
}

TEST_F(MapWindowTest, TheDesktopPictureShowsTheLatestRouteAtMostOncePerInterval)
{
    window->m_desktop_interval_ms = 2000;
    // Lines about 3 points wide, so that the route survives the picture's scaling to the screen.
    window->m_settings_view->m_linewidth->setDoubleValue(0.5);
    Preferences::shared().prefsDesktop->m_provider = PreferencesDesktop::kProviderMap;
    Broadcast(MAPSETTRAJECTORY_KEY, route(), true);
    EXPECT_TRUE(titleIs(QStringLiteral("Map : 10.99.3.2")));
    // Three asks at once: at most one picture now, the rest wait for the interval's end, when
    // one more picture shows the latest state.
    const int before = window->m_desktop_renders;
    window->mapAsDesktop();
    window->mapAsDesktop();
    window->mapAsDesktop();
    const int now = window->m_desktop_renders;
    EXPECT_LE(now - before, 1);
    EXPECT_TRUE(apptest::waitFor([&] { return window->m_desktop_renders == now + 1; }, 8000));
    EXPECT_GE(window->m_desktop_renders, 1);

    auto magentaIn = [](const QImage &image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                n += c.red() > 180 && c.blue() > 180 && c.green() < 90;
            }
        return n;
    };
    EXPECT_GT(magentaIn(window->renderMap()), 100);
    const QImage png(Desktop::shared().imagePath());
    ASSERT_FALSE(png.isNull());
    EXPECT_GT(magentaIn(png), 20);

    // Another provider ends the desktop picture.
    Preferences::shared().prefsDesktop->m_provider = PreferencesDesktop::kProviderDefault;
    window->mapAsDesktop();
    EXPECT_FALSE(window->m_desktop);
}

} // namespace

PATHLARK_APP_TEST_MAIN()
