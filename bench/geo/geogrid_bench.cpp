// findNearest over a grid of 50,000 places: spread over the globe (nine cells answer) and
// crowded into one region with an empty rest (most searches fall back to the whole grid).
#include <benchmark/benchmark.h>

#include <random>

#include <QTemporaryDir>

#include "GeoGrid.h"

namespace
{

void fill(GeoGrid &grid, int count, double latLo, double latHi, double lngLo, double lngHi)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> lat(latLo, latHi), lng(lngLo, lngHi);
    for (int i = 0; i < count; ++i) {
        PlaceRec p;
        p.latitude = lat(rng);
        p.longitude = lng(rng);
        p.country_code = "XX";
        p.city = QString::number(i);
        grid.addPlace(p);
    }
}

void BM_FindNearestSpread(benchmark::State &state)
{
    QTemporaryDir dir;
    GeoGrid grid(dir.filePath("cache"), dir.filePath("none"));
    fill(grid, int(state.range(0)), -90, 90, -180, 180);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lat(-90, 90), lng(-180, 180);
    for (auto _ : state)
        benchmark::DoNotOptimize(grid.findNearest(LatLong(lat(rng), lng(rng))));
    state.counters["places"] = grid.placeCount();
}
BENCHMARK(BM_FindNearestSpread)->Arg(50000);

void BM_FindNearestFallback(benchmark::State &state)
{
    QTemporaryDir dir;
    GeoGrid grid(dir.filePath("cache"), dir.filePath("none"));
    fill(grid, int(state.range(0)), 35, 60, -10, 30); // Europe only
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lat(-60, 0), lng(-180, -60); // far from it
    for (auto _ : state)
        benchmark::DoNotOptimize(grid.findNearest(LatLong(lat(rng), lng(rng))));
    state.counters["places"] = grid.placeCount();
}
BENCHMARK(BM_FindNearestFallback)->Arg(50000);

} // namespace

BENCHMARK_MAIN();
