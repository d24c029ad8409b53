// The flow usage treemap's costs. Goals: each algorithm lays out 100 items (the most a flow
// monitor sends) in under 1 ms and 1,000 in under one frame (16 ms); 10,000 finish on a worker
// thread. Items are sorted largest first, as the usage window hands them over. The usage view
// paints 100 flows at 1600 x 1000 within one frame (16 ms).
#include "FlowUsageView.h"
#include "Treemap.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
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
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// 100 flows over the five ports of the default colour table and two others (TCP and UDP), so
// seven colours, squarified in the unit square, painted into a
// 1600 x 1000 picture; the colour pictures are made on the first pass and reused after it.
void BM_UsageViewPaint100(benchmark::State &state)
{
    std::mt19937 rng(7);
    std::exponential_distribution<double> size(1.0 / 5000.0);
    TreemapItemList<Flow> list;
    for (int i = 0; i < 100; ++i) {
        flow_t f{};
        f.hdr.src_ip.family = AF_INET;
        f.hdr.dst_ip.family = AF_INET;
        const uint32_t src = htonl(0xc6120001u);
        const uint32_t dst = htonl(0xc6120100u + uint32_t(i));
        std::memcpy(f.hdr.src_ip.addr, &src, 4);
        std::memcpy(f.hdr.dst_ip.addr, &dst, 4);
        f.hdr.prot = i % 2 ? 6 : 17;
        f.hdr.src_port = uint16_t(40000 + i);
        const uint16_t ports[] = {25, 53, 80, 123, 443, 7000, 7001};
        f.hdr.dst_port = ports[i % 7];
        list.append(std::make_shared<TreemapItem<Flow>>(Flow(f), size(rng)));
    }
    list.sort();
    Treemap<Flow> map;
    map.squarifyLayout(list, TreemapRect{0, 0, 1, 1});
    FlowUsageView view;
    view.resize(1600, 1000);
    view.m_items = map.mapItems;
    QImage target(1600, 1000, QImage::Format_RGB32);
    view.render(&target);
    for (auto _ : state) {
        view.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["pictures"] = double(view.m_images.size());
}
BENCHMARK(BM_UsageViewPaint100)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
