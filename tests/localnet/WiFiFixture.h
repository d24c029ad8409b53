// nl80211 replies built with libnl as a driver would send them: one station interface joined
// to a WPA2-PSK 802.11ac network on 5 GHz, its station, survey and regulatory answers, and a
// scan dump of six networks (open b/g, the joined one, WPA+WPA2 mixed, WPA2-Enterprise,
// privacy-only WEP, and an IBSS with an empty SSID).
#pragma once

#include "ReplayBackend.h"
#include "WiFi.h"

#include <QByteArray>
#include <QList>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <functional>
#include <string>
#include <vector>

namespace wifitest
{
constexpr int kFamily = 0x1c; // any id: replies are matched by command, not family
constexpr int kIfindex = 3;
const char *const kJoinedBssid = "02:11:22:33:44:02";

using Bytes = std::vector<uint8_t>;

inline QByteArray message(uint8_t cmd, const std::function<void(nl_msg *)> &fill)
{
    nl_msg *msg = nlmsg_alloc();
    genlmsg_put(msg, 0, 0, kFamily, 0, 0, cmd, 0);
    fill(msg);
    const nlmsghdr *h = nlmsg_hdr(msg);
    QByteArray out(reinterpret_cast<const char *>(h), static_cast<int>(h->nlmsg_len));
    nlmsg_free(msg);
    return out;
}

inline void putMac(nl_msg *msg, int attr, const char *text)
{
    unsigned v[6] = {};
    std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    uint8_t b[6];
    for (int i = 0; i < 6; ++i)
        b[i] = static_cast<uint8_t>(v[i]);
    nla_put(msg, attr, 6, b);
}

inline Bytes ie(uint8_t id, const Bytes &body)
{
    Bytes out{id, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes ssidIE(const std::string &s)
{
    return ie(0, Bytes(s.begin(), s.end()));
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// RSN or WPA body with one pairwise cipher and the given AKM suite types.
inline Bytes akmBody(const Bytes &oui, std::initializer_list<uint8_t> akms)
{
    Bytes b{1, 0};                          // version 1
    b.insert(b.end(), oui.begin(), oui.end()); // group cipher
    b.push_back(4);                         // CCMP
    b.insert(b.end(), {1, 0});              // one pairwise
    b.insert(b.end(), oui.begin(), oui.end());
    b.push_back(4);
    b.insert(b.end(), {static_cast<uint8_t>(akms.size()), 0});
    for (uint8_t a : akms) {
        b.insert(b.end(), oui.begin(), oui.end());
        b.push_back(a);
    }
    return b;
}

inline Bytes rsnIE(std::initializer_list<uint8_t> akms)
{
    return ie(48, akmBody({0x00, 0x0f, 0xac}, akms));
}

inline Bytes wpaIE(std::initializer_list<uint8_t> akms)
{
    Bytes body{0x00, 0x50, 0xf2, 1};
    const Bytes rest = akmBody({0x00, 0x50, 0xf2}, akms);
    body.insert(body.end(), rest.begin(), rest.end());
    return ie(221, body);
}

const Bytes kRatesBG = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}; // 1,2,5.5,11,6,9,12,18
const Bytes kRatesOFDM = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};

inline QByteArray bss(const char *bssid, uint32_t freq, uint16_t capability, int signalDbm,
                      const Bytes &ies, bool associated = false)
{
    return message(NL80211_CMD_NEW_SCAN_RESULTS, [&](nl_msg *msg) {
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, kIfindex);
        nlattr *nest = nla_nest_start(msg, NL80211_ATTR_BSS);
        putMac(msg, NL80211_BSS_BSSID, bssid);
        nla_put_u32(msg, NL80211_BSS_FREQUENCY, freq);
        nla_put_u16(msg, NL80211_BSS_BEACON_INTERVAL, 100);
        nla_put_u16(msg, NL80211_BSS_CAPABILITY, capability);
        nla_put_u32(msg, NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(signalDbm * 100));
        nla_put(msg, NL80211_BSS_INFORMATION_ELEMENTS, static_cast<int>(ies.size()), ies.data());
        if (associated)
            nla_put_u32(msg, NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
        nla_nest_end(msg, nest);
    });
}

// The six networks of the scan dump, in dump order.
inline QList<QByteArray> scanDump()
{
    const uint16_t ess = 0x0001, privacy = 0x0010, ibss = 0x0002;
    return {
        bss("02:11:22:33:44:01", 2437, ess, -45, cat({ssidIE("Cafe"), ie(1, kRatesBG)})),
        bss(kJoinedBssid, 5180, ess | privacy, -60,
            cat({ssidIE("HomeNet"), ie(1, kRatesOFDM), ie(7, {'D', 'E', ' '}), ie(45, Bytes(26)),
                 ie(191, Bytes(12)), ie(192, {1, 42, 0, 0, 0}), rsnIE({2})}),
            true),
        bss("02:11:22:33:44:03", 2412, ess | privacy, -70,
            cat({ssidIE("Mixed"), ie(1, kRatesBG), ie(45, Bytes(26)), rsnIE({2}), wpaIE({2})})),
        bss("02:11:22:33:44:04", 5500, ess | privacy, -80,
            cat({ssidIE("Office"), ie(1, kRatesOFDM), ie(45, Bytes(26)), rsnIE({1})})),
        bss("02:11:22:33:44:05", 2462, ess | privacy, -85,
            cat({ssidIE("oldwep"), ie(1, kRatesBG)})),
        bss("02:11:22:33:44:06", 2412, ibss, -90, cat({ssidIE(""), ie(1, {0x82, 0x84})})),
    };
}

inline QByteArray interfaceMsg(int ifindex = kIfindex, const char *name = "wlan0")
{
    return message(NL80211_CMD_NEW_INTERFACE, [&](nl_msg *msg) {
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex));
        nla_put_string(msg, NL80211_ATTR_IFNAME, name);
        nla_put_u32(msg, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
        putMac(msg, NL80211_ATTR_MAC, "02:aa:bb:cc:dd:ee");
        nla_put(msg, NL80211_ATTR_SSID, 7, "HomeNet");
        nla_put_u32(msg, NL80211_ATTR_WIPHY_FREQ, 5180);
        nla_put_u32(msg, NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80);
        nla_put_u32(msg, NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2000); // 20 dBm
    });
}

inline QByteArray stationMsg()
{
    return message(NL80211_CMD_NEW_STATION, [](nl_msg *msg) {
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, kIfindex);
        putMac(msg, NL80211_ATTR_MAC, kJoinedBssid);
        nlattr *sta = nla_nest_start(msg, NL80211_ATTR_STA_INFO);
        nla_put_u8(msg, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-60));
        nlattr *rate = nla_nest_start(msg, NL80211_STA_INFO_TX_BITRATE);
        nla_put_u32(msg, NL80211_RATE_INFO_BITRATE32, 8667); // 866.7 Mbit/s
        nla_put_u8(msg, NL80211_RATE_INFO_VHT_MCS, 9);
        nla_nest_end(msg, rate);
        nla_nest_end(msg, sta);
    });
}

