// The local network map's parts offscreen, each test in a namespace of its own (a dummy
// interface with a known hardware address stands for this computer; the resolver points at a
// loopback address where nothing answers): the listing parser with the broadcast pseudo-host,
// sweep ranges, probed endpoints, the host record, the ellipse layout, icons, filter and orders,
// labels, line widths, flow curves, the ping request and the window's title, menu, sort order
// and background proportions.
#include "FeaturePanes.h"
#include "../tools/ToolsTestEnv.h"
#include "ActionCatcher.h"
#include "Bus.h"
#include "CacheDNS.h"
#include "DDImageView.h"
#include "FlowMonitors.h"
#include "Defaults.h"
#include "LocalNetworkData.h"
#include "LocalNetworkHost.h"
#include "LocalNetworkView.h"
#include "LocalNetworkWindow.h"
#include "MACdataStats.h"
#include "MapSettingsView.h"
#include "MapTrajectories.h"
#include "NetworkDevices.h"
#include "Preferences.h"
#include "PreferencesDesktop.h"
#include "Desktop.h"
#include <QFile>
#include "Timeval.h"
#include "childtest.h"
#include "testnet.h"

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_LOCALNET_CHILD";
const char *LOCAL_MAC = "02:00:00:00:00:aa";

testnet::ScopedNetns &ns()
{
    static testnet::ScopedNetns n("lnv");
    static const bool ready = [] {
        n.vethPair("d0", "d1");
        n.ip(std::string("link set d0 address ") + LOCAL_MAC);
        n.ip("addr add 10.99.71.10/24 dev d0");
        return true;
    }();
    (void)ready;
    return n;
}

#define IN_NS()                                                                                    \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        testnet::runCurrentTestIn(ns().name(), CHILD_ENV, "nameserver 127.0.0.9\n");               \
        return;                                                                                    \
    }

nadr addr(const char *text)
{
    nadr a{};
    EXPECT_NE(string_to_address(text, &a), nullptr) << text;
    return a;
}

QString text(const nadr &a)
{
    char b[64] = {};
    return QString::fromLatin1(address_to_string(b, sizeof b, a));
}

MACAddress mac(const char *t)
{
    return MACAddress(*MACAddress::macFromString(QString::fromLatin1(t)));
}

netmask_t net(const char *a, int prefix)
{
    netmask_t m{};
    m.addr = addr(a);
    m.prefixlen = prefix;
    return m;
}

neighbour_t entry(const char *m, const char *a, const char *intf = "eth0")
{
    neighbour_t n;
    n.interface = QString::fromLatin1(intf);
    n.mac = mac(m);
    n.address = addr(a);
    n.family = n.address.family == AF_INET ? QStringLiteral("ipv4") : QStringLiteral("ipv6");
    return n;
}

Flow flow(const char *srcMac, const char *src, const char *dstMac, const char *dst,
          int prot = IPPROTO_ICMP)
{
    flow_t f{};
    f.hdr.src_ip = addr(src);
    f.hdr.dst_ip = addr(dst);
    f.hdr.prot = prot;
    const MACAddress s = mac(srcMac), d = mac(dstMac);
    std::copy(s.bytes().begin(), s.bytes().end(), f.src_mac);
    std::copy(d.bytes().begin(), d.bytes().end(), f.dst_mac);
    f.pid = -1;
    flow_set_signature(&f);
    return Flow(f);
}

// Names as a lookup would leave them in the cache (an unknown address keeps its own text), so
// that labels never wait for a resolver.
void knowName(const char *address, const char *name)
{
    const bool unknown = name == nullptr;
    CacheDNS::shared().storeAddress(QString::fromLatin1(address),
                                    unknown ? QString::fromLatin1(address) : QString::fromLatin1(name),
                                    Timeval::nowTv(), 300, unknown);
}

// A view of the given size, shown offscreen (icons loaded, listening).
std::unique_ptr<LocalNetworkView> shownView(int w, int h)
{
    auto v = std::make_unique<LocalNetworkView>();
    v->resize(w, h);
    v->show();
    return v;
}

QImage render(LocalNetworkView &v)
{
    QImage image(v.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    v.paintMap(p);
    return image;
}

// True when some pixel of the rectangle is the colour blended over white at 40 % or more.
bool hasColour(const QImage &image, const QRect &rect, const QColor &c)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor p = image.pixelColor(x, y);
            for (double t = 0.4; t <= 1.0001; t += 0.05) {
                auto near = [&](int pc, int cc) { return std::abs(pc - (255 * (1 - t) + cc * t)) < 20; };
                if (near(p.red(), c.red()) && near(p.green(), c.green()) && near(p.blue(), c.blue()))
                    return true;
            }
        }
    }
    return false;
}

struct TimeStub {
    static inline int64_t usec = 1'700'000'000'000'000;
    static timeval now() { return Timeval::fromUsec(usec).tv(); }
};

} // namespace

