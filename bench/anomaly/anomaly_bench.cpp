// Microseconds per packet through NetworkAnomaly::action with layers [41, 16, 1] and 11 classes,
// the per-packet line going to /dev/null: while it trains (every packet a back-propagation step)
// and while it only scores. The goal for scoring is the capture's best per-packet time, 1.4 us.
#include "NetworkAnomaly.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <fstream>
#include <random>
#include <vector>

namespace
{
struct Frames {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<bpf_packet_data> packets;
};

// Ethernet IPv4 and IPv6 frames with random header bytes, 50 us to 20 ms apart.
Frames frames(size_t n)
{
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> byte(0, 255), gap(50, 20000);
    Frames out;
    out.bytes.resize(n);
    timeval t{1700000000, 0};
    for (size_t i = 0; i < n; ++i) {
        const bool v6 = i % 3 == 0;
        std::vector<uint8_t> &f = out.bytes[i];
        f.resize(14 + (v6 ? 48 : 28));
        for (uint8_t &b : f)
            b = uint8_t(byte(gen));
        f[12] = v6 ? 0x86 : 0x08, f[13] = v6 ? 0xDD : 0x00;
        t.tv_usec += gap(gen);
        t.tv_sec += t.tv_usec / 1000000;
        t.tv_usec %= 1000000;
        out.packets.push_back({f.data(), int32_t(f.size()), 1, -1, t});
    }
    return out;
}

NNRandom seeded()
{
    auto gen = std::make_shared<std::mt19937>(3);
    return [gen] { return std::uniform_int_distribution<uint32_t>(0, 4294967294U)(*gen); };
}

void run(benchmark::State &state, bool training)
{
    static const Frames input = frames(4096);
    std::ofstream devnull("/dev/null");
    NetworkAnomaly detector({41, 16, 1}, 11, seeded(), &devnull);
    detector.m_training = training;
    detector.m_count = training ? 0 : NetworkAnomaly::trainingPackets();
    detector.setRunning(true);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(detector.action(&input.packets[i]));
        i = (i + 1) % input.packets.size();
    }
    state.counters["per_packet"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AnomalyTraining(benchmark::State &state)
{
    run(state, true);
}
void BM_AnomalyScoring(benchmark::State &state)
{
    run(state, false);
}
} // namespace

BENCHMARK(BM_AnomalyTraining);
BENCHMARK(BM_AnomalyScoring);
BENCHMARK_MAIN();
