// Request decoding for pathlark2helper.
#include "Request.h"

#include "HelperWire.h"

#include <climits>
#include <csignal>

namespace helper
{

using helperwire::Json;

namespace
{

bool isText(const Json &map, const char *key)
{
    auto it = map.find(key);
    return it != map.end() && it->is_string();
}

// Reads an integer key into out when it lies in [lo, hi]; otherwise records why in why.
bool readInt(const Json &map, const char *key, std::int64_t lo, std::int64_t hi, std::int64_t &out,
             std::string &why)
{
    auto it = map.find(key);
    if (it == map.end()) {
        why = std::string("missing \"") + key + "\"";
        return false;
    }
    std::int64_t v;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            why = std::string("\"") + key + "\" out of range";
            return false;
        }
        v = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        v = it->get<std::int64_t>();
    } else {
        why = std::string("\"") + key + "\" is not an integer";
        return false;
    }
    if (v < lo || v > hi) {
        why = std::string("\"") + key + "\" out of range";
        return false;
    }
    out = v;
    return true;
}

bool readText(const Json &map, const char *key, std::string &out, std::string &why)
{
    if (!isText(map, key)) {
        why = std::string("missing text \"") + key + "\"";
        return false;
    }
    out = map.find(key)->get<std::string>();
    if (out.find('\0') != std::string::npos) {
        why = std::string("\"") + key + "\" holds a zero byte";
        return false;
    }
    return true;
}

void decodeZombie(const Json &m, Request &r)
{
    std::string why;
    if (!readInt(m, "pid", INT_MIN, INT_MAX, r.pid, why) ||
        !readInt(m, "sig", 0, SIGRTMAX, r.sig, why))
        r.malformed = why;
}

void decodeProcess(const Json &m, Request &r)
{
    std::string why;
    if (!readText(m, "cmd", r.cmd, why)) {
        r.malformed = why;
        return;
    }
    auto it = m.find("args");
    if (it == m.end() || !it->is_array()) {
        r.malformed = "missing array \"args\"";
        return;
    }
    if (it->size() > helperwire::kMaxArgs) {
        r.malformed = "more than 32 arguments";
        return;
    }
    for (const Json &a : *it) {
        if (!a.is_string()) {
            r.malformed = "an argument is not text";
            r.args.clear();
            return;
        }
        std::string s = a.get<std::string>();
        if (s.find('\0') != std::string::npos) {
            r.malformed = "an argument holds a zero byte";
            r.args.clear();
            return;
        }
        r.args.push_back(std::move(s));
    }
}

void decodeSocket(const Json &m, Request &r)
{
    std::string why;
    if (!readInt(m, "domain", INT_MIN, INT_MAX, r.domain, why) ||
        !readInt(m, "type", INT_MIN, INT_MAX, r.type, why) ||
        !readInt(m, "prot", INT_MIN, INT_MAX, r.prot, why))
        r.malformed = why;
}

void decodeBpf(const Json &m, Request &r)
{
    std::string why;
    std::int64_t promisc = 0;
    if (!readText(m, "interface", r.interface, why) ||
        !readInt(m, "promisc", INT64_MIN, INT64_MAX, promisc, why)) {
        r.malformed = why;
        return;
    }
    r.promisc = promisc != 0;
}

void decodePktap(const Json &m, Request &r)
{
    r.pktapVerb = m.find("pktap")->get<std::string>();
    std::string why;
    if (!readText(m, "interface", r.interface, why))
        r.malformed = why;
    else if (r.pktapVerb != "create" && r.pktapVerb != "destroy")
        r.malformed = "unknown pktap verb";
}

// "pid", "sig" and "start" (the process's start time in clock ticks since boot, as
// /proc/PID/stat gives it), all required.
void decodeTerminate(const Json &m, Request &r)
{
    std::string why;
    std::int64_t start = 0;
    if (!readInt(m, "pid", INT_MIN, INT_MAX, r.pid, why) ||
        !readInt(m, "sig", 0, SIGRTMAX, r.sig, why) ||
        !readInt(m, "start", 0, INT64_MAX, start, why)) {
        r.malformed = why;
        return;
    }
    r.startTime = static_cast<std::uint64_t>(start);
}

// "inodes": an array of at most kMaxSockOwners unsigned socket inodes.
void decodeSockOwners(const Json &m, Request &r)
{
    const auto it = m.find("inodes");
    if (it == m.end() || !it->is_array()) {
        r.malformed = "\"inodes\" must be an array";
        return;
    }
    if (it->size() > kMaxSockOwners) {
        r.malformed = "too many inodes";
        return;
    }
    for (const Json &v : *it) {
        if (!v.is_number_unsigned()) {
            r.malformed = "an inode must be an unsigned integer";
            r.inodes.clear();
            return;
        }
        r.inodes.push_back(v.get<std::uint64_t>());
    }
}

} // namespace

bool decodeRequest(const std::uint8_t *data, std::size_t size, Request &req, std::string &error)
{
    req = Request{};
    if (size > helperwire::kMaxRequestBytes) {
        error = "request too large";
        return false;
    }
    const Json m = helperwire::decodeMap(data, size);
    if (m.is_discarded()) {
        error = "not a CBOR map";
        return false;
    }
    auto id = m.find("id");
    if (id == m.end() || !id->is_number_unsigned()) {
        error = "no unsigned \"id\"";
        return false;
    }
    req.id = id->get<std::uint64_t>();

    if (isText(m, "zombie")) {
        req.kind = RequestKind::Zombie;
        decodeZombie(m, req);
    } else if (isText(m, "process")) {
        req.kind = RequestKind::Process;
        decodeProcess(m, req);
    } else if (isText(m, "request")) {
        req.kind = RequestKind::Command;
        std::string why;
        if (!readText(m, "request", req.line, why))
            req.malformed = why;
    } else if (isText(m, "socket")) {
        req.kind = RequestKind::Socket;
        decodeSocket(m, req);
    } else if (isText(m, "bpf")) {
        req.kind = RequestKind::Bpf;
        decodeBpf(m, req);
    } else if (isText(m, "pktap")) {
        req.kind = RequestKind::Pktap;
        decodePktap(m, req);
    } else if (isText(m, "wifiscan")) {
        req.kind = RequestKind::WifiScan;
        req.interface = m.find("wifiscan")->get<std::string>();
    } else if (isText(m, "terminate")) {
        req.kind = RequestKind::Terminate;
        decodeTerminate(m, req);
    } else if (isText(m, "sockowners")) {
        req.kind = RequestKind::SockOwners;
        decodeSockOwners(m, req);
    } else {
        req.kind = RequestKind::Unknown;
        req.malformed = "unknown request";
    }
    return true;
}

} // namespace helper
