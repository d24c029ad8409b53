// The per-uid count of capture descriptors and the reading of /proc/net/packet behind it.
#include "CaptureCounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace helper
{

namespace
{

constexpr const char *kPacketTable = "/proc/net/packet";

// The last blank-separated field of a line: the kernel pads the inode column on the right, so
// a short inode is followed by blanks.
std::string_view lastField(std::string_view line)
{
    const auto end = line.find_last_not_of(" \t\r");
    if (end == std::string_view::npos)
        return {};
    line = line.substr(0, end + 1);
    const auto blank = line.find_last_of(" \t");
    return blank == std::string_view::npos ? line : line.substr(blank + 1);
}

// The whole table, read with read(2): errno set on failure.
bool readTable(std::string &text)
{
    const int fd = open(kPacketTable, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[16384];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

} // namespace

bool parsePacketInodes(std::string_view text, std::vector<std::uint64_t> &inodes)
{
    bool heading = true;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view last = lastField(line);
        if (heading) {
            if (last != "Inode")
                return false;
            heading = false;
            continue;
        }
        if (last.empty())
            continue;
        std::uint64_t inode = 0;
        const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), inode);
        if (ec != std::errc() || end != last.data() + last.size())
            return false;
        inodes.push_back(inode);
    }
    return !heading;
}

void CaptureCounts::Admission::made(int fd)
{
    struct stat st {
    };
    if (m_inodes != nullptr && fd >= 0 && fstat(fd, &st) == 0)
        m_inodes->push_back(st.st_ino);
    m_inodes = nullptr;
    if (m_lock.owns_lock())
        m_lock.unlock();
}

CaptureCounts::Admission CaptureCounts::admit(uid_t uid)
{
    Held *held = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::unique_ptr<Held> &slot = m_held[uid];
        if (!slot)
            slot = std::make_unique<Held>();
        held = slot.get();
    }
    Admission a;
    a.m_lock = std::unique_lock<std::mutex>(held->mutex);
    const auto refuse = [&a](int error, std::string why) {
        a.m_lock.unlock();
        a.m_error = error;
        a.m_why = std::move(why);
    };
    const std::string cannot =
        std::string("capture descriptors cannot be counted: ") + kPacketTable;
    std::string text;
    std::vector<std::uint64_t> live;
    if (!readTable(text)) {
        const int err = errno;
        refuse(err, cannot + ": " + std::strerror(err));
    } else if (!parsePacketInodes(text, live)) {
        refuse(EIO, cannot + " is not the table of packet sockets");
    } else {
        std::sort(live.begin(), live.end());
        std::erase_if(held->inodes, [&](std::uint64_t inode) {
            return !std::binary_search(live.begin(), live.end(), inode);
        });
        if (held->inodes.size() >= m_perUid)
            refuse(EMFILE, "too many capture descriptors for uid " + std::to_string(uid) +
                               " (at most " + std::to_string(m_perUid) + ")");
        else
            a.m_inodes = &held->inodes;
    }
    return a;
}

} // namespace helper
