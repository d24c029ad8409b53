// The flow usage treemap's costs. Goals: each algorithm lays out 100 items (the most a flow
// monitor sends) in under 1 ms and 1,000 in under one frame (16 ms); 10,000 finish on a worker
// thread. Items are sorted largest first, as the usage window hands them over.
#include "Treemap.h"

#include <benchmark/benchmark.h>

#include <random>
#include <thread>

namespace
{
TreemapItemList<int> sortedItems(int n)
{
    std::mt19937 rng(42);
    std::exponential_distribution<double> size(1.0 / 5000.0);
    TreemapItemList<int> list;
    for (int i = 0; i < n; ++i)
        list.append(std::make_shared<TreemapItem<int>>(i, size(rng)));
    list.sort();
    return list;
}

void BM_TreemapLayout(benchmark::State &state)
{
    const int algorithm = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const TreemapItemList<int> list = sortedItems(n);
    size_t placed = 0;
    for (auto _ : state) {
        Treemap<int> map;
        if (n > 1000) {
            // As the window would hand a list this long to a worker.
            std::thread worker([&] { map.layout(algorithm, list, TreemapRect{0, 0, 1, 1}); });
            worker.join();
        } else {
            map.layout(algorithm, list, TreemapRect{0, 0, 1, 1});
        }
        placed = map.mapItems.size();
        benchmark::DoNotOptimize(placed);
    }
    state.counters["placed"] = double(placed);
}
BENCHMARK(BM_TreemapLayout)
    ->ArgNames({"algorithm", "n"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {100, 1000, 10000}})
    ->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
