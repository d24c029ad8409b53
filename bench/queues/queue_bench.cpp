// Closures through the serial queues of the shared pool: each iteration queues 10,000 small
// closures spread over `queues` queues and waits until every one has run. Every tool's work
// (refreshes, lookups, the bus, tool runs) goes this way, so its cost per closure is the pool's
// share of theirs.
#include "WrapDispatchQueue.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace
{
void BM_QueueClosures(benchmark::State &state)
{
    constexpr int kClosures = 10000;
    const auto count = size_t(state.range(0));
    std::vector<WrapDispatchQueue> queues;
    // Each queue's own tally: its closures run one at a time.
    std::vector<uint64_t> sums(count);
    for (size_t q = 0; q < count; ++q)
        queues.emplace_back(QStringLiteral("bench.queue.%1").arg(q));
    std::mutex mutex;
    std::condition_variable cond;
    size_t left = 0; // queues whose closures have not all run
    for (auto _ : state) {
        left = count;
        for (int i = 0; i < kClosures; ++i) {
            const size_t q = size_t(i) % count;
            const bool last = i + int(count) >= kClosures;
            queues[q].async([&, q, i, last] {
                sums[q] += uint64_t(i);
                if (!last)
                    return;
                std::lock_guard<std::mutex> hold(mutex);
                if (--left == 0)
                    cond.notify_all();
            });
        }
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return left == 0; });
    }
    benchmark::DoNotOptimize(sums.data());
    state.SetItemsProcessed(int64_t(state.iterations()) * kClosures);
}
} // namespace

BENCHMARK(BM_QueueClosures)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
