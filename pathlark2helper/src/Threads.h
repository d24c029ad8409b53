// Starting the helper's threads. A thread that cannot be made (a task limit of the service, no
// memory) must not end the helper, and with it every user's programs: each caller answers the
// failure instead (a refused request, a closed connection, the work done in place).
#pragma once

#include <exception>
#include <functional>
#include <thread>

namespace helper
{

// The text a request is refused with while no thread can be made for it.
inline constexpr const char *kShortOfThreads = "the helper is short of threads";

// Runs work on a detached thread of its own. False when no thread could be made: work was not
// run and has been destroyed (with whatever it held).
inline bool startDetached(std::function<void()> work) noexcept
{
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace helper
