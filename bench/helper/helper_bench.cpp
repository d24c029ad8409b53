// Request round trips through a real pathlark2helper (run as root): a reply-only request, a
// socket handed over as a descriptor, and the same from 8 threads at once on one connection; a
// program's start and reap, and the longest of them for one user while another floods the
// helper with starts, or four others do.
#include "HelperClient.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The user that floods the helper in BM_OtherUserUnderAFlood; root is the other one.
constexpr uid_t kFlooder = 65534;
// The users that flood it together in BM_OtherUserUnderFourFloods.
const std::vector<uid_t> kFourFlooders = {65531, 65532, 65533, 65534};

// A helper on a socket in a private temporary directory, with a configuration that lets the
// flooding users connect and allows /usr/bin/true and /usr/bin/sleep.
struct Helper {
    std::string dir, socket;
    pid_t pid = -1;
    helperclient::HelperClient client;
    explicit Helper(const std::vector<uid_t> &flooders = {kFlooder})
    {
        client.setLog([](const std::string &) {});
        char tmpl[] = "/tmp/plbenchXXXXXX";
        dir = mkdtemp(tmpl);
        socket = dir + "/helper.sock";
        chmod(dir.c_str(), 0755); // the flooders reach the socket too
        const std::string config = dir + "/helper.conf";
        {
            std::ofstream out(config);
            for (uid_t uid : flooders)
                out << "allow-uid " << uid << "\n";
            out << "program /usr/bin/true *\nprogram /usr/bin/sleep *\n";
        }
        chmod(config.c_str(), 0644);
        pid = fork();
        if (pid == 0) {
            // A session of its own, as a service has.
            setsid();
            // The helper's log (a line for each program it starts) is not the benchmark's.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(PATHLARK_HELPER_BIN, PATHLARK_HELPER_BIN, "--foreground", "--socket",
                  socket.c_str(), "--config", config.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        struct stat st {
        };
        for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!client.start(socket))
            std::abort();
    }
    ~Helper()
    {
        client.shutdown();
        // QUIT does not end a helper that still counts a flooder's connection closed just before
        // (its reader has not seen the end yet): SIGTERM ends it as QUIT would otherwise.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        unlink((dir + "/helper.conf").c_str());
        rmdir(dir.c_str());
    }
};

Helper &helper()
{
    static Helper h;
    return h;
}

void BM_ReplyOnly(benchmark::State &state)
{
    auto &c = helper().client;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.pktapCreate("lo"));
}
BENCHMARK(BM_ReplyOnly)->UseRealTime()->Threads(1)->Threads(8);

void BM_SocketDescriptor(benchmark::State &state)
{
    auto &c = helper().client;
    for (auto _ : state) {
        int fd = c.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (fd < 0)
            state.SkipWithError("no socket");
        close(fd);
    }
}
BENCHMARK(BM_SocketDescriptor)->UseRealTime()->Threads(1)->Threads(8);

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One start of a program that runs until it is signalled, and its reap: the times of each (ms),
// false when either failed.
bool startAndReap(helperclient::HelperClient &c, double &startMs, double &reapMs)
{
    std::vector<int> fds;
    auto t0 = Clock::now();
    const int pid = c.launchPrivCommand("/usr/bin/sleep", {"sleep", "60"}, "r", fds);
    startMs = msSince(t0);
    if (pid <= 0)
        return false;
    close(fds[0]);
    t0 = Clock::now();
    const std::string reaped = c.terminateAndReap(pid, SIGTERM);
    reapMs = msSince(t0);
    return reaped.rfind("reaped: ", 0) == 0;
}

