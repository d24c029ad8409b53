// The bandwidth collector's pass against the two other ways of reading every interface's
// counters, run side by side in one namespace holding 1, 50 or 500 interfaces (veth ends with an
// address each): one `ip -s link` run, and an in-process read and parse of /proc/net/dev. Goal:
// a pass costs at most a fifth of the `ip` run and at most 4 x the /proc read, under 5 ms at
// 500. Then the graph view painting four filled series of 3,601 entries (an hour), goal 16 ms.
// Run as root (it makes and removes the namespace itself).
#include "BandwidthCollector.h"
#include "BandwidthView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace
{

// A namespace with `count` interfaces: veth pairs, both ends up and addressed.
class InterfaceLab
{
public:
    explicit InterfaceLab(int count)
    {
        m_name = "plbwbench" + std::to_string(getpid()) + "x" + std::to_string(count);
        run("ip netns add " + m_name);
        std::ostringstream batch;
        const int pairs = std::max(1, count / 2);
        for (int i = 0; i < pairs; ++i) {
            const std::string a = "bwa" + std::to_string(i);
            const std::string b = "bwb" + std::to_string(i);
            batch << "link add " << a << " type veth peer name " << b << "\n";
            batch << "addr add 10.99." << (100 + i / 64) << "." << (i % 64) * 4 + 1 << "/30 dev "
                  << a << "\n";
            if (count > 1)
                batch << "addr add 10.99." << (100 + i / 64) << "." << (i % 64) * 4 + 2
                      << "/30 dev " << b << "\n";
            batch << "link set " << a << " up\nlink set " << b << " up\n";
        }
        const std::string file = "/tmp/" + m_name + ".batch";
        std::ofstream(file) << batch.str();
        run("ip -n " + m_name + " -batch " + file);
        std::remove(file.c_str());
        m_oldns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            std::fprintf(stderr, "cannot enter %s\n", m_name.c_str());
        if (fd >= 0)
            close(fd);
    }
    ~InterfaceLab()
    {
        if (m_oldns >= 0) {
            setns(m_oldns, CLONE_NEWNET);
            close(m_oldns);
        }
        run("ip netns del " + m_name);
    }

private:
    static void run(const std::string &cmd)
    {
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    }
    std::string m_name;
    int m_oldns = -1;
};

// One `ip -s link` run in the current namespace, its output discarded.
void ipStatsLink()
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char ip[] = "/usr/sbin/ip", s[] = "-s", link[] = "link";
    char *argv[] = {ip, s, link, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, ip, &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

struct DevCounters {
    uint64_t v[16];
};

// /proc/net/dev read and parsed into counters by name.
std::map<std::string, DevCounters> procNetDev()
{
    std::map<std::string, DevCounters> out;
    FILE *f = std::fopen("/proc/net/dev", "re");
    if (f == nullptr)
        return out;
    char line[512];
    for (int n = 0; std::fgets(line, sizeof line, f) != nullptr; ++n) {
        if (n < 2)
            continue;
        char *colon = std::strchr(line, ':');
        if (colon == nullptr)
            continue;
        *colon = '\0';
        char *name = line;
        while (*name == ' ')
            ++name;
        DevCounters c{};
        char *p = colon + 1;
        for (uint64_t &v : c.v)
            v = std::strtoull(p, &p, 10);
        out.emplace(name, c);
    }
    std::fclose(f);
    return out;
}

void BM_CollectorPass(benchmark::State &state)
{
    InterfaceLab lab(int(state.range(0)));
    BandwidthCollector collector;
    collector.m_retention = 0;
    for (auto _ : state)
        collector.runCollector();
    state.counters["interfaces"] = double(collector.interfaceNames().size());
}

void BM_IpStatsLink(benchmark::State &state)
{
    InterfaceLab lab(int(state.range(0)));
    for (auto _ : state)
        ipStatsLink();
}

void BM_ProcNetDev(benchmark::State &state)
{
    InterfaceLab lab(int(state.range(0)));
    size_t n = 0;
    for (auto _ : state) {
        auto counters = procNetDev();
        n = counters.size();
        benchmark::DoNotOptimize(counters);
    }
    state.counters["interfaces"] = double(n);
}

// Four filled series of 3,601 entries (an hour of samples) painted in full, at one point a
// second (3,600 points wide) and at a tenth of that (the whole hour in view).
void BM_PaintGraph(benchmark::State &state)
{
    BandwidthView view;
    QVector<double> series(3601);
    for (qsizetype i = 0; i < series.size(); ++i)
        series[i] = 2000.0 + 1500.0 * std::sin(double(i) / 30.0) + double((i * 7919) % 400);
    view.m_in_bps = view.m_out_bps = view.m_in_pps = view.m_out_pps = series;
    view.m_hscale = double(state.range(0)) / 10.0;
    view.m_log_scale = true;
    const QSizeF size = view.contentSize(0, 400);
    view.resize(size.toSize());
    QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        view.render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
    state.counters["width"] = size.width();
}

BENCHMARK(BM_CollectorPass)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpStatsLink)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcNetDev)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintGraph)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
