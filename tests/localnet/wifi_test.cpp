// Wi-Fi decoding over nl80211 replies built with libnl, the text tables, the machine's own
// (absent) nl80211, and the helper's scan request refusing names nl80211 does not list.
#include "HelperProcess.h"
#include "PathlarkHelper.h"
#include "WiFi.h"
#include "WiFiFixture.h"
#include "XdgTestDirs.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>

using namespace wifitest;

namespace
{
QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "wifi_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *a = [] {
        testenv::useXdgRoot(QByteArray("/tmp/plwifi") + QByteArray::number(getpid()));
        return new QCoreApplication(argc, argv);
    }();
    return *a;
}

struct Expected {
    const char *ssid;
    const char *modes;
    const char *security;
    int channel;
    const char *band;
    int width;
    bool ibss;
    bool noiseKnown;
};

const WiFiInterface &only(const std::vector<WiFiInterface> &list)
{
    EXPECT_EQ(list.size(), 1u);
    return list.front();
}
// The whole recording decoded through the replay backend.
std::vector<WiFiInterface> decodeRecording()
{
    app();
    auto replay = std::make_shared<ReplayBackend>();
    record(*replay);
    return WiFi(replay).interfaceData();
}
} // namespace

TEST(WiFiDecode, ScanDumpNetworks)
{
    const std::vector<WiFiInterface> list = decodeRecording();
    const WiFiInterface &w = only(list);
    const Expected want[] = {
        {"Cafe", "802.11b/g", "", 6, "2GHz", 20, false, false},
        {"HomeNet", "802.11a/ac/n", "Personal,WPA2/PSK", 36, "5GHz", 80, false, true},
        {"Mixed", "802.11b/g/n", "Personal,WPA2/PSK,WPA/PSK,WPA Mixed", 1, "2GHz", 20, false, true},
        {"Office", "802.11a/n", "Enterprise,WPA2", 100, "5GHz", 20, false, false},
        {"oldwep", "802.11b/g", "WEP", 11, "2GHz", 20, false, false},
        {"", "802.11b", "", 1, "2GHz", 20, true, true},
    };
    ASSERT_EQ(w.networks.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const WiFiNetwork &n = w.networks.at(static_cast<qsizetype>(i));
        SCOPED_TRACE(want[i].ssid);
        EXPECT_EQ(n.ssid, QString::fromUtf8(want[i].ssid));
        EXPECT_EQ(n.supportedModes, QLatin1String(want[i].modes));
        EXPECT_EQ(n.securityModes, QLatin1String(want[i].security));
        EXPECT_EQ(n.channelNumber, want[i].channel);
        EXPECT_EQ(n.channelBand, QLatin1String(want[i].band));
        EXPECT_EQ(n.channelWidth, want[i].width);
        EXPECT_EQ(n.ibss, want[i].ibss);
        EXPECT_EQ(n.noiseKnown, want[i].noiseKnown);
        EXPECT_EQ(n.beacon, 100);
    }
    EXPECT_EQ(w.networks.at(1).rssi, -60);
    EXPECT_EQ(w.networks.at(1).noise, -90);
    EXPECT_EQ(w.networks.at(1).country, "DE");
    EXPECT_EQ(w.networks.at(2).noise, -95);
}

