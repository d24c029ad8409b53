// Packets per second through FlowCollector::action -> MakeFlow_BPF -> a delegate that does the
// flow monitor's per-flow work (FlowSet::addFlow, MACdataStats::addFlow), over 1k and 100k
// distinct flows; and NetFlow CSV lines per second, 100,000 lines in 64 KiB chunks, with the
// time of one full burst of the collector's default cache (16,411 lines).
#include "FlowCollector.h"
#include "FlowSet.h"
#include "MACdataStats.h"
#include "NetflowReader.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace
{
class EngineWork : public FlowCollectorDelegate
{
public:
    EngineWork() { set.start(); }
    void addFlow(const Flow &flow) override
    {
        set.addFlow(flow);
        MACdataStats::shared().addFlow(flow.m_flow);
    }
    FlowSet set;
};

// n distinct UDP frames to the own hardware address.
std::vector<std::vector<uint8_t>> frames(int n)
{
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < n; ++i) {
        std::vector<uint8_t> f(14 + 28, 0);
        const uint8_t own[6] = {2, 0, 0, 0, 0, 1}, peer[6] = {2, 0, 0, 0, 0, 2};
        memcpy(f.data(), own, 6);
        memcpy(f.data() + 6, peer, 6);
        f[12] = 0x08;
        uint8_t *ip = f.data() + 14;
        ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 17;
        const uint32_t src = htonl(0x0a630000u + uint32_t(i / 60000)), dst = htonl(0x0a63ff01u);
        memcpy(ip + 12, &src, 4);
        memcpy(ip + 16, &dst, 4);
        const uint16_t port = uint16_t(1024 + i % 60000);
        ip[20] = uint8_t(port >> 8), ip[21] = uint8_t(port);
        ip[23] = 53, ip[25] = 8;
        out.push_back(std::move(f));
    }
    return out;
}

void BM_CollectorAction(benchmark::State &state)
{
    const auto all = frames(int(state.range(0)));
    auto engine = std::make_shared<EngineWork>();
    FlowCollector collector;
    collector.delegate = engine;
    // No capture behind it (no helper): only the per-packet path is measured.
    collector.start(QStringLiteral("benchnone0"), MACAddress(MACAddress::Bytes{2, 0, 0, 0, 0, 1}),
                    false);
    bpf_packet_data p{};
    p.dlt = 1;
    p.pid = -1;
    p.len = int32_t(all.front().size());
    size_t i = 0;
    for (auto _ : state) {
        p.frame = all[i].data();
        gettimeofday(&p.rx, nullptr);
        benchmark::DoNotOptimize(collector.action(&p));
        if (++i == all.size())
            i = 0;
    }
    collector.stop();
    state.counters["packets/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["flows"] = double(engine->set.stats().m_total_size);
}
BENCHMARK(BM_CollectorAction)->Arg(1000)->Arg(100000)->MinTime(2.0);

QByteArray csv(int lines)
{
    QByteArray text = "PEER_SRC_IP,SRC_IP,DST_IP,SRC_PORT,DST_PORT,PROTOCOL,TIMESTAMP_START,"
                      "TIMESTAMP_END,PACKETS,BYTES\n";
    const char *protos[] = {"tcp", "udp", "icmp"};
    for (int i = 0; i < lines; ++i)
        text += QByteArray("127.0.0.1,10.99.") + QByteArray::number(i >> 8 & 255) + '.' +
                QByteArray::number(i & 255) + ",198.18.0.1," + QByteArray::number(1024 + i % 60000) +
                ",80," + protos[i % 3] +
                ",2026-12-13 01:44:45.000000,2026-12-13 01:44:46.000000," +
                QByteArray::number(i + 1) + ',' + QByteArray::number((i + 1) * 100) + '\n';
    return text;
}

void BM_NetflowLines(benchmark::State &state)
{
    const int lines = int(state.range(0));
    const QByteArray text = csv(lines);
    int64_t records = 0;
    for (auto _ : state) {
        NetflowReader reader;
        int64_t got = 0;
        reader.prepare(QString(), [&got](flow_t) { ++got; });
        for (qsizetype at = 0; at < text.size(); at += 64 * 1024)
            reader.readData(text.mid(at, 64 * 1024));
        if (got != lines) {
            state.SkipWithError("records lost");
            return;
        }
        records += got;
    }
    state.counters["lines/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NetflowLines)->Arg(16411)->Arg(100000)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
