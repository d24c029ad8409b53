// locate on the cache-hit path with 10,000 and 100,000 cached networks. The cache is filled
// through the database path from the embedded GeoLite2 City database (consecutive /24
// networks from 1.0.0.0); the timed loop asks for those networks again in a scattered order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include <QTemporaryDir>

#include "GeoLocation.h"

#ifndef PATHLARK_GEOLITE_DB
#define PATHLARK_GEOLITE_DB "/usr/local/share/pathlark/GeoLite2-City.mmdb"
#endif

namespace
{

nadr network(uint32_t i)
{
    nadr a{};
    a.family = AF_INET;
    const uint32_t v = 0x01000000u + (i << 8);
    a.addr[0] = uint8_t(v >> 24);
    a.addr[1] = uint8_t(v >> 16);
    a.addr[2] = uint8_t(v >> 8);
    return a;
}

void BM_LocateCacheHit(benchmark::State &state)
{
    if (mmdb_open(PATHLARK_GEOLITE_DB) != 0) {
        state.SkipWithError("no GeoLite2 City database (scripts/fetch-geolite.sh)");
        return;
    }
    QTemporaryDir dir;
    GeoLocation geo(std::make_unique<GeoGrid>(dir.filePath("cache"), QString()));
    const int count = int(state.range(0));
    int located = 0;
    for (int i = 0; i < count; ++i)
        located += geo.locate(network(uint32_t(i)), 24, 1000) ? 1 : 0;
    mmdb_close(); // every further answer must come from the cache
    std::vector<uint32_t> order(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        order[size_t(i)] = uint32_t(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(geo.locate(network(order[k]), 24, 1000));
        if (++k == order.size())
            k = 0;
    }
    const LocationStats s = geo.get_stats();
    state.counters["networks"] = double(s.m_networks);
    state.counters["located"] = located;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocateCacheHit)->Arg(10000)->Arg(100000);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir xdg;
    qputenv("XDG_CACHE_HOME", xdg.filePath("cache").toUtf8());
    qputenv("XDG_STATE_HOME", xdg.filePath("state").toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
