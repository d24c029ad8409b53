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
    long spins = 0;
    std::thread worker([&] {
        while (!stop.value()) {
            ++spins;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.setValue(true);
    worker.join();
    EXPECT_GT(spins, 0);
    EXPECT_TRUE(AtomicBool(true).value());
}
