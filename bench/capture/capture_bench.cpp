// Pathlark's capture loop beside tcpdump in one run. A veth pair in a namespace of the
// benchmark's own; a sender of four threads, each with its own AF_PACKET socket and sendmmsg,
// offers 60-byte frames into one end at 0.25, 0.5 and 1 M frames/s (as fast as it goes where it
// cannot reach the rate: the rate it reached is printed). On the other end, in turns that
// alternate which goes first, each round: bpf_burst_loop on a descriptor from bpf_open (the ring
// the helper sets up), the same loop on copied reads (the descriptor's ring given back, as where
// none can be set up), and "tcpdump -i vb -n -s 128 -w /dev/null". Printed per round and as a
// median of the rounds: delivered/sent for each, Pathlark's over tcpdump's, and each reader's own
// processor time per delivered packet (its threads' run time over the same span, from
// /proc/.../schedstat; the kernel's work of filling the ring runs on the sender's processors and
// counts for neither). The machine's load is printed at the start and the end.
//   capture_bench [--rounds N] [--seconds S] [--rates 0.25,0.5,1] [--no-copies]
#include "nadr.h"
#include "testnet.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;
constexpr uint16_t kType = 0x88b5;
constexpr int kSenders = 4;
constexpr int kSendBatch = 32;
// tcpdump's buffer time-out is 1 s: its last partly filled block is handed over by then.
constexpr auto kTcpdumpDrain = std::chrono::milliseconds(1300);

std::string loadavg()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Nanoseconds on a processor of every thread of a process, or of one thread.
int64_t schedNs(const std::string &taskDir)
{
    std::ifstream f(taskDir + "/schedstat");
    int64_t ns = 0;
    f >> ns;
    return ns;
}
int64_t processNs(pid_t pid)
{
    int64_t sum = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::string out;
    testnet::run("ls " + dir, &out);
    std::istringstream tids(out);
    for (std::string tid; tids >> tid;)
        sum += schedNs(dir + "/" + tid);
    return sum;
}

struct Lab {
    std::unique_ptr<testnet::ScopedNetns> ns;
    Lab()
    {
        ns = std::make_unique<testnet::ScopedNetns>("capb");
        testnet::run(ns->exec() + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns->ip("link add va type veth peer name vb");
        ns->ip("link set va up");
        ns->ip("link set vb up");
        // Both ends must be UP before frames pass (link-watch activates the queue a moment
        // after "link set up").
        const auto up = [&](const char *dev) {
            std::string out;
            testnet::run(ns->exec() + "ip -o link show " + dev, &out);
            return out.find("state UP") != std::string::npos;
        };
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!(up("va") && up("vb"))) {
            if (Clock::now() > until)
                throw std::runtime_error("the veth pair did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// Four threads, each its own socket on va, offering frames / 4 at rate / 4 each, in batches of
// 32 on a common schedule. Returns the rate reached (frames sent over the time to the last).
struct Sent {
    uint64_t frames = 0;
    double seconds = 0;
};
Sent offer(const Lab &lab, uint64_t frames, double rate)
{
    int fds[kSenders];
    {
        testnet::Enter in(lab.ns->name());
        sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(if_nametoindex("va"));
        for (int &fd : fds) {
            fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0)
                throw std::runtime_error("cannot open the sender");
        }
    }
    std::atomic<uint64_t> sent{0};
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            uint8_t frame[60] = {};
            memset(frame, 0xff, 6);
            frame[6] = 0x02;
            frame[12] = kType >> 8;
            frame[13] = kType & 0xff;
            iovec iov[kSendBatch];
            mmsghdr msgs[kSendBatch];
            for (int i = 0; i < kSendBatch; ++i) {
                iov[i] = {frame, sizeof frame};
                memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const uint64_t mine = frames / kSenders + (uint64_t(t) < frames % kSenders ? 1 : 0);
            const double perThread = rate / kSenders;
            std::this_thread::sleep_until(start);
            uint64_t done = 0;
            while (done < mine) {
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(done / perThread));
                if (due > Clock::now())
                    std::this_thread::sleep_until(due);
                const int n = sendmmsg(fds[t], msgs,
                                       static_cast<unsigned>(std::min<uint64_t>(kSendBatch,
                                                                                mine - done)),
                                       0);
                if (n > 0)
                    done += static_cast<uint64_t>(n);
                else
                    std::this_thread::yield(); // a full queue (ENOBUFS) is waited out
            }
            sent += done;
        });
    }
    for (std::thread &t : threads)
        t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds)
        close(fd);
    return Sent{sent.load(), secs};
}

