// The machine's Wi-Fi interfaces and the networks their last scans saw, read from nl80211, and
// live scans asked of the helper (triggering a scan needs CAP_NET_ADMIN).
#pragma once

#include "WrapDispatchQueue.h"
#include "nadr.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

struct nlmsghdr;

struct WiFiNetwork {
    QString ssid;
    int rssi = 0;
    int noise = 0;
    bool noiseKnown = false; // many drivers report no noise; shown as "-"
    bool ibss = false;
    QString country;
    QString bssid;
    int beacon = 0;
    int channelWidth = 0;
    int channelNumber = 0;
    QString channelBand;
    QString supportedModes;
    QString securityModes;
};

struct WiFiInterface {
    double txRate = 0;
    int txPower = 0;
    QString ssid;
    bool active = false;
    QString security;
    int rssi = 0;
    bool powerOn = false;
    int noise = 0;
    bool noiseKnown = false;
    QString bsdName;
    QString interfaceMode;
    QString mac;
    QList<netmask_t> ip_mask;
    QString country;
    QString bssid;
    QString activePHYMode;
    int channelWidth = 0;
    int channelNumber = 0;
    QString channelBand;
    QList<WiFiNetwork> networks;
};

// The values the text tables know. The first ones keep the numbering of the design's tables;
// values past them (802.11ax, 6 GHz, SAE, monitor mode) are ours.
namespace wifi
{
enum PHYMode : int64_t { PHYNone = 0, PHY11a = 1, PHY11b = 2, PHY11g = 3, PHY11n = 4, PHY11ac = 5, PHY11ax = 6 };
enum InterfaceMode : int64_t { ModeNone = 0, ModeStation = 1, ModeIBSS = 2, ModeHostAP = 3, ModeMonitor = 4 };
enum Security : int64_t {
    SecNone = 0,
    SecWEP = 1,
    SecWPAPersonal = 2,
    SecWPAPersonalMixed = 3,
    SecWPA2Personal = 4,
    SecPersonal = 5,
    SecDynamicWEP = 6,
    SecWPAEnterprise = 7,
    SecWPAEnterpriseMixed = 8,
    SecWPA2Enterprise = 9,
    SecEnterprise = 10,
    SecWPA3Personal = 11,
    SecWPA3Enterprise = 12,
    SecWPA3Transition = 13,
    SecUnknown = INT64_MAX,
};
enum Band : int64_t { BandUnknown = 0, Band2GHz = 1, Band5GHz = 2, Band6GHz = 3 };

// What one scanned BSS offers, decoded from its attributes and information elements.
struct BssInfo {
    QString bssid;
    QString ssid;
    QString country;
    int freq = 0; // MHz
    int beacon = 0;
    int signalDbm = 0;
    bool ibss = false;
    bool privacy = false;
    bool associated = false;
    int width = 20; // MHz, from the HT/VHT/HE operation elements
    std::set<int64_t> modes;      // PHYMode values
    std::set<int64_t> securities; // Security values
};

// Information elements: SSID, country, rates, HT/VHT/HE, the operation elements' widths, RSN
// and WPA key management. Malformed or truncated elements end the walk; nothing reads past len.
void parseIEs(const uint8_t *ies, size_t len, BssInfo &info);
// One NL80211_CMD_NEW_SCAN_RESULTS message (a GET_SCAN dump entry); false when it holds no BSS.
bool parseBss(const nlmsghdr *msg, size_t size, BssInfo &info);

// The generic-netlink command of one message (-1 when it is cut) and the interface index it
// names (0 when it names none or does not parse).
int genlCommand(const nlmsghdr *msg, size_t size);
uint32_t messageIfindex(const nlmsghdr *msg, size_t size);

// The nl80211 channel-width enumeration straight to MHz (0 for unknown values).
int chanWidthMHz(uint32_t nlWidth);
// Channel number and band of a centre frequency in MHz (0 and BandUnknown for none).
int channelOf(int freqMHz);
Band bandOf(int freqMHz);

// The best single security value of a network, for the interface it is joined to.
int64_t strongestSecurity(const std::set<int64_t> &securities, bool privacy);
} // namespace wifi

// Where the nl80211 messages come from: the kernel, or recorded messages (tests, benchmarks).
class WiFiBackend
{
public:
    virtual ~WiFiBackend() = default;
    // Sends one nl80211 request (a dump when ifindex is 0 or the command dumps) and hands each
    // reply message to fn. False when nl80211 is absent or the request failed.
    virtual bool request(uint8_t cmd, int ifindex,
                         const std::function<void(const nlmsghdr *, size_t)> &fn) = 0;
    // A live scan on each interface (index, name), waiting for the end of each (results or
    // abort) at most timeoutMs in all. Interfaces whose scan could not start are not waited for.
    virtual void scan(const std::vector<std::pair<int, QString>> &ifaces, int timeoutMs) = 0;
    // Radio powered (no rfkill block) and link up and running.
    virtual bool powerOn(const QString &ifname) = 0;
    virtual bool linkActive(const QString &ifname) = 0;
};

// The kernel through libnl-genl; unprivileged dumps, the scan trigger through the helper, the
// radio and link state from the interface folders under classNet.
std::unique_ptr<WiFiBackend> makeNl80211Backend(const QString &classNet = QStringLiteral("/sys/class/net"));

class WiFi
{
public:
    static WiFi &shared();
    explicit WiFi(std::shared_ptr<WiFiBackend> backend);

    // Refreshes the interface table on the GUI thread, scans on the "wifiscan" queue, then calls
    // callback on the GUI thread, whether or not any scan ran.
    void doScan(std::function<void()> callback);
    // One live scan on every Wi-Fi interface, on the calling thread.
    void scan();
    std::vector<WiFiInterface> interfaceData();
    // Whether Wi-Fi is in use: some interface is powered, up and joined to a network (an SSID).
    bool isActive();

    // Swaps the message source (tests); the old one is returned.
    std::shared_ptr<WiFiBackend> setBackend(std::shared_ptr<WiFiBackend> backend);

    static QString phyMode(int64_t mode);
    static QString supportedModes(const std::set<int64_t> &modes);
    static QString interfaceMode(int64_t mode);
    static QString securityType(int64_t security);
    static QString securityModes(const std::set<int64_t> &securities);
    static QString channelBand(int64_t band);

    WrapDispatchQueue m_queue;

private:
    struct Iface {
        int ifindex = 0;
        QString name;
        int iftype = 0;
        QString mac;
        QString ssid;
        int freq = 0;
        int width = 0;
        int txPowerMbm = 0;
        bool hasChannel = false;
    };
    std::vector<Iface> listInterfaces(WiFiBackend &b);
    std::shared_ptr<WiFiBackend> backend();

    std::mutex m_mutex; // guards m_backend
    std::shared_ptr<WiFiBackend> m_backend;
};
