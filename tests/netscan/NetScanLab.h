// Test support for the network scan: a client namespace and a LAN namespace joined by a veth
// pair (ICMP rate limits off), with addresses added on either end; a scan engine run with the
// window's lock, condition, run flags and output stood in by plain members; and fping in the
// client namespace for the expected responders.
#pragma once

#include "../nadr/linklab.h"
#include "../tools/EngineStandIn.h"
#include "NetScan.h"
#include "testnet.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace netscantest
{

using linklab::addr;

inline QString text(const nadr &a)
{
    char buf[64];
    return QString::fromLatin1(address_to_string(buf, sizeof buf, a));
}

class Lab
{
public:
    Lab() : m_ends(testnet::joinNamespaces(client, "nc", "", lan, "nl", "")) {}

    // Adds an address (CIDR) on the client's or the LAN's end of the pair.
    void addClient(const std::string &cidr) { add(client, m_ends.a, cidr); }
    void addLan(const std::string &cidr) { add(lan, m_ends.b, cidr); }
    const std::string &clientInterface() const { return m_ends.a; }

    // The hosts `fping -a` finds alive from the client (one per line).
    QSet<QString> fping(const std::string &args) const
    {
        std::string out;
        testnet::run(client.exec() + "fping -a -r 1 -t 500 " + args + " 2>/dev/null", &out);
        QSet<QString> alive;
        for (const QString &line : QString::fromStdString(out).split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty()) {
                alive.insert(line.trimmed());
            }
        }
        return alive;
    }

    testnet::ScopedNetns client{"nscl"};
    testnet::ScopedNetns lan{"nslan"};

private:
    static void add(const testnet::ScopedNetns &ns, const std::string &dev, const std::string &cidr)
    {
        const bool v6 = cidr.find(':') != std::string::npos;
        ns.ip(std::string(v6 ? "-6 " : "") + "addr add " + cidr + " dev " + dev +
              (v6 ? " nodad" : ""));
    }

    testnet::VethEnds m_ends;
};

// One scan with everything it would take from its window.
class ScanRun : public EngineStandIn
{
public:
    explicit ScanRun(int64_t prefix)
    {
        opts->prefix_length = prefix;
        opts->pingsleep = 2;
        opts->timeout = 500;
        opts->payload = 56;
        opts->continuous = false;
        opts->maxpings = 1;
    }

    // Runs the whole scan on this thread (which must be in the client namespace).
    void run(const char *target, NetScanHooks hooks = {}, TraceLookups lookups = {})
    {
        m_scan = std::make_unique<NetScan>(context(), opts, std::move(hooks), std::move(lookups));
        m_scan->doNetScan(addr(target));
    }

    const NetScan &scan() const { return *m_scan; }
    QSet<QString> responders() const
    {
        QSet<QString> s;
        for (const trace_result_t &r : m_scan->results()) {
            s.insert(netscantest::text(r.from_ip));
        }
        return s;
    }

    std::shared_ptr<netscan_opts> opts = std::make_shared<netscan_opts>();

private:
    std::unique_ptr<NetScan> m_scan;
};

} // namespace netscantest