inline QByteArray surveyMsg(uint32_t freq, int noise, bool inUse)
{
    return message(NL80211_CMD_NEW_SURVEY_RESULTS, [&](nl_msg *msg) {
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, kIfindex);
        nlattr *sv = nla_nest_start(msg, NL80211_ATTR_SURVEY_INFO);
        nla_put_u32(msg, NL80211_SURVEY_INFO_FREQUENCY, freq);
        nla_put_u8(msg, NL80211_SURVEY_INFO_NOISE, static_cast<uint8_t>(noise));
        if (inUse)
            nla_put_flag(msg, NL80211_SURVEY_INFO_IN_USE);
        nla_nest_end(msg, sv);
    });
}

inline QByteArray regMsg(const char *alpha2)
{
    return message(NL80211_CMD_GET_REG,
                   [&](nl_msg *msg) { nla_put_string(msg, NL80211_ATTR_REG_ALPHA2, alpha2); });
}

// The whole recording: interface, station, survey (noise on the joined channel and on 2.4 GHz
// channel 1), regulatory domain and the scan dump.
inline void record(ReplayBackend &b, bool withSurvey = true)
{
    b.add(interfaceMsg());
    b.add(stationMsg());
    if (withSurvey) {
        b.add(surveyMsg(5180, -90, true));
        b.add(surveyMsg(2412, -95, false));
    }
    b.add(regMsg("DE"));
    for (const QByteArray &m : scanDump())
        b.add(m);
}
} // namespace wifitest
