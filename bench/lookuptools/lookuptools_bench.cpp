// The Lookup tool's run (host through the command run) and the ASN tool's Origin listing of a
// prefix with ten AS numbers (cold and warm caches) against the DNS laboratory, beside the same
// host and dig +short commands run directly. The benchmark re-runs itself inside the
// laboratory's namespace, where the resolver configuration is the laboratory's.
#include "ASNLookup.h"
#include "CacheASN.h"
#include "Constants.h"
#include "DNSLookup.h"
#include "Defaults.h"
#include "Execute.h"
#include "LookupToolsTest.h"
#include "dns_lab.h"
#include "testnet.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

const char *const CHILD_ENV = "PATHLARK_LOOKUPTOOLS_BENCH_CHILD";

void BM_LookupEngine(benchmark::State &state)
{
    lookup_opts opts;
    for (auto _ : state) {
        lookuptest::Run run;
        DNSLookup::doDNSLookup(run.context(), opts, QStringLiteral("v4.pl.test"));
        if (!run.output().contains(QStringLiteral("has address 10.99.53.10"))) {
            state.SkipWithError("no answer");
        }
    }
}
BENCHMARK(BM_LookupEngine)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostDirect(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(Execute(HOST, {QStringLiteral("v4.pl.test")}));
    }
}
BENCHMARK(BM_HostDirect)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

QString originListing()
{
    lookuptest::Run run;
    auto opts = std::make_shared<asn_opts>();
    opts->query_type = QStringLiteral("origin 4");
    ASNLookup tool(run.context(), opts, {});
    tool.doASNLookup(QStringLiteral("10.99.58.1"));
    return run.output();
}

void BM_OriginListingCold(benchmark::State &state)
{
    for (auto _ : state) {
        CacheASN::shared().clear();
        if (!originListing().contains(QStringLiteral("BENCH-9"))) {
            state.SkipWithError("incomplete listing");
        }
    }
}
BENCHMARK(BM_OriginListingCold)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The eleven dig +short TXT queries the cold listing makes.
void BM_OriginDigDirect(benchmark::State &state)
{
    QStringList queries = {QStringLiteral("0.58.99.10.origin.asn.pl.test")};
    for (int asn = 64540; asn < 64550; ++asn) {
        queries << QStringLiteral("AS%1.asn.pl.test").arg(asn);
    }
    for (auto _ : state) {
        for (const QString &q : queries) {
            benchmark::DoNotOptimize(Execute(DIG, {QStringLiteral("+short"), q, QStringLiteral("TXT")}));
        }
    }
}
BENCHMARK(BM_OriginDigDirect)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OriginListingWarm(benchmark::State &state)
{
    CacheASN::shared().clear();
    originListing();
    for (auto _ : state) {
        benchmark::DoNotOptimize(originListing());
    }
}
BENCHMARK(BM_OriginListingWarm)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (getenv(CHILD_ENV) == nullptr) {
        // The parent: the laboratory, then this program again inside its namespace.
        try {
            DnsLab lab;
            char self[4096] = {};
            if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
                return 1;
            }
            std::string cmd = "PATHLARK_LOOKUPTOOLS_BENCH_CHILD=1 ip netns exec " + lab.ns() + " '" +
                              self + "'";
            for (int i = 1; i < argc; ++i) {
                cmd += " '" + std::string(argv[i]) + "'";
            }
            return std::system(cmd.c_str()) == 0 ? 0 : 1;
        } catch (const std::exception &e) {
            fprintf(stderr, "bench_lookuptools: %s (run as root)\n", e.what());
            return 1;
        }
    }
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        setenv(var, home.path().toLocal8Bit().constData(), 1);
    }
    QCoreApplication app(argc, argv);
    Defaults::shared().saveString(ASN_ZONE_KEY, QStringLiteral("asn.pl.test"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