// An ordinary start and reap (`process`, then `zombie` with SIGTERM), the helper otherwise idle.
void BM_StartAndReap(benchmark::State &state)
{
    auto &c = helper().client;
    double starts = 0, reaps = 0;
    for (auto _ : state) {
        double s = 0, r = 0;
        if (!startAndReap(c, s, r))
            state.SkipWithError("start or reap failed");
        starts += s;
        reaps += r;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["start_ms"] = starts / n;
    state.counters["reap_ms"] = reaps / n;
}
BENCHMARK(BM_StartAndReap)->UseRealTime()->Unit(benchmark::kMillisecond);

// EXECUTE /usr/bin/true: start, output, end and reap in one request.
void BM_ExecuteTrue(benchmark::State &state)
{
    auto &c = helper().client;
    for (auto _ : state)
        if (c.send("EXECUTE /usr/bin/true").rfind("Success: ", 0) != 0)
            state.SkipWithError("EXECUTE failed");
}
BENCHMARK(BM_ExecuteTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

// The flood of floodAndMeasure, in a process and session of its own, as another user's client
// is: each user of flooders sends EXECUTE /usr/bin/true from `connections` connections, 16 in
// flight on each, from when it reads a byte on `go` until end of file there; then writes the
// programs that ran and the requests refused (two longs) to `counts`. Never returns.
[[noreturn]] void flood(const std::string &socket, const std::vector<uid_t> &flooders,
                        int connections, int go, int counts)
{
    constexpr int kInFlight = 16;
    setsid();
    std::vector<std::unique_ptr<helperclient::HelperClient>> clients;
    for (uid_t uid : flooders)
        for (int i = 0; i < connections; ++i) {
            auto c = std::make_unique<helperclient::HelperClient>();
            c->setLog([](const std::string &) {});
            // The peer's credentials are taken at connect: the effective uid, given back after.
            if (setresuid(-1, uid, -1) != 0)
                _exit(2);
            const bool started = c->start(socket);
            if (setresuid(-1, 0, -1) != 0 || !started)
                _exit(3);
            clients.push_back(std::move(c));
        }
    char byte;
    if (read(go, &byte, 1) != 1)
        _exit(4);
    std::atomic<bool> stop{false};
    std::atomic<long> ran{0}, refused{0};
    std::vector<std::thread> threads;
    for (auto &c : clients)
        for (int k = 0; k < kInFlight; ++k)
            threads.emplace_back([&, client = c.get()] {
                while (!stop)
                    (client->send("EXECUTE /usr/bin/true").rfind("Success: ", 0) == 0 ? ran
                                                                                      : refused)++;
            });
    while (read(go, &byte, 1) > 0) {
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    const long out[2] = {ran, refused};
    if (write(counts, out, sizeof out) != sizeof out)
        _exit(5);
    // Without QUIT: the connections end as a client's that leaves.
    _exit(0);
}

// Each user of flooders floods the helper (flood()) for 10 s; meanwhile root starts and reaps
// one program after the other. Counters: root's longest and mean start and reap, and what the
// flood got through.
void floodAndMeasure(benchmark::State &state, Helper &h, const std::vector<uid_t> &flooders,
                     int connections)
{
    constexpr auto kFlood = std::chrono::seconds(10);
    for (auto _ : state) {
        int go[2], counts[2];
        if (pipe(go) != 0 || pipe(counts) != 0)
            std::abort();
        const pid_t flooder = fork();
        if (flooder == 0) {
            close(go[1]);
            close(counts[0]);
            flood(h.socket, flooders, connections, go[0], counts[1]);
        }
        close(go[0]);
        close(counts[1]);
        if (write(go[1], "g", 1) != 1)
            std::abort();
        // The flood in full swing before the first measure.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto end = Clock::now() + kFlood;
        double startMax = 0, reapMax = 0, startSum = 0, reapSum = 0;
        long rounds = 0, failed = 0;
        while (Clock::now() < end) {
            double s = 0, r = 0;
            if (!startAndReap(h.client, s, r))
                ++failed;
            startMax = std::max(startMax, s);
            reapMax = std::max(reapMax, r);
            startSum += s;
            reapSum += r;
            ++rounds;
        }
        close(go[1]);
        long got[2] = {0, 0};
        const bool counted = read(counts[0], got, sizeof got) == sizeof got;
        close(counts[0]);
        int status = 0;
        waitpid(flooder, &status, 0);
        if (!counted) {
            state.SkipWithError("the flood failed (a flooding user cannot connect?)");
            return;
        }
        state.counters["other_start_max_ms"] = startMax;
        state.counters["other_reap_max_ms"] = reapMax;
        state.counters["other_start_mean_ms"] = rounds > 0 ? startSum / rounds : 0;
        state.counters["other_reap_mean_ms"] = rounds > 0 ? reapSum / rounds : 0;
        state.counters["other_rounds"] = static_cast<double>(rounds);
        state.counters["other_failed"] = static_cast<double>(failed);
        state.counters["flood_ran"] = static_cast<double>(got[0]);
        state.counters["flood_refused"] = static_cast<double>(got[1]);
    }
}

// One user (kFlooder) floods from 16 connections.
void BM_OtherUserUnderAFlood(benchmark::State &state)
{
    floodAndMeasure(state, helper(), {kFlooder}, 16);
}
BENCHMARK(BM_OtherUserUnderAFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Four users flood from 4 connections each, on a helper of its own whose configuration allows all
// four (each uid's share of connections is then 64 / 5).
void BM_OtherUserUnderFourFloods(benchmark::State &state)
{
    Helper h(kFourFlooders);
    floodAndMeasure(state, h, kFourFlooders, 4);
}
BENCHMARK(BM_OtherUserUnderFourFloods)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
