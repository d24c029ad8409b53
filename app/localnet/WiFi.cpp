// Wi-Fi interfaces and scans over nl80211. Every attribute and information element is checked
// for length before it is read: the messages come from drivers, the elements from the air.
#include "WiFi.h"

#include "MainThread.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"

#include <QCoreApplication>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cmath>
#include <cstring>

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("WiFi", text);
}

QString macText(const uint8_t *p)
{
    return QString::asprintf("%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
}

// Attributes of one generic-netlink message; false when the message is cut or not genl.
bool parseGenl(const nlmsghdr *msg, size_t size, nlattr **tb, int maxtype)
{
    if (msg == nullptr || size < NLMSG_HDRLEN + GENL_HDRLEN || msg->nlmsg_len > size ||
        msg->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN)
        return false;
    auto *hdr = const_cast<nlmsghdr *>(msg);
    return genlmsg_parse(hdr, 0, tb, maxtype, nullptr) == 0;
}

bool parseNested(nlattr *attr, nlattr **tb, int maxtype)
{
    return attr != nullptr && nla_parse_nested(tb, maxtype, attr, nullptr) == 0;
}

template <class T> std::optional<T> get(const nlattr *a)
{
    if (a == nullptr || nla_len(a) < static_cast<int>(sizeof(T)))
        return std::nullopt;
    T v;
    std::memcpy(&v, nla_data(a), sizeof(T));
    return v;
}

QString text(const nlattr *a, int maxLen)
{
    if (a == nullptr)
        return {};
    const int n = std::min(nla_len(a), maxLen);
    const char *p = static_cast<const char *>(nla_data(a));
    return QString::fromUtf8(p, static_cast<int>(strnlen(p, static_cast<size_t>(n))));
}

// 802.11 OUI suites of the RSN and WPA elements.
constexpr uint8_t kRsnOui[3] = {0x00, 0x0f, 0xac};
constexpr uint8_t kWpaOui[3] = {0x00, 0x50, 0xf2};

struct Akms {
    bool personal = false, enterprise = false, sae = false, suiteB = false;
};

// The key-management list of an RSN (after version) or WPA (after OUI and type) body.
Akms readAkms(const uint8_t *p, size_t len, const uint8_t *oui)
{
    Akms a;
    // version (2), group cipher (4), pairwise count (2) + 4 each, AKM count (2) + 4 each
    if (len < 2 + 4 + 2)
        return a;
    size_t off = 2 + 4;
    const size_t pairwise = p[off] | (p[off + 1] << 8);
    off += 2;
    if (pairwise > (len - off) / 4)
        return a;
    off += 4 * pairwise;
    if (len - off < 2)
        return a;
    const size_t count = p[off] | (p[off + 1] << 8);
    off += 2;
    if (count > (len - off) / 4)
        return a;
    for (size_t i = 0; i < count; ++i, off += 4) {
        if (std::memcmp(p + off, oui, 3) != 0)
            continue;
        switch (p[off + 3]) {
        case 1: // 802.1X
        case 5: // 802.1X SHA-256
        case 3: // FT 802.1X
            a.enterprise = true;
            break;
        case 2: // PSK
        case 6: // PSK SHA-256
        case 4: // FT PSK
            a.personal = true;
            break;
        case 8: // SAE
        case 9: // FT SAE
            a.sae = true;
            break;
        case 11: // Suite B
        case 12:
            a.suiteB = true;
            break;
        default:
            break;
        }
    }
    return a;
}

constexpr int kMaxNetworks = 4096;
} // namespace

