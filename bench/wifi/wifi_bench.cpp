// One refresh tick of the Wi-Fi monitor over 200 networks on each of two interfaces (decode,
// panel, rows, sort, model reset), and the RF pane's tick at 5,000 new lines a second (a tick of
// the fastest refresh) when it holds 100,000 lines, so that the tick's lines lead to a cut.
#include "Defaults.h"
#include "WiFi.h"
#include "WiFiFixture.h"
#include "WiFiMonitor.h"
#include "BoundedOutputView.h"
#include "TextView.h"
#include "XdgTestDirs.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>

#include <algorithm>
#include <chrono>
#include <vector>

namespace
{
std::shared_ptr<ReplayBackend> bigRecording()
{
    auto replay = std::make_shared<ReplayBackend>();
    for (int ifindex : {3, 4}) {
        replay->add(wifitest::interfaceMsg(ifindex, ifindex == 3 ? "wlan0" : "wlan1"));
        for (int i = 0; i < 200; ++i) {
            // The recorded networks with fresh BSSIDs and this interface's index.
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:%02x:00:00:%02x:%02x", ifindex, i / 256, i % 256);
            const uint32_t freqs[] = {2412, 2437, 5180, 5500, 2462, 5745};
            const uint16_t capa = i % 3 == 0 ? 0x0011 : 0x0001;
            QByteArray m = wifitest::message(NL80211_CMD_NEW_SCAN_RESULTS, [&](nl_msg *msg) {
                nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex));
                nlattr *nest = nla_nest_start(msg, NL80211_ATTR_BSS);
                wifitest::putMac(msg, NL80211_BSS_BSSID, mac);
                nla_put_u32(msg, NL80211_BSS_FREQUENCY, freqs[i % 6]);
                nla_put_u16(msg, NL80211_BSS_BEACON_INTERVAL, 100);
                nla_put_u16(msg, NL80211_BSS_CAPABILITY, capa);
                nla_put_u32(msg, NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(-(40 + i % 50) * 100));
                const wifitest::Bytes ies = wifitest::cat(
                    {wifitest::ssidIE("net-" + std::to_string(i)), wifitest::ie(1, wifitest::kRatesBG),
                     wifitest::ie(45, wifitest::Bytes(26)), wifitest::rsnIE({2}), wifitest::wpaIE({2})});
                nla_put(msg, NL80211_BSS_INFORMATION_ELEMENTS, static_cast<int>(ies.size()), ies.data());
                nla_nest_end(msg, nest);
            });
            replay->add(m);
        }
    }
    return replay;
}

void BM_RefreshTick400Networks(benchmark::State &state)
{
    WiFi::shared().setBackend(bigRecording());
    // No vendor lookups leave the machine: the service is a closed loopback port.
    Defaults::shared().saveString(QStringLiteral("MACVENDOR_URL"), QStringLiteral("http://127.0.0.1:9/"));
    WiFiMonitor w;
    w.UpdateSortKey(QStringLiteral("rssi"), false);
    for (auto _ : state) {
        w.updateWireless();
        benchmark::DoNotOptimize(w.model()->rowCount());
    }
    state.counters["rows"] = w.model()->rowCount();
}
BENCHMARK(BM_RefreshTick400Networks)->Unit(benchmark::kMillisecond);

void BM_RFPaneTick5000Lines(benchmark::State &state)
{
    // The pane as the window sets it up: a tick adds its first slice of lines, the rest of them
    // and the cut follow in slices on later turns of the event loop, each a stall of the GUI
    // thread of its own, measured beside the ticks.
    BoundedOutputView view;
    WiFiMonitor::setupRFView(&view);
    const auto timed = [](auto &&work) {
        const auto t0 = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    // The pane's history: 20 ticks of 5,000 lines each.
    QStringList history;
    for (int tick = 0; tick < WiFiMonitor::kTrimAbove / 5000; ++tick) {
        QString lines;
        for (int i = 0; i < 5000; ++i)
            lines += QStringLiteral("%1 beacon frame from 02:00:00:00:00:01\n").arg(tick * 5000 + i);
        history << lines;
    }
    QString chunk;
    for (int i = 0; i < 5000; ++i)
        chunk += QStringLiteral("12:00:00.%1 Beacon (HomeNet) [1.0* 2.0* 5.5* 11.0*]\n").arg(i);
    std::vector<double> ticks;
    std::vector<double> trims;
    std::vector<double> full;
    double slices = 0.0;
    int kept = 0;
    for (auto _ : state) {
        // Untimed: the pane filled up to its bound, 100,000 lines, so that each tick cuts.
        state.PauseTiming();
        view.clear();
        for (qsizetype i = 0; i + 1 < history.size(); ++i) {
            view.appendText(history[i]);
            while (view.cutPending())
                QCoreApplication::processEvents();
        }
        // The tick before, which fills the pane to its bound without a cut.
        full.push_back(timed([&] { view.appendText(history.back()); }));
        while (view.cutPending())
            slices = std::max(slices, timed([] { QCoreApplication::processEvents(); }));
        state.ResumeTiming();
        // The tick that passes the bound: like any other it adds only its first slice; the rest
        // of its lines and the cut come on later turns, in slice_max_ms.
        trims.push_back(timed([&] { view.appendText(chunk); }));
        while (view.cutPending())
            slices = std::max(slices, timed([] { QCoreApplication::processEvents(); }));
        kept = lineCount(&view);
        // A tick that only adds lines, for comparison.
        ticks.push_back(timed([&] { view.appendText(chunk); }));
        while (view.cutPending())
            slices = std::max(slices, timed([] { QCoreApplication::processEvents(); }));
    }
    std::sort(ticks.begin(), ticks.end());
    std::sort(trims.begin(), trims.end());
    std::sort(full.begin(), full.end());
    state.counters["lines_after_cut"] = kept;
    state.counters["tick_median_ms"] = ticks[ticks.size() / 2];
    state.counters["tick_to_bound_median_ms"] = full[full.size() / 2];
    state.counters["trim_tick_median_ms"] = trims[trims.size() / 2];
    state.counters["trim_tick_max_ms"] = trims.back();
    state.counters["slice_max_ms"] = slices;
}
BENCHMARK(BM_RFPaneTick5000Lines)->Unit(benchmark::kMillisecond)->Iterations(10);
} // namespace

int main(int argc, char **argv)
{
    testenv::useXdgRoot(QByteArray("/tmp/plwifibench") + QByteArray::number(getpid()));
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
