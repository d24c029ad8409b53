// A small DNS laboratory in a namespace of its own: a dnsmasq that knows the zone pl.test (and
// its reverse zones) with a query log, a "silent" server that reads queries and never answers,
// and /etc/netns/NAME/resolv.conf pointing at them for processes run with "ip netns exec".
// On request (the tools' lab) an nsd is the lab's root server: authoritative for ".", delegating
// pl.test to the dnsmasq, which then forwards names outside its own zones (the root's NS query)
// to it; and a veth link with an IPv4 address lets programs such as whois reach 127.0.0.1.
#pragma once

#include "testnet.h"

#include <atomic>
#include <string>
#include <thread>

class DnsLab
{
public:
    // Addresses inside the namespace.
    static constexpr const char *SERVER4 = "127.0.0.1";
    static constexpr const char *SERVER6 = "fd99:53::1";
    static constexpr const char *SILENT4 = "127.0.0.2";
    // The same records from a dnsmasq whose UDP answers stop at 512 bytes (larger ones come
    // back truncated and must be asked again over TCP).
    static constexpr const char *SMALL4 = "127.0.0.3";
    // The TTL dnsmasq gives its own records.
    static constexpr int TTL = 1234;
    // The root server (nsd), when asked for.
    static constexpr const char *ROOT4 = "127.0.0.4";

    explicit DnsLab(bool rootServer = false);
    ~DnsLab();
    DnsLab(const DnsLab &) = delete;
    DnsLab &operator=(const DnsLab &) = delete;

    const std::string &ns() const { return m_ns.name(); }
    // dnsmasq's query log so far.
    std::string queryLog() const;
    // Waits until the log holds the text; false after ms milliseconds.
    bool waitForLog(const std::string &text, int ms) const;
    // Datagrams the silent server has read.
    int silentReads() const { return m_silent_reads.load(); }

private:
    testnet::ScopedNetns m_ns;
    std::string m_dir;
    std::string m_netns_etc;
    int m_silent_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_silent_reads{0};
    std::thread m_silent;
};
