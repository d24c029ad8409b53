// The DNS name cache with 100k entries: the hit path that every display row takes on each
// refresh, and the 5-second sweep over all three caches (nothing expiring, and everything
// expiring).
#include "CacheDNS.h"
#include "Names.h"
#include "Timeval.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

constexpr int ENTRIES = 100000;

nadr addressOf(int i)
{
    const uint8_t bytes[4] = {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    return nadr_make(AF_INET, bytes);
}

// Fills the caches as lookups would: most addresses named, a tenth unknown, a name per entry.
std::vector<nadr> fill(int ttl)
{
    CacheDNS &cache = CacheDNS::shared();
    cache.flushAll();
    const timeval now = Timeval::nowTv();
    std::vector<nadr> addrs;
    addrs.reserve(ENTRIES);
    for (int i = 0; i < ENTRIES; ++i) {
        const nadr a = addressOf(i);
        const QString key = *Names::addressToString(a);
        const QString name = QStringLiteral("host%1.example.net").arg(i);
        cache.storeAddress(key, i % 10 == 0 ? key : name, now, ttl, i % 10 == 0);
        if (i % 10 != 0) {
            cache.storeName(CacheDNS::forwardKey(AF_INET, name), a, now, ttl);
        }
        addrs.push_back(a);
    }
    return addrs;
}

void BM_HitPath(benchmark::State &state)
{
    const std::vector<nadr> addrs = fill(3600);
    uint32_t x = 12345;
    for (auto _ : state) {
        x = x * 1664525u + 1013904223u;
        benchmark::DoNotOptimize(getHostByAddress(addrs[x % ENTRIES], 1000, true));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitPath);

void BM_HitPathFourThreads(benchmark::State &state)
{
    static std::vector<nadr> addrs;
    if (state.thread_index() == 0) {
        addrs = fill(3600);
    }
    uint32_t x = 777u + uint32_t(state.thread_index());
    for (auto _ : state) {
        x = x * 1664525u + 1013904223u;
        benchmark::DoNotOptimize(getHostByAddress(addrs[x % ENTRIES], 1000, true));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitPathFourThreads)->Threads(4)->UseRealTime();

void BM_SweepNothingExpires(benchmark::State &state)
{
    fill(3600);
    for (auto _ : state) {
        CacheDNS::shared().doCleanCaches();
    }
    state.counters["entries"] = double(ENTRIES + ENTRIES * 9 / 10);
}
BENCHMARK(BM_SweepNothingExpires)->Unit(benchmark::kMillisecond);

void BM_SweepEverythingExpires(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        fill(0);
        state.ResumeTiming();
        // Entries of ttl 0 are removed once a whole second has passed.
        Timeval::setClock([] {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            tv.tv_sec += 2;
            return tv;
        });
        CacheDNS::shared().doCleanCaches();
        state.PauseTiming();
        Timeval::resetClock();
        const DNSCacheStats s = CacheDNS::shared().m_stats();
        if (s.addr_size + s.unknown_size + s.name_size != 0) {
            state.SkipWithError("entries left after the sweep");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SweepEverythingExpires)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