TEST(LocalNetworkData, ListingParsedIntoHostsByHardwareAddress)
{
    IN_NS();
    const QString listing = QStringLiteral(
        "ipv4 eth0 02:00:00:00:00:07 192.168.1.7 REACHABLE\n"
        "ipv6 eth0 02:00:00:00:00:07 2001:db8::7\n"
        "ipv4 eth0 <incomplete> 192.168.1.8\n"
        "IPv4 eth0 02:00:00:00:00:09 192.168.1.9\n"
        "ipv5 eth0 02:00:00:00:00:09 192.168.1.9\n"
        "ipv4 eth0 02:00:00:00:00:0a\n"
        "ipv4 eth0 02:00:00:00:00:0b not-an-address\n"
        "   ipv4   wlan0   2:0:0:0:0:c   10.0.0.12  extra more\n"
        "ipv4 eth0 02:00:00:00:00:07 192.168.1.7\n");
    NeighbourDict dict;
    QList<nadr> looked;
    MacAddressDict(listing, dict, false, {}, [&](const nadr &a) { looked.append(a); });
    ASSERT_EQ(dict.size(), 2);
    const QList<neighbour_t> seven = dict.value(mac("02:00:00:00:00:07"));
    ASSERT_EQ(seven.size(), 3); // nothing merged: the repeated line is a third entry
    EXPECT_EQ(seven[0].family, QStringLiteral("ipv4"));
    EXPECT_EQ(text(seven[0].address), QStringLiteral("192.168.1.7"));
    EXPECT_EQ(seven[1].family, QStringLiteral("ipv6"));
    EXPECT_EQ(text(seven[1].address), QStringLiteral("2001:db8::7"));
    const QList<neighbour_t> twelve = dict.value(mac("02:00:00:00:00:0c"));
    ASSERT_EQ(twelve.size(), 1);
    EXPECT_EQ(twelve[0].interface, QStringLiteral("wlan0"));
    EXPECT_EQ(text(twelve[0].address), QStringLiteral("10.0.0.12"));
    EXPECT_EQ(looked.size(), 4); // each accepted line starts its name lookup

    // The payload: trimmed with one line end; an empty output is "\n" and parses to nothing.
    EXPECT_EQ(LocalNetworkData::make(QStringLiteral("  a b \n\n"))->neighbours,
              QStringLiteral("a b\n"));
    EXPECT_EQ(LocalNetworkData::make(QStringLiteral(" \n "))->neighbours, QStringLiteral("\n"));
    NeighbourDict none;
    MacAddressDict(QStringLiteral("\n"), none, false, {}, {});
    EXPECT_TRUE(none.isEmpty());
}

TEST(LocalNetworkData, BroadcastPseudoHost)
{
    IN_NS();
    const MACAddress bcast(MACAddress::e_bcast);
    const QList<QPair<QString, QList<netmask_t>>> interfaces = {
        {QStringLiteral("eth0"),
         {net("192.168.1.10", 24), net("2001:db8::10", 64), net("10.1.2.5", 30),
          net("10.1.3.4", 31), net("10.1.4.4", 32), net("127.0.0.1", 8)}},
        {QStringLiteral("wlan0"), {net("172.16.5.5", 16)}}};
    struct Case {
        const char *listing;
        bool seen;
        QStringList expected; // "interface address"
    };
    const Case cases[] = {
        // Seen in flows, not listed: one IPv4 entry per subnet of /30 or shorter.
        {"ipv4 eth0 02:00:00:00:00:07 192.168.1.7\n", true,
         {"eth0 192.168.1.255", "eth0 10.1.2.7", "wlan0 172.16.255.255"}},
        // Never seen in flows: no pseudo-host.
        {"ipv4 eth0 02:00:00:00:00:07 192.168.1.7\n", false, {}},
        // Listed already: the listing's entry stands alone.
        {"ipv4 eth0 ff:ff:ff:ff:ff:ff 192.168.1.255\n", true, {"eth0 192.168.1.255"}},
    };
    for (const Case &c : cases) {
        NeighbourDict dict;
        MacAddressDict(QString::fromLatin1(c.listing), dict, c.seen, interfaces, {});
        QStringList got;
        for (const neighbour_t &n : dict.value(bcast)) {
            EXPECT_EQ(n.family, QStringLiteral("ipv4"));
            got << n.interface + QLatin1Char(' ') + text(n.address);
        }
        EXPECT_EQ(got, c.expected) << c.listing << c.seen;
    }
    EXPECT_TRUE(broadcastEntries({{QStringLiteral("v6"), {net("fd99::1", 64)}}}).isEmpty());
}

