// LRUDictionary writes at 1k, 10k and 100k entries: rewriting an existing key (it becomes the
// newest), and the steady state of a cache purged by age (insert one, drop the oldest). For
// contrast, the same rewrite on an order kept as an array scanned for the key.
#include "LRUDictionary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace
{
// Keys spread over the table so that rewrites do not always hit the newest end.
uint32_t keyAt(uint64_t i, uint32_t n)
{
    return uint32_t((i * 2654435761u) % n);
}

void BM_Rewrite(benchmark::State &state)
{
    const auto n = uint32_t(state.range(0));
    LRUDictionary<uint32_t, uint64_t> d;
    for (uint32_t k = 0; k < n; ++k) {
        d.set(k, k);
    }
    uint64_t i = 0;
    for (auto _ : state) {
        d.set(keyAt(i, n), i);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_InsertAndPurgeOldest(benchmark::State &state)
{
    const auto n = uint32_t(state.range(0));
    LRUDictionary<uint32_t, uint64_t> d;
    uint32_t next = 0;
    for (; next < n; ++next) {
        d.set(next, next);
    }
    for (auto _ : state) {
        d.set(next, next);
        const uint32_t limit = next - n; // keep the newest n entries
        d.delete_until([&](uint32_t, uint64_t written) { return written > limit; });
        ++next;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The array-ordered form: a write scans and shifts the order array.
void BM_RewriteArrayOrder(benchmark::State &state)
{
    const auto n = uint32_t(state.range(0));
    std::unordered_map<uint32_t, uint64_t> dict;
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < n; ++k) {
        dict[k] = k;
        order.push_back(k);
    }
    uint64_t i = 0;
    for (auto _ : state) {
        const uint32_t key = keyAt(i, n);
        dict[key] = i;
        auto it = std::find(order.begin(), order.end(), key);
        if (it != order.end()) {
            order.erase(it);
        }
        order.push_back(key);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
} // namespace

BENCHMARK(BM_Rewrite)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_InsertAndPurgeOldest)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_RewriteArrayOrder)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK_MAIN();