struct Result {
    uint64_t sent = 0, delivered = 0, dropped = 0;
    double cpuNs = 0;
    double sendRate = 0;
    bool ok = true;
};

// Pathlark's loop on vb while the sender runs; ends at the first tick after the sender is done.
Result runPathlark(const Lab &lab, uint64_t frames, double rate, bool copies)
{
    Result r;
    int rx;
    {
        testnet::Enter in(lab.ns->name());
        rx = bpf_open("vb", 0);
    }
    if (rx < 0 || (!copies && bpf_ring_size(rx) == 0)) {
        std::fprintf(stderr, "capture_bench: no capture with a ring on vb: %s\n",
                     getlastnetworkerror());
        r.ok = false;
        if (rx >= 0)
            bpf_close(rx);
        return r;
    }
    if (copies) {
        tpacket_req3 none = {};
        setsockopt(rx, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
    }
    struct Ctx {
        std::atomic<bool> senderDone{false};
        std::atomic<bool> started{false};
        uint64_t delivered = 0;
        int64_t cpuNs = 0;
    } ctx;
    std::thread loop([&] {
        const std::string self = "/proc/self/task/" + std::to_string(gettid());
        const int64_t before = schedNs(self);
        ctx.started = true;
        bpf_burst_loop(rx, 100, 128, &ctx, [](void *c, const bpf_packet_data *p, int count) {
            auto *x = static_cast<Ctx *>(c);
            if (!p->frame)
                return x->senderDone.load() ? 1 : 0;
            x->delivered += static_cast<uint64_t>(count);
            return 0;
        });
        ctx.cpuNs = schedNs(self) - before;
    });
    while (!ctx.started.load())
        std::this_thread::yield();
    const Sent s = offer(lab, frames, rate);
    ctx.senderDone = true;
    loop.join();
    uint32_t received = 0, dropped = 0;
    bpf_stats(rx, &received, &dropped);
    bpf_close(rx);
    r.sent = s.frames;
    r.sendRate = double(s.frames) / s.seconds;
    r.delivered = ctx.delivered;
    r.dropped = dropped;
    r.cpuNs = double(ctx.cpuNs);
    return r;
}

// tcpdump on vb, as a user runs it, while the sender runs.
Result runTcpdump(const Lab &lab, uint64_t frames, double rate)
{
    Result r;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        r.ok = false;
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string ns = lab.ns->name();
    std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/tcpdump",
                                     "-i", "vb", "-n", "-s", "128", "-w", "/dev/null"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    if (rc != 0) {
        close(err[0]);
        r.ok = false;
        return r;
    }
    // Ready once it says it listens (ip netns exec becomes tcpdump: the same process).
    std::string text;
    char buf[512];
    while (text.find("listening on") == std::string::npos) {
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    if (text.find("listening on") == std::string::npos) {
        std::fprintf(stderr, "capture_bench: tcpdump did not start: %s\n", text.c_str());
        waitpid(pid, nullptr, 0);
        close(err[0]);
        r.ok = false;
        return r;
    }
    const int64_t before = processNs(pid);
    const Sent s = offer(lab, frames, rate);
    std::this_thread::sleep_for(kTcpdumpDrain);
    const int64_t after = processNs(pid);
    kill(pid, SIGINT);
    for (;;) {
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    close(err[0]);
    waitpid(pid, nullptr, 0);
    const auto count = [&](const char *what) -> uint64_t {
        const size_t at = text.find(what);
        if (at == std::string::npos)
            return 0;
        const size_t line = text.rfind('\n', at);
        return std::strtoull(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr,
                             10);
    };
    r.sent = s.frames;
    r.sendRate = double(s.frames) / s.seconds;
    r.delivered = count("packets captured");
    r.dropped = count("packets dropped by kernel");
    r.cpuNs = double(after - before);
    r.ok = text.find("packets captured") != std::string::npos;
    return r;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double share(const Result &r)
{
    return r.sent ? double(r.delivered) / double(r.sent) : 0;
}
double cpuPerPacketUs(const Result &r)
{
    return r.delivered ? r.cpuNs / 1000.0 / double(r.delivered) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    double seconds = 2.0;
    bool copies = true;
    std::vector<double> rates = {0.25e6, 0.5e6, 1e6};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(0.1, std::atof(argv[++i]));
        } else if (a == "--no-copies") {
            copies = false;
        } else if (a == "--rates" && i + 1 < argc) {
            rates.clear();
            std::istringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                rates.push_back(std::atof(item.c_str()) * 1e6);
        }
        // Other arguments (Google Benchmark's, passed by scripts/bench.sh) do not apply here.
    }
    if (access("/usr/bin/tcpdump", X_OK) != 0) {
        std::fprintf(stderr, "capture_bench: /usr/bin/tcpdump is needed\n");
        return 1;
    }
    try {
        const Lab lab;
        std::printf("capture side by side: %d rounds of %.1f s per rate, 60-byte frames, snap "
                    "128, %d sender threads; load %s\n",
                    rounds, seconds, kSenders, loadavg().c_str());
        std::printf("%-8s %-5s %-13s %-24s %-24s %-24s %-12s %s\n", "offered", "round",
                    "sender", "ring: deliv/sent cpu/pkt", "copies: deliv/sent cpu",
                    "tcpdump: deliv/sent cpu", "ring/tcpdump", "kernel drops ring/copies/tcpdump");
        bool ok = true;
        for (const double rate : rates) {
            const uint64_t frames = uint64_t(rate * seconds);
            std::vector<double> ringShare, copyShare, tdShare, ratio, ringCpu, copyCpu, tdCpu,
                reached;
            for (int round = 0; round < rounds; ++round) {
                Result ring, copy, td;
                // Alternate who goes first.
                if (round % 2 == 0) {
                    ring = runPathlark(lab, frames, rate, false);
                    if (copies)
                        copy = runPathlark(lab, frames, rate, true);
                    td = runTcpdump(lab, frames, rate);
                } else {
                    td = runTcpdump(lab, frames, rate);
                    if (copies)
                        copy = runPathlark(lab, frames, rate, true);
                    ring = runPathlark(lab, frames, rate, false);
                }
                ok = ok && ring.ok && td.ok && (!copies || copy.ok);
                ringShare.push_back(share(ring));
                copyShare.push_back(share(copy));
                tdShare.push_back(share(td));
                ratio.push_back(share(td) > 0 ? share(ring) / share(td) : 0);
                ringCpu.push_back(cpuPerPacketUs(ring));
                copyCpu.push_back(cpuPerPacketUs(copy));
                tdCpu.push_back(cpuPerPacketUs(td));
                reached.push_back((ring.sendRate + td.sendRate) / 2);
                std::printf("%-8.2f %-5d %-13s %6.2f%% %6.3f us        %6.2f%% %6.3f us        "
                            "%6.2f%% %6.3f us        %-12.4f %llu/%llu/%llu\n",
                            rate / 1e6, round + 1,
                            (std::to_string(ring.sendRate / 1e6).substr(0, 5) + "/" +
                             std::to_string(td.sendRate / 1e6).substr(0, 5))
                                .c_str(),
                            100 * share(ring), cpuPerPacketUs(ring), 100 * share(copy),
                            cpuPerPacketUs(copy), 100 * share(td), cpuPerPacketUs(td),
                            ratio.back(), static_cast<unsigned long long>(ring.dropped),
                            static_cast<unsigned long long>(copy.dropped),
                            static_cast<unsigned long long>(td.dropped));
                std::fflush(stdout);
            }
            std::printf("%-8.2f median: sender reached %.3f M/s; ring %.2f%% (%.3f us/pkt), copies "
                        "%.2f%% (%.3f us/pkt), tcpdump %.2f%% (%.3f us/pkt); ring/tcpdump "
                        "delivered %.4f, cpu %.2f; load %s\n",
                        rate / 1e6, median(reached) / 1e6, 100 * median(ringShare),
                        median(ringCpu), 100 * median(copyShare), median(copyCpu),
                        100 * median(tdShare), median(tdCpu), median(ratio),
                        median(tdCpu) > 0 ? median(ringCpu) / median(tdCpu) : 0,
                        loadavg().c_str());
            std::fflush(stdout);
        }
        std::printf("load at the end %s\n", loadavg().c_str());
        return ok ? 0 : 1;
    } catch (const std::exception &e) {
        // Caught so that a laboratory that fails half-way is taken down on the way out.
        std::fprintf(stderr, "capture_bench: %s (run as root)\n", e.what());
        return 1;
    }
}