TEST(LocalNetworkData, SweepRangesOfLocalSubnets)
{
    IN_NS();
    QStringList skipped;
    const QList<SweepRange> ranges =
        sweepRanges({net("10.0.0.5", 24), net("127.0.0.1", 8), net("fd99::5", 64),
                     net("10.9.9.9", 32), net("10.8.0.1", 22), net("10.16.0.1", 21),
                     net("10.0.0.0", 8), net("10.7.7.1", 30)},
                    &skipped);
    QStringList got;
    for (const SweepRange &r : ranges) {
        got << r.firstText + QStringLiteral(" - ") + r.lastText;
    }
    // A /32 gives an empty range (first above last): the title shows it, nothing is probed.
    EXPECT_EQ(got, (QStringList{"10.0.0.1 - 10.0.0.254", "10.9.9.10 - 10.9.9.8",
                                "10.8.0.1 - 10.8.3.254", "10.7.7.1 - 10.7.7.2"}));
    ASSERT_EQ(skipped.size(), 2);
    EXPECT_TRUE(skipped[0].contains(QStringLiteral("10.16.0.1/21"))) << skipped[0];
    EXPECT_TRUE(skipped[1].contains(QStringLiteral("10.0.0.0/8"))) << skipped[1];
    EXPECT_EQ(NetworkDevices::networkscan(ranges[1].first, ranges[1].last), 0);
}

TEST(LocalNetworkData, EndpointsProbedOnce)
{
    IN_NS();
    const QList<netmask_t> local = {net("10.99.71.10", 24), net("fd99:71::10", 64)};
    const NeighbourDict listed = {{mac("02:00:00:00:00:01"), {entry("02:00:00:00:00:01", "10.99.71.1")}}};
    auto isLocal = [](const MACAddress &m) { return m == mac(LOCAL_MAC); };
    const QList<Flow> flows = {
        flow(LOCAL_MAC, "10.99.71.10", "02:00:00:00:00:05", "10.99.71.5"),
        flow("02:00:00:00:00:05", "10.99.71.5", "02:00:00:00:00:01", "10.99.71.1"),
        flow("02:00:00:00:00:06", "10.99.71.5", "02:00:00:00:00:07", "10.99.71.7"),
        flow("02:00:00:00:00:08", "10.99.71.8", "01:00:5e:00:00:fb", "224.0.0.251"),
        flow("02:00:00:00:00:09", "fd99:71::9", "33:33:00:00:00:fb", "ff02::fb"),
        flow("02:00:00:00:00:0a", "10.99.71.255", "00:00:00:00:00:00", "10.99.71.11"),
        flow("02:00:00:00:00:0b", "8.8.8.8", "02:00:00:00:00:0c", "10.99.71.0"),
    };
    QStringList got;
    for (const nadr &a : unknownEndpoints(flows, listed, local, isLocal)) {
        got << text(a);
    }
    // Not probed: this computer, a listed host, multicast, IPv6, a zero MAC, addresses outside
    // the local subnets, and the subnet's own network and broadcast addresses.
    EXPECT_EQ(got, (QStringList{"10.99.71.5", "10.99.71.7", "10.99.71.8"}));
    EXPECT_TRUE(unknownEndpoints({}, listed, local, isLocal).isEmpty());
}

TEST(LocalNetworkHost, RecordsPopUpAndSavedKinds)
{
    IN_NS();
    // Round trip, and a record without MAC text that does not come back.
    localnetwork_host_rec r;
    r.mac = QStringLiteral("aa:bb:cc:dd:ee:ff");
    r.image_ref = 3;
    r.os = 7;
    const auto back = localnetwork_host_rec::decode(r.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mac, r.mac);
    EXPECT_EQ(back->image_ref, 3);
    EXPECT_EQ(back->os, 7);
    localnetwork_host_rec absent;
    absent.mac.reset();
    EXPECT_FALSE(absent.encode().contains(QStringLiteral("mac")));
    EXPECT_FALSE(localnetwork_host_rec::decode(absent.encode()));
    EXPECT_FALSE(localnetwork_host_rec::decodeAll("[1,2]"));
    EXPECT_FALSE(localnetwork_host_rec::decodeAll("not json"));
    const auto all = localnetwork_host_rec::decodeAll(
        R"({"a":{"mac":"a","os":7,"image_ref":3},"b":{"mac":5},"c":{"mac":"c","os":1e300}})");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->keys().size(), 2);
    EXPECT_EQ(all->value(QStringLiteral("c")).os, 0);

    // The pop-up: osMenuSelect shows a kind without sending; index 3 holds no kind.
    LocalNetworkHost panel;
    EXPECT_EQ(panel.m_os_selector->count(), 16);
    panel.osMenuSelect(LocalNetworkHost::OS_HDHOMERUN);
    EXPECT_EQ(panel.m_os_selector->currentIndex(), 6);
    panel.osMenuSelect(3);
    EXPECT_EQ(panel.m_os_selector->currentIndex(), 6);
    const int table[][2] = {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}, {6, 15}, {7, 6}, {8, 7},
                            {9, 8}, {10, 9}, {11, 14}, {12, 13}, {13, 10}, {14, 11}, {15, 12}};
    for (const auto &[index, os] : table) {
        EXPECT_EQ(panel.menu_to_os.value(index, -1), os) << index;
    }
    EXPECT_FALSE(panel.menu_to_os.contains(3));

    // Choosing Linux (index 8) for a shown host: the view stores os 7 with icon 3, saves every
    // kind, and a new view (a restart) has the choice again.
    {
        auto view = shownView(400, 300);
        view->m_host_view->m_macaddress->setText(QStringLiteral("aa:bb:cc:dd:ee:ff"));
        view->m_host_view->selectOS(8);
        view->m_host_view->selectOS(3); // no kind: nothing sent
        view->m_host_view->osMenuSelect(LocalNetworkHost::OS_WINDOWS); // shown, not sent
        ASSERT_TRUE(toolstest::waitFor([&] { return view->m_host_type.size() == 1; }));
        QTest::qWait(50);
        const localnetwork_host_rec got = view->m_host_type.value(QStringLiteral("aa:bb:cc:dd:ee:ff"));
        EXPECT_EQ(got.os, 7);
        EXPECT_EQ(got.image_ref, LocalNetworkView::HOST_ICON_LINUX);
        EXPECT_EQ(view->m_host_type.size(), 1);
    }
    auto again = shownView(400, 300);
    EXPECT_EQ(again->m_host_type.value(QStringLiteral("aa:bb:cc:dd:ee:ff")).image_ref,
              LocalNetworkView::HOST_ICON_LINUX);
}

