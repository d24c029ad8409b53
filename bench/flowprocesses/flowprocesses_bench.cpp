// Process attribution's rebuild (both lsof passes through the real helper, parsed and stored)
// beside the same two lsof commands run directly, with 1,000 loopback TCP connections held in a
// namespace of the benchmark's own; and the flow filter: a three-comparison [cd] condition per
// row, on plain and on accented rows.
#include "Execute.h"
#include "FlowPredicate.h"
#include "FlowProcesses.h"
#include "FlowRows.h"
#include "HelperProcess.h"
#include "PathlarkHelper.h"
#include "testnet.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace
{

constexpr int kConnections = 1000;

// The namespace, its helper and the connections, made once for the run.
struct Lab {
    std::unique_ptr<testnet::ScopedNetns> ns;
    std::unique_ptr<helpertest::HelperProcess> helper;
    std::vector<int> fds;

    Lab()
    {
        rlimit rl{8192, 8192};
        setrlimit(RLIMIT_NOFILE, &rl);
        ns = std::make_unique<testnet::ScopedNetns>("fpb");
        ns->ip("link set lo up");
        helper = std::make_unique<helpertest::HelperProcess>(ns->name());
        if (!PathlarkHelper::shared().start(QString::fromStdString(helper->socket())))
            std::abort();
        testnet::Enter in(ns->name());
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(listener, 4096) != 0)
            std::abort();
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
        fds.push_back(listener);
        for (int i = 0; i < kConnections; i++) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
                std::abort();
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

void BM_RebuildThroughHelper(benchmark::State &state)
{
    lab();
    FlowProcesses p;
    p.setEnabled(true);
    for (auto _ : state) {
        p.updateFlowMaps();
        p.drain();
    }
    state.counters["tcp_entries"] = double(p.tcpCount());
}
BENCHMARK(BM_RebuildThroughHelper)->Unit(benchmark::kMillisecond)->UseRealTime();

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
