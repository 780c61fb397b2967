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

// The protocol's delays are lower bounds: a controller must get at least the time promised. A
// delay that is not a whole number of milliseconds (what is left of one after work done within
// it) must not be cut to the millisecond below, as Windows's sleep would. Measured on the clock
// itself; a busy machine only makes the sleeps longer.
TEST(SystemClockTest, ASleepNeverEndsBeforeItsFigure) {
    SystemClock& clock = SystemClock::Instance();
    for (const Clock::Duration d :
         {Clock::Duration(19'400us), Clock::Duration(20ms), Clock::Duration(1'700us),
          Clock::Duration(400us), Clock::Duration(2'999us)}) {
        for (int i = 0; i < 5; ++i) {
            const auto start = clock.Now();
            clock.SleepFor(d);
            const auto slept = clock.Now() - start;
            EXPECT_GE(slept, d) << "a sleep of " << d.count() << " ns ended after " << slept.count()
                                << " ns";
        }
    }
}

}  // namespace
}  // namespace tevoro
