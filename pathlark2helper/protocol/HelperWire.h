// The wire between Pathlark and pathlark2helper: one CBOR map per AF_UNIX SOCK_SEQPACKET datagram,
// descriptors beside it as SCM_RIGHTS. Shared by the helper and the application's client.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace helperwire
{

using Json = nlohmann::json;

// Installed locations. The socket lives in a root-owned directory; the application may point
// elsewhere with PATHLARK_HELPER_SOCKET, the helper with --socket.
inline constexpr const char *kDefaultSocketDir = "/run/pathlark";
inline constexpr const char *kDefaultSocketPath = "/run/pathlark/pathlark2helper.sock";
inline constexpr const char *kDefaultConfigPath = "/etc/pathlark/helper.conf";
inline constexpr const char *kInstalledHelperPath = "/usr/local/libexec/pathlark/pathlark2helper";
inline constexpr const char *kSystemdUnitDir = "/etc/systemd/system";
inline constexpr const char *kSocketEnv = "PATHLARK_HELPER_SOCKET";
// The helper's identifier: its systemd unit name and syslog ident.
inline constexpr const char *kHelperId = "pathlark2helper";
// "pathlark2helper --version" prints this; an installed helper with another version is
// out of date and is installed again.
inline constexpr const char *kHelperVersion = "2392";

// Size limits. A reply holds at most 65,535 bytes of command output plus a small envelope; a
// request is far smaller. Datagrams above these are refused, never half-read.
inline constexpr std::size_t kMaxOutput = 65535;
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxReplyBytes = 128 * 1024;
inline constexpr std::size_t kMaxFdsPerMessage = 4;
// The argument vector of a started program: at most 32 strings (argument 0 included).
inline constexpr std::size_t kMaxArgs = 32;

// One received datagram: its bytes and the descriptors that came with it (owned by the caller).
struct Message {
    std::vector<std::uint8_t> bytes;
    std::vector<int> fds;
};

// Sends one map with the given descriptors (the sender keeps its own copies).
// Returns 0, or -1 with errno set.
int sendMessage(int sock, const Json &map, const std::vector<int> &fds = {});

// Receives one datagram of at most maxBytes. Returns 1 with msg filled, 0 at end of stream, -1
// on error (errno set; EMSGSIZE when the datagram was larger than maxBytes, its descriptors
// closed). flags go to recvmsg (the client passes MSG_CMSG_CLOEXEC).
int recvMessage(int sock, Message &msg, std::size_t maxBytes, int flags);

// Checks that bytes hold exactly one CBOR item of the shapes this protocol uses, nested at most
// maxDepth deep, before the full decoder sees it (the decoder recurses per level).
bool cborShapeOk(const std::uint8_t *data, std::size_t size, int maxDepth);

// Decodes one CBOR map; a discarded value when the bytes are not one well-formed map.
Json decodeMap(const std::uint8_t *data, std::size_t size);

// Closes every descriptor in fds and clears it.
void closeAll(std::vector<int> &fds);

// Fills an AF_UNIX address for path; false when the path is empty or too long for one.
bool socketAddress(const std::string &path, struct sockaddr_un &sa);
// True when something accepts connections on the AF_UNIX socket at path, of the helper's type
// unless another is given.
bool socketAnswers(const std::string &path, int type = SOCK_SEQPACKET);
// The start time of process pid in clock ticks since boot (field 22 of /proc/PID/stat): with
// the pid it names one process, since a pid taken again later has a later start. False when
// there is no such process or its stat line does not read.
bool processStartTime(int pid, std::uint64_t &start);

// True where systemd is the service manager (it starts the helper on demand there).
bool systemdRuns();

} // namespace helperwire
