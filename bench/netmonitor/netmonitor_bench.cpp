// Cost of handing one captured packet (and one idle tick) to 1 and 3 handlers: the monitor's
// lock, the busy flag and snapshot, and the lock released around every handler call. The capture
// device is left out (a monitor whose start and stop open nothing), so the figure is the
// monitor's own overhead per record.
#include "NetworkMonitor.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{
class DetachedMonitor : public BPFMonitor
{
public:
    DetachedMonitor() : BPFMonitor(QStringLiteral("bench0"), false) {}
    intptr_t dispatch(const bpf_packet_data *p) { return handlePacketData(p, 0); }

protected:
    void startMonitor() override {}
    void stopMonitor() override {}
};

class Summer : public BPFMonitorHandler
{
public:
    intptr_t action(const bpf_packet_data *p) override
    {
        if (p->frame != nullptr)
            sum += p->frame[12] + p->len;
        else
            ++ticks;
        return 0;
    }
    uint64_t sum = 0, ticks = 0;
};

void BM_Dispatch(benchmark::State &state)
{
    DetachedMonitor monitor;
    std::vector<Summer> handlers(static_cast<size_t>(state.range(0)));
    for (Summer &h : handlers)
        monitor.addContext(&h, false);
    uint8_t frame[128];
    std::memset(frame, 0x45, sizeof frame);
    bpf_packet_data packet{};
    packet.frame = frame;
    packet.len = 128;
    packet.dlt = 1;
    packet.pid = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(monitor.dispatch(&packet));
    state.SetItemsProcessed(state.iterations());
    benchmark::DoNotOptimize(handlers.front().sum);
}
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(3);

void BM_Tick(benchmark::State &state)
{
    DetachedMonitor monitor;
    std::vector<Summer> handlers(static_cast<size_t>(state.range(0)));
    for (Summer &h : handlers)
        monitor.addContext(&h, false);
    bpf_packet_data tick{};
    tick.pid = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(monitor.dispatch(&tick));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tick)->Arg(1)->Arg(3);
} // namespace

BENCHMARK_MAIN();
