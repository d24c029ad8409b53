// Shared fixtures of the lookup services' tests: the DNS laboratory (dnsmasq with the lookup
// records, a silent server), running a test's body in a child process inside a namespace
// ("ip netns exec" mounts the namespace's resolv.conf, so the system's resolver configuration,
// which the caches and dig use, is the laboratory's), private settings and cache directories,
// a clock that tests can move, and a loopback routing-registry whois server.
#pragma once

#include "dns_lab.h"
#include "nadr.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace lookuplab
{

// An address from its text; the text must be valid.
nadr addr(const std::string &text);
// Milliseconds since t0 on the steady clock.
int64_t msSince(std::chrono::steady_clock::time_point t0);
// Polls until the condition holds; false after ms milliseconds.
bool waitFor(const std::function<bool()> &cond, int ms);

// True in the child process that runs a test's body inside a namespace.
bool inChild();
// The laboratory of this process, made on first use.
DnsLab &lab();
// Runs the current test again in a child process inside the namespace and checks that it passed.
void runInNamespace(const std::string &ns);

// A namespace whose resolv.conf names only 127.0.0.1, where nothing answers unless the test
// binds it: dig there fails or hangs.
class DeadResolverNs
{
public:
    DeadResolverNs();
    ~DeadResolverNs();
    const std::string &name() const { return m_ns.name(); }

private:
    testnet::ScopedNetns m_ns;
    std::string m_etc;
};

// The settable clock: the system's time when installed, standing still but for advanceClock.
void installClock();
void advanceClock(int64_t usecs);

// A routing-registry whois server on 127.0.0.1:43 of the calling thread's namespace: each query
// line is answered with the text mapped to it (or "D\n", the registry's "no data"), then the
// connection closes.
class WhoisServer
{
public:
    explicit WhoisServer(std::map<std::string, std::string> answers);
    ~WhoisServer();
    int connections() const { return m_connections.load(); }

private:
    std::map<std::string, std::string> m_answers;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// A UDP socket on 127.0.0.1:53 of the calling thread's namespace that never answers.
class SilentDns
{
public:
    SilentDns();
    ~SilentDns();
    // A query has come (none is ever read).
    bool queried() const;

private:
    int m_fd = -1;
};

} // namespace lookuplab

// The first statement of a test that needs the laboratory's resolvers: in the parent it runs the
// test in a child inside the laboratory's namespace and ends there.
#define LOOKUP_IN_LAB()                                                                            \
    do {                                                                                           \
        if (!lookuplab::inChild()) {                                                               \
            lookuplab::runInNamespace(lookuplab::lab().ns());                                      \
            return;                                                                                \
        }                                                                                          \
    } while (0)

// The first statement of a test whose resolver answers nothing unless the test binds it: in the
// parent it runs the test in a child inside such a namespace (DeadResolverNs) and ends there.
#define LOOKUP_WITH_DEAD_RESOLVER()                                                                \
    do {                                                                                           \
        if (!lookuplab::inChild()) {                                                               \
            lookuplab::DeadResolverNs ns;                                                          \
            lookuplab::runInNamespace(ns.name());                                                  \
            return;                                                                                \
        }                                                                                          \
    } while (0)
