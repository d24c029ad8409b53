// The sweep of a /24 with 50 responders (a client and a LAN namespace joined by a veth pair,
// ICMP rate limits off) at a pace of 1 ms and a 500 ms time-out, beside
// "fping -a -g FIRST LAST -i 1 -r 0 -t 500" on the same range in the same run; the goal is
// within 1.25 times fping's time. And one redraw with 1,000 responders whose names, AS numbers
// and countries are all cached, into an offscreen tool window: the goal is under one frame
// (16 ms).
#include "ActionWindow.h"
#include "CacheDNS.h"
#include "Defaults.h"
#include "HelperProcess.h"
#include "NetScanLab.h"
#include "PathlarkHelper.h"

#include <QApplication>
#include <QHash>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{

netscantest::Lab *lab = nullptr;
// The redraw needs a GUI thread; the sweeps run before it exists, since the helper client hands
// its replies to the GUI thread once there is one.
int app_argc = 1;
char app_name[] = "netscan_bench";
char *app_argv[] = {app_name, nullptr};

void BM_NetScan24(benchmark::State &state)
{
    testnet::Enter in(lab->client.name());
    size_t responders = 0;
    for (auto _ : state) {
        netscantest::ScanRun run(24);
        run.opts->pingsleep = 1;
        run.opts->timeout = 500;
        run.opts->show_names = run.opts->show_asn = run.opts->show_location = false;
        run.run("10.99.70.1");
        responders = run.scan().results().size();
        if (run.scan().queried() != 254) {
            state.SkipWithError("the sweep did not probe 254 addresses");
        }
    }
    state.counters["responders"] = double(responders);
}

void BM_Fping24(benchmark::State &state)
{
    const std::string cmd = lab->client.exec() +
                            "fping -a -g 10.99.70.1 10.99.70.254 -i 1 -r 0 -t 500 "
                            "2>/dev/null | wc -l";
    std::string out;
    for (auto _ : state) {
        testnet::run(cmd, &out);
    }
    state.counters["responders"] = std::stod(out.empty() ? "0" : out);
}

BENCHMARK(BM_NetScan24)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_Fping24)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

// A thousand responders of 198.18.0.0/15, each with a cached name, AS number and country.
void BM_Redraw1000(benchmark::State &state)
{
    static const QApplication *app = new QApplication(app_argc, app_argv);
    (void)app;
    static ActionWindow *w = [] {
        auto *made = new ActionWindow;
        made->resize(900, 600);
        made->show();
        QCoreApplication::processEvents();
        return made;
    }();
    std::vector<trace_result_t> results;
    QHash<QString, int64_t> asns;
    QHash<QString, QString> countries;
    for (int i = 0; i < 1000; ++i) {
        trace_result_t r{};
        const QString a = QStringLiteral("198.18.%1.%2").arg(i / 250).arg(i % 250 + 1);
        r.from_ip = netscantest::addr(a.toLatin1().constData());
        r.time_tx = {1000, 0};
        r.time_rx = {1000, suseconds_t(200 + i)};
        r.response = TRACE_REACHED;
        results.push_back(r);
        CacheDNS::shared().storeAddress(a, QStringLiteral("host-%1.lan.test").arg(i),
                                        Timeval::nowTv(), 3600, false);
        asns.insert(a, 64512 + i % 100);
        countries.insert(a, i % 2 ? QStringLiteral("NL") : QStringLiteral("DE"));
    }
    TraceLookups lookups;
    lookups.name = [](const nadr &a, int msecs) {
        return CacheDNS::shared().lookupAddress(a, msecs, true);
    };
    lookups.asn = [&asns](const nadr &a, int) { return asns.value(netscantest::text(a), -1); };
    lookups.country = [&countries](const nadr &a, int) {
        return countries.value(netscantest::text(a));
    };
    const netscan_opts opts;
    const nadr first = netscantest::addr("198.18.0.1");
    const nadr last = netscantest::addr("198.19.255.254");
    const bool show = state.range(0) != 0;
    size_t chars = 0;
    for (auto _ : state) {
        const QString text = NetScan::formatResults(first, last, 131070, results, opts, lookups);
        if (show) {
            w->setText(text, false, true);
            QCoreApplication::processEvents();
        }
        chars = size_t(text.size());
    }
    state.counters["chars"] = double(chars);
}
// 0: the text alone; 1: the text shown in the window.
BENCHMARK(BM_Redraw1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/plbenchXXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
        setenv("XDG_CONFIG_HOME", tmpl, 1);
        setenv("XDG_STATE_HOME", tmpl, 1);
        setenv("XDG_CACHE_HOME", tmpl, 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    netscantest::Lab l;
    lab = &l;
    l.addClient("10.99.70.1/24");
    for (int i = 5; i <= 245; i += 5) {
        l.addLan("10.99.70." + std::to_string(i) + "/24");
    }
    helpertest::HelperProcess h(l.client.name());
    PathlarkHelper::shared().start(QString::fromStdString(h.socket()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PathlarkHelper::shared().shutdown();
    return 0;
}
