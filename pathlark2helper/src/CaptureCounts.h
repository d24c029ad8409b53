// The capture descriptors each uid holds, over all its connections, counted against the kernel's
// own list of packet sockets so that a descriptor closed everywhere frees its place.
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

class CaptureCounts
{
public:
    explicit CaptureCounts(std::size_t perUid) : m_perUid(perUid) {}

    // One uid's count, held locked from the check until made(), so that its parallel requests
    // cannot pass the cap together; other uids are not held up. A refusal holds nothing.
    class Admission
    {
    public:
        // False when refused: error() and why() say why.
        explicit operator bool() const { return m_why.empty(); }
        int error() const { return m_error; }
        const std::string &why() const { return m_why; }
        // Counts the descriptor made under this admission (none when fd is -1) and lets the
        // uid's next request be counted.
        void made(int fd);

    private:
        friend class CaptureCounts;
        std::unique_lock<std::mutex> m_lock;
        std::vector<std::uint64_t> *m_inodes = nullptr;
        int m_error = 0;
        std::string m_why;
    };

    // Admits one more descriptor for uid unless it holds perUid already, or the kernel's list
    // cannot be read: a count that cannot be made refuses rather than lets the cap go.
    Admission admit(uid_t uid);

private:
    struct Held {
        std::mutex mutex;
        std::vector<std::uint64_t> inodes; // guarded by mutex
    };

    const std::size_t m_perUid;
    // Guards the map alone and is never held while a uid's count is. An entry stays once made:
    // only allowed uids get here, and they are few.
    std::mutex m_mutex;
    std::map<uid_t, std::unique_ptr<Held>> m_held;
};

} // namespace helper