namespace wifi
{
int chanWidthMHz(uint32_t nlWidth)
{
    switch (nlWidth) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20:
        return 20;
    case NL80211_CHAN_WIDTH_40:
        return 40;
    case NL80211_CHAN_WIDTH_80:
        return 80;
    case NL80211_CHAN_WIDTH_80P80:
    case NL80211_CHAN_WIDTH_160:
        return 160;
    case NL80211_CHAN_WIDTH_5:
        return 5;
    case NL80211_CHAN_WIDTH_10:
        return 10;
    case NL80211_CHAN_WIDTH_1:
        return 1;
    case NL80211_CHAN_WIDTH_2:
        return 2;
    case NL80211_CHAN_WIDTH_4:
        return 4;
    case NL80211_CHAN_WIDTH_8:
        return 8;
    case NL80211_CHAN_WIDTH_16:
        return 16;
    case NL80211_CHAN_WIDTH_320:
        return 320;
    default:
        return 0;
    }
}

Band bandOf(int f)
{
    if (f >= 2400 && f <= 2500)
        return Band2GHz;
    if (f >= 5150 && f < 5935)
        return Band5GHz;
    if (f >= 5935 && f <= 7125)
        return Band6GHz;
    return BandUnknown;
}

int channelOf(int f)
{
    if (f == 2484)
        return 14;
    if (f >= 2412 && f < 2484)
        return (f - 2407) / 5;
    if (f == 5935)
        return 2;
    if (f > 5950 && f <= 7125)
        return (f - 5950) / 5;
    if (f >= 5000 && f < 5950)
        return (f - 5000) / 5;
    if (f >= 4910 && f <= 4980)
        return (f - 4000) / 5;
    return 0;
}

void parseIEs(const uint8_t *ies, size_t len, BssInfo &info)
{
    Akms rsn, wpa;
    bool hasRsn = false, hasWpa = false, ht = false, vht = false, he = false, cck = false,
         ofdm = false;
    int width = 20;
    size_t off = 0;
    while (ies != nullptr && len - off >= 2) {
        const uint8_t id = ies[off];
        const size_t elen = ies[off + 1];
        if (elen > len - off - 2)
            break; // a cut element ends the list
        const uint8_t *b = ies + off + 2;
        switch (id) {
        case 0: // SSID
            info.ssid = QString::fromUtf8(reinterpret_cast<const char *>(b), static_cast<int>(elen));
            break;
        case 1:  // supported rates
        case 50: // extended supported rates
            for (size_t i = 0; i < elen; ++i) {
                const int rate = b[i] & 0x7f; // 500 kbit/s units
                if (rate == 2 || rate == 4 || rate == 11 || rate == 22)
                    cck = true;
                else if (rate >= 12 && rate <= 108)
                    ofdm = true;
            }
            break;
        case 7: // country
            if (elen >= 2 && std::isalpha(b[0]) && std::isalpha(b[1]))
                info.country = QString::fromLatin1(reinterpret_cast<const char *>(b), 2);
            break;
        case 45: // HT capabilities
            ht = true;
            break;
        case 61: // HT operation: secondary channel offset in the low bits of byte 1
            if (elen >= 2 && (b[1] & 0x03) != 0 && (b[1] & 0x04) != 0)
                width = std::max(width, 40);
            break;
        case 191: // VHT capabilities
            vht = true;
            break;
        case 192: // VHT operation: channel width
            if (elen >= 1) {
                if (b[0] == 1)
                    width = std::max(width, 80);
                else if (b[0] == 2 || b[0] == 3)
                    width = std::max(width, 160);
            }
            break;
        case 48: // RSN
            if (elen >= 2) {
                hasRsn = true;
                rsn = readAkms(b, elen, kRsnOui);
            }
            break;
        case 221: // vendor: WPA is Microsoft's OUI, type 1
            if (elen >= 4 + 2 && std::memcmp(b, kWpaOui, 3) == 0 && b[3] == 1) {
                hasWpa = true;
                wpa = readAkms(b + 4, elen - 4, kWpaOui);
            }
            break;
        case 255: // extension: HE capabilities
            if (elen >= 1 && b[0] == 35)
                he = true;
            break;
        default:
            break;
        }
        off += 2 + elen;
    }

    const Band band = bandOf(info.freq);
    if (band == Band5GHz)
        info.modes.insert(PHY11a);
    if (cck)
        info.modes.insert(PHY11b);
    if (ofdm && band == Band2GHz)
        info.modes.insert(PHY11g);
    if (ht)
        info.modes.insert(PHY11n);
    if (vht)
        info.modes.insert(PHY11ac);
    if (he)
        info.modes.insert(PHY11ax);
    info.width = width;

    auto &s = info.securities;
    if (hasRsn) {
        if (rsn.personal)
            s.insert({SecWPA2Personal, SecPersonal});
        if (rsn.enterprise || rsn.suiteB)
            s.insert({SecWPA2Enterprise, SecEnterprise});
        if (rsn.sae) {
            s.insert({SecWPA3Personal, SecPersonal});
            if (rsn.personal)
                s.insert(SecWPA3Transition);
        }
        if (rsn.suiteB)
            s.insert(SecWPA3Enterprise);
    }
    if (hasWpa) {
        if (wpa.personal)
            s.insert({SecWPAPersonal, SecPersonal});
        if (wpa.enterprise)
            s.insert({SecWPAEnterprise, SecEnterprise});
        if (hasRsn && wpa.personal && rsn.personal)
            s.insert(SecWPAPersonalMixed);
        if (hasRsn && wpa.enterprise && rsn.enterprise)
            s.insert(SecWPAEnterpriseMixed);
    }
    // Privacy with neither element is WEP; Dynamic WEP cannot be told apart in a beacon.
    if (!hasRsn && !hasWpa && info.privacy)
        s.insert(SecWEP);
}

