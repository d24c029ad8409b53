// Port scans from a client namespace of a target namespace (ICMP rate limits off), beside nmap
// on the same ports in the same run: TCP 1-1024 with every port answering at a 50 µs probe
// delay, UDP 1-256 with every port closed, and TCP 1-1024 with the panel's defaults (2 s
// time-out, 3 sweeps, 500 µs) and two dropped ports.
#include "HelperProcess.h"
#include "PathlarkHelper.h"
#include "ScanLab.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{

scanlab::Lab *lab = nullptr;

void scan(benchmark::State &state, bool tcp, uint16_t last, uint32_t delay, int timeout,
          int sweeps, int64_t wantAnswers)
{
    int64_t answers = 0, sent = 0;
    for (auto _ : state) {
        scanlab::ScanRun run(scanlab::TARGET4, 1, last, tcp);
        run.opts->probe_delay = delay;
        run.opts->scan_timeout = timeout;
        run.opts->scan_max_retry = sweeps;
        run.run();
        answers = run.scan().responses();
        sent = run.scan().probesSent();
        if (answers != wantAnswers) {
            state.SkipWithError("not every port answered");
        }
    }
    state.counters["answers"] = double(answers);
    state.counters["probes"] = double(sent);
}

void nmap(benchmark::State &state, const std::string &args, uint16_t last)
{
    for (auto _ : state) {
        const auto states = scanlab::nmapStates(args, scanlab::TARGET4, 1, last);
        if (states.size() != last) {
            state.SkipWithError("nmap failed");
        }
    }
}

void dropTwo(bool on)
{
    testnet::run(lab->target.exec() +
                 (on ? "nft add rule inet portscanlab in tcp dport '{ 1000, 1001 }' drop"
                     : "nft flush chain inet portscanlab in"));
}

void BM_PathlarkTcp1024(benchmark::State &state)
{
    scan(state, true, 1024, 50, 2, 3, 1024);
}
void BM_NmapTcp1024(benchmark::State &state)
{
    nmap(state, "-sS -T4", 1024);
}
void BM_PathlarkUdp256Closed(benchmark::State &state)
{
    scan(state, false, 256, 50, 2, 3, 256);
}
void BM_NmapUdp256Closed(benchmark::State &state)
{
    nmap(state, "-sU -T4", 256);
}
void BM_PathlarkTcpDefaultsTwoFiltered(benchmark::State &state)
{
    dropTwo(true);
    scan(state, true, 1024, 500, 2, 3, 1022);
    dropTwo(false);
}
void BM_NmapTcpTwoFiltered(benchmark::State &state)
{
    dropTwo(true);
    nmap(state, "-sS -T4", 1024);
    dropTwo(false);
}

BENCHMARK(BM_PathlarkTcp1024)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_NmapTcp1024)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PathlarkUdp256Closed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_NmapUdp256Closed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PathlarkTcpDefaultsTwoFiltered)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_NmapTcpTwoFiltered)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    scanlab::Lab l({}, {});
    lab = &l;
    scanlab::Services services(l.target.name(), {22, 80, 443}, {});
    helpertest::HelperProcess h(l.client.name());
    // Every thread the scans start is made from this one, so all of them work in the client.
    testnet::Enter in(l.client.name());
    PathlarkHelper::shared().start(QString::fromStdString(h.socket()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PathlarkHelper::shared().shutdown();
    return 0;
}
