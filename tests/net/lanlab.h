// A small LAN for the local network map: namespace "me" with bridge br0 (10.99.70.10/26,
// fd99:70::10/64, default route via h1) and a second link wan0 (198.18.0.10/16) to a namespace
// "far"; hosts h1-h3 each in a namespace of its own on a bridge port, with fixed hardware
// addresses. h1 (10.99.70.1, fd99:70::1) is the gateway and runs a dnsmasq that names h1 and
// h2 in lan.test (forward and reverse); h2 is 10.99.70.2 and fd99:70::2; h3 is 10.99.70.3,
// IPv4 only and unnamed. Processes run in "me" with resolvConf() as /etc/resolv.conf.
#pragma once

#include "testnet.h"

#include <memory>
#include <string>

namespace testnet
{

class LanLab
{
public:
    static constexpr const char *ME4 = "10.99.70.10";
    static constexpr const char *ME6 = "fd99:70::10";
    static constexpr const char *H1_4 = "10.99.70.1";
    static constexpr const char *H1_6 = "fd99:70::1";
    static constexpr const char *H2_4 = "10.99.70.2";
    static constexpr const char *H2_6 = "fd99:70::2";
    static constexpr const char *H3_4 = "10.99.70.3";
    static constexpr const char *H1_MAC = "02:70:00:00:00:01";
    static constexpr const char *H2_MAC = "02:70:00:00:00:02";
    static constexpr const char *H3_MAC = "02:70:00:00:00:03";
    static constexpr const char *WAN4 = "198.18.0.10";
    static constexpr const char *DOMAIN = "lan.test";

    LanLab();
    ~LanLab();
    LanLab(const LanLab &) = delete;
    LanLab &operator=(const LanLab &) = delete;

    const ScopedNetns &me() const { return m_me; }
    const ScopedNetns &host(int i) const; // 1 to 3
    const ScopedNetns &far() const { return m_far; }
    // "nameserver 10.99.70.1".
    std::string resolvConf() const;
    // Where the dnsmasq writes its query log.
    std::string queryLogPath() const { return m_dir + "/queries.log"; }

private:
    ScopedNetns m_me{"me"};
    ScopedNetns m_h1{"h1"};
    ScopedNetns m_h2{"h2"};
    ScopedNetns m_h3{"h3"};
    ScopedNetns m_far{"far"};
    std::string m_dir;
};

} // namespace testnet
