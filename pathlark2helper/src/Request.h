// The helper's request decoder: one received datagram into a typed request, checked for the
// key types and ranges the helper relies on. Anything else is a clear refusal, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace helper
{

enum class RequestKind {
    Zombie,  // kill and reap a child this helper started
    Process, // start an allow-listed program with pipes
    Command, // "request": QUIT, UNINSTALL or EXECUTE
    Socket,  // a socket() made as root
    Bpf,     // a capture descriptor bound to an interface
    Pktap,   // pktap "create"/"destroy" (no such interfaces on this platform)
    WifiScan, // a live Wi-Fi scan on an nl80211 interface
    Terminate, // SIGTERM or SIGKILL to a process the connecting user may end, checked by start time
    SockOwners, // the pids holding given socket inodes (process attribution of flows)
    Unknown, // none of the selecting keys
};

struct Request {
    std::uint64_t id = 0;
    RequestKind kind = RequestKind::Unknown;
    // Set when the selecting key was present but the request cannot be served as sent.
    std::string malformed;

    std::int64_t pid = 0, sig = 0;               // Zombie
    std::string cmd;                             // Process
    std::vector<std::string> args;               // Process
    std::string line;                            // Command
    std::int64_t domain = 0, type = 0, prot = 0; // Socket
    std::string interface;                       // Bpf, Pktap, WifiScan
    bool promisc = false;                        // Bpf
    std::string pktapVerb;                       // Pktap
    std::uint64_t startTime = 0;                 // Terminate (with pid and sig)
    std::vector<std::uint64_t> inodes;           // SockOwners
};

// Decodes one datagram. Returns false when it holds no map with an unsigned "id" (no reply can be
// addressed then); otherwise true, with kind set and malformed holding the reason a request of
// that kind cannot be served. The selecting keys are tested in the order "zombie", "process",
// "request", "socket", "bpf", "pktap", "wifiscan", "terminate", "sockowners": the first present
// (as text) wins.
// Inodes one "sockowners" request may ask about.
inline constexpr std::size_t kMaxSockOwners = 1024;

bool decodeRequest(const std::uint8_t *data, std::size_t size, Request &req, std::string &error);

} // namespace helper
