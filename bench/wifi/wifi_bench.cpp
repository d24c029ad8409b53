// One refresh tick of the Wi-Fi monitor over 200 networks on each of two interfaces (decode,
// panel, rows, sort, model reset), and one RF pane tick at 5,000 new lines a second (a tick of
// the fastest refresh) while the pane is trimmed twice.
#include "Defaults.h"
#include "WiFi.h"
#include "WiFiFixture.h"
#include "WiFiMonitor.h"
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
    QPlainTextEdit view;
    WiFiMonitor::setupTextView(&view);
    // Start just below the trim mark so that the ticks measured include trims.
    QString fill;
    for (int i = 0; i < WiFiMonitor::kTrimAbove - 2000; ++i)
        fill += QStringLiteral("%1 beacon frame from 02:00:00:00:00:01\n").arg(i);
    WiFiMonitor::appendAndTrim(&view, fill);
    QString chunk;
    for (int i = 0; i < 5000; ++i)
        chunk += QStringLiteral("12:00:00.%1 Beacon (HomeNet) [1.0* 2.0* 5.5* 11.0*]\n").arg(i);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        WiFiMonitor::appendAndTrim(&view, chunk);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["lines"] = lineCount(&view);
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_RFPaneTick5000Lines)->Unit(benchmark::kMillisecond)->Iterations(20);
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
