// The LAN laboratory of the local network map (see lanlab.h).
#include "lanlab.h"

#include <fstream>
#include <stdexcept>
#include <stdlib.h>

namespace testnet
{

LanLab::LanLab()
{
    char tmpl[] = "/tmp/pllanlabXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp");
    m_dir = tmpl;
    m_me.ip("link add br0 type bridge");
    m_me.ip("link set br0 up");
    m_me.ip("addr add " + std::string(ME4) + "/26 dev br0");
    m_me.ip("addr add " + std::string(ME6) + "/64 dev br0 nodad");
    const char *macs[] = {H1_MAC, H2_MAC, H3_MAC};
    for (int i = 1; i <= 3; ++i) {
        const ScopedNetns &h = host(i);
        const std::string port = "vh" + std::to_string(i);
        m_me.ip("link add " + port + " type veth peer name eth0 netns " + h.name());
        m_me.ip("link set " + port + " master br0");
        m_me.ip("link set " + port + " up");
        h.ip("link set eth0 address " + std::string(macs[i - 1]));
        if (i == 3 && run(h.exec() + "sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1") != 0)
            throw std::runtime_error("cannot turn IPv6 off for h3");
        h.ip("link set eth0 up");
        h.ip("addr add 10.99.70." + std::to_string(i) + "/26 dev eth0");
        if (i != 3)
            h.ip("addr add fd99:70::" + std::to_string(i) + "/64 dev eth0 nodad");
    }
    m_me.ip("route add default via " + std::string(H1_4));
    m_me.ip("link add wan0 type veth peer name wan1 netns " + m_far.name());
    m_me.ip("addr add " + std::string(WAN4) + "/16 dev wan0");
    m_me.ip("link set wan0 up");
    m_far.ip("addr add 198.18.0.1/16 dev wan1");
    m_far.ip("link set wan1 up");

    std::ofstream(m_dir + "/dnsmasq.conf")
        << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=" << H1_4
        << "\nport=53\nlocal-ttl=300\nlocal=/" << DOMAIN << "/\nlocal=/70.99.10.in-addr.arpa/\n"
        << "local=/0.7.0.0.9.9.d.f.ip6.arpa/\n"
        << "host-record=h1." << DOMAIN << "," << H1_4 << "," << H1_6 << "\n"
        << "host-record=h2." << DOMAIN << "," << H2_4 << "," << H2_6 << "\n"
        << "log-queries\nlog-facility=" << queryLogPath() << "\npid-file=" << m_dir
        << "/dnsmasq.pid\nuser=root\n";
    if (run(m_h1.exec() + "/usr/sbin/dnsmasq --conf-file=" + m_dir + "/dnsmasq.conf") != 0)
        throw std::runtime_error("dnsmasq did not start in h1");
}

LanLab::~LanLab()
{
    // The namespaces end their processes (the dnsmasq among them) as they go.
    run("rm -rf " + m_dir);
}

const ScopedNetns &LanLab::host(int i) const
{
    switch (i) {
    case 1: return m_h1;
    case 2: return m_h2;
    default: return m_h3;
    }
}

std::string LanLab::resolvConf() const
{
    return "nameserver " + std::string(H1_4) + "\n";
}

} // namespace testnet