TEST(WiFiDecode, JoinedInterface)
{
    const std::vector<WiFiInterface> list = decodeRecording();
    const WiFiInterface &w = only(list);
    EXPECT_EQ(w.bsdName, "wlan0");
    EXPECT_EQ(w.interfaceMode, "Station");
    EXPECT_EQ(w.mac, "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(w.ssid, "HomeNet");
    EXPECT_EQ(w.bssid, kJoinedBssid);
    EXPECT_EQ(w.security, "WPA2/PSK");
    EXPECT_EQ(w.activePHYMode, "802.11ac");
    EXPECT_DOUBLE_EQ(w.txRate, 866.7);
    EXPECT_EQ(w.txPower, 100); // 20 dBm is 100 mW
    EXPECT_EQ(w.rssi, -60);
    EXPECT_TRUE(w.noiseKnown);
    EXPECT_EQ(w.noise, -90);
    EXPECT_EQ(w.channelNumber, 36);
    EXPECT_EQ(w.channelBand, "5GHz");
    EXPECT_EQ(w.channelWidth, 80);
    EXPECT_EQ(w.country, "DE");
    EXPECT_TRUE(w.powerOn);
    EXPECT_TRUE(w.active);
    EXPECT_TRUE(w.ip_mask.isEmpty()); // no such interface in this machine's table
}

TEST(WiFiDecode, NoSurveyMeansNoNoiseAndNoChannelMeansZeros)
{
    app();
    auto replay = std::make_shared<ReplayBackend>();
    replay->add(message(NL80211_CMD_NEW_INTERFACE, [](nl_msg *msg) {
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, kIfindex);
        nla_put_string(msg, NL80211_ATTR_IFNAME, "wlan0");
        nla_put_u32(msg, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
    }));
    replay->add(bss("02:00:00:00:00:09", 0, 1, -50, ssidIE("nochan")));
    WiFi wifi(replay);
    const std::vector<WiFiInterface> list = wifi.interfaceData();
    const WiFiInterface &w = only(list);
    EXPECT_FALSE(w.noiseKnown);
    EXPECT_EQ(w.channelNumber, 0);
    EXPECT_EQ(w.channelWidth, 0);
    EXPECT_EQ(w.channelBand, "");
    EXPECT_EQ(w.security, "Open");
    EXPECT_EQ(w.activePHYMode, "None");
    ASSERT_EQ(w.networks.size(), 1);
    EXPECT_EQ(w.networks.at(0).channelNumber, 0);
    EXPECT_EQ(w.networks.at(0).channelWidth, 0);
    EXPECT_EQ(w.networks.at(0).channelBand, "Unknown");
    // Powered and up, but joined to no network: Wi-Fi is not in use.
    replay->setRadio(QStringLiteral("wlan0"), true, true);
    EXPECT_FALSE(wifi.isActive());
}

TEST(WiFiDecode, RadioStateAndIsActive)
{
    app();
    auto replay = std::make_shared<ReplayBackend>();
    record(*replay);
    WiFi wifi(replay);
    EXPECT_TRUE(wifi.isActive());
    replay->setRadio(QStringLiteral("wlan0"), false, true);
    EXPECT_FALSE(wifi.isActive());
    EXPECT_FALSE(only(wifi.interfaceData()).powerOn);
    replay->setRadio(QStringLiteral("wlan0"), true, false);
    EXPECT_FALSE(wifi.isActive());
    WiFi none(std::make_shared<ReplayBackend>());
    EXPECT_FALSE(none.isActive());
    EXPECT_TRUE(none.interfaceData().empty());
}

TEST(WiFiLinkState, UpWithCarrierAndRadioUnblocked)
{
    // The real backend's radio and link state over an interface folder tree of the test's own.
    QTemporaryDir root;
    auto iface = [&](const QString &name, const QString &flags, const QString &state,
                     const QString &carrier) {
        const QString dir = root.filePath(name);
        QDir().mkpath(dir + "/phy80211");
        for (const auto &[file, text] : {std::pair{QStringLiteral("flags"), flags},
                                         {QStringLiteral("operstate"), state},
                                         {QStringLiteral("carrier"), carrier}}) {
            QFile f(dir + "/" + file);
            f.open(QIODevice::WriteOnly);
            f.write(text.toLatin1() + "\n");
        }
    };
    auto rfkill = [&](const QString &name, const char *soft, const char *hard) {
        const QString dir = root.filePath(name + "/phy80211/rfkill0");
        QDir().mkpath(dir);
        for (const auto &[file, text] : {std::pair{"soft", soft}, {"hard", hard}}) {
            QFile f(dir + "/" + file);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(text) + "\n");
        }
    };
    const std::unique_ptr<WiFiBackend> b = makeNl80211Backend(root.path());
    iface("wlan0", "0x1002", "down", "0");
    EXPECT_FALSE(b->linkActive("wlan0"));
    iface("wlan0", "0x1003", "unknown", "1");
    EXPECT_TRUE(b->linkActive("wlan0"));
    iface("wlan0", "0x1003", "up", "1");
    EXPECT_TRUE(b->linkActive("wlan0"));
    iface("wlan0", "0x1002", "up", "1"); // administratively down
    EXPECT_FALSE(b->linkActive("wlan0"));
    EXPECT_TRUE(b->powerOn("wlan0")); // no rfkill switch: on
    rfkill("wlan0", "1", "0");
    EXPECT_FALSE(b->powerOn("wlan0"));
    rfkill("wlan0", "0", "1");
    EXPECT_FALSE(b->powerOn("wlan0"));
    rfkill("wlan0", "0", "0");
    EXPECT_TRUE(b->powerOn("wlan0"));
    for (const char *bad : {"missing0", "", "..", "../wlan0", "a-name-far-too-long"}) {
        EXPECT_FALSE(b->linkActive(bad)) << bad;
        EXPECT_FALSE(b->powerOn(bad)) << bad;
    }
}

TEST(WiFiDecode, RecordingRoundTripsThroughAFile)
{
    ReplayBackend a;
    record(a);
    ReplayBackend b;
    ASSERT_TRUE(b.load(a.save()));
    EXPECT_EQ(b.save(), a.save());
    QByteArray cut = a.save();
    cut.chop(3);
    ReplayBackend c;
    EXPECT_FALSE(c.load(cut));
    EXPECT_FALSE(c.load(QByteArray(5, 'x')));
}