int genlCommand(const nlmsghdr *msg, size_t size)
{
    if (msg == nullptr || size < NLMSG_HDRLEN + GENL_HDRLEN || msg->nlmsg_len > size)
        return -1;
    return static_cast<const genlmsghdr *>(nlmsg_data(msg))->cmd;
}

uint32_t messageIfindex(const nlmsghdr *msg, size_t size)
{
    nlattr *tb[NL80211_ATTR_MAX + 1] = {};
    if (!parseGenl(msg, size, tb, NL80211_ATTR_MAX))
        return 0;
    return get<uint32_t>(tb[NL80211_ATTR_IFINDEX]).value_or(0);
}

bool parseBss(const nlmsghdr *msg, size_t size, BssInfo &info)
{
    nlattr *tb[NL80211_ATTR_MAX + 1] = {};
    if (!parseGenl(msg, size, tb, NL80211_ATTR_MAX))
        return false;
    nlattr *bss[NL80211_BSS_MAX + 1] = {};
    if (!parseNested(tb[NL80211_ATTR_BSS], bss, NL80211_BSS_MAX))
        return false;
    const nlattr *b = bss[NL80211_BSS_BSSID];
    if (b == nullptr || nla_len(b) < 6)
        return false;
    info = BssInfo{};
    info.bssid = macText(static_cast<const uint8_t *>(nla_data(b)));
    info.freq = static_cast<int>(get<uint32_t>(bss[NL80211_BSS_FREQUENCY]).value_or(0));
    info.beacon = get<uint16_t>(bss[NL80211_BSS_BEACON_INTERVAL]).value_or(0);
    const uint16_t capa = get<uint16_t>(bss[NL80211_BSS_CAPABILITY]).value_or(0);
    info.ibss = (capa & 0x0002) != 0;
    info.privacy = (capa & 0x0010) != 0;
    if (auto mbm = get<int32_t>(bss[NL80211_BSS_SIGNAL_MBM]))
        info.signalDbm = *mbm / 100;
    if (auto st = get<uint32_t>(bss[NL80211_BSS_STATUS]))
        info.associated = *st == NL80211_BSS_STATUS_ASSOCIATED || *st == NL80211_BSS_STATUS_IBSS_JOINED;
    const nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS];
    if (ies == nullptr)
        ies = bss[NL80211_BSS_BEACON_IES];
    if (ies != nullptr)
        parseIEs(static_cast<const uint8_t *>(nla_data(ies)), static_cast<size_t>(nla_len(ies)),
                 info);
    else
        parseIEs(nullptr, 0, info);
    return true;
}

