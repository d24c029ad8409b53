// The cost of the helper's log budget on every line a client causes: a line admitted (each past
// the interval of the ones before), a line counted against its uid, and a line past the total
// of many uids counted in the pool. No line is written: the budget alone is measured.
#include "HelperLog.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{

helper::LineBudget::Config clientConfig(std::chrono::milliseconds interval)
{
    // As the helper's ClientLog: requests and records, 20 count lines an interval.
    return {{{5, 50}, {100, 1000}}, {0, 0, 1, 1, 1, 1, 1, 1}, 20, interval};
}

// Every line admitted: the interval is so short that each line's budget has come back.
void BM_LineAdmitted(benchmark::State &state)
{
    helper::LineBudget budget(clientConfig(std::chrono::milliseconds(0)),
                              [](const helper::LineBudget::Summary &) {});
    uid_t uid = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(budget.admit(1000 + (uid++ & 63), 2));
}
BENCHMARK(BM_LineAdmitted);

// One uid past its allowance: each line counted against it.
void BM_LineCountedForItsUid(benchmark::State &state)
{
    helper::LineBudget budget(clientConfig(std::chrono::seconds(3600)),
                              [](const helper::LineBudget::Summary &) {});
    for (auto _ : state)
        benchmark::DoNotOptimize(budget.admit(1000, 2));
}
BENCHMARK(BM_LineCountedForItsUid);

// Many uids past the total: each line counted in the pool.
void BM_LinePastTheTotal(benchmark::State &state)
{
    helper::LineBudget budget(clientConfig(std::chrono::seconds(3600)),
                              [](const helper::LineBudget::Summary &) {});
    uid_t uid = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(budget.admit(1000 + (uid++ % 4000), 0));
}
BENCHMARK(BM_LinePastTheTotal);

} // namespace

BENCHMARK_MAIN();
