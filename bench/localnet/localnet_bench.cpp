// One drawing pass of the local network map (layout, flows, labels over a background, icons)
// in a 1600 x 1000 view with 250 hosts, half of them named, and 100 flows between them; the
// goal is a pass within one frame (16 ms). Names come from the cache, filled beforehand, so no
// lookup leaves the process.
#include "BandwidthInstall.h"
#include "MapInstall.h"
#include "CacheDNS.h"
#include "LocalNetworkView.h"
#include "MACdataStats.h"
#include "Path.h"
#include "Preferences.h"
#include "Timeval.h"
#include "XdgTestDirs.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QPainter>

#include <netinet/in.h>

namespace
{
MACAddress hostMac(int i)
{
    return MACAddress(MACAddress::Bytes{0x02, 0x72, 0x00, 0x00, uint8_t(i / 256), uint8_t(i % 256)});
}

void paintPass(benchmark::State &state)
{
    LocalNetworkView view;
    view.resize(1600, 1000);
    view.show();
    NeighbourDict hosts;
    for (int i = 0; i < 250; ++i) {
        neighbour_t n;
        n.interface = QStringLiteral("eth0");
        n.mac = hostMac(i);
        n.family = QStringLiteral("ipv4");
        const QString text = QStringLiteral("10.99.%1.%2").arg(72 + i / 200).arg(1 + i % 200);
        const QByteArray t = text.toLatin1();
        string_to_address(t.constData(), &n.address);
        const bool named = i % 2 == 0;
        CacheDNS::shared().storeAddress(text, named ? QStringLiteral("host%1.lan.test").arg(i) : text,
                                        Timeval::nowTv(), 3600, !named);
        hosts.insert(n.mac, {n});
    }
    QList<Flow> flows;
    for (int i = 0; i < 100; ++i) {
        flow_t f{};
        f.hdr.src_ip = hosts.value(hostMac(i)).first().address;
        f.hdr.dst_ip = hosts.value(hostMac(249 - i)).first().address;
        f.hdr.prot = i % 3 == 0 ? IPPROTO_UDP : IPPROTO_TCP;
        f.hdr.src_port = uint16_t(40000 + i);
        f.hdr.dst_port = 443;
        const MACAddress src = hostMac(i), dst = hostMac(249 - i);
        std::copy(src.bytes().begin(), src.bytes().end(), f.src_mac);
        std::copy(dst.bytes().begin(), dst.bytes().end(), f.dst_mac);
        f.bytes_in = f.bytes_out = 1000 * uint64_t(i + 1);
        f.packets_in = f.packets_out = uint64_t(i + 1);
        flows << Flow(f);
        MACdataStats::shared().addFlow(f);
    }
    view.rebuildNeighbourDict(hosts);
    view.m_flows = flows;
    QImage background(*Path::resource(QStringLiteral("default-background"), QStringLiteral("png")));
    view.m_background = background.scaled(view.size());
    QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        view.paintMap(painter);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["hosts"] = double(view.m_layout.size());
}
BENCHMARK(paintPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
} // namespace

int main(int argc, char **argv)
{
    const QByteArray root = QDir::tempPath().toLocal8Bit() + "/pllocalnetbench";
    testenv::useXdgRoot(root);
    QApplication app(argc, argv);
    installMapSettingsPane();
    installBandwidth();
    Preferences::shared().loadPreferences();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Preferences::destroyShared();
    QDir(QString::fromLocal8Bit(root)).removeRecursively();
    return 0;
}
