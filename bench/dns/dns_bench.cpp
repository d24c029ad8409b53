// DNS lookups per second with 64 lookups in flight against a local dnsmasq, and the threads left
// behind by a burst of lookups against a server that never answers. Run as root (it makes a
// namespace); scripts/bench.sh or the binary itself.
#include "dns_lab.h"
#include "nadr.h"

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace
{

DnsLab *g_lab = nullptr;

nadr addr(const char *text)
{
    nadr a{};
    string_to_address(text, &a);
    return a;
}

// Moves a benchmark thread into the laboratory's namespace once; the workers it starts follow.
void enterLab()
{
    thread_local std::unique_ptr<testnet::Enter> inside;
    if (!inside)
        inside = std::make_unique<testnet::Enter>(g_lab->ns());
}

int liveThreads()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Each of the 64 threads has a handle of its own: 64 lookups (A then AAAA) in flight.
void BM_Lookups64OwnHandles(benchmark::State &state)
{
    enterLab();
    dnshandle *h = dns_open_handle(addr(DnsLab::SERVER4));
    int64_t failed = 0;
    for (auto _ : state) {
        nadr out[16];
        if (dnslookupname(h, "both.pl.test", out, 16, 3000, nullptr, nullptr) != 2)
            ++failed;
    }
    dns_close_handle(h);
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
}
BENCHMARK(BM_Lookups64OwnHandles)->Threads(64)->UseRealTime()->MinTime(3.0);

// The 64 threads share one handle, whose queries run one at a time.
dnshandle *g_shared = nullptr;
void BM_Lookups64SharedHandle(benchmark::State &state)
{
    enterLab();
    if (state.thread_index() == 0)
        g_shared = dns_open_handle(addr(DnsLab::SERVER4));
    int64_t failed = 0;
    for (auto _ : state) {
        nadr out[16];
        if (dnslookupname(g_shared, "both.pl.test", out, 16, 3000, nullptr, nullptr) != 2)
            ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
    if (state.thread_index() == 0) {
        dns_close_handle(g_shared);
        g_shared = nullptr;
    }
}
BENCHMARK(BM_Lookups64SharedHandle)->Threads(64)->UseRealTime()->MinTime(3.0);

// One reverse lookup at a time: the latency of a single query through a worker thread.
void BM_ReverseLookupSingle(benchmark::State &state)
{
    enterLab();
    dnshandle *h = dns_open_handle(addr(DnsLab::SERVER4));
    const nadr a = addr("10.99.53.10");
    for (auto _ : state) {
        char name[256];
        benchmark::DoNotOptimize(dnslookupaddr(h, name, sizeof name, 3000, nullptr, nullptr, a));
    }
    dns_close_handle(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReverseLookupSingle)->UseRealTime()->MinTime(2.0);

// A burst of 128 lookups (half on handles of their own, half on one shared handle) against the
// silent server with a 500 ms limit; the live threads are counted before, right after and 10 s
// after. The last figure must be back at the idle count.
void BM_SilentBurstThreads(benchmark::State &state)
{
    for (auto _ : state) {
        const int idle = liveThreads();
        dnshandle *shared = dns_open_handle(addr(DnsLab::SILENT4));
        std::vector<std::thread> callers;
        for (int i = 0; i < 128; ++i)
            callers.emplace_back([shared, i] {
                testnet::Enter inside(g_lab->ns());
                dnshandle *h = i % 2 ? shared : dns_open_handle(addr(DnsLab::SILENT4));
                nadr out[4];
                dnslookupname(h, "v4.pl.test", out, 4, 500, nullptr, nullptr);
                if (h != shared)
                    dns_close_handle(h);
            });
        for (auto &t : callers)
            t.join();
        dns_close_handle(shared);
        const int after = liveThreads();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const int later = liveThreads();
        state.counters["threads_idle"] = idle;
        state.counters["threads_after_burst"] = after;
        state.counters["threads_after_10s"] = later;
        if (later > idle)
            state.SkipWithError("lookup threads did not end");
    }
}
BENCHMARK(BM_SilentBurstThreads)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    try {
        DnsLab lab;
        g_lab = &lab;
        benchmark::RunSpecifiedBenchmarks();
        g_lab = nullptr;
    } catch (const std::exception &e) {
        fprintf(stderr, "dns_bench: %s (run as root)\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
