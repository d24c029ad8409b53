// The per-uid counts of the sockets the helper hands out and the reading of the kernel's socket
// tables behind them.
#include "SocketCounts.h"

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

// The blank-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
        const std::size_t end = line.find_first_of(" \t\r", at);
        out.push_back(line.substr(at, end - at));
        if (end == std::string_view::npos)
            break;
        at = end;
    }
    return out;
}

bool number(std::string_view text, std::uint64_t &value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Every line after the heading through lineInode, which gives the inode of a line (false when
// the line does not hold one); headingOk checks the heading's fields.
template <typename Heading, typename LineInode>
bool parseTable(std::string_view text, std::vector<std::uint64_t> &inodes, Heading headingOk,
                LineInode lineInode)
{
    bool heading = true;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::vector<std::string_view> f = fields(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (heading) {
            if (!headingOk(f))
                return false;
            heading = false;
            continue;
        }
        if (f.empty())
            continue;
        std::uint64_t inode = 0;
        if (!lineInode(f, inode))
            return false;
        inodes.push_back(inode);
    }
    return !heading;
}

// A whole table, read with read(2): errno set on failure.
bool readTable(const char *path, std::string &text)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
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

// The inode's field in /proc/net/raw and raw6: in the heading "sl local_address rem_address st
// tx_queue rx_queue tr tm->when retrnsmt uid timeout inode", in a line two fields sooner.
constexpr std::size_t kHeadingInode = 11, kLineInode = 9;

} // namespace

// The kernel pads the inode column on the right, so a short inode is followed by blanks.
bool parsePacketInodes(std::string_view text, std::vector<std::uint64_t> &inodes)
{
    return parseTable(
        text, inodes, [](const auto &f) { return !f.empty() && f.back() == "Inode"; },
        [](const auto &f, std::uint64_t &inode) { return number(f.back(), inode); });
}

bool parseRawInodes(std::string_view text, std::vector<std::uint64_t> &inodes)
{
    return parseTable(
        text, inodes,
        [](const auto &f) { return f.size() > kHeadingInode && f[kHeadingInode] == "inode"; },
        [](const auto &f, std::uint64_t &inode) {
            return f.size() > kLineInode && number(f[kLineInode], inode);
        });
}

CountedSockets CountedSockets::captures()
{
    return {
        "capture descriptors", "packet sockets", {{"/proc/net/packet", false}}, parsePacketInodes};
}

CountedSockets CountedSockets::raw()
{
    return {"raw sockets",
            "raw sockets",
            {{"/proc/net/raw", false}, {"/proc/net/raw6", true}},
            parseRawInodes};
}

void SocketCounts::Admission::made(int fd)
{
    struct stat st {
    };
    if (m_inodes != nullptr && fd >= 0 && fstat(fd, &st) == 0)
        m_inodes->push_back(st.st_ino);
    m_inodes = nullptr;
    if (m_lock.owns_lock())
        m_lock.unlock();
}

bool SocketCounts::live(std::vector<std::uint64_t> &inodes, int &error, std::string &why) const
{
    const std::string cannot = m_kind.noun + " cannot be counted: ";
    for (const CountedSockets::Table &table : m_kind.tables) {
        std::string text;
        if (!readTable(table.path, text)) {
            if (table.optional && errno == ENOENT)
                continue;
            error = errno;
            why = cannot + table.path + ": " + std::strerror(error);
            return false;
        }
        if (!m_kind.parse(text, inodes)) {
            error = EIO;
            why = cannot + table.path + " is not the table of " + m_kind.table;
            return false;
        }
    }
    std::sort(inodes.begin(), inodes.end());
    return true;
}

SocketCounts::Admission SocketCounts::admit(uid_t uid)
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
    std::vector<std::uint64_t> inodes;
    if (!live(inodes, a.m_error, a.m_why)) {
        a.m_lock.unlock();
        return a;
    }
    std::erase_if(held->inodes, [&](std::uint64_t inode) {
        return !std::binary_search(inodes.begin(), inodes.end(), inode);
    });
    if (held->inodes.size() >= m_perUid) {
        a.m_lock.unlock();
        a.m_error = EMFILE;
        a.m_why = "too many " + m_kind.noun + " for uid " + std::to_string(uid) + " (at most " +
                  std::to_string(m_perUid) + ")";
    } else {
        a.m_inodes = &held->inodes;
    }
    return a;
}

} // namespace helper
