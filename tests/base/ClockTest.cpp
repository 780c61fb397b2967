#include <gtest/gtest.h>

#include <thread>

#include "base/Clock.h"

namespace tevoro {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClockTest, MovesOnlyWhenSleptOnOrAdvanced) {
    VirtualClock clock;
    const auto start = clock.Now();
    clock.Sleep(16);
    clock.Advance(200ms);
    clock.SleepFor(-5ms);  // a negative sleep is recorded but does not move time back
    EXPECT_EQ(clock.Now() - start, 216ms);
    ASSERT_EQ(clock.Sleeps().size(), 2u);
    EXPECT_EQ(clock.Sleeps()[0], 16ms);
}

TEST(VirtualClockTest, SleepsFromTwoThreadsAddUp) {
    VirtualClock clock;
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            clock.Sleep(1);
    });
    for (int i = 0; i < 100; ++i)
        clock.Sleep(1);
    other.join();
    EXPECT_EQ(clock.Now().time_since_epoch(), 200ms);
    EXPECT_EQ(clock.Sleeps().size(), 200u);
}

}  // namespace
}  // namespace tevoro
