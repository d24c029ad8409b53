// One /proc walk at a time for the queued "sockowners" requests.
#include "SockOwners.h"

#include "nadr_sockets.h"

namespace helper
{

std::vector<std::int32_t> SockOwnerWalks::owners(const std::vector<std::uint64_t> &inodes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_next)
        m_next = std::make_shared<Round>();
    const std::shared_ptr<Round> round = m_next;
    for (std::uint64_t inode : inodes)
        if (inode != 0 && round->queued.insert(inode).second)
            round->inodes.push_back(inode);
    // Whoever finds no walk running walks for the round that is waiting; the others sleep.
    while (!round->done) {
        if (!m_walking) {
            m_walking = true;
            const std::shared_ptr<Round> mine = m_next;
            m_next.reset();
            lock.unlock();
            std::vector<std::int32_t> pids(mine->inodes.size(), 0);
            nadr_socket_owners(mine->inodes.data(), mine->inodes.size(), pids.data());
            lock.lock();
            for (std::size_t i = 0; i < pids.size(); ++i)
                mine->pids[mine->inodes[i]] = pids[i];
            mine->done = true;
            m_walking = false;
            m_done.notify_all();
            continue;
        }
        m_done.wait(lock);
    }
    std::vector<std::int32_t> out;
    out.reserve(inodes.size());
    for (std::uint64_t inode : inodes) {
        const auto it = round->pids.find(inode);
        out.push_back(it == round->pids.end() ? 0 : it->second);
    }
    return out;
}

} // namespace helper
