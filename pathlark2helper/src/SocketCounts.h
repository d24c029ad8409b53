// The sockets each uid holds of one kind the helper hands out (capture descriptors, raw probe
// sockets), over all its connections, counted against the kernel's own lists of sockets so that a
// socket closed everywhere frees its place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace helper
{

// The socket inodes in the text of /proc/net/packet (its last column). False when the text is
// not that table: no heading ending in "Inode", or a line that does not end in a number.
bool parsePacketInodes(std::string_view text, std::vector<std::uint64_t> &inodes);
// The socket inodes in the text of /proc/net/raw or /proc/net/raw6 (the column under "inode";
// the heading names two columns more than a line has, as "tx_queue rx_queue" and "tr tm->when"
// are printed joined by a colon). False when the text is not that table.
bool parseRawInodes(std::string_view text, std::vector<std::uint64_t> &inodes);

// One kind of counted socket: what it is called, and the kernel's tables that list the live ones.
struct CountedSockets {
    struct Table {
        const char *path;
        // A missing table lists none (/proc/net/raw6 without IPv6); otherwise it fails closed.
        bool optional;
    };
    std::string noun;  // "capture descriptors"
    std::string table; // "packet sockets": what "… is not the table of …" says
    std::vector<Table> tables;
    bool (*parse)(std::string_view, std::vector<std::uint64_t> &);

    static CountedSockets captures();
    static CountedSockets raw();
};

class SocketCounts
{
public:
    SocketCounts(CountedSockets kind, std::size_t perUid)
        : m_kind(std::move(kind)), m_perUid(perUid)
    {
    }

    std::size_t perUid() const { return m_perUid; }

    // One uid's count, held locked from the check until made(), so that its parallel requests
    // cannot pass the cap together; other uids are not held up. A refusal holds nothing.
    class Admission
    {
    public:
        // False when refused: error() and why() say why.
        explicit operator bool() const { return m_why.empty(); }
        int error() const { return m_error; }
        const std::string &why() const { return m_why; }
        // Counts the socket made under this admission (none when fd is -1) and lets the uid's
        // next request be counted.
        void made(int fd);

    private:
        friend class SocketCounts;
        std::unique_lock<std::mutex> m_lock;
        std::vector<std::uint64_t> *m_inodes = nullptr;
        int m_error = 0;
        std::string m_why;
    };

    // Admits one more socket for uid unless it holds perUid already, or the kernel's lists
    // cannot be read: a count that cannot be made refuses rather than lets the cap go.
    Admission admit(uid_t uid);

private:
    struct Held {
        std::mutex mutex;
        std::vector<std::uint64_t> inodes; // guarded by mutex
    };

    // The inodes of every live socket of the kind, sorted; false with an errno value and the
    // reason when a table cannot be read or is not the table.
    bool live(std::vector<std::uint64_t> &inodes, int &error, std::string &why) const;

    const CountedSockets m_kind;
    const std::size_t m_perUid;
    // Guards the map alone and is never held while a uid's count is. An entry stays once made:
    // only allowed uids get here, and they are few.
    std::mutex m_mutex;
    std::map<uid_t, std::unique_ptr<Held>> m_held;
};

} // namespace helper