int64_t strongestSecurity(const std::set<int64_t> &s, bool privacy)
{
    for (int64_t v : {SecWPA3Enterprise, SecWPA3Personal, SecWPA2Enterprise, SecWPA2Personal,
                      SecWPAEnterprise, SecWPAPersonal, SecWEP})
        if (s.count(v) != 0)
            return v;
    return privacy ? SecWEP : SecNone;
}
} // namespace wifi

// ---- text tables ----

QString WiFi::phyMode(int64_t mode)
{
    switch (mode) {
    case wifi::PHYNone:
        return tr("None");
    case wifi::PHY11a:
        return tr("802.11a");
    case wifi::PHY11b:
        return tr("802.11b");
    case wifi::PHY11g:
        return tr("802.11g");
    case wifi::PHY11n:
        return tr("802.11n");
    case wifi::PHY11ac:
        return tr("802.11ac");
    case wifi::PHY11ax:
        return tr("802.11ax");
    default:
        return tr("Unknown");
    }
}

QString WiFi::supportedModes(const std::set<int64_t> &modes)
{
    QString out;
    const std::pair<int64_t, const char *> order[] = {
        {wifi::PHY11a, "a/"}, {wifi::PHY11ac, "ac/"}, {wifi::PHY11b, "b/"},
        {wifi::PHY11g, "g/"}, {wifi::PHY11n, "n/"},   {wifi::PHY11ax, "ax/"}};
    for (const auto &[mode, fragment] : order)
        if (modes.count(mode) != 0)
            out += QLatin1String(fragment);
    while (out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

QString WiFi::interfaceMode(int64_t mode)
{
    switch (mode) {
    case wifi::ModeNone:
        return tr("None");
    case wifi::ModeStation:
        return tr("Station");
    case wifi::ModeIBSS:
        return tr("IBSS");
    case wifi::ModeHostAP:
        return tr("Host AP");
    case wifi::ModeMonitor:
        return tr("Monitor");
    default:
        return tr("Unknown");
    }
}

QString WiFi::securityType(int64_t security)
{
    switch (security) {
    case wifi::SecNone:
        return tr("Open");
    case wifi::SecWEP:
    case wifi::SecDynamicWEP:
        return tr("WEP");
    case wifi::SecWPAPersonal:
        return tr("WPA/PSK");
    case wifi::SecWPAPersonalMixed:
    case wifi::SecWPAEnterpriseMixed:
        return tr("WPA Mixed");
    case wifi::SecWPA2Personal:
        return tr("WPA2/PSK");
    case wifi::SecPersonal:
        return tr("Personal");
    case wifi::SecWPAEnterprise:
        return tr("WPA/TKIP");
    case wifi::SecWPA2Enterprise:
        return tr("WPA2");
    case wifi::SecEnterprise:
        return tr("Enterprise");
    case wifi::SecWPA3Personal:
        return tr("WPA3/SAE");
    case wifi::SecWPA3Enterprise:
        return tr("WPA3 Enterprise");
    case wifi::SecWPA3Transition:
        return tr("WPA3 Transition");
    default:
        return tr("Unknown");
    }
}

QString WiFi::securityModes(const std::set<int64_t> &securities)
{
    QString out;
    for (int64_t v : {wifi::SecDynamicWEP, wifi::SecEnterprise, wifi::SecPersonal, wifi::SecWEP,
                      wifi::SecWPA2Enterprise, wifi::SecWPA2Personal, wifi::SecWPAEnterprise,
                      wifi::SecWPAEnterpriseMixed, wifi::SecWPAPersonal,
                      wifi::SecWPAPersonalMixed, wifi::SecWPA3Enterprise, wifi::SecWPA3Personal,
                      wifi::SecWPA3Transition})
        if (securities.count(v) != 0)
            out += securityType(v) + QLatin1Char(',');
    while (out.endsWith(QLatin1Char(',')))
        out.chop(1);
    return out;
}

QString WiFi::channelBand(int64_t band)
{
    switch (band) {
    case wifi::BandUnknown:
        return tr("Unknown");
    case wifi::Band2GHz:
        return tr("2GHz");
    case wifi::Band5GHz:
        return tr("5GHz");
    case wifi::Band6GHz:
        return tr("6GHz");
    default:
        return tr("Unknown");
    }
}

// ---- WiFi ----

WiFi &WiFi::shared()
{
    static WiFi instance(makeNl80211Backend());
    return instance;
}

WiFi::WiFi(std::shared_ptr<WiFiBackend> backend)
    : m_queue(QStringLiteral("org.pathlark.wifiscan")), m_backend(std::move(backend))
{
}

std::shared_ptr<WiFiBackend> WiFi::setBackend(std::shared_ptr<WiFiBackend> backend)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(backend, m_backend);
    return backend;
}

std::shared_ptr<WiFiBackend> WiFi::backend()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_backend;
}

