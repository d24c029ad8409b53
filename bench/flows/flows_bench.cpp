// Packets per second through FlowCollector::actionBurst -> flow_make ->
// FlowMonitorEngine::addFlows (the synchronous hand-over to a distribution listener,
// FlowSet::addFlows, MACdataStats::addFlows), over 1k and 100k distinct flows, in bursts of 16
// packets as the capture reads them (and of 1 and 64), with the longest hand-over of one burst;
// a flow monitor's display refresh at 10k, 100k and 1M flows,
// split into the worker's part (purge, rows chosen and made, the map's flows) and the GUI
// thread's (swap, model reset, repaint), with the longest the refresh held the flow set's lock;
// the longest hold of the flow set's lock by a purge and by an eviction at the 250,000-flow bound;
// NetFlow CSV lines per second, 100,000 lines in 64 KiB chunks, with the time of one full burst
// of the collector's default cache (16,411 lines); and how long after a NetFlow stop no nfacctd
// is left.
#include "Bus.h"
#include "FlowCollector.h"
#include "FlowDistributionData.h"
#include "FlowMonitor.h"
#include "FlowMonitorEngine.h"
#include "FlowSet.h"
#include "MACdataStats.h"
#include "ChildProcess.h"
#include "Netflow.h"
#include "NetflowReader.h"
#include "Timeval.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

