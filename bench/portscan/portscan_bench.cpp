// Port scans from a client namespace of a target namespace (ICMP rate limits off), beside nmap
// on the same ports in the same run: TCP 1-1024 with every port answering at a 50 µs probe
// delay, UDP 1-256 with every port closed, and TCP 1-1024 with the panel's defaults (2 s
// time-out, 3 sweeps, 500 µs) and two dropped ports; and how soon a Stop in the wait for a
// dropped port ends the scan.
#include "HelperProcess.h"
#include "PathlarkHelper.h"
#include "ScanLab.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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

// From Stop to the scan's end, the cancel line written, in the sweep (TCP) or the port's
// wait for ICMP (UDP) on a dropped port with a 30 s time-out.
void BM_PathlarkStopInWait(benchmark::State &state)
{
    const bool tcp = state.range(0) != 0;
    const QString wait = tcp ? QStringLiteral("Scanning for open ports")
                             : QStringLiteral("Waiting for ICMP response: 1000");
    testnet::run(lab->target.exec() + "nft add rule inet portscanlab in " +
                 (tcp ? "tcp" : "udp") + " dport 1000 drop");
    for (auto _ : state) {
        scanlab::ScanRun run(scanlab::TARGET4, 1000, 1000, tcp);
        run.opts->scan_timeout = 30;
        std::atomic<bool> waiting{false};
        run.onStatus = [&](const QString &text) {
            if (text == wait) {
                waiting = true;
            }
        };
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            while (!waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Well into the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopped = std::chrono::steady_clock::now();
            run.stop(true);
        });
        run.run();
        stopper.join();
        if (!run.text().endsWith(QStringLiteral("Port Scan cancelled by user: "))) {
            state.SkipWithError("no cancel line");
        }
        state.SetIterationTime(std::chrono::duration<double>(run.end() - stopped).count());
    }
    testnet::run(lab->target.exec() + "nft flush chain inet portscanlab in");
}

BENCHMARK(BM_PathlarkStopInWait)
    ->ArgName("tcp")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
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
