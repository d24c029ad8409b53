// Port scans from a client namespace of a target namespace (ICMP rate limits off), beside nmap
// on the same ports in the same run: TCP 1-1024 with every port answering at a 50 µs probe
// delay, UDP 1-256 with every port closed, and TCP 1-1024 with the panel's defaults (2 s
// time-out, 3 sweeps, 500 µs) and two dropped ports; how soon a Stop in the wait for a
// dropped port ends the scan; where the time of the TCP scan goes (probes sent, answers
// captured, answers handed to the scan); and how soon a stopped capture's loop ends.
#include "HelperProcess.h"
#include "NetworkMonitor.h"
#include "PathlarkHelper.h"
#include "ScanLab.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// The probes and answers of a TCP scan as its capture hands them over: each one's kernel time
// stamp and, for answers, the time it reached the handlers (both on the system clock).
class Timeline final : public BPFMonitorHandler
{
public:
    intptr_t action(const bpf_packet_data *p) override
    {
        // Ethernet, IPv4 with a 20-byte header, TCP: the flags at byte 47.
        if (p->frame == nullptr || p->dlt != NADR_DLT_EN10MB || p->len < 48 ||
            p->frame[12] != 0x08 || p->frame[13] != 0x00 || p->frame[23] != IPPROTO_TCP) {
            return 0;
        }
        const uint8_t *ip = p->frame + 14;
        const uint8_t flags = p->frame[47];
        const int64_t stamp = int64_t(p->rx.tv_sec) * 1000000 + p->rx.tv_usec;
        std::lock_guard<std::mutex> hold(m_mutex);
        if (std::memcmp(ip + 16, &m_target, 4) == 0 && flags == 0x02) {
            const uint16_t port = uint16_t(ip[22] << 8 | ip[23]);
            m_probes.emplace(port, stamp);
            m_sent.push_back(stamp);
        } else if (std::memcmp(ip + 12, &m_target, 4) == 0 && (flags & 0x16) != 0) {
            timeval now;
            gettimeofday(&now, nullptr);
            const uint16_t port = uint16_t(ip[20] << 8 | ip[21]);
            m_answers.emplace(port, std::pair<int64_t, int64_t>(
                                        stamp, int64_t(now.tv_sec) * 1000000 + now.tv_usec));
        }
        return 0;
    }
    // On the scan's own capture.
    bool awaitsAnswers() const override { return true; }

    // Median of a list of microseconds (0 for none).
    static double median(std::vector<int64_t> v)
    {
        if (v.empty()) {
            return 0;
        }
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return double(v[v.size() / 2]);
    }

    // Adds this scan's figures to the sums: the mean gap between two probes, the median time
    // from probe to answer on the wire, the median and longest from capture to hand-over, and
    // the time from the first probe to the last answer handed over.
    void addTo(std::map<std::string, double> &sums)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        std::vector<int64_t> wire, handover;
        int64_t last = 0;
        for (const auto &[port, times] : m_answers) {
            if (const auto probe = m_probes.find(port); probe != m_probes.end()) {
                wire.push_back(times.first - probe->second);
            }
            handover.push_back(times.second - times.first);
            last = std::max(last, times.second);
        }
        if (m_sent.size() > 1) {
            sums["probe_gap_us"] += double(m_sent.back() - m_sent.front()) / (m_sent.size() - 1);
        }
        sums["wire_us"] += median(wire);
        sums["handover_us"] += median(handover);
        sums["handover_max_us"] +=
            handover.empty() ? 0 : double(*std::max_element(handover.begin(), handover.end()));
        sums["first_probe_to_last_answer_ms"] +=
            m_sent.empty() ? 0 : double(last - m_sent.front()) / 1000;
        m_probes.clear();
        m_answers.clear();
        m_sent.clear();
    }

    uint32_t m_target = 0; // network order

private:
    std::mutex m_mutex;
    std::map<uint16_t, int64_t> m_probes;                      // first probe of each port
    std::map<uint16_t, std::pair<int64_t, int64_t>> m_answers; // captured, handed over
    std::vector<int64_t> m_sent;
};

// The interface the client reaches the target through.
QString clientInterface()
{
    char intf[16] = {};
    net_getsourceinterface(intf, scanlab::address(scanlab::TARGET4));
    return QString::fromLatin1(intf);
}

// The TCP scan of BM_PathlarkTcp1024 with a handler of its own on the same capture, so its
// time can be split: it starts the capture before the scan, so the scan's own time is not
// comparable with the other figures.
void BM_PathlarkTcp1024Timeline(benchmark::State &state)
{
    Timeline timeline;
    inet_pton(AF_INET, scanlab::TARGET4, &timeline.m_target);
    const QString intf = clientInterface();
    if (!NetworkMonitor::shared().registerHandler(intf, false, &timeline)) {
        state.SkipWithError("no capture");
        return;
    }
    std::map<std::string, double> sums;
    for (auto _ : state) {
        scanlab::ScanRun run(scanlab::TARGET4, 1, 1024, true);
        run.opts->probe_delay = 50;
        run.opts->scan_timeout = 2;
        run.opts->scan_max_retry = 3;
        run.run();
        if (run.scan().responses() != 1024) {
            state.SkipWithError("not every port answered");
        }
        timeline.addTo(sums);
    }
    NetworkMonitor::shared().deregister(intf, &timeline);
    for (const auto &[name, sum] : sums) {
        state.counters[name] = sum / double(state.iterations());
    }
}

// From the last handler's deregister (a window's Stop) to the end of the capture's loop, on a
// quiet capture whose loop waits for its next idle tick; and how long the registration that
// opened the capture took (the helper's descriptor and its set-up). For the captures of traffic
// (0) and of answers (1).
void BM_CaptureLoopEndAfterStop(benchmark::State &state)
{
    struct Ticks final : BPFMonitorHandler {
        explicit Ticks(bool answers) : answers(answers) {}
        intptr_t action(const bpf_packet_data *p) override
        {
            if (p->frame == nullptr) {
                ++ticks;
            }
            return 0;
        }
        bool awaitsAnswers() const override { return answers; }
        const bool answers;
        std::atomic<int> ticks{0};
    };
    // A link of the client's own without traffic (no IPv6, so no chatter either).
    const std::string in = lab->client.exec();
    testnet::run(in + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && " + in +
                 "ip link add quiet0 type veth peer name quiet1 && " + in +
                 "ip link set quiet0 up && " + in + "ip link set quiet1 up");
    const QString intf = QStringLiteral("quiet0");
    double opening = 0;
    for (auto _ : state) {
        NetworkMonitor::waitForLoops(5000);
        Ticks handler(state.range(0) != 0);
        const auto start = std::chrono::steady_clock::now();
        if (!NetworkMonitor::shared().registerHandler(intf, false, &handler)) {
            state.SkipWithError("no capture");
            break;
        }
        opening +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // Just after a tick the loop is in its longest wait.
        while (handler.ticks == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto stop = std::chrono::steady_clock::now();
        NetworkMonitor::shared().deregister(intf, &handler);
        NetworkMonitor::waitForLoops(5000);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count());
    }
    state.counters["open_ms"] = opening / double(state.iterations());
    testnet::run(in + "ip link del quiet0");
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
        if (!run.text().trimmed().endsWith(QStringLiteral("Port Scan cancelled by user"))) {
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
BENCHMARK(BM_PathlarkTcp1024Timeline)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_CaptureLoopEndAfterStop)
    ->ArgName("answers")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();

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
