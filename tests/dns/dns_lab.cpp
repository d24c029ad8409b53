// The DNS laboratory of the DNS tests and benchmark (see dns_lab.h).
#include "dns_lab.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace
{

// Records of the lookup services' tests: a PTR answer with capitals, and TXT records of an
// IP-to-AS zone (asn.pl.test) in the service's forms: origin records "AS numbers | prefix |
// country | registry | date" under the reversed network (0.53.99.10 for 10.99.53.0/24, the
// /64's labels for IPv6) and "origin" or "origin6", and AS descriptions "number | country |
// registry | date | name" under "AS<number>".
const std::string LOOKUP_RECORDS =
    "ptr-record=30.53.99.10.in-addr.arpa,Upper.PL.Test\n"
    "txt-record=0.53.99.10.origin.asn.pl.test,\"64501 64502 | 10.0.0.0/8 | ZZ | test | "
    "2019-01-01\"\n"
    "txt-record=0.53.99.10.origin.asn.pl.test,\"64500 | 10.99.53.0/24 | ZZ | test | 2020-01-01\"\n"
    "txt-record=0.53.99.10.origin.asn.pl.test,\"64503 | 10.99.0.0/16 | ZZ | test | 2020-01-01\"\n"
    "txt-record=0.55.99.10.origin.asn.pl.test,\"64510 | 10.99.55.0/24 | ZZ | test\"\n"
    "txt-record=0.56.99.10.origin.asn.pl.test,\"64520 | 10.99.56.0/24 | ZZ\"\n"
    "txt-record=3.5.0.0.9.9.d.f.origin6.asn.pl.test,\"64530 | fd99:53::/32 | ZZ | test | "
    "2021-01-01\"\n"
    "txt-record=AS64500.asn.pl.test,\"64500 | ZZ | test | 2020-01-01 | PL-TEST - Pathlark "
    "test network\"\n"
    "txt-record=AS64501.asn.pl.test,\"64999 | ZZ | test | 2020-01-01 | OTHER\"\n"
    "txt-record=0.53.99.10.peer.asn.pl.test,\"64501 64502 | 10.99.53.0/24 | ZZ | test | "
    "2020-01-01\"\n"
    "mx-host=mx.pl.test,mail.pl.test,10\n"
    "host-record=zero1.pl.test,10.99.53.41,0\n"
    "host-record=zero2.pl.test,10.99.53.42,0\n"
    // An origin with ten AS numbers, each described (the lookup tools' benchmark).
    "txt-record=0.58.99.10.origin.asn.pl.test,\"64540 64541 64542 64543 64544 64545 64546 "
    "64547 64548 64549 | 10.99.58.0/24 | ZZ | test | 2020-01-01\"\n"
    "txt-record=AS64540.asn.pl.test,\"64540 | ZZ | test | 2020-01-01 | BENCH-0\"\n"
    "txt-record=AS64541.asn.pl.test,\"64541 | ZZ | test | 2020-01-01 | BENCH-1\"\n"
    "txt-record=AS64542.asn.pl.test,\"64542 | ZZ | test | 2020-01-01 | BENCH-2\"\n"
    "txt-record=AS64543.asn.pl.test,\"64543 | ZZ | test | 2020-01-01 | BENCH-3\"\n"
    "txt-record=AS64544.asn.pl.test,\"64544 | ZZ | test | 2020-01-01 | BENCH-4\"\n"
    "txt-record=AS64545.asn.pl.test,\"64545 | ZZ | test | 2020-01-01 | BENCH-5\"\n"
    "txt-record=AS64546.asn.pl.test,\"64546 | ZZ | test | 2020-01-01 | BENCH-6\"\n"
    "txt-record=AS64547.asn.pl.test,\"64547 | ZZ | test | 2020-01-01 | BENCH-7\"\n"
    "txt-record=AS64548.asn.pl.test,\"64548 | ZZ | test | 2020-01-01 | BENCH-8\"\n"
    "txt-record=AS64549.asn.pl.test,\"64549 | ZZ | test | 2020-01-01 | BENCH-9\"\n";

// The root zone of the lab's nsd: its own name and the delegation of pl.test to the dnsmasq.
const std::string ROOT_ZONE = "$TTL 3600\n"
                              ". IN SOA ns.root.test. hostmaster.root.test. 1 3600 600 86400 60\n"
                              ". IN NS ns.root.test.\n"
                              "ns.root.test. IN A 127.0.0.53\n"
                              "ns.root.test. IN AAAA fd99:53::4\n"
                              "pl.test. IN NS ns.pl.test.\n"
                              "ns.pl.test. IN A 127.0.0.1\n"
                              "ns.pl.test. IN AAAA fd99:53::1\n";

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

sockaddr_in dnsAddress(const std::string &text)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    inet_pton(AF_INET, text.c_str(), &sin.sin_addr);
    return sin;
}

using relay_clock = std::chrono::steady_clock;

// One query passing through the relay.
struct Relayed {
    int listener = -1;        // the relay socket the query came to, which answers
    sockaddr_in client{};     // who asked
    int upstream = -1;        // the socket to dnsmasq, until its answer came
    std::vector<char> answer; // dnsmasq's answer, held until due
    relay_clock::time_point due; // RELAY_DELAY_MS after the query came
    relay_clock::time_point give_up;
};

} // namespace