namespace
{
// The response-time distribution's side of the hand-over: it takes each flow.
class DistributionListener final : public Listener
{
public:
    DistributionListener() { AddListener(FLOWDISTRIBUTION_KEY, this); }
    ~DistributionListener() override { RemoveListener(this); }
    void listenForMessage(const QString &, const BusObject &object) override
    {
        if (const auto *batch = std::any_cast<FlowDistributionBatch>(&object))
            heard.fetch_add(int64_t(batch->flows.size()), std::memory_order_relaxed);
        else if (std::any_cast<FlowDistributionData>(&object) != nullptr)
            heard.fetch_add(1, std::memory_order_relaxed);
    }
    QString listenDescription() const override { return QStringLiteral("bench distribution"); }
    std::atomic<int64_t> heard{0};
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
    const size_t burst = size_t(state.range(1));
    FlowMonitorEngine monitor;
    monitor.m_flowdb.start();
    DistributionListener distribution;
    auto collector = std::make_shared<FlowCollector>();
    collector->delegate = monitor.collectorSink();
    // No capture behind it (no helper): only the per-packet path is measured.
    collector->start(QStringLiteral("benchnone0"), MACAddress(MACAddress::Bytes{2, 0, 0, 0, 0, 1}),
                     false);
    std::vector<bpf_packet_data> packets(burst);
    for (bpf_packet_data &p : packets) {
        p.dlt = 1;
        p.pid = -1;
        p.len = int32_t(all.front().size());
    }
    size_t i = 0;
    int64_t longest = 0;
    std::vector<int64_t> holds;
    holds.reserve(1 << 20);
    for (auto _ : state) {
        // The kernel stamps each packet as it arrives; the packets of one read come together.
        timeval now;
        gettimeofday(&now, nullptr);
        for (bpf_packet_data &p : packets) {
            p.frame = all[i].data();
            p.rx = now;
            if (++i == all.size())
                i = 0;
        }
        const auto began = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(collector->actionBurst(packets.data(), burst));
        const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count();
        longest = std::max(longest, took);
        if (holds.size() < holds.capacity())
            holds.push_back(took);
    }
    // The same bursts again, each timed by this thread's processor time: the work a burst does
    // under the locks, without the time the loaded machine takes the processor away.
    int64_t cpuLongest = 0;
    for (int k = 0; k < 20000; ++k) {
        for (bpf_packet_data &p : packets) {
            p.frame = all[i].data();
            if (++i == all.size())
                i = 0;
        }
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        collector->actionBurst(packets.data(), burst);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpuLongest = std::max<int64_t>(cpuLongest, (b.tv_sec - a.tv_sec) * 1000000000 +
                                                       (b.tv_nsec - a.tv_nsec));
    }
    collector->stop();
    while (!collector->completed())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t sent = int64_t(state.iterations()) * int64_t(burst);
    state.counters["packets/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    state.counters["flows"] = double(monitor.m_flowdb.stats().m_total_size);
    // Wall time of a burst's whole hand-over (an upper bound of any one lock hold in it): the
    // 99th percentile, and the longest, which preemption on a loaded machine sets.
    state.counters["burst_max_us"] = double(longest) / 1000.0;
    if (!holds.empty()) {
        const auto at = holds.begin() + ptrdiff_t(holds.size() * 99 / 100);
        std::nth_element(holds.begin(), at, holds.end());
        state.counters["burst_p99_us"] = double(*at) / 1000.0;
    }
    state.counters["burst_cpu_max_us"] = double(cpuLongest) / 1000.0;
    if (distribution.heard.load() < sent)
        state.SkipWithError("flows missed the distribution");
    if (monitor.m_flowdb.stats().m_flows_added != sent + 20000 * int64_t(burst))
        state.SkipWithError("flows missed the flow set");
}
// Arguments: distinct flows, packets per burst.
BENCHMARK(BM_CollectorAction)
    ->Args({1000, 16})
    ->Args({100000, 16})
    ->Args({100000, 1})
    ->Args({100000, 64})
    ->MinTime(2.0);

// A monitor holding n live flows, with names off (a real name lookup per address would measure
// the name server) and the location columns hidden (no location service here).
void BM_DisplayRefresh(benchmark::State &state)
{
    const int n = int(state.range(0));
    FlowMonitor monitor;
    monitor.setDefaults(QString(), false);
    monitor.resize(1180, 620);
    monitor.show();
    monitor.form()->m_show_names->setChecked(false);
    monitor.setColumnHidden(FlowMonitor::col_id_src_locn, true);
    monitor.setColumnHidden(FlowMonitor::col_id_dst_locn, true);
    monitor.updateSortKey(FlowMonitor::col_id_bytes_in, false);
    monitor.doUpdateDisplay();
    monitor.engine().m_flowdb.setLimit(0); // the set holds all n, past the default bound
    monitor.engine().m_flowdb.start();
    const timeval now = Timeval::nowTv();
    for (int i = 0; i < n; ++i) {
        flow_t f{};
        f.hdr.src_ip = nadr_anyaddr(AF_INET);
        f.hdr.src_ip.addr[0] = 10, f.hdr.src_ip.addr[1] = 99;
        f.hdr.src_ip.addr[2] = uint8_t(i >> 8), f.hdr.src_ip.addr[3] = uint8_t(i);
        f.hdr.dst_ip = nadr_anyaddr(AF_INET);
        f.hdr.dst_ip.addr[0] = 198, f.hdr.dst_ip.addr[1] = 18, f.hdr.dst_ip.addr[3] = 1;
        f.hdr.prot = i % 3 == 0 ? 6 : 17;
        f.hdr.src_port = uint16_t(1024 + i % 60000);
        f.hdr.dst_port = uint16_t(i % 7 == 0 ? 443 : 53);
        f.packets_in = uint64_t(1 + i % 97);
        f.bytes_in = uint64_t(100 + (i * 7919) % 100000);
        f.ts_start = now;
        f.ts_end = now;
        flow_set_signature(&f);
        monitor.engine().m_flowdb.addFlow(Flow(f));
    }
    // Wall time and this thread's processor time of each part (the machine may be loaded).
    const auto cpuUsec = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    int64_t workerUsec = 0, workerCpu = 0, guiUsec = 0, guiCpu = 0, refreshes = 0;
    QTableView *table = monitor.findChild<QTableView *>();
    // The first refresh of a set this large also finds room for its copy of the records; the
    // monitor's later ones reuse it. Timed apart.
    QElapsedTimer first;
    first.start();
    monitor.engine().timertask();
    state.counters["first_worker_ms"] = double(first.nsecsElapsed()) / 1e6;
    // The refresh's result is queued to the engine, which hands it to the window.
    for (const int64_t before = monitor.refreshesDone(); monitor.refreshesDone() == before;)
        QCoreApplication::sendPostedEvents(&monitor.engine(), QEvent::MetaCall);
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        int64_t cpu = cpuUsec();
        monitor.engine().timertask(); // the worker's part, here on the benchmark's thread
        workerUsec += t.nsecsElapsed() / 1000;
        workerCpu += cpuUsec() - cpu;
        const int64_t before = monitor.refreshesDone();
        t.restart();
        cpu = cpuUsec();
        // The swap and model reset arrive as one queued call; then the table paints.
        while (monitor.refreshesDone() == before)
            QCoreApplication::sendPostedEvents(&monitor.engine(), QEvent::MetaCall);
        // Painted as the screen would be: every visible cell drawn (into a picture here).
        benchmark::DoNotOptimize(table->viewport()->grab());
        guiUsec += t.nsecsElapsed() / 1000;
        guiCpu += cpuUsec() - cpu;
        ++refreshes;
    }
    if (monitor.displayed() != FlowMonitor::kMaxRows)
        state.SkipWithError("the table is not full");
    state.counters["worker_ms"] = double(workerUsec) / 1000.0 / double(refreshes);
    state.counters["worker_cpu_ms"] = double(workerCpu) / 1000.0 / double(refreshes);
    state.counters["gui_ms"] = double(guiUsec) / 1000.0 / double(refreshes);
    state.counters["gui_cpu_ms"] = double(guiCpu) / 1000.0 / double(refreshes);
    // The longest the refresh held the lock that the capture path takes.
    state.counters["lock_hold_max_ms"] = double(monitor.longestSnapshotHold()) / 1e6;
}
BENCHMARK(BM_DisplayRefresh)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The longest hold of a flow set's lock at the default bound (250,000 flows): a purge with
// nothing to purge, a purge that erases seven eighths of the set (and so compacts it), and one
// new flow at the bound (which evicts the least recently active eighth), and the set filled from
// empty to the bound in bursts of 64 as the capture adds them. The set times each hold
// itself: hold_max_ms in wall-clock, hold_cpu_max_ms in the holder's processor time, which
// leaves out the time the holder was preempted (on a virtual machine it still holds the time the
// host took the processor away). Beside the operation a prober takes the lock every 20 us with
// a cheap call (stats(), on the same priority path as Stop and Clear), as a capture thread
// would: lock_wait_max_ms is its longest wait, hold and wake-up together.
flow_t boundFlow(int i, const timeval &end)
{
    flow_t f{};
    f.hdr.src_ip = nadr_anyaddr(AF_INET);
    f.hdr.src_ip.addr[0] = 10, f.hdr.src_ip.addr[1] = uint8_t(i >> 16);
    f.hdr.src_ip.addr[2] = uint8_t(i >> 8), f.hdr.src_ip.addr[3] = uint8_t(i);
    f.hdr.dst_ip = nadr_anyaddr(AF_INET);
    f.hdr.dst_ip.addr[0] = 198, f.hdr.dst_ip.addr[1] = 18, f.hdr.dst_ip.addr[3] = 1;
    f.hdr.prot = 17;
    f.hdr.src_port = uint16_t(1024 + i % 60000);
    f.hdr.dst_port = 53;
    f.packets_out = 1;
    f.bytes_out = 100;
    f.ts_start = f.ts_end = end;
    flow_set_signature(&f);
    return f;
}

void BM_FlowSetLockHold(benchmark::State &state)
{
    enum { PurgeNothing, PurgeMost, Evict, Fill };
    const int what = int(state.range(0));
    constexpr int kFlows = int(FlowSet::kDefaultLimit);
    int64_t longestWait = 0, longestHold = 0, longestHoldCpu = 0, opUsec = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FlowSet set;
        set.start();
        const timeval now = Timeval::nowTv();
        timeval old = now;
        old.tv_sec -= 7200;
        std::vector<Flow> flows;
        flows.reserve(kFlows);
        for (int i = 0; i < kFlows; ++i) {
            // Least recently active first; for the purge, seven in eight idle for two hours.
            timeval end = what == PurgeMost && i % 8 != 0 ? old : now;
            if (what == Evict)
                end = Timeval::fromUsec(Timeval(now).usec() - int64_t(kFlows - i) * 1000).tv();
            flows.push_back(Flow(boundFlow(i, end)));
        }
        if (what != Fill)
            set.addFlows(flows);
        if (what != Fill && set.stats().m_total_size != kFlows) {
            state.SkipWithError("the set is not full");
            return;
        }
        std::atomic<bool> stop{false};
        std::atomic<int64_t> waited{0};
        // The prober and the operation each have a processor of their own: a prober beside the
        // operation on one processor would wait for the operation's turn, not for its lock.
        const auto pin = [](int cpu) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu % int(std::thread::hardware_concurrency()), &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        };
        cpu_set_t before;
        pthread_getaffinity_np(pthread_self(), sizeof before, &before);
        pin(0);
        std::thread prober([&] {
            pin(1);
            while (!stop.load()) {
                const auto began = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(set.stats());
                waited = std::max<int64_t>(
                    waited.load(), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - began)
                                       .count());
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        // The prober runs before the operation begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waited = 0;
        set.timeHolds();
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        if (what == Evict) {
            set.addFlow(Flow(boundFlow(kFlows + 1, now)));
        } else if (what == Fill) {
            // From empty to the bound in the capture's bursts.
            for (size_t at = 0; at < flows.size(); at += 64)
                set.addFlows(std::span<const Flow>(flows).subspan(
                    at, std::min<size_t>(64, flows.size() - at)));
        } else {
            set.purgeInactive(3600 * 1000);
        }
        opUsec += std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - began)
                      .count();
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        prober.join();
        pthread_setaffinity_np(pthread_self(), sizeof before, &before);
        longestWait = std::max(longestWait, waited.load());
        const auto [wall, cpu] = set.longestHold();
        longestHold = std::max(longestHold, wall);
        longestHoldCpu = std::max(longestHoldCpu, cpu);
        const int64_t left = set.stats().m_total_size;
        const int64_t want = what == PurgeNothing || what == Fill ? kFlows
                             : what == PurgeMost                  ? kFlows / 8
                                                                  : kFlows - kFlows / 8 + 1;
        if (left != want)
            state.SkipWithError("the set holds what it should not");
        set.stop();
        state.ResumeTiming();
    }
    // The holds themselves, timed by the set, and what a waiter saw (which adds the time a
    // holder or the waiter was off its processor, and the wake-up).
    state.counters["hold_max_ms"] = double(longestHold) / 1e6;
    state.counters["hold_cpu_max_ms"] = double(longestHoldCpu) / 1e6;
    state.counters["lock_wait_max_ms"] = double(longestWait) / 1e6;
    state.counters["op_ms"] = double(opUsec) / 1000.0 / double(state.iterations());
}
BENCHMARK(BM_FlowSetLockHold)
    ->ArgName("purge_nothing|purge_most|evict|fill")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// What a monitor's start costs the thread that starts it (the GUI thread's part of Start): a