TEST(LocalNetworkView, EllipseLayout)
{
    IN_NS();
    auto v = shownView(400, 300);
    const QList<MACAddress> hosts = {mac("02:00:00:00:00:01"), mac("02:00:00:00:00:02"),
                                     mac("02:00:00:00:00:03"), mac("02:00:00:00:00:04")};
    struct Case {
        int n;
        QList<QPointF> origins;
    };
    const Case cases[] = {
        {1, {{176, 228}}},
        {2, {{176, 228}, {176, 24}}},
        {3, {{176, 228}, {60.78, 59.48}, {291.22, 59.48}}},
        {4, {{176, 228}, {24, 126}, {176, 24}, {328, 126}}},
    };
    for (const Case &c : cases) {
        const auto layout = v->layoutNeighbours(hosts.mid(0, c.n));
        ASSERT_EQ(layout.size(), c.n);
        for (int i = 0; i < c.n; ++i) {
            const QRectF r = layout.value(hosts[i]).rect;
            EXPECT_NEAR(r.x(), c.origins[i].x(), 0.01) << c.n << " hosts, host " << i;
            EXPECT_NEAR(r.y(), c.origins[i].y(), 0.01) << c.n << " hosts, host " << i;
            EXPECT_EQ(r.size(), QSizeF(48, 48));
        }
    }
    // In the widget the first host is at the top: y = 300 - 228 - 48.
    EXPECT_EQ(v->toWidget(QRectF(176, 228, 48, 48)), QRectF(176, 24, 48, 48));
    // Smaller than two icons: the semi-axes stay at 0 and every icon sits on the centre.
    v->resize(80, 80);
    for (const auto &rec : v->layoutNeighbours(hosts)) {
        EXPECT_EQ(rec.rect, QRectF(16, 16, 48, 48));
    }
    EXPECT_TRUE(v->layoutNeighbours({}).isEmpty());
}

TEST(LocalNetworkView, IconsKindsAndFilter)
{
    IN_NS();
    auto v = shownView(400, 300);
    // Every picture is there, 48 points square.
    for (int ref : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 9999}) {
        const QImage icon = v->getHostIcon(ref);
        EXPECT_FALSE(icon.isNull()) << ref;
        EXPECT_EQ(icon.size(), QSize(48, 48)) << ref;
    }
    EXPECT_TRUE(v->getHostIcon(77).isNull());
    for (const auto &[os, icon] : std::vector<std::pair<int, int>>{
             {0, 9}, {1, 10}, {2, 11}, {3, 9}, {4, 0}, {5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 5},
             {10, 6}, {11, 7}, {12, 8}, {13, 12}, {14, 13}, {15, 14}, {16, 9}, {-1, 9}}) {
        EXPECT_EQ(LocalNetworkView::iconForOS(os), icon) << os;
    }
    localnetwork_host_rec printer;
    printer.mac = QStringLiteral("01:00:5e:00:00:fb");
    printer.image_ref = 10;
    v->m_host_type.insert(*printer.mac, printer);
    const QList<MACAddress> hosts = {mac("ff:ff:ff:ff:ff:ff"), mac("01:00:5e:00:00:fb"),
                                     mac("33:33:00:00:00:01"), mac("01:00:5f:00:00:01"),
                                     mac("02:00:00:00:00:01")};
    const auto layout = v->layoutNeighbours(hosts);
    EXPECT_EQ(layout.value(hosts[0]).image_ref, 5);
    EXPECT_EQ(layout.value(hosts[1]).image_ref, 10); // the saved kind wins
    EXPECT_EQ(layout.value(hosts[2]).image_ref, 5);
    EXPECT_EQ(layout.value(hosts[3]).image_ref, 9);
    EXPECT_EQ(layout.value(hosts[4]).image_ref, 9);

    // Broadcast and multicast hosts left off; 01:00:5f is an ordinary host. The local interface
    // never enters the table, and its centre is the view's.
    NeighbourDict scan;
    for (const char *m : {"ff:ff:ff:ff:ff:ff", "01:00:5e:7f:ff:fa", "33:33:ff:00:00:01",
                          "01:00:5f:00:00:01", "02:00:00:00:00:01", LOCAL_MAC}) {
        scan.insert(mac(m), {entry(m, "10.99.71.50")});
    }
    v->rebuildNeighbourDict(scan);
    EXPECT_FALSE(v->m_neighbours.contains(mac(LOCAL_MAC)));
    EXPECT_EQ(v->getHostCentre(mac(LOCAL_MAC)), QPointF(200, 150));
    EXPECT_EQ(v->m_neighbours.size(), 5);
    v->m_show_bcast_mcast = false;
    v->m_show_ip_name = false;
    v->m_sorted_by = LocalNetworkView::SORTED_BY_NAME;
    EXPECT_EQ(v->filterNeighbours(), (QList<MACAddress>{mac("01:00:5f:00:00:01"), mac("02:00:00:00:00:01")}));
    v->m_show_bcast_mcast = true;
    EXPECT_EQ(v->filterNeighbours().size(), 5);

    // A scan without hosts keeps the last placement until clear().
    v->makeLayout();
    EXPECT_EQ(v->m_layout.size(), 5);
    v->rebuildNeighbourDict({});
    v->makeLayout();
    EXPECT_EQ(v->m_layout.size(), 5);
    EXPECT_FALSE(v->getHostCentre(mac("02:00:00:00:00:99")));
    v->clear();
    EXPECT_TRUE(v->m_layout.isEmpty());
}