DnsLab::DnsLab(bool rootServer) : m_ns("dns")
{
    m_ns.ip("addr add fd99:53::1/128 dev lo nodad");

    char tmpl[] = "/tmp/pathlark-dnslab.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;

    std::string hosts = "10.99.53.10 v4.pl.test\n"
                        "10.99.53.11 both.pl.test\n"
                        "fd99:53::11 both.pl.test\n"
                        "10.99.53.12 count1.pl.test\n"
                        "fd99:53::12 count1.pl.test\n"
                        "fd99:53::20 v6only.pl.test\n"
                        "fd99:53::1:0 zero6.pl.test\n"
                        "10.99.53.13 two.pl.test\n"
                        "10.99.53.14 two.pl.test\n"
                        "fd99:53::13 two.pl.test\n";
    for (int i = 1; i <= 40; ++i)
        hosts += "10.99.54." + std::to_string(i) + " many.pl.test\n";
    std::string forward;
    if (rootServer) {
        // dig asks for the servers' IPv6 addresses when the resolver list holds one, so the
        // root server and the delegation have both families.
        m_ns.ip("addr add fd99:53::4/128 dev lo nodad");
        // getaddrinfo with AI_ADDRCONFIG (whois) takes IPv4 for configured only with an IPv4
        // address beside loopback's, now that the namespace has IPv6 ones.
        m_ns.ip("link add lab0 type veth peer name lab1");
        m_ns.ip("link set lab1 up");
        m_ns.ip("link set lab0 up");
        m_ns.ip("addr add 10.99.53.1/32 dev lab0");
        writeFile(m_dir + "/root.zone", ROOT_ZONE);
        writeFile(m_dir + "/nsd.conf", "server:\n  ip-address: " + std::string(ROOT4) +
                                           "\n  ip-address: fd99:53::4\n  port: 53\n  username: \"\"\n"
                                           "  chroot: \"\"\n  server-count: 1\n  zonesdir: \"" +
                                           m_dir + "\"\n  pidfile: \"" + m_dir +
                                           "/nsd.pid\"\n  xfrdfile: \"" + m_dir +
                                           "/xfrd.state\"\n  zonelistfile: \"" + m_dir +
                                           "/zone.list\"\n  logfile: \"" + m_dir +
                                           "/nsd.log\"\n"
                                           "remote-control:\n  control-enable: no\n"
                                           "zone:\n  name: \".\"\n  zonefile: \"root.zone\"\n");
        if (testnet::run(m_ns.exec() + "/usr/sbin/nsd -c " + m_dir + "/nsd.conf") != 0)
            throw std::runtime_error("nsd did not start");
        hosts += "127.0.0.1 ns.pl.test\nfd99:53::1 ns.pl.test\n";
        forward = "server=" + std::string(ROOT4) + "\n";
    }
    writeFile(m_dir + "/hosts", hosts);
    writeFile(m_dir + "/dnsmasq.conf",
              "no-resolv\nno-hosts\nbind-interfaces\n"
              "listen-address=127.0.0.1\nlisten-address=fd99:53::1\n"
              "port=53\nlocal=/pl.test/\nlocal=/99.10.in-addr.arpa/\n"
              "local=/9.9.d.f.ip6.arpa/\nlocal-ttl=" +
                  std::to_string(TTL) + "\naddn-hosts=" + m_dir +
                  "/hosts\nlog-queries\nlog-facility=" + m_dir + "/queries.log\npid-file=" + m_dir +
                  "/dnsmasq.pid\nuser=root\ncache-size=0\n" + LOOKUP_RECORDS + forward);
    if (testnet::run(m_ns.exec() + "/usr/sbin/dnsmasq --conf-file=" + m_dir + "/dnsmasq.conf") != 0)
        throw std::runtime_error("dnsmasq did not start");
    writeFile(m_dir + "/small.conf", "no-resolv\nno-hosts\nbind-interfaces\n"
                                     "listen-address=" +
                                         std::string(SMALL4) +
                                         "\nport=53\nlocal=/pl.test/\nedns-packet-max=512\n"
                                         "addn-hosts=" +
                                         m_dir + "/hosts\npid-file=" + m_dir +
                                         "/small.pid\nuser=root\n");
    if (testnet::run(m_ns.exec() + "/usr/sbin/dnsmasq --conf-file=" + m_dir + "/small.conf") != 0)
        throw std::runtime_error("the second dnsmasq did not start");

    // What "ip netns exec" mounts over /etc/resolv.conf for processes in the namespace.
    m_netns_etc = "/etc/netns/" + m_ns.name();
    testnet::run("mkdir -p " + m_netns_etc);
    writeFile(m_netns_etc + "/resolv.conf", std::string("nameserver ") + SERVER4 + "\nnameserver " +
                                                SERVER6 + "\nnameserver " + SILENT4 +
                                                "\noptions timeout:1 attempts:1\n");

    // The silent server: a socket in the namespace, read and never answered.
    {
        testnet::Enter inside(m_ns.name());
        m_silent_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    inet_pton(AF_INET, SILENT4, &sin.sin_addr);
    if (m_silent_fd < 0 || bind(m_silent_fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
        throw std::runtime_error("cannot bind the silent server");
    // The relay's sockets; its thread makes the upstream ones, so it enters the namespace too.
    for (int i = 0; i < RELAYS; ++i) {
        int fd = -1;
        {
            testnet::Enter inside(m_ns.name());
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        const sockaddr_in at = dnsAddress(relayAddress(i));
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
            if (fd >= 0)
                close(fd);
            throw std::runtime_error("cannot bind the relay at " + relayAddress(i));
        }
        m_relay_fds.push_back(fd);
    }
    m_relay = std::thread([this] { relay(); });
    m_silent = std::thread([this] {
        char buf[4096];
        while (!m_stop.load()) {
            pollfd p{m_silent_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(m_silent_fd, buf, sizeof buf, 0) >= 0)
                ++m_silent_reads;
        }
    });
}

DnsLab::~DnsLab()
{
    m_stop = true;
    if (m_silent.joinable())
        m_silent.join();
    if (m_relay.joinable())
        m_relay.join();
    if (m_silent_fd >= 0)
        close(m_silent_fd);
    for (int fd : m_relay_fds)
        close(fd);
    for (const char *name : {"/dnsmasq.pid", "/small.pid", "/nsd.pid"}) {
        std::ifstream pidfile(m_dir + name);
        long pid = 0;
        if (pidfile >> pid && pid > 1)
            kill(static_cast<pid_t>(pid), SIGTERM);
    }
    if (!m_netns_etc.empty())
        testnet::run("rm -rf " + m_netns_etc);
    testnet::run("rm -rf " + m_dir);
}

std::string DnsLab::queryLog() const
{
    std::ifstream in(m_dir + "/queries.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool DnsLab::waitForLog(const std::string &text, int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (queryLog().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string DnsLab::relayAddress(int i)
{
    return "127.0.0." + std::to_string(4 + i);
}

void DnsLab::resetRelayCounts()
{
    m_relay_queries = 0;
    m_relay_max_in_flight = 0;
}

void DnsLab::relay()
{
    testnet::Enter inside(m_ns.name());
    const sockaddr_in upstream = dnsAddress(SERVER4);
    std::vector<Relayed> flight;
    char buf[4096];
    while (!m_stop.load()) {
        // Listeners first, then the upstream sockets of the queries still waiting for dnsmasq.
        std::vector<pollfd> polls;
        for (int fd : m_relay_fds)
            polls.push_back({fd, POLLIN, 0});
        for (const Relayed &r : flight)
            polls.push_back({r.upstream, short(r.upstream >= 0 ? POLLIN : 0), 0});
        auto now = relay_clock::now();
        int wait = 20;
        for (const Relayed &r : flight)
            if (r.upstream < 0)
                wait = std::min<int>(
                    wait, int(std::max<int64_t>(
                              0, std::chrono::duration_cast<std::chrono::milliseconds>(r.due - now)
                                     .count())));
        poll(polls.data(), polls.size(), wait);
        for (size_t i = 0; i < m_relay_fds.size(); ++i) {
            if (!(polls[i].revents & POLLIN))
                continue;
            Relayed r;
            socklen_t len = sizeof r.client;
            const ssize_t n = recvfrom(m_relay_fds[i], buf, sizeof buf, 0,
                                       reinterpret_cast<sockaddr *>(&r.client), &len);
            if (n <= 0)
                continue;
            r.listener = m_relay_fds[i];
            r.upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (r.upstream < 0)
                continue;
            sendto(r.upstream, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&upstream),
                   sizeof upstream);
            r.due = relay_clock::now() + std::chrono::milliseconds(RELAY_DELAY_MS);
            r.give_up = relay_clock::now() + std::chrono::seconds(3);
            ++m_relay_queries;
            flight.push_back(std::move(r));
            const int held = int(flight.size());
            int seen = m_relay_max_in_flight.load();
            while (held > seen && !m_relay_max_in_flight.compare_exchange_weak(seen, held)) {
            }
        }
        for (size_t i = m_relay_fds.size(); i < polls.size(); ++i) {
            Relayed &r = flight[i - m_relay_fds.size()];
            if (r.upstream < 0 || !(polls[i].revents & POLLIN))
                continue;
            const ssize_t n = recv(r.upstream, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            r.answer.assign(buf, buf + n);
            close(r.upstream);
            r.upstream = -1;
        }
        now = relay_clock::now();
        for (auto it = flight.begin(); it != flight.end();) {
            if (it->upstream < 0 && now >= it->due) {
                sendto(it->listener, it->answer.data(), it->answer.size(), 0,
                       reinterpret_cast<const sockaddr *>(&it->client), sizeof it->client);
                it = flight.erase(it);
            } else if (it->upstream >= 0 && now >= it->give_up) {
                close(it->upstream);
                it = flight.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Relayed &r : flight)
        if (r.upstream >= 0)
            close(r.upstream);
}
