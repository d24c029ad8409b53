// One /proc walk at a time for the queued "sockowners" requests.
#include "SockOwners.h"

#include "Threads.h"

#include "nadr_sockets.h"

#include <unordered_map>
#include <unordered_set>

namespace helper
{

bool SockOwnerWalks::submit(std::vector<std::uint64_t> inodes, Answer answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The walker lives as long as the helper, which ends with _exit; one that could not be made
    // is tried again by the next request.
    if (!m_started && !(m_started = startDetached([this] { walker(); })))
        return false;
    m_queue.push_back({std::move(inodes), std::move(answer)});
    m_queued.notify_one();
    return true;
}

void SockOwnerWalks::walker()
{
    for (;;) {
        std::deque<Request> round;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_queued.wait(lock, [this] { return !m_queue.empty(); });
            round.swap(m_queue);
        }
        // Every inode of the round once, in one walk.
        std::vector<std::uint64_t> wanted;
        std::unordered_set<std::uint64_t> seen;
        for (const Request &r : round)
            for (std::uint64_t inode : r.inodes)
                if (inode != 0 && seen.insert(inode).second)
                    wanted.push_back(inode);
        std::vector<std::int32_t> pids(wanted.size(), 0);
        nadr_socket_owners(wanted.data(), wanted.size(), pids.data());
        std::unordered_map<std::uint64_t, std::int32_t> owner;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            owner.emplace(wanted[i], pids[i]);
        for (Request &r : round) {
            std::vector<std::int32_t> answer;
            answer.reserve(r.inodes.size());
            for (std::uint64_t inode : r.inodes) {
                const auto it = owner.find(inode);
                answer.push_back(it == owner.end() ? 0 : it->second);
            }
            r.answer(std::move(answer));
        }
    }
}

} // namespace helper
