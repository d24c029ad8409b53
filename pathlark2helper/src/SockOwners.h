// The "sockowners" walks of /proc: one at a time, each serving every request queued while the
// one before it ran, so that many requests cost a few walks and leave the rest of the helper
// its processors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace helper
{

class SockOwnerWalks
{
public:
    // The pid holding each inode (0: none found), as nadr_socket_owners gives it. Blocks while
    // another walk runs, then is served by the next walk together with everything queued.
    std::vector<std::int32_t> owners(const std::vector<std::uint64_t> &inodes);

private:
    struct Round {
        std::vector<std::uint64_t> inodes; // the queued requests' inodes, each once
        std::unordered_set<std::uint64_t> queued;
        std::unordered_map<std::uint64_t, std::int32_t> pids;
        bool done = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_walking = false;
    std::shared_ptr<Round> m_next; // the round the requests arriving now join
};

} // namespace helper
