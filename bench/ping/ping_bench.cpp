// The ping's work for one probe after `n` probes already recorded: counting it in the
// statistics, keeping its line and rebuilding the text that replaces the output. The goal is a
// cost that stays flat as a continuous run grows to 100,000 probes (the text keeps the last
// 10,000 lines, the statistics are running sums). For contrast, formatting the whole result
// list again, which grows with the run.
#include "Ping.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{

trace_result_t result(uint64_t i)
{
    trace_result_t r{};
    r.seq = int16_t(uint16_t(i));
    r.bytes_tx = 112;
    r.time_tx = {1000, 0};
    r.time_rx = {1000, suseconds_t(10000 + (i * 7919) % 3000)};
    r.from_ip.family = AF_INET;
    inet_pton(AF_INET, "10.99.3.2", r.from_ip.addr);
    r.response = i % 20 == 19 ? TRACE_TIMEOUT : TRACE_REACHED;
    return r;
}

void BM_PerProbe(benchmark::State &state)
{
    const auto n = uint64_t(state.range(0));
    auto opts = std::make_shared<ping_opts>();
    opts->hostName = QStringLiteral("10.99.3.2");
    opts->payload = 64;
    opts->show_jitter = true;
    TraceContext ctx;
    ctx.address = result(0).from_ip;
    ctx.source_interface = QStringLiteral("eth0");
    ctx.source_address = QStringLiteral("10.99.1.2");
    QString shown;
    ctx.setText = [&shown](const QString &text, bool append) {
        shown = append ? shown + text : text;
    };
    Ping ping(std::move(ctx), opts);
    uint64_t i = 0;
    for (; i < n; ++i) {
        ping.addResult(result(i));
    }
    for (auto _ : state) {
        ping.record(result(i++));
        benchmark::DoNotOptimize(shown.size());
    }
    state.counters["kept_lines"] = double(ping.keptLines());
}
// A fixed number of probes per size, so that the list stays near the size it names.
BENCHMARK(BM_PerProbe)
    ->Iterations(500)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_FormatWholeList(benchmark::State &state)
{
    const auto n = size_t(state.range(0));
    ping_opts opts;
    opts.show_jitter = true;
    std::vector<trace_result_t> results;
    for (size_t i = 0; i < n; ++i) {
        results.push_back(result(i));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ping::formatPingOutput(results, opts).size());
    }
}
BENCHMARK(BM_FormatWholeList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
