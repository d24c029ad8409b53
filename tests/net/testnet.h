// Test-only access to network namespaces: the shared four-namespace topology that ctest brings
// up (testnet.sh), private namespaces a test makes for itself, and entering one on this thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testnet {

// Runs a command through /bin/sh; returns its exit status and, if out is given, its stdout.
int run(const std::string &cmd, std::string *out = nullptr);

// The shared topology (client, router1, router2, target). Its names come from the state file
// that the ctest fixture wrote; tests that use it are registered with NET.
class Topology {
public:
    static const Topology &get();
    std::string ns(const std::string &role) const { return m_prefix + "-" + role; }
    // "ip netns exec <ns> " ready to prefix a command.
    std::string exec(const std::string &role) const { return "ip netns exec " + ns(role) + " "; }
    // Makes a router answer nothing (ICMP limits at zero) or answer again.
    void setSilent(const std::string &role, bool silent) const;
    const std::string &prefix() const { return m_prefix; }

private:
    std::string m_prefix;
};

// A private namespace with a unique name, deleted (with everything in it) by the destructor.
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string &tag);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns &) = delete;
    ScopedNetns &operator=(const ScopedNetns &) = delete;
    const std::string &name() const { return m_name; }
    std::string exec() const { return "ip netns exec " + m_name + " "; }
    // Runs "ip -n <ns> ARGS"; fails the test on error.
    void ip(const std::string &args) const;
    // A veth pair a–b inside this namespace, both ends up.
    void vethPair(const std::string &a, const std::string &b) const;

private:
    std::string m_name;
};

// Moves the calling thread into a namespace until destruction. Sockets made meanwhile stay in it.
class Enter {
public:
    explicit Enter(const std::string &ns);
    ~Enter();
    Enter(const Enter &) = delete;
    Enter &operator=(const Enter &) = delete;

private:
    int m_old = -1;
};

// A file of a process's /proc folder ("stat", "cmdline"), empty once the process is gone. Read
// with read(2), not a stream: a process ending meanwhile fails the read with ESRCH, which
// libstdc++'s file buffer turns into an exception.
std::string procFile(const std::string &pid, const char *name);

// A unique short token for names (interfaces are limited to 15 characters).
std::string uniqueToken();

// A UDP port free right now on every address of the calling thread's namespace (IPv4 and IPv6).
int freeUdpPort();

// Sends `count` UDP datagrams of `payload` to IPv4 address `to`, port `port`, from one socket
// made on a thread of namespace `ns` (the caller's thread stays where it is).
void sendUdpFrom(const std::string &ns, const char *to, int port, const std::string &payload,
                 int count = 1);

// An independent tally of the IPv4 packets of one protocol and port crossing an interface of the
// calling thread's namespace, split by the way the kernel says each went (sent from or received
// by this namespace); bytes are the IP total lengths. Counting runs on a thread of its own from
// construction to destruction.
class LinkTally {
public:
    struct Counts {
        uint64_t packets_in = 0, bytes_in = 0, packets_out = 0, bytes_out = 0;
        bool operator==(const Counts &) const = default;
    };
    // Throws when the interface cannot be watched.
    LinkTally(const std::string &ifname, int protocol, int port);
    ~LinkTally();
    LinkTally(const LinkTally &) = delete;
    LinkTally &operator=(const LinkTally &) = delete;
    Counts counts() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The two ends of a veth pair joining two namespaces.
struct VethEnds {
    std::string a, b;
};

// Joins namespaces `a` and `b` with a veth pair whose ends are named tagA and tagB plus one
// unique token; each end is brought up with its address (CIDR, none when empty). Throws when the
// pair cannot be made.
VethEnds joinNamespaces(const ScopedNetns &a, const std::string &tagA, const std::string &cidrA,
                        const ScopedNetns &b, const std::string &tagB, const std::string &cidrB);

} // namespace testnet
