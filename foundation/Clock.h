// The process's one source of time: the monotonic clock for time-outs, the
// wall clock, the global seconds clock that the network thread refreshes each
// turn, and the core's start time. Everything time-dependent reads these.
//
// Tests replace real time with a FakeClock: while one exists, every reading
// below, every timed wait of the event and condition layer and sleep_ms follow
// the fake time, which moves only when the test moves it. A test therefore
// advances time instead of sleeping:
//
//   FakeClock clock;                // frozen at the current readings
//   clock.advance_ms(500);          // monotonic and wall time move 500 ms,
//                                   // the seconds clock follows
//   EXPECT_FALSE(WaitForEvent(ev, 1000));  // in another thread: returns once
//                                          // the test has advanced 1000 ms
#pragma once

#include <cstdint>

// Monotonic microseconds since one second before the first call of any
// monotonic reading in the process: the first reading is one second, so a
// time of 0 can mean "never" or "not set" wherever a time is kept. Never goes
// backwards, also across the life of a FakeClock.
uint64_t get_microseconds64();
uint64_t get_microseconds();
// Monotonic milliseconds (microseconds / 1000); 1000 on the very first call.
uint64_t get_milliseconds();
// The same truncated to 32 bits: differences are taken in unsigned 32-bit
// arithmetic.
uint32_t get_tick_count();
uint32_t get_tick_count2();

// Microseconds the machine has spent suspended since it booted (the boot-time
// clock's lead over the monotonic one, which stops during a suspend): a jump
// between two readings is a wake from sleep.
uint64_t get_suspended_microseconds();

// Wall time. Returns 0, or the error number; on failure the seconds are 0 and
// the error number is stored in *microseconds (the log's time stamp names it).
int get_time_of_day(int64_t* seconds, int64_t* microseconds);
// Wall time in seconds (0 when the clock cannot be read).
int64_t get_wall_seconds();

// The global seconds clock: wall-clock seconds as of its last refresh. Read
// everywhere without a lock; refreshed by the network thread every turn (and
// by core start). Before the first refresh it reads the wall clock.
int64_t seconds_clock();
// Sets the seconds clock to the current wall time and returns it.
int64_t seconds_clock_refresh();

// The core's start time (wall seconds), set once by core start.
void set_start_time(int64_t seconds);
int64_t get_start_time();

// The longest time-out the waits honour (about 31 years); longer ones are cut
// to it so that deadlines never overflow.
constexpr int64_t kMaxWaitMs = int64_t{1} << 40;

// Test replacement of real time. At most one exists at a time (a second one is
// a fatal error); it starts at the current readings, and the destructor goes
// back to real time (the monotonic clock then continues from the fake reading
// rather than going backwards).
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Moves monotonic and wall time forward together (negative values are
  // ignored) and refreshes the seconds clock.
  void advance_us(int64_t us);
  void advance_ms(int64_t ms) { advance_us(ms * 1000); }
  void advance_seconds(int64_t s) { advance_us(s * 1000000); }
  // A suspend of the machine: wall time and the suspended time move, the
  // monotonic clock does not.
  void suspend_seconds(int64_t s);
  // Sets the wall clock (a jump, as when the user changes the system time);
  // the monotonic clock does not move. Refreshes the seconds clock.
  void set_wall_seconds(int64_t seconds);
};

// True while a FakeClock exists.
bool clock_is_fake();

// A test's hold on a whole daemon's clock (see startup/TestClockControl.h):
// wall time, and so the seconds clock, runs this many seconds ahead of the
// real one; the monotonic clock is not touched. 0 unless a test sets it.
void set_wall_clock_lead(int64_t seconds);
int64_t wall_clock_lead();

// For the waiting layer: the real CLOCK_MONOTONIC time (timespec fields) at
// which get_microseconds64() will read `deadline_us`.
void clock_monotonic_deadline(uint64_t deadline_us, int64_t* tv_sec, int64_t* tv_nsec);
