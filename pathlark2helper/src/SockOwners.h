// The "sockowners" walks of /proc: one walker, one walk at a time, each serving every request
// queued while the one before it ran, so that many requests cost a few walks and neither a
// thread nor a processor each: the rest of the helper keeps its time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace helper
{

class SockOwnerWalks
{
public:
    // Called on the walker's thread with the pid holding each inode asked for (0: none found),
    // as nadr_socket_owners gives it. It must not wait (no send to a client): every request
    // behind it waits meanwhile.
    using Answer = std::function<void(std::vector<std::int32_t> pids)>;

    // Queues a request for the next walk; returns at once. False, with nothing queued, while the
    // walker's thread cannot be made.
    bool submit(std::vector<std::uint64_t> inodes, Answer answer);

private:
    struct Request {
        std::vector<std::uint64_t> inodes;
        Answer answer;
    };
    void walker();

    std::mutex m_mutex; // guards the two below
    std::condition_variable m_queued;
    std::deque<Request> m_queue;
    bool m_started = false;
};

} // namespace helper
