// The world map's drawing costs: great-circle paths for 100 long-haul two-point routes at a
// drawing width of 1600 (goal: 4 ms for all), and one resize step of the world picture view at
// 1600 x 900, rescaling the Mercator picture and painting it (goal: one frame, 16 ms).
#include "GreatCircle.h"
#include "MapWorldView.h"
#include "Path.h"
#include "WorldMap.h"

#include <QApplication>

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

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