TEST(WiFiDecode, MalformedElementsAndAttributes)
{
    // A cut element ends the walk; nothing before it is lost.
    wifi::BssInfo info;
    info.freq = 2437;
    const Bytes ies = cat({ssidIE("ok"), Bytes{48, 40, 1, 0}});
    wifi::parseIEs(ies.data(), ies.size(), info);
    EXPECT_EQ(info.ssid, "ok");
    EXPECT_TRUE(info.securities.empty());
    // RSN bodies with counts past their end.
    for (const Bytes &body : {Bytes{1, 0, 0, 0x0f, 0xac, 4, 0xff, 0xff},
                              Bytes{1, 0, 0, 0x0f, 0xac, 4, 0, 0, 9, 0}, Bytes{1}}) {
        wifi::BssInfo r;
        const Bytes e = ie(48, body);
        wifi::parseIEs(e.data(), e.size(), r);
        EXPECT_FALSE(r.securities.count(wifi::SecWPA2Personal));
    }
    // A message whose length claims more than it holds, and one with a short BSSID.
    QByteArray m = bss("02:00:00:00:00:01", 2412, 1, -40, ssidIE("x"));
    wifi::BssInfo out;
    EXPECT_FALSE(wifi::parseBss(reinterpret_cast<const nlmsghdr *>(m.constData()),
                                static_cast<size_t>(m.size() - 1), out));
    const QByteArray shortBssid = message(NL80211_CMD_NEW_SCAN_RESULTS, [](nl_msg *msg) {
        nlattr *nest = nla_nest_start(msg, NL80211_ATTR_BSS);
        nla_put(msg, NL80211_BSS_BSSID, 3, "abc");
        nla_nest_end(msg, nest);
    });
    EXPECT_FALSE(wifi::parseBss(reinterpret_cast<const nlmsghdr *>(shortBssid.constData()),
                                static_cast<size_t>(shortBssid.size()), out));
}

TEST(WiFiTables, TextsAndWidths)
{
    using namespace wifi;
    EXPECT_EQ(WiFi::supportedModes({PHY11a, PHY11b, PHY11g, PHY11n, PHY11ac}), "a/ac/b/g/n");
    EXPECT_EQ(WiFi::supportedModes({PHY11b, PHY11g}), "b/g");
    EXPECT_EQ(WiFi::supportedModes({}), "");
    EXPECT_EQ(WiFi::securityModes({SecWPA2Personal, SecPersonal}), "Personal,WPA2/PSK");
    EXPECT_EQ(WiFi::securityModes({SecWEP, SecDynamicWEP}), "WEP,WEP");
    EXPECT_EQ(WiFi::securityModes({}), "");
    EXPECT_EQ(WiFi::securityType(SecNone), "Open");
    EXPECT_EQ(WiFi::securityType(SecWPAEnterprise), "WPA/TKIP");
    EXPECT_EQ(WiFi::securityType(SecWPAEnterpriseMixed), "WPA Mixed");
    EXPECT_EQ(WiFi::securityType(SecUnknown), "Unknown");
    EXPECT_EQ(WiFi::channelBand(Band2GHz), "2GHz");
    EXPECT_EQ(WiFi::channelBand(BandUnknown), "Unknown");
    EXPECT_EQ(WiFi::interfaceMode(ModeHostAP), "Host AP");
    EXPECT_EQ(WiFi::phyMode(PHY11ac), "802.11ac");
    const std::pair<uint32_t, int> widths[] = {
        {NL80211_CHAN_WIDTH_20_NOHT, 20}, {NL80211_CHAN_WIDTH_40, 40}, {NL80211_CHAN_WIDTH_80, 80},
        {NL80211_CHAN_WIDTH_80P80, 160},  {NL80211_CHAN_WIDTH_160, 160}, {NL80211_CHAN_WIDTH_320, 320},
        {999, 0}};
    for (const auto &[nl, mhz] : widths)
        EXPECT_EQ(chanWidthMHz(nl), mhz) << nl;
    const std::pair<int, int> channels[] = {{2412, 1}, {2484, 14}, {5180, 36}, {5825, 165},
                                            {5955, 1}, {0, 0},     {900, 0}};
    for (const auto &[f, ch] : channels)
        EXPECT_EQ(channelOf(f), ch) << f;
    EXPECT_EQ(bandOf(6115), Band6GHz);
}

TEST(WiFiLive, NoNl80211HereAndDoScanCallsBackOnce)
{
    // This kernel has no Wi-Fi support: the real backend finds nothing.
    QCoreApplication &a = app();
    WiFi &wifi = WiFi::shared();
    EXPECT_TRUE(wifi.interfaceData().empty());
    EXPECT_FALSE(wifi.isActive());
    int calls = 0;
    bool onGui = false;
    wifi.doScan([&] {
        ++calls;
        onGui = QThread::currentThread() == a.thread();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (calls == 0 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onGui);
}

TEST(WiFiLive, HelperRefusesNamesNl80211DoesNotList)
{
    app();
    testnet::ScopedNetns ns("wfs");
    helpertest::HelperProcess helper(ns.name());
    helperclient::HelperClient client;
    ASSERT_TRUE(client.start(helper.socket()));
    for (const std::string name : {"lo", "nosuchif0", "", "../../x"}) {
        const std::string why = client.wifiScan(name);
        EXPECT_FALSE(why.empty()) << name;
    }
}
