// Polling wait for the concurrency tests: checks `done` every 2 ms from the calling thread.
#pragma once

#include <chrono>
#include <thread>

// True once `done` holds; false when `ms` milliseconds pass first.
template <class F> bool waitFor(F &&done, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
