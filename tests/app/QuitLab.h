// The laboratory of the quit program (quit_prog.cpp), for its test and its benchmark: the
// program's namespace with a name server on its loopback and the real helper, joined by a veth
// pair to a peer that answers nothing (nftables drops all it receives), and a flood the peer
// can send. Each run of the program goes through "ip netns exec", which gives it the
// namespace's resolv.conf (the lab's name server, or the silent peer; never the system's).
#pragma once

#include "HelperProcess.h"
#include "testnet.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quitlab
{

constexpr const char *HERE4 = "10.99.241.1";
// A host that never answers; the /24 around it a network of none that answer.
constexpr const char *PEER4 = "10.99.241.2";
// Names the lab's name server knows, for the DNS benchmark.
constexpr const char *NAMES = "one.quit.test two.quit.test three.quit.test four.quit.test";
// A name the program looks up itself (hostlookup), with a name server that never answers.
constexpr const char *LOOKUP = "lookup.quit.test";

// The runs the quit program knows (and hostlookup, which needs a name server that never
// answers).
inline const std::vector<std::string> MODES = {
    "ping",        "ping-silent", "traceroute", "tcpdump", "portscan",    "netscan",
    "flowmonitor", "dnsbench",    "bandwidth",  "map",     "mmdbrefresh", "lookup-queued"};

// What one run of the program printed, how it ended, and when (steady clock, in ms since its
// epoch, as the program prints its own times).
struct Run {
    int status = -1;
    std::string out;
    double endedMs = 0;
};

inline double steadyMs()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Lab
{
public:
    // With `silentResolver` the program's name server is the peer, which never answers; the
    // resolver waits `resolverTimeout` s for each try (at most 30).
    explicit Lab(bool silentResolver = false, int resolverTimeout = 1)
        : m_here("qth"), m_peer("qtp")
    {
        m_ends = testnet::joinNamespaces(m_here, "qh", std::string(HERE4) + "/24", m_peer, "qp",
                                         std::string(PEER4) + "/24");
        if (testnet::run(m_peer.exec() + "nft -f - <<'EOF'\ntable inet quitlab {\n chain in {\n"
                                         "  type filter hook input priority 0; policy drop;\n"
                                         " }\n}\nEOF\n") != 0)
            throw std::runtime_error("cannot load the peer's nftables rules");
        char tmpl[] = "/tmp/plquitlabXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_dir = tmpl;
        std::string records;
        int n = 11;
        for (const std::string name : {"one", "two", "three", "four"})
            records += " --host-record=" + name + ".quit.test,10.99.241." + std::to_string(n++);
        if (testnet::run(m_here.exec() +
                         "dnsmasq --port=53 --listen-address=127.0.0.1 "
                         "--bind-interfaces --no-resolv --no-hosts --user=root "
                         "--pid-file=" +
                         m_dir + "/dnsmasq.pid" + records) != 0)
            throw std::runtime_error("cannot start dnsmasq");
        m_etc = "/etc/netns/" + m_here.name();
        testnet::run("mkdir -p " + m_etc);
        std::ofstream(m_etc + "/resolv.conf")
            << "nameserver " << (silentResolver ? PEER4 : "127.0.0.1")
            << "\noptions timeout:" << resolverTimeout << "\n";
        m_helper = std::make_unique<helpertest::HelperProcess>(m_here.name());
    }
    ~Lab()
    {
        flood(false);
        m_helper.reset();
        testnet::run("kill $(cat " + m_dir + "/dnsmasq.pid) 2>/dev/null");
        testnet::run("rm -rf " + m_dir + " " + m_etc);
    }
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;

    // The program's end of the veth pair (the flow monitor captures it).
    const std::string &hereEnd() const { return m_ends.a; }
    const std::string &helperSocket() const { return m_helper->socket(); }

    // UDP from random sources to the program's namespace, as fast as hping3 sends.
    void flood(bool on)
    {
        const std::string pid = m_dir + "/flood.pid";
        if (on)
            testnet::run(m_peer.exec() + "sh -c 'hping3 --udp --flood --rand-source -q -p 9 " +
                         HERE4 + " >/dev/null 2>&1 & echo $! >" + pid + "'");
        else
            testnet::run("[ -f " + pid + " ] && kill $(cat " + pid + ") 2>/dev/null; rm -f " + pid);
    }

    // Runs the quit program `prog` in `mode` in the program's namespace, with the lab's helper
    // and `env` (NAME=value words) added to this process's environment; the peer floods the
    // program's namespace while a flow monitor runs.
    Run run(const std::string &prog, const std::string &mode, const std::string &env = {})
    {
        std::string args = mode;
        if (mode == "flowmonitor")
            args += " " + hereEnd();
        else if (mode == "dnsbench")
            args += std::string(" ") + PEER4 + " " + NAMES;
        else if (mode == "hostlookup")
            args += std::string(" ") + LOOKUP;
        else if (mode != "ping" && mode != "tcpdump" && mode != "bandwidth" && mode != "map" &&
                 mode != "mmdbrefresh" && mode != "lookup-queued")
            args += std::string(" ") + PEER4;
        flood(mode == "flowmonitor");
        Run r;
        r.status = testnet::run("exec env PATHLARK_HELPER_SOCKET=" + m_helper->socket() +
                                    " QT_QPA_PLATFORM=offscreen " + env + " ip netns exec " +
                                    m_here.name() + " " + prog + " " + args + " 2>&1",
                                &r.out);
        r.endedMs = steadyMs();
        flood(false);
        return r;
    }

private:
    testnet::ScopedNetns m_here;
    testnet::ScopedNetns m_peer;
    testnet::VethEnds m_ends;
    std::string m_dir;
    std::string m_etc;
    std::unique_ptr<helpertest::HelperProcess> m_helper;
};

} // namespace quitlab