TEST(LocalNetworkView, OrdersByBytesActivityAndName)
{
    IN_NS();
    Timeval::setClock(&TimeStub::now);
    auto v = shownView(400, 300);
    v->m_show_ip_name = false;
    NeighbourDict scan;
    for (const char *m : {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03",
                          "02:00:00:00:00:04"}) {
        scan.insert(mac(m), {entry(m, "10.99.71.60")});
    }
    v->rebuildNeighbourDict(scan);
    MACdataStats::shared().clear();
    auto traffic = [](const char *m, uint64_t bytes) {
        Flow f = flow(m, "10.99.71.1", "02:00:00:00:00:99", "10.99.71.2");
        f.m_flow.bytes_in = bytes;
        f.m_flow.packets_in = 1;
        MACdataStats::shared().addFlow(f.m_flow);
    };
    traffic("02:00:00:00:00:03", 100); // first seen, least recent
    TimeStub::usec += 1'000'000;
    traffic("02:00:00:00:00:01", 5000);
    TimeStub::usec += 1'000'000;
    traffic("02:00:00:00:00:04", 700); // seen last
    // Host 2 has no statistics: after every host that has them, whatever the order.
    const QList<MACAddress> byBytes = {mac("02:00:00:00:00:01"), mac("02:00:00:00:00:04"),
                                       mac("02:00:00:00:00:03"), mac("02:00:00:00:00:02")};
    for (int sorted : {0, LocalNetworkView::SORTED_BY_BYTES, 4711}) {
        v->m_sorted_by = sorted;
        EXPECT_EQ(v->filterNeighbours(), byBytes) << sorted;
    }
    v->m_sorted_by = LocalNetworkView::SORTED_BY_ACTIVITY;
    EXPECT_EQ(v->filterNeighbours(),
              (QList<MACAddress>{mac("02:00:00:00:00:04"), mac("02:00:00:00:00:01"),
                                 mac("02:00:00:00:00:03"), mac("02:00:00:00:00:02")}));
    v->m_sorted_by = LocalNetworkView::SORTED_BY_NAME;
    EXPECT_EQ(v->filterNeighbours(),
              (QList<MACAddress>{mac("02:00:00:00:00:01"), mac("02:00:00:00:00:02"),
                                 mac("02:00:00:00:00:03"), mac("02:00:00:00:00:04")}));
    MACdataStats::shared().clear();
    Timeval::resetClock();
}

