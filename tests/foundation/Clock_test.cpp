// The process clock and its test replacement: time moves only when the test
// moves it, the seconds clock follows, and the monotonic clock never goes back.
#include "foundation/Clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/Thread.h"
#include "tests/foundation/thread_support.h"

// Time fields keep 0 for "not set": no reading may be 0, not even the
// process's first (each test runs in a process of its own, so this one is).
TEST(Clock, NoReadingIsZeroNotEvenTheFirst) {
  EXPECT_GE(get_microseconds64(), 1000000u);
  EXPECT_GE(get_milliseconds(), 1000u);
  EXPECT_GE(get_tick_count(), 1000u);
  EXPECT_GE(get_milliseconds() / 1000, 1u);
}

TEST(Clock, FakeClockMovesTimeWithoutSleeping) {
  uint64_t mono_before = 0;
  {
    FakeClock clock;
    EXPECT_TRUE(clock_is_fake());
    uint64_t mono = get_microseconds64();
    int64_t wall = get_wall_seconds();
    EXPECT_EQ(seconds_clock(), wall);
    EXPECT_EQ(get_microseconds64(), mono);  // frozen

    clock.advance_ms(1500);
    EXPECT_EQ(get_microseconds64(), mono + 1500000);
    EXPECT_EQ(get_milliseconds(), (mono + 1500000) / 1000);
    EXPECT_EQ(get_tick_count(), static_cast<uint32_t>((mono + 1500000) / 1000));
    int64_t s = 0, us = 0;
    EXPECT_EQ(get_time_of_day(&s, &us), 0);
    EXPECT_GE(s, wall + 1);
    EXPECT_EQ(seconds_clock(), s);

    // A wall-clock jump moves neither the monotonic clock nor its waits.
    clock.set_wall_seconds(1000);
    EXPECT_EQ(get_wall_seconds(), 1000);
    EXPECT_EQ(seconds_clock(), 1000);
    EXPECT_EQ(get_microseconds64(), mono + 1500000);

    clock.advance_seconds(3600);  // far ahead of real time
    mono_before = get_microseconds64();
  }
  EXPECT_FALSE(clock_is_fake());
  EXPECT_GE(get_microseconds64(), mono_before);
  EXPECT_GT(seconds_clock(), 1000);  // back on the real wall clock
}

TEST(Clock, SleepReturnsWhenTheFakeTimeHasPassed) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  Thread t;
  ASSERT_TRUE(t.start(
      [](void* p) -> void* {
        sleep_ms(60000);
        static_cast<std::atomic<bool>*>(p)->store(true);
        return nullptr;
      },
      &woke));
  ASSERT_TRUE(spin_until([&] {
    clock.advance_seconds(10);
    return woke.load();
  }));
  t.join();
}

TEST(Clock, AWallClockLeadMovesWallTimeAndTheSecondsClockOnly) {
  const int64_t wall = get_wall_seconds();
  const uint64_t mono = get_microseconds64();
  set_wall_clock_lead(3600);
  EXPECT_EQ(wall_clock_lead(), 3600);
  // Real time runs on beside the lead (a slow machine: a minute at most).
  EXPECT_GE(get_wall_seconds(), wall + 3600);
  EXPECT_LT(get_wall_seconds(), wall + 3660);
  EXPECT_GE(seconds_clock(), wall + 3600);
  EXPECT_LT(get_microseconds64() - mono, uint64_t{60} * 1000000);
  set_wall_clock_lead(0);
  EXPECT_LT(get_wall_seconds(), wall + 60);
  EXPECT_LT(seconds_clock(), wall + 60);
}
