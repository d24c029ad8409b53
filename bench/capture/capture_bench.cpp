// A burst of 60-byte frames is written into one end of a veth pair as fast as the kernel takes
// them while bpf_packet_loop reads the other end (snap length 128, as the capture monitor
// uses). Reports frames sent, delivered to the callback, and the kernel's received and dropped
// counts, with the delivered rate over the time from the first frame sent to the last seen.
#include "nadr.h"
#include "testnet.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr uint16_t kType = 0x88b5;

struct Lab {
    std::unique_ptr<testnet::ScopedNetns> ns;
    Lab()
    {
        ns = std::make_unique<testnet::ScopedNetns>("capb");
        testnet::run(ns->exec() + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns->ip("link add va type veth peer name vb");
        ns->ip("link set va up");
        ns->ip("link set vb up");
    }
};

void BM_CaptureBurst(benchmark::State &state)
{
    static Lab lab;
    const int burst = static_cast<int>(state.range(0));
    uint64_t sent_total = 0, delivered_total = 0, recv_total = 0, drop_total = 0;
    double seconds_total = 0;

    for (auto _ : state) {
        int rx, tx;
        {
            testnet::Enter in(lab.ns->name());
            rx = bpf_open("vb", 0);
            tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
            sockaddr_ll sll = {};
            sll.sll_family = AF_PACKET;
            sll.sll_ifindex = static_cast<int>(if_nametoindex("va"));
            if (rx < 0 || tx < 0 || bind(tx, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
                state.SkipWithError("cannot open the capture or the sender");
                return;
            }
        }

        struct Ctx {
            std::atomic<bool> sender_done{false};
            uint64_t delivered = 0;
            Clock::time_point last;
        } ctx;
        std::thread loop([&] {
            bpf_packet_loop(rx, 200, 128, &ctx, [](void *c, const bpf_packet_data *p) {
                auto *x = static_cast<Ctx *>(c);
                if (!p->frame)
                    return x->sender_done.load() ? 1 : 0;
                if (p->len >= 14 && p->frame[12] == (kType >> 8) &&
                    p->frame[13] == (kType & 0xff)) {
                    ++x->delivered;
                    x->last = Clock::now();
                }
                return 0;
            });
        });

        // Frames in batches of 64 through sendmmsg; a full queue (ENOBUFS) is waited out.
        uint8_t frame[60] = {};
        memset(frame, 0xff, 6);
        frame[6] = 0x02;
        frame[12] = kType >> 8;
        frame[13] = kType & 0xff;
        constexpr int kBatch = 64;
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {frame, sizeof frame};
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const auto start = Clock::now();
        int sent = 0;
        while (sent < burst) {
            const int n = sendmmsg(tx, msgs, std::min(kBatch, burst - sent), 0);
            if (n > 0)
                sent += n;
            else
                std::this_thread::yield();
        }
        ctx.sender_done = true;
        loop.join();

        uint32_t received = 0, dropped = 0;
        bpf_stats(rx, &received, &dropped);
        const double secs = std::chrono::duration<double>(ctx.last - start).count();
        state.SetIterationTime(secs > 0 ? secs : 1e-9);
        sent_total += static_cast<uint64_t>(sent);
        delivered_total += ctx.delivered;
        recv_total += received;
        drop_total += dropped;
        seconds_total += secs;
        close(tx);
        bpf_close(rx);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sent"] = static_cast<double>(sent_total) / runs;
    state.counters["delivered"] = static_cast<double>(delivered_total) / runs;
    state.counters["kernel_received"] = static_cast<double>(recv_total) / runs;
    state.counters["kernel_dropped"] = static_cast<double>(drop_total) / runs;
    state.counters["delivered_per_s"] = static_cast<double>(delivered_total) / seconds_total;
    state.counters["dropped_per_s"] = static_cast<double>(drop_total) / seconds_total;
}

} // namespace

BENCHMARK(BM_CaptureBurst)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Caught here so that a laboratory that fails half-way is taken down on the way out (its
    // namespace goes with the unwinding); an uncaught exception would not unwind.
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "capture_bench: %s (run as root)\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