TEST(LocalNetworkView, AddressOrderLabelsAndDetail)
{
    IN_NS();
    auto v = shownView(400, 300);
    const char *host = "02:00:00:00:00:21";
    const char *order[] = {"fe80::1", "192.168.1.10", "169.254.3.4", "2001:db8::1", "10.0.0.1"};
    QList<neighbour_t> entries;
    for (const char *a : order) {
        entries << entry(host, a);
    }
    v->m_neighbours = {{mac(host), entries}};
    QStringList sorted;
    const auto byAddress = v->sort_neighbours_by_ip(mac(host));
    ASSERT_TRUE(byAddress);
    for (const neighbour_t &n : *byAddress) {
        sorted << text(n.address);
    }
    EXPECT_EQ(sorted, (QStringList{"10.0.0.1", "192.168.1.10", "169.254.3.4", "2001:db8::1",
                                   "fe80::1"}));
    EXPECT_FALSE(v->sort_neighbours_by_ip(mac("02:00:00:00:00:99")));
    EXPECT_TRUE(v->hasIP(mac(host), addr("10.0.0.1")));
    nadr sameBytes = addr("10.0.0.1");
    sameBytes.family = AF_INET6;
    EXPECT_FALSE(v->hasIP(mac(host), sameBytes));
    EXPECT_FALSE(v->hasIP(mac("02:00:00:00:00:99"), addr("10.0.0.1")));

    struct Case {
        const char *mac;
        QList<QPair<const char *, const char *>> entries; // address, name (none: unknown)
        const char *label;
    };
    const Case cases[] = {
        {"02:00:00:00:00:31", {{"10.99.71.31", "printer.office.lan.test"}}, "printer"},
        {"02:00:00:00:00:32", {{"10.99.71.32", nullptr}}, "10.99.71.32"},
        {"02:00:00:00:00:33", {{"fd99:71::33", nullptr}}, "02:00:00:00:00:33"},
        {"02:00:00:00:00:34", {{"169.254.9.9", nullptr}, {"fe80::34", nullptr}}, "02:00:00:00:00:34"},
        // The first routable IPv4 address decides, even when an IPv6 address has a name.
        {"02:00:00:00:00:35", {{"fd99:71::35", "six.lan.test"}, {"10.99.71.35", nullptr}}, "10.99.71.35"},
        {"02:00:00:00:00:36", {{"fd99:71::36", "six.lan.test"}}, "six"},
    };
    for (const Case &c : cases) {
        QList<neighbour_t> list;
        for (const auto &[a, name] : c.entries) {
            knowName(a, name);
            list << entry(c.mac, a);
        }
        v->m_neighbours.insert(mac(c.mac), list);
        v->m_show_ip_name = true;
        EXPECT_EQ(v->hostLabel(mac(c.mac)), QString::fromLatin1(c.label)) << c.mac;
        v->m_show_ip_name = false;
        EXPECT_EQ(v->hostLabel(mac(c.mac)), QString::fromLatin1(c.mac));
    }
    EXPECT_EQ(v->hostLabel(mac("02:00:00:00:00:99")), QStringLiteral("02:00:00:00:00:99"));

    // The detail text: addresses with names, then the traffic block with aligned captions.
    MACdataStats::shared().clear();
    Flow f = flow("02:00:00:00:00:31", "10.99.71.31", "02:00:00:00:00:99", "10.99.71.2");
    f.m_flow.bytes_in = 1234;
    f.m_flow.packets_in = 5;
    MACdataStats::shared().addFlow(f.m_flow);
    const QStringList lines = v->attributesText(mac("02:00:00:00:00:31")).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 9) << lines.join(QLatin1Char('\n'));
    EXPECT_EQ(lines[0], QStringLiteral("10.99.71.31 (printer.office.lan.test)"));
    EXPECT_EQ(lines[1], QString());
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Last activity: ")));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("   Bytes From: 1234 (")));
    EXPECT_TRUE(lines[5].startsWith(QStringLiteral(" Packets From: 5 (")));
    EXPECT_EQ(lines[7], QStringLiteral("     Bytes To: 0 (0 kbps)"));
    EXPECT_EQ(lines[8], QStringLiteral("   Packets To: 0 (0 pps)"));
    EXPECT_EQ(v->attributesText(mac("02:00:00:00:00:32")), QStringLiteral("10.99.71.32 (10.99.71.32)\n"));
    MACdataStats::shared().clear();
}

