// The mutex-guarded flag, seen across threads.
#include "AtomicBool.h"

#include <gtest/gtest.h>

#include <thread>

TEST(AtomicBool, SetOnOneThreadReadOnAnother)
{
    AtomicBool flag(false);
    EXPECT_FALSE(flag.value());
    std::thread setter([&] { flag.value(true); });
    setter.join();
    bool seen = false;
    std::thread reader([&] { seen = flag.value(); });
    reader.join();
    EXPECT_TRUE(seen);
}

TEST(AtomicBool, StopFlagEndsAWorkerLoop)
{
    AtomicBool stop(false);
    AtomicBool started(false);
    std::thread worker([&] {
        started.value(true);
        while (!stop.value()) {
            std::this_thread::yield();
        }
    });
    while (!started.value()) {
        std::this_thread::yield();
    }
    stop.setValue(true);
    worker.join(); // returns only because the worker saw the flag
    EXPECT_TRUE(stop.value());
    EXPECT_TRUE(AtomicBool(true).value());
}
