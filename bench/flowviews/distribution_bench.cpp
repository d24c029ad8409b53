// The flow distribution on the capture threads: flowBatch per call for an ICMP flow, a flow of
// another port and a flow of the chosen port, with 1 and 4 sender threads; the longest time a
// sender waits for m_mutex while a batch of 10k or 100k (the cap) flows is analysed; and a
// flood of a million one-way flows with random source ports, which must stay within the caps
// (peak memory reported).
#include "FlowDistributionData.h"
#include "FlowDistributionEngine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
using Engine = FlowDistributionEngine;
using Clock = std::chrono::steady_clock;

Flow packet(int prot, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, int64_t usec)
{
    flow_t f{};
    f.hdr.src_ip = nadr_make(AF_INET, &src);
    f.hdr.dst_ip = nadr_make(AF_INET, &dst);
    f.hdr.prot = prot;
    f.hdr.src_port = sport;
    f.hdr.dst_port = dport;
    f.ts_start = f.ts_end = timeval{time_t(usec / 1000000), suseconds_t(usec % 1000000)};
    return Flow(f);
}

const uint32_t kClient = htonl(0x0a630102); // 10.99.1.2
const uint32_t kServer = htonl(0x0a630101); // 10.99.1.1
const int64_t kT = 1700000000LL * 1000000;

Engine &shared()
{
    static Engine e;
    return e;
}

// kind 0: ICMP (no lock), 1: UDP of another port (lock, port test), 2: UDP of the port (append).
void BM_FlowBatch(benchmark::State &state)
{
    Engine &e = shared();
    if (state.thread_index() == 0) {
        e.setControls(Engine::Controls{});
        e.analyseFlowBatch(); // an empty batch to begin with, outside the timing
    }
    const int kind = int(state.range(0));
    const Flow f = kind == 0   ? packet(1, kClient, 0, kServer, 0, kT)
                   : kind == 1 ? packet(17, kClient, 40000, kServer, 443, kT)
                               : packet(17, kClient, 40000, kServer, 53, kT);
    const QString source = QStringLiteral("Ethernet (eth0)");
    for (auto _ : state)
        e.flowBatch(source, f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowBatch)->ArgName("kind")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();
// Appends of the chosen port stay within the batch cap (100,000 flows over all threads). A tick's
// worth that the batch keeps memory for (4,096 flows; the repetitions after the first reuse it),
// and a whole cap of fresh memory.
BENCHMARK(BM_FlowBatch)
    ->ArgName("kind")
    ->Arg(2)
    ->Threads(1)
    ->Iterations(4096)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_FlowBatch)
    ->ArgName("kind")
    ->Arg(2)
    ->Threads(4)
    ->Iterations(1024)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_FlowBatch)->ArgName("kind")->Arg(2)->Threads(1)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_FlowBatch)->ArgName("kind")->Arg(2)->Threads(4)->Iterations(25000)->UseRealTime();

// A batch of n flows (queries and answers) is analysed on the queue while one sender keeps
// appending: the longest single flowBatch call is the sender's wait.
// The times of single flowBatch calls of the chosen port, made for as long as `more` holds.
std::vector<double> timedCalls(Engine &e, const std::function<bool()> &more)
{
    std::vector<double> us;
    const Flow f = packet(17, kClient, 50000, kServer, 53, kT);
    while (more()) {
        const auto t0 = Clock::now();
        e.flowBatch(QStringLiteral("eth1"), f);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void BM_SenderWaitDuringAnalysis(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::vector<double> during, idle;
    double worstAnalysis = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Engine e;
        e.setControls(Engine::Controls{});
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t client = htonl(0x0a630000u + uint32_t(i / 30000));
            const uint16_t port = uint16_t(1024 + i / 2 % 30000);
            e.flowBatch(QStringLiteral("eth0"),
                        i % 2 == 0 ? packet(17, client, port, kServer, 53, kT)
                                   : packet(17, kServer, 53, client, port, kT + 1000 + i));
        }
        std::atomic<bool> done{false};
        double analysis = 0;
        state.ResumeTiming();
        std::thread analyser([&] {
            const auto t0 = Clock::now();
            e.queue().sync([&] { e.analyseFlowBatch(); });
            analysis = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            done = true;
        });
        size_t calls = 0;
        const std::vector<double> d = timedCalls(e, [&] { return !done || ++calls < 1000; });
        analyser.join();
        during.insert(during.end(), d.begin(), d.end());
        // As many calls with no analysis running: what scheduling alone costs on this machine.
        size_t left = d.size();
        const std::vector<double> i = timedCalls(e, [&] { return left-- > 0; });
        idle.insert(idle.end(), i.begin(), i.end());
        worstAnalysis = std::max(worstAnalysis, analysis);
    }
    state.counters["analysis_us"] = worstAnalysis;
    state.counters["p999_wait_us"] = quantile(during, 0.999);
    state.counters["max_wait_us"] = quantile(during, 1.0);
    state.counters["idle_p999_us"] = quantile(idle, 0.999);
    state.counters["idle_max_us"] = quantile(idle, 1.0);
}
BENCHMARK(BM_SenderWaitDuringAnalysis)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

long maxRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A million queries from random source ports and addresses that nobody answers, delivered as
// a flood between display ticks.
void BM_OneWayFlood(benchmark::State &state)
{
    const long before = maxRssKiB();
    size_t waiting = 0;
    Engine::Drops drops;
    for (auto _ : state) {
        Engine e;
        e.setControls(Engine::Controls{});
        std::mt19937 rng(7);
        for (int i = 0; i < 1000000; ++i) {
            e.flowBatch(QStringLiteral("eth0"), packet(17, htonl(0x0a630000u | (rng() & 0xffff)),
                                                       uint16_t(rng()), kServer, 53, kT + i));
            if (i % 250000 == 249999)
                e.display(); // a tick every quarter of the flood
        }
        e.display();
        waiting = e.m_flows.size();
        drops = e.drops();
    }
    state.counters["waiting"] = double(waiting);
    state.counters["dropped_batch"] = double(drops.batch);
    state.counters["dropped_waiting"] = double(drops.waiting);
    state.counters["peak_rss_MiB"] = double(maxRssKiB()) / 1024.0;
    state.counters["rss_growth_MiB"] = double(maxRssKiB() - before) / 1024.0;
}
BENCHMARK(BM_OneWayFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