TEST(LocalNetworkView, FlowCurvesAndLineWidths)
{
    IN_NS();
    const std::tuple<double, bool, double, double> widths[] = {
        {0.0, true, 1.0, 1.0}, {0.0, true, 0.5, 1.0}, {0.0, true, 100.0, 3.0},
        {1.0, false, 100.0, 10.0}, {1.0, true, 1000.0, 40.0}, {-1.0, false, 5.0, 0.1}};
    for (const auto &[slider, bw, kbps, width] : widths) {
        EXPECT_NEAR(LocalNetworkView::flowLineWidth(slider, bw, kbps), width, 1e-9)
            << slider << " " << bw << " " << kbps;
    }

    auto v = shownView(400, 300);
    v->m_show_ip_name = false;
    const char *h = "02:00:00:00:00:41";
    v->rebuildNeighbourDict({{mac(h), {entry(h, "10.99.71.41")}}});
    // Two open monitors: a NetFlow one in front, then one that captures; the map follows the
    // capturing one only.
    struct StandIn : FlowCollection {
        explicit StandIn(bool netflow) : m_netflow(netflow) {}
        void suspend(bool) override {}
        bool usesNetflow() const override { return m_netflow; }
        bool m_netflow;
    } netflowMonitor(true), captureMonitor(false), laterMonitor(false);
    FlowMonitors::shared().add(&netflowMonitor);
    FlowMonitors::shared().add(&captureMonitor);
    FlowMonitors::shared().add(&laterMonitor);
    const int64_t followed = captureMonitor.m_monitor_id;
    auto send = [](int64_t id, bool netflow, QList<Flow> flows) {
        auto d = std::make_shared<MapFlowData>();
        d->title = QStringLiteral("Monitor %1").arg(id);
        d->monitor_id = id;
        d->use_netflow = netflow;
        d->flows = std::move(flows);
        Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(d), true);
    };
    const QList<Flow> one = {flow(LOCAL_MAC, "10.99.71.10", h, "10.99.71.41")};
    send(followed, true, one); // NetFlow: not followed
    send(netflowMonitor.m_monitor_id, false, one); // a NetFlow monitor
    send(laterMonitor.m_monitor_id, false, one); // not the first that captures
    QTest::qWait(100);
    EXPECT_TRUE(v->m_flows.isEmpty());
    send(followed, false, one);
    ASSERT_TRUE(toolstest::waitFor([&] { return v->m_flows.size() == 1; }));
    // From the centre (200, 150) to the host's centre (200, 252): straight up in the widget.
    const QImage image = render(*v);
    const QColor icmp = MapSettingsView::defaultProtocolColor(IPPROTO_ICMP);
    EXPECT_TRUE(hasColour(image, QRect(195, 105, 11, 3), icmp));
    EXPECT_FALSE(hasColour(image, QRect(100, 105, 11, 3), icmp));
    // A flow to a host that is not on the map is not drawn; an empty list empties the flows.
    send(followed, false, {flow(LOCAL_MAC, "10.99.71.10", "02:00:00:00:00:42", "10.99.71.42")});
    ASSERT_TRUE(toolstest::waitFor([&] { return v->m_flows.size() == 1 && MACAddress(v->m_flows[0].m_flow.dst_mac) == mac("02:00:00:00:00:42"); }));
    EXPECT_FALSE(hasColour(render(*v), QRect(195, 105, 11, 3), icmp));
    send(followed, false, {});
    ASSERT_TRUE(toolstest::waitFor([&] { return v->m_flows.isEmpty(); }));
    for (StandIn *m : {&netflowMonitor, &captureMonitor, &laterMonitor})
        FlowMonitors::shared().remove(m);
}

TEST(LocalNetworkView, PingSelectedSendsTheFirstAddress)
{
    IN_NS();
    ActionCatcher catcher;
    auto v = shownView(400, 300);
    const char *h = "02:00:00:00:00:51";
    v->m_neighbours = {{mac(h), {entry(h, "fd99:71::51"), entry(h, "10.99.71.51")}}};
    v->pingSelected(); // nothing selected
    v->m_selected_host = mac(h);
    v->pingSelected();
    ASSERT_TRUE(toolstest::waitFor([&] { return catcher.all().size() == 1; }));
    QTest::qWait(50);
    const QList<ActionArgs> got = catcher.all();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].action, ActionMenu::ActionType::ACT_PING);
    EXPECT_EQ(got[0].host, QStringLiteral("fd99:71::51"));
    EXPECT_EQ(got[0].ipVersion, QStringLiteral("6"));
}