std::vector<WiFi::Iface> WiFi::listInterfaces(WiFiBackend &b)
{
    std::vector<Iface> out;
    b.request(NL80211_CMD_GET_INTERFACE, 0, [&out](const nlmsghdr *msg, size_t size) {
        nlattr *tb[NL80211_ATTR_MAX + 1] = {};
        if (!parseGenl(msg, size, tb, NL80211_ATTR_MAX) || out.size() >= 64)
            return;
        Iface f;
        f.ifindex = static_cast<int>(get<uint32_t>(tb[NL80211_ATTR_IFINDEX]).value_or(0));
        f.name = text(tb[NL80211_ATTR_IFNAME], 16);
        if (f.ifindex <= 0)
            return;
        f.iftype = static_cast<int>(get<uint32_t>(tb[NL80211_ATTR_IFTYPE]).value_or(0));
        if (const nlattr *m = tb[NL80211_ATTR_MAC]; m != nullptr && nla_len(m) >= 6)
            f.mac = macText(static_cast<const uint8_t *>(nla_data(m)));
        if (const nlattr *s = tb[NL80211_ATTR_SSID]; s != nullptr)
            f.ssid = QString::fromUtf8(static_cast<const char *>(nla_data(s)),
                                       std::min(nla_len(s), 32));
        if (auto freq = get<uint32_t>(tb[NL80211_ATTR_WIPHY_FREQ])) {
            f.freq = static_cast<int>(*freq);
            f.hasChannel = f.freq > 0;
        }
        f.width = wifi::chanWidthMHz(
            get<uint32_t>(tb[NL80211_ATTR_CHANNEL_WIDTH]).value_or(NL80211_CHAN_WIDTH_20_NOHT));
        f.txPowerMbm = get<int32_t>(tb[NL80211_ATTR_WIPHY_TX_POWER_LEVEL]).value_or(0);
        out.push_back(f);
    });
    return out;
}

