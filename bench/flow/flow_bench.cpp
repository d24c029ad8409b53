// Packets per second through flow_make + flow_merge with a given number of live flows (frames
// in random order over the flows), one call per packet or one flow_merge_many per burst of
// packets, optionally with a second thread that walks the whole set with flow_foreach once a
// second as the flow table does; and bytes of heap per live flow.
#include "nadr.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{

constexpr size_t kFrameLen = 74; // Ethernet + IPv4 + TCP header: what a 128-byte snap keeps
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 1};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 2};

// The Ethernet/IPv4/TCP frame of flow i, written into f the way the kernel writes a captured
// frame into the loop's buffer (so it is in cache when flow_make reads it). Flows differ in
// remote address and port; odd flows arrive, even ones leave.
void writeFrame(uint8_t *f, size_t i)
{
    const bool in = i & 1;
    memcpy(f, in ? kOwn : kPeer, 6);
    memcpy(f + 6, in ? kPeer : kOwn, 6);
    uint8_t *ip = f + 14;
    ip[13] = static_cast<uint8_t>(i >> 16);
    ip[14] = static_cast<uint8_t>(i >> 8);
    ip[15] = static_cast<uint8_t>(i);
    ip[20] = static_cast<uint8_t>((1024 + i % 50000) >> 8);
    ip[21] = static_cast<uint8_t>(1024 + i % 50000);
}

std::vector<uint8_t> templateFrame()
{
    std::vector<uint8_t> f(kFrameLen, 0);
    f[12] = 0x08;
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45;
    ip[2] = 0x05;
    ip[3] = 0xdc; // 1500 bytes
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10;
    ip[16] = 192;
    ip[17] = 168;
    ip[18] = 1;
    ip[19] = 2;
    ip[22] = 0x01;
    ip[23] = 0xbb; // 443
    return f;
}

// A walk of the set every second on its own thread, as the display refresh does.
class Walker
{
public:
    explicit Walker(flowset *set) : m_set(set), m_thread([this] { run(); }) {}
    ~Walker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }
    int walks() const { return m_walks; }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            lock.unlock();
            uint64_t bytes = 0;
            flow_foreach(m_set, 0x1f, &bytes, [](void *c, flow_t f) {
                *static_cast<uint64_t *>(c) += f.bytes_in + f.bytes_out;
            });
            benchmark::DoNotOptimize(bytes);
            ++m_walks;
            lock.lock();
            m_cond.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; });
        }
    }

    flowset *m_set;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stop = false;
    std::atomic<int> m_walks{0};
    std::thread m_thread;
};

void BM_MakeAndMerge(benchmark::State &state)
{
    const size_t flows = static_cast<size_t>(state.range(0));
    const bool walk = state.range(1) != 0;
    const bool both = state.range(2) != 0;
    const size_t burst = static_cast<size_t>(state.range(3));
    std::vector<uint8_t> frame = templateFrame();
    std::mt19937 rng(1);
    std::vector<uint32_t> order(1 << 20);
    for (uint32_t &o : order)
        o = static_cast<uint32_t>(rng() % flows);

    flowset *set = flowset_new();
    bpf_packet_data pkt = {};
    pkt.frame = frame.data();
    pkt.dlt = NADR_DLT_EN10MB;
    pkt.len = kFrameLen;
    pkt.pid = -1;
    gettimeofday(&pkt.rx, nullptr);
    flow_t flow;
    // Every flow live before measuring.
    for (size_t i = 0; i < flows; ++i) {
        writeFrame(frame.data(), i);
        flow_make(0, kOwn, &pkt, &flow);
        flow_merge(set, both, &flow);
    }
    {
        std::unique_ptr<Walker> walker(walk ? new Walker(set) : nullptr);
        size_t n = 0;
        std::vector<flow_t> made(burst);
        for (auto _ : state) {
            for (flow_t &f : made) {
                writeFrame(frame.data(), order[n++ & (order.size() - 1)]);
                pkt.rx.tv_usec = static_cast<suseconds_t>(n & 0xfffff) % 1000000;
                flow_make(0, kOwn, &pkt, &f);
            }
            if (burst == 1)
                flow_merge(set, both, made.data());
            else
                flow_merge_many(set, both, made.data(), burst, 0);
        }
        if (walker)
            state.counters["walks"] = walker->walks();
    }
    int count = 0;
    flow_stats(set, &count);
    state.counters["live_flows"] = count;
    state.counters["pkts_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * burst), benchmark::Counter::kIsRate);
    flowset_delete(set);
}

// Heap bytes held by a set of N live flows, per flow.
void BM_BytesPerFlow(benchmark::State &state)
{
    const size_t flows = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> frame = templateFrame();
    double per_flow = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        flowset *set = flowset_new();
        bpf_packet_data pkt = {};
        pkt.frame = frame.data();
        pkt.dlt = NADR_DLT_EN10MB;
        pkt.len = kFrameLen;
        pkt.pid = -1;
        flow_t flow;
        for (size_t i = 0; i < flows; ++i) {
            writeFrame(frame.data(), i);
            flow_make(0, kOwn, &pkt, &flow);
            flow_merge(set, 0, &flow);
        }
        const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
        per_flow = static_cast<double>(after - before) / static_cast<double>(flows);
        flowset_delete(set);
    }
    state.counters["bytes_per_flow"] = per_flow;
}

} // namespace

// Arguments: live flows, walk every second (0/1), fold both directions (0/1), packets per
// merge call (1: flow_merge, more: flow_merge_many over a burst as the capture reads it).
BENCHMARK(BM_MakeAndMerge)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}, {0}, {1, 16}})
    ->Args({100000, 1, 1, 1})
    ->Args({100000, 1, 1, 16})
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK(BM_BytesPerFlow)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(3);

BENCHMARK_MAIN();