TEST(LocalNetworkWindow, TitleMenuSortAndBackground)
{
    IN_NS();
    Defaults::shared().saveBool(QStringLiteral("PREFS_LanDiscovery"), false);
    Preferences::shared().loadPreferences(); // as at start-up
    LocalNetworkWindow *w = LocalNetworkWindow::showLocalNetworkWindow();
    ASSERT_EQ(LocalNetworkWindow::current(), w);
    // A fresh installation: by bytes, both toggles on, the default background, the title.
    EXPECT_EQ(w->m_localview->m_sorted_by, 1000);
    EXPECT_TRUE(w->m_show_ip_name->isChecked());
    EXPECT_TRUE(w->m_show_bcast_mcast->isChecked());
    EXPECT_TRUE(w->m_use_default_image);
    EXPECT_FALSE(w->backgroundPicture().isNull());
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Local Network"));
    w->setTitle(QStringLiteral("Scan 10.0.0.1 - 10.0.0.254"));
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Local Network: Scan 10.0.0.1 - 10.0.0.254"));
    w->setTitle(QString());
    EXPECT_EQ(w->m_title->text(), QStringLiteral("Local Network"));
    w->setWindowTitle(QString());
    w->setTitle(QStringLiteral("x"));
    EXPECT_EQ(w->m_title->text(), QStringLiteral(": x"));
    w->setWindowTitle(QStringLiteral("Local Network"));

    // Menu entries 0-5 by position.
    auto enabled = [&] {
        QList<bool> on;
        const QList<QAction *> items = w->m_popupmenu->actions();
        for (int i = 0; i < 6; ++i) {
            on << items[i]->isEnabled();
        }
        return on;
    };
    w->menuWillOpen(w->m_popupmenu);
    EXPECT_EQ(enabled(), (QList<bool>{false, false, true, true, true, false}));
    w->m_localview->m_selected_host = mac("02:00:00:00:00:61");
    w->m_background->droppedFilePath = QStringLiteral("/tmp/x.png");
    w->m_use_default_image = false;
    w->menuWillOpen(w->m_popupmenu);
    EXPECT_EQ(enabled(), (QList<bool>{true, false, true, true, true, true}));
    w->m_background->droppedFilePath = QString();
    w->menuWillOpen(w->m_popupmenu);
    EXPECT_EQ(enabled(), (QList<bool>{true, false, true, true, false, false}));
    w->m_use_default_image = true;

    // Sorting by name checks only that item, is saved and comes back in a new window.
    QAction *byName = w->m_sortby->actions().at(2);
    byName->trigger();
    EXPECT_EQ(w->m_localview->m_sorted_by, 1002);
    for (QAction *a : w->m_sortby->actions()) {
        EXPECT_EQ(a->isChecked(), a == byName);
    }
    // A 1600 x 800 picture on a window whose content is 800 wide: 800 x 400, corner in place.
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("wide.png"));
    QImage wide(1600, 800, QImage::Format_RGB32);
    wide.fill(QColor(20, 40, 60));
    ASSERT_TRUE(wide.save(picture));
    w->resize(800, 700);
    QTest::qWait(50);
    const QPoint corner = w->pos();
    w->m_background->droppedFilePath = picture;
    w->dragdropImage();
    EXPECT_TRUE(toolstest::waitFor([&] { return w->m_background->size() == QSize(800, 400); }))
        << w->m_background->width() << "x" << w->m_background->height();
    EXPECT_EQ(w->pos(), corner);
    EXPECT_FALSE(w->m_use_default_image);
    EXPECT_EQ(Defaults::shared().loadString(QStringLiteral("LOCALNETWORKWINDOW_m_image_path"), {}),
              picture);
    // A user's resize goes back to the proportions; removing the picture frees them.
    w->resize(1000, 300);
    ASSERT_TRUE(toolstest::waitFor([&] { return w->m_background->size() == QSize(1000, 500); }, 3000))
        << w->m_background->width() << "x" << w->m_background->height();
    w->removeBackgroundImage();
    w->resize(1000, 300);
    QTest::qWait(50);
    EXPECT_NE(w->m_background->height(), 500);
    EXPECT_FALSE(w->m_localview->m_background);
    w->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(LocalNetworkWindow::current(), nullptr);

    LocalNetworkWindow *again = LocalNetworkWindow::showLocalNetworkWindow();
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(again->m_localview->m_sorted_by, 1002);
    EXPECT_TRUE(again->m_sortby->actions().at(2)->isChecked());
    EXPECT_FALSE(again->m_use_default_image);
    EXPECT_TRUE(again->backgroundPicture().isNull()); // removed, not replaced
    again->close();
}

TEST(LocalNetworkWindow, DesktopPictureWhileTheProvider)
{
    IN_NS();
    Defaults::shared().saveBool(QStringLiteral("PREFS_LanDiscovery"), false);
    Preferences::shared().loadPreferences();
    LocalNetworkWindow *w = LocalNetworkWindow::showLocalNetworkWindow();
    w->resize(800, 600);
    const QString png = Desktop::shared().imagePath();
    QFile::remove(png);
    PreferencesDesktop *pane = Preferences::shared().prefsDesktop;
    pane->m_provider = PreferencesDesktop::kProviderLocalNetwork;
    pane->m_fill_style->setCurrentIndex(int(Desktop::FillStyle::Stretch));
    Broadcast(DESKTOP_PREFS_KEY, PreferencesDesktopUpdate{}, true);
    ASSERT_TRUE(toolstest::waitFor([&] { return w->desktopProvider() && QFile::exists(png); }));
    // The background with the map over it: the picture's corner and this computer's icon in
    // the middle.
    const QImage picture(png);
    ASSERT_FALSE(picture.isNull());
    const QImage background = w->backgroundPicture();
    const QColor corner = background.pixelColor(2, 2);
    const QColor got = picture.pixelColor(2, 2);
    EXPECT_LT(std::abs(got.red() - corner.red()) + std::abs(got.blue() - corner.blue()), 24);
    const QColor middle = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    EXPECT_GT(std::abs(middle.red() - corner.red()) + std::abs(middle.blue() - corner.blue()), 40)
        << "no computer in the middle of the picture";
    // A listing redraws it; another provider drops the renderer.
    QFile::remove(png);
    Broadcast(LOCALNETWORK_KEY, LocalNetworkData::make(QStringLiteral("")), true);
    EXPECT_TRUE(toolstest::waitFor([&] { return QFile::exists(png); }));
    pane->m_provider = PreferencesDesktop::kProviderDefault;
    Broadcast(DESKTOP_PREFS_KEY, PreferencesDesktopUpdate{}, true);
    EXPECT_TRUE(toolstest::waitFor([&] { return !w->desktopProvider(); }));
    w->close();
}

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), {})