std::vector<WiFiInterface> WiFi::interfaceData()
{
    const std::shared_ptr<WiFiBackend> b = backend();
    std::vector<WiFiInterface> result;
    if (!b)
        return result;
    const std::vector<Iface> ifaces = listInterfaces(*b);
    if (ifaces.empty())
        return result;

    QString regCountry;
    b->request(NL80211_CMD_GET_REG, 0, [&regCountry](const nlmsghdr *msg, size_t size) {
        nlattr *tb[NL80211_ATTR_MAX + 1] = {};
        if (regCountry.isEmpty() && parseGenl(msg, size, tb, NL80211_ATTR_MAX))
            regCountry = text(tb[NL80211_ATTR_REG_ALPHA2], 2);
    });
    if (regCountry == QLatin1String("00"))
        regCountry.clear(); // the world domain names no country
    const std::shared_ptr<const NetworkDevices> devices =
        NetworkConfigMonitor::shared().currentDevices();

    for (const Iface &f : ifaces) {
        WiFiInterface w;
        w.bsdName = f.name;
        w.mac = f.mac;
        w.ssid = f.ssid;
        w.country = regCountry;
        switch (f.iftype) {
        case NL80211_IFTYPE_STATION:
        case NL80211_IFTYPE_P2P_CLIENT:
            w.interfaceMode = interfaceMode(wifi::ModeStation);
            break;
        case NL80211_IFTYPE_ADHOC:
            w.interfaceMode = interfaceMode(wifi::ModeIBSS);
            break;
        case NL80211_IFTYPE_AP:
        case NL80211_IFTYPE_P2P_GO:
            w.interfaceMode = interfaceMode(wifi::ModeHostAP);
            break;
        case NL80211_IFTYPE_MONITOR:
            w.interfaceMode = interfaceMode(wifi::ModeMonitor);
            break;
        default:
            w.interfaceMode = interfaceMode(wifi::ModeNone);
            break;
        }
        // Transmit power comes in mBm (100 × dBm).
        if (f.txPowerMbm != 0)
            w.txPower = static_cast<int>(std::lround(std::pow(10.0, f.txPowerMbm / 1000.0)));
        if (f.hasChannel) {
            w.channelNumber = wifi::channelOf(f.freq);
            w.channelBand = channelBand(wifi::bandOf(f.freq));
            w.channelWidth = f.width;
        }
        w.powerOn = b->powerOn(f.name);
        w.active = b->linkActive(f.name);

        // The access point this station is joined to: signal and the rate's PHY mode.
        int64_t phy = wifi::PHYNone;
        b->request(NL80211_CMD_GET_STATION, f.ifindex, [&](const nlmsghdr *msg, size_t size) {
            nlattr *tb[NL80211_ATTR_MAX + 1] = {};
            nlattr *sta[NL80211_STA_INFO_MAX + 1] = {};
            if (!parseGenl(msg, size, tb, NL80211_ATTR_MAX) ||
                !parseNested(tb[NL80211_ATTR_STA_INFO], sta, NL80211_STA_INFO_MAX))
                return;
            if (const nlattr *m = tb[NL80211_ATTR_MAC]; m != nullptr && nla_len(m) >= 6)
                w.bssid = macText(static_cast<const uint8_t *>(nla_data(m)));
            if (auto sig = get<int8_t>(sta[NL80211_STA_INFO_SIGNAL]))
                w.rssi = *sig;
            nlattr *rate[NL80211_RATE_INFO_MAX + 1] = {};
            if (parseNested(sta[NL80211_STA_INFO_TX_BITRATE], rate, NL80211_RATE_INFO_MAX)) {
                if (auto r32 = get<uint32_t>(rate[NL80211_RATE_INFO_BITRATE32]))
                    w.txRate = *r32 / 10.0; // 100 kbit/s units
                else if (auto r16 = get<uint16_t>(rate[NL80211_RATE_INFO_BITRATE]))
                    w.txRate = *r16 / 10.0;
                if (rate[NL80211_RATE_INFO_HE_MCS] != nullptr)
                    phy = wifi::PHY11ax;
                else if (rate[NL80211_RATE_INFO_VHT_MCS] != nullptr)
                    phy = wifi::PHY11ac;
                else if (rate[NL80211_RATE_INFO_MCS] != nullptr)
                    phy = wifi::PHY11n;
                else if (wifi::bandOf(f.freq) == wifi::Band5GHz)
                    phy = wifi::PHY11a;
                else if (w.txRate > 0)
                    phy = w.txRate <= 11.0 ? wifi::PHY11b : wifi::PHY11g;
            }
        });
        w.activePHYMode = phyMode(phy);

        // Noise per frequency, from the channel survey (absent on many drivers).
        QHash<int, int> noiseByFreq;
        b->request(NL80211_CMD_GET_SURVEY, f.ifindex, [&](const nlmsghdr *msg, size_t size) {
            nlattr *tb[NL80211_ATTR_MAX + 1] = {};
            nlattr *sv[NL80211_SURVEY_INFO_MAX + 1] = {};
            if (!parseGenl(msg, size, tb, NL80211_ATTR_MAX) ||
                !parseNested(tb[NL80211_ATTR_SURVEY_INFO], sv, NL80211_SURVEY_INFO_MAX))
                return;
            const auto freq = get<uint32_t>(sv[NL80211_SURVEY_INFO_FREQUENCY]);
            const auto noise = get<int8_t>(sv[NL80211_SURVEY_INFO_NOISE]);
            if (!freq || !noise)
                return;
            noiseByFreq.insert(static_cast<int>(*freq), *noise);
            if (sv[NL80211_SURVEY_INFO_IN_USE] != nullptr || static_cast<int>(*freq) == f.freq) {
                w.noise = *noise;
                w.noiseKnown = true;
            }
        });

        int64_t joinedSecurity = wifi::SecNone;
        bool joined = false;
        b->request(NL80211_CMD_GET_SCAN, f.ifindex, [&](const nlmsghdr *msg, size_t size) {
            wifi::BssInfo bss;
            if (w.networks.size() >= kMaxNetworks || !wifi::parseBss(msg, size, bss))
                return;
            WiFiNetwork n;
            n.ssid = bss.ssid;
            n.rssi = bss.signalDbm;
            if (auto it = noiseByFreq.constFind(bss.freq); it != noiseByFreq.cend()) {
                n.noise = *it;
                n.noiseKnown = true;
            }
            n.ibss = bss.ibss;
            n.country = bss.country;
            n.bssid = bss.bssid;
            n.beacon = bss.beacon;
            n.channelNumber = wifi::channelOf(bss.freq);
            n.channelBand = channelBand(wifi::bandOf(bss.freq));
            n.channelWidth = n.channelNumber == 0 ? 0 : bss.width;
            n.supportedModes = QStringLiteral("802.11") + supportedModes(bss.modes);
            n.securityModes = securityModes(bss.securities);
            if (bss.associated || (!w.bssid.isEmpty() && bss.bssid == w.bssid)) {
                joined = true;
                joinedSecurity = wifi::strongestSecurity(bss.securities, bss.privacy);
                if (w.ssid.isEmpty())
                    w.ssid = bss.ssid;
                if (w.bssid.isEmpty())
                    w.bssid = bss.bssid;
            }
            w.networks.append(n);
        });
        w.security = joined ? securityType(joinedSecurity) : securityType(wifi::SecNone);

        if (!w.bsdName.isEmpty() && devices)
            w.ip_mask = devices->getinterfaceaddresses(w.bsdName).value_or(QList<netmask_t>{});
        result.push_back(std::move(w));
    }
    return result;
}

bool WiFi::isActive()
{
    const std::shared_ptr<WiFiBackend> b = backend();
    if (!b)
        return false;
    for (const Iface &f : listInterfaces(*b))
        if (b->powerOn(f.name) && b->linkActive(f.name) && !f.ssid.isEmpty())
            return true;
    return false;
}

void WiFi::scan()
{
    const std::shared_ptr<WiFiBackend> b = backend();
    if (!b)
        return;
    std::vector<std::pair<int, QString>> ifaces;
    for (const Iface &f : listInterfaces(*b))
        ifaces.emplace_back(f.ifindex, f.name);
    if (!ifaces.empty())
        b->scan(ifaces, 10000);
}

void WiFi::doScan(std::function<void()> callback)
{
    main_async([this, callback = std::move(callback)]() mutable {
        NetworkConfigMonitor::shared().update();
        m_queue.async([this, callback = std::move(callback)]() mutable {
            scan();
            main_async(std::move(callback));
        });
    });
}
