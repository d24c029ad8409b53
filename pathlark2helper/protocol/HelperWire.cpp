// Datagram transport of the helper protocol: CBOR maps with SCM_RIGHTS descriptors.
#include "HelperWire.h"
#include <sys/stat.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace helperwire
{

int sendMessage(int sock, const Json &map, const std::vector<int> &fds)
{
    if (fds.size() > kMaxFdsPerMessage) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = Json::to_cbor(map);
    } catch (const std::exception &) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{bytes.data(), bytes.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    if (!fds.empty()) {
        std::memset(control, 0, sizeof control);
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        ssize_t n = sendmsg(sock, &mh, MSG_NOSIGNAL);
        if (n >= 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

static void collectFds(msghdr &mh, std::vector<int> &out)
{
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
            continue;
        std::size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; i++) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            out.push_back(fd);
        }
    }
}

int recvMessage(int sock, Message &msg, std::size_t maxBytes, int flags)
{
    msg.bytes.assign(maxBytes, 0);
    msg.fds.clear();
    iovec iov{msg.bytes.data(), msg.bytes.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Room for more descriptors than a message may carry, so that extra ones are seen and
    // closed rather than silently dropped by the kernel (MSG_CTRUNC).
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage * 4)];
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &mh, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    collectFds(mh, msg.fds);
    if (n == 0 && msg.fds.empty()) {
        msg.bytes.clear();
        return 0;
    }
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || msg.fds.size() > kMaxFdsPerMessage) {
        closeAll(msg.fds);
        msg.bytes.clear();
        errno = EMSGSIZE;
        return -1;
    }
    msg.bytes.resize(static_cast<std::size_t>(n));
    return 1;
}

void closeAll(std::vector<int> &fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

bool cborShapeOk(const std::uint8_t *data, std::size_t size, int maxDepth)
{
    // An iterative walk over item headers: containers push a frame with their item count
    // (indefinite ones wait for a break byte). Tags are not part of this protocol.
    struct Frame {
        std::uint64_t left;
        bool indefinite;
    };
    if (data == nullptr || size == 0)
        return false;
    const std::uint8_t *p = data;
    const std::uint8_t *const end = data + size;
    std::vector<Frame> stack{{1, false}};
    while (!stack.empty()) {
        if (!stack.back().indefinite && stack.back().left == 0) {
            stack.pop_back();
            continue;
        }
        if (p >= end)
            return false;
        const std::uint8_t b = *p++;
        if (b == 0xff) {
            if (!stack.back().indefinite)
                return false;
            stack.pop_back();
            continue;
        }
        if (!stack.back().indefinite)
            stack.back().left--;
        const int major = b >> 5;
        const int ai = b & 31;
        std::uint64_t arg = 0;
        bool indefinite = false;
        if (ai < 24) {
            arg = static_cast<std::uint64_t>(ai);
        } else if (ai <= 27) {
            const std::size_t n = std::size_t{1} << (ai - 24);
            if (static_cast<std::size_t>(end - p) < n)
                return false;
            for (std::size_t i = 0; i < n; i++)
                arg = (arg << 8) | p[i];
            p += n;
        } else if (ai == 31 && major >= 2 && major <= 5) {
            indefinite = true;
        } else {
            return false;
        }
        const auto remaining = static_cast<std::uint64_t>(end - p);
        switch (major) {
        case 0:
        case 1:
        case 7:
            break;
        case 2:
        case 3:
            if (indefinite) {
                stack.push_back({0, true});
            } else {
                if (arg > remaining)
                    return false;
                p += arg;
            }
            break;
        case 4:
            if (!indefinite && arg > remaining)
                return false;
            stack.push_back({indefinite ? 0 : arg, indefinite});
            break;
        case 5:
            if (!indefinite && arg > remaining / 2)
                return false;
            stack.push_back({indefinite ? 0 : arg * 2, indefinite});
            break;
        default:
            return false;
        }
        if (stack.size() > static_cast<std::size_t>(maxDepth) + 1)
            return false;
    }
    return p == end;
}

Json decodeMap(const std::uint8_t *data, std::size_t size)
{
    if (!cborShapeOk(data, size, 4))
        return Json(Json::value_t::discarded);
    try {
        Json j = Json::from_cbor(data, data + size, true, false);
        if (!j.is_object())
            return Json(Json::value_t::discarded);
        return j;
    } catch (const std::exception &) {
        return Json(Json::value_t::discarded);
    }
}

bool socketAddress(const std::string &path, sockaddr_un &sa)
{
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    return true;
}

bool socketAnswers(const std::string &path, int type)
{
    sockaddr_un sa;
    if (!socketAddress(path, sa))
        return false;
    const int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const bool up = ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(s);
    return up;
}

bool systemdRuns()
{
    struct stat st {
    };
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool processStartTime(int pid, std::uint64_t &start)
{
    if (pid <= 0)
        return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return false;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read)
        return false;
    // The name (field 2) may hold blanks and parentheses: the fields go on after the last ')'.
    const char *p = std::strrchr(line, ')');
    if (p == nullptr)
        return false;
    // Field 3 (the state) follows the ')' and a blank; the start time is field 22.
    ++p;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return false;
        while (*p != ' ' && *p != '\0')
            ++p;
    }
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0'))
        return false;
    start = v;
    return true;
}

} // namespace helperwire
