// Process attribution with 10,000 loopback TCP connections (20,000 open socket descriptors) held
// in a namespace of the benchmark's own: one reading of the socket tables, the owners of the 100
// sockets a full table shows (a /proc scan), and the cost per second of a monitor that refreshes
// every 3 s; beside the two lsof passes the attribution used to run; and the flow filter: a
// three-comparison [cd] condition per row, on plain and on accented rows.
#include "Execute.h"
#include "FlowPredicate.h"
#include "FlowProcesses.h"
#include "ProcessAttribution.h"
#include "FlowRows.h"
#include "HelperProcess.h"
#include "PathlarkHelper.h"
#include "testnet.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <string>
#include <memory>
#include <vector>

namespace
{

constexpr int kConnections = 10000;

// Ends the run, saying why the lab could not be made.
[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "flowprocesses_bench: %s: %s\n", why.c_str(), strerror(errno));
    std::exit(1);
}

// The namespace, its helper and the connections, made once for the run.
struct Lab {
    std::unique_ptr<testnet::ScopedNetns> ns;
    std::unique_ptr<helpertest::HelperProcess> helper;
    std::vector<int> fds;

    Lab()
    {
        // 20,000 descriptors and a few for the rest; where the hard limit is lower (a container
        // may not raise it), as many connections as it leaves room for.
        rlimit rl{32768, 32768};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            getrlimit(RLIMIT_NOFILE, &rl);
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        const int connections = int(std::min<rlim_t>(kConnections, (rl.rlim_cur - 100) / 2));
        ns = std::make_unique<testnet::ScopedNetns>("fpb");
        ns->ip("link set lo up");
        helper = std::make_unique<helpertest::HelperProcess>(ns->name());
        if (!PathlarkHelper::shared().start(QString::fromStdString(helper->socket())))
            fail("the helper did not start");
        testnet::Enter in(ns->name());
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(listener, 4096) != 0)
            fail("no listener");
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
        fds.push_back(listener);
        for (int i = 0; i < connections; i++) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                fail("connection " + std::to_string(i));
            fds.push_back(c);
            fds.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
    }
    ~Lab()
    {
        for (int fd : fds)
            close(fd);
        PathlarkHelper::shared().shutdown();
    }
};

Lab &lab()
{
    static Lab l;
    return l;
}

// One reading of both tables, and the owners of 100 sockets whose owners are not known yet.
void BM_TablesAndOwners(benchmark::State &state)
{
    Lab &l = lab();
    testnet::Enter in(l.ns->name());
    ProcessAttribution &a = ProcessAttribution::shared();
    std::vector<uint64_t> inodes;
    for (size_t i = 1; i < l.fds.size() && inodes.size() < 100; i += l.fds.size() / 100) {
        struct stat st {};
        if (fstat(l.fds[i], &st) == 0)
            inodes.push_back(st.st_ino);
    }
    int64_t tablesUsec = 0, ownersUsec = 0;
    int found = 0;
    const auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    for (auto _ : state) {
        int64_t t = cpu();
        a.refreshNow();
        tablesUsec += cpu() - t;
        std::vector<int32_t> pids(inodes.size());
        t = cpu();
        found = nadr_socket_owners(inodes.data(), inodes.size(), pids.data());
        ownersUsec += cpu() - t;
    }
    const double n = double(state.iterations());
    state.counters["sockets"] = double(a.socketCount());
    state.counters["descriptors"] = double(l.fds.size());
    state.counters["owners_found"] = found;
    state.counters["tables_cpu_ms"] = double(tablesUsec) / 1000.0 / n;
    state.counters["owners_cpu_ms"] = double(ownersUsec) / 1000.0 / n;
    // A monitor reads the tables every 3 s; owners are looked for when new sockets are shown
    // (here: 100 new ones every reading, far more than a steady table shows).
    state.counters["core_percent"] =
        (double(tablesUsec + ownersUsec) / n) / double(ProcessAttribution::kRefreshUsec) * 100.0;
    a.reset();
}
BENCHMARK(BM_TablesAndOwners)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LsofDirect(benchmark::State &state)
{
    Lab &l = lab();
    testnet::Enter in(l.ns->name());
    size_t bytes = 0;
    for (auto _ : state) {
        for (const char *protocol : {"tcp", "udp"}) {
            bytes = ExecuteBytes(QStringLiteral("/usr/bin/lsof"),
                                 {QStringLiteral("-Pan"), QStringLiteral("-i"),
                                  QString::fromLatin1(protocol)})
                        .size();
        }
    }
    state.counters["udp_bytes"] = double(bytes);
}
BENCHMARK(BM_LsofDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// A table row as the refresh builds it, every column filled.
FlowRow row(bool accented)
{
    FlowRow r;
    for (QString &v : r.values)
        v = QStringLiteral("12345");
    r[flowtable::PROC_NAME] =
        accented ? QStringLiteral("Navigateur Électronique") : QStringLiteral("firefox-esr");
    r[flowtable::PROTOCOL] = QStringLiteral("tcp");
    r[flowtable::DST_PORT] = QStringLiteral("4433");
    r[flowtable::DST_IP] = QStringLiteral("10.99.0.77");
    return r;
}

// The filter as the rows see it: the condition in force, each key read from the row.
void BM_FilterThreeComparisonsCD(benchmark::State &state)
{
    const auto p = FlowPredicate::parse(QStringLiteral(
        "protocol ==[cd] 'TCP' AND dst_port BEGINSWITH[cd] '44' AND proc_name CONTAINS[cd] 'ELEC'"));
    const FlowRow r = row(state.range(0) != 0);
    const FlowPredicate::Lookup lookup = [&r](const QString &key) { return r.find(key); };
    for (auto _ : state)
        benchmark::DoNotOptimize(p->evaluate(lookup));
}
BENCHMARK(BM_FilterThreeComparisonsCD)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
