// The world map's drawing costs: great-circle paths for 100 long-haul two-point routes at a
// drawing width of 1600 (goal: 4 ms for all), one resize step of the world picture view at
// 1600 x 900, rescaling the Mercator picture and painting it (goal: one frame, 16 ms), one frame
// of the whole map (picture, night with twilight, 100 flows with accuracy rings) with every
// cache warm (goal: 16 ms) and after a new flow list, and the night's recompute and its
// re-render after a resize.
#include "GreatCircle.h"
#include "MapNightView.h"
#include "MapPathView.h"
#include "MapSettingsView.h"
#include "MapWorldView.h"
#include "Path.h"
#include "WorldMap.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

namespace
{

// 100 routes between cities on different continents (all over 5,000 km).
QList<Trajectory> longHaulRoutes()
{
    const LatLong cities[] = {{51.5, -0.1},  {40.7, -74.0}, {35.7, 139.7}, {-33.9, 151.2},
                              {-23.5, -46.6}, {1.35, 103.8}, {55.8, 37.6},  {-33.9, 18.4},
                              {19.4, -99.1}, {28.6, 77.2},  {37.8, -122.4}, {-36.8, 174.8},
                              {64.1, -21.9}, {30.0, 31.2},  {-12.0, -77.0}, {21.3, -157.8}};
    QList<Trajectory> routes;
    const int n = static_cast<int>(std::size(cities));
    for (int i = 0; routes.size() < 100; ++i) {
        const LatLong &a = cities[i % n];
        const LatLong &b = cities[(i * 7 + 3) % n];
        const double dlat = (a.m_lat - b.m_lat) * M_PI / 180;
        const double dlng = (a.m_lng - b.m_lng) * M_PI / 180;
        const double h = std::pow(std::sin(dlat / 2), 2) + std::cos(a.m_lat * M_PI / 180) *
                                                               std::cos(b.m_lat * M_PI / 180) *
                                                               std::pow(std::sin(dlng / 2), 2);
        if (2 * 6371 * std::asin(std::sqrt(h)) < 5000)
            continue;
        Trajectory t;
        t.m_points = {a, b};
        routes.append(t);
    }
    return routes;
}

void BM_GreatCircle100LongHaul(benchmark::State &state)
{
    const QList<Trajectory> routes = longHaulRoutes();
    qsizetype points = 0;
    for (auto _ : state) {
        points = 0;
        for (const Trajectory &t : routes)
            points += greatCircle(t, 1600).m_points.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_GreatCircle100LongHaul)->Unit(benchmark::kMillisecond);

void BM_WorldViewResizeStep1600x900(benchmark::State &state)
{
    const auto file = Path::resource(Mercator().image_file, QStringLiteral("jpg"));
    if (!file) {
        state.SkipWithError("no world picture among the resources");
        return;
    }
    MapWorldView view;
    view.m_image = QPixmap(*file);
    view.resize(1600, 900);
    view.show();
    QCoreApplication::processEvents();
    int step = 0;
    for (auto _ : state) {
        // Alternating widths: every step is a new size, so every paint rescales.
        view.resize(step++ % 2 == 0 ? 1599 : 1600, 900);
        view.repaint();
    }
    state.counters["width"] = view.m_scaled_image.width();
}
BENCHMARK(BM_WorldViewResizeStep1600x900)->Unit(benchmark::kMillisecond);

// The window's three views stacked at 1600 x 900 over one host.
struct MapStack {
    MapStack()
    {
        map = std::make_shared<const Mercator>();
        settings = new MapSettingsView(&host);
        settings->hide();
        settings->m_show_accuracy->setChecked(true);
        world = new MapWorldView(&host);
        night = new MapNightView(&host);
        paths = new MapPathView(&host);
        if (const auto file = Path::resource(map->image_file, QStringLiteral("jpg")))
            world->m_image = QPixmap(*file);
        night->m_map = map;
        night->m_show_twilight = true;
        paths->m_map = map;
        paths->m_settings = settings;
        resize(1600, 900);
        host.show();
        QList<Trajectory> flows;
        for (Trajectory t : longHaulRoutes()) {
            t.m_color = Qt::yellow;
            t.m_src_accuracy = 100;
            t.m_dst_accuracy = 500;
            t.m_idle = 5;
            flows.append(greatCircle(t, 1600));
        }
        MapPathView::updateFlowTrajectories(*paths->m_layer, flows, {});
        night->calcNightregion();
    }
    void resize(int w, int h)
    {
        host.resize(w, h);
        for (QWidget *v : {static_cast<QWidget *>(world), static_cast<QWidget *>(night),
                           static_cast<QWidget *>(paths)})
            v->setGeometry(0, 0, w, h);
    }
    QWidget host;
    std::shared_ptr<const WorldMap> map;
    MapSettingsView *settings;
    MapWorldView *world;
    MapNightView *night;
    MapPathView *paths;
};

void BM_MapFrame1600x900(benchmark::State &state)
{
    MapStack stack;
    QImage frame(stack.host.size(), QImage::Format_ARGB32_Premultiplied);
    stack.host.render(&frame); // warms the caches: the scaled picture, the night image
    for (auto _ : state)
        stack.host.render(&frame);
    state.counters["bands"] = stack.night->m_nightregion.size();
    state.counters["flow_points"] = [&] {
        double n = 0;
        for (const Trajectory &t : stack.paths->m_layer->m_flows)
            n += t.m_points.size();
        return n;
    }();
}
BENCHMARK(BM_MapFrame1600x900)->Unit(benchmark::kMillisecond);

void BM_MapFrameAfterFlowUpdate1600x900(benchmark::State &state)
{
    // A frame after each new flow list: the routes and flows picture is drawn again.
    MapStack stack;
    QImage frame(stack.host.size(), QImage::Format_ARGB32_Premultiplied);
    stack.host.render(&frame);
    const QList<Trajectory> flows = stack.paths->m_layer->m_flows;
    for (auto _ : state) {
        MapPathView::updateFlowTrajectories(*stack.paths->m_layer, flows, {});
        stack.host.render(&frame);
    }
}
BENCHMARK(BM_MapFrameAfterFlowUpdate1600x900)->Unit(benchmark::kMillisecond);

void BM_NightRecompute1600x900(benchmark::State &state)
{
    MapStack stack;
    for (auto _ : state)
        stack.night->calcNightregion();
    state.counters["bands"] = stack.night->m_nightregion.size();
}
BENCHMARK(BM_NightRecompute1600x900)->Unit(benchmark::kMillisecond);

void BM_NightAfterResize1600x900(benchmark::State &state)
{
    // What the window does on a resize: new bands for the new height, then the overlay
    // rendered again at the new size.
    MapStack stack;
    int step = 0;
    for (auto _ : state) {
        stack.resize(1600, step++ % 2 == 0 ? 899 : 900);
        stack.night->calcNightregion();
        stack.night->m_image = stack.night->makeNightzones();
    }
}
BENCHMARK(BM_NightAfterResize1600x900)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The settings view reads settings: a private folder, never the user's.
    QTemporaryDir xdg;
    setenv("XDG_CONFIG_HOME", QDir(xdg.path()).absolutePath().toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