// set made with its room for the default bound. The set is retired and freed outside the timing.
void BM_FlowSetStart(benchmark::State &state)
{
    int64_t longest = 0;
    for (auto _ : state) {
        FlowSet set;
        QElapsedTimer t;
        t.start();
        set.start();
        const int64_t took = t.nsecsElapsed();
        state.SetIterationTime(double(took) / 1e9);
        longest = std::max(longest, took);
        FlowSet::Retired old = set.stop();
    }
    state.counters["start_max_ms"] = double(longest) / 1e6;
}
BENCHMARK(BM_FlowSetStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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
// From Netflow::stop until no process of the collector's group is left (nfacctd ignores SIGTERM,
// ends on SIGINT, and its core lingers after its plug-in; the goal is at most 300 ms).
void BM_NetflowStopUntilNoCollector(benchmark::State &state)
{
    int port = 29000;
    for (auto _ : state) {
        Netflow netflow;
        while (!netflow.start(++port, QString(), {})) {
            if (port > 29500) {
                state.SkipWithError("nfacctd did not start");
                return;
            }
        }
        const pid_t group = netflow.collectorPid();
        const auto begin = std::chrono::steady_clock::now();
        netflow.stop();
        while (ChildProcess::groupAlive(group))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
}
BENCHMARK(BM_NetflowStopUntilNoCollector)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    // Offscreen, with settings and caches of its own.
    static QTemporaryDir root;
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        setenv(name, QFile::encodeName(root.path()).constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
