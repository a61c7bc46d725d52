// The process's clocks over CLOCK_MONOTONIC and CLOCK_REALTIME, and the test
// replacement that freezes them.
#include "foundation/Clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "foundation/templates.h"

namespace {

// Raw CLOCK_MONOTONIC reading of the zero point; -1 until the first reading.
std::atomic<int64_t> g_mono_zero{-1};
// Added to real readings: the clock starts at one second, so that no reading
// in microseconds, milliseconds or seconds is 0, which time fields keep for
// "not set"; it grows so that the clock never goes back after a FakeClock.
constexpr int64_t kFirstReadingUs = 1000000;
// Added to every real monotonic reading; FakeClock's destructor raises it by however far the fake
// clock ran ahead, so real readings resume no lower than the last fake one.
std::atomic<int64_t> g_mono_offset{kFirstReadingUs};

// While set, monotonic, suspended and wall readings come from the three fake values below instead
// of the system.
std::atomic<bool> g_fake{false};
std::atomic<int64_t> g_fake_mono{0};  // microseconds, as get_microseconds64 reads
std::atomic<int64_t> g_fake_wall{0};  // wall microseconds
std::atomic<int64_t> g_fake_suspended{0};

// Microseconds added to every real wall reading, kept as seconds times 1000000 by
// set_wall_clock_lead.
std::atomic<int64_t> g_wall_lead_us{0};

// Cached wall seconds for seconds_clock; 0 means not read yet, and the value only changes in
// seconds_clock_refresh.
std::atomic<int64_t> g_seconds{0};
std::atomic<int64_t> g_start_time{0};

int64_t raw_monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The first caller to find -1 tries to install its own reading; a loser of the compare-exchange
// gets the winner's value in expected, so every thread uses the same zero.
int64_t mono_zero() {
  int64_t zero = g_mono_zero.load(std::memory_order_acquire);
  if (zero >= 0) return zero;
  int64_t now = raw_monotonic_us();
  int64_t expected = -1;
  if (g_mono_zero.compare_exchange_strong(expected, now)) return now;
  return expected;
}

int64_t real_monotonic() {
  int64_t zero = mono_zero();
  return raw_monotonic_us() - zero + g_mono_offset.load(std::memory_order_relaxed);
}

// CLOCK_BOOTTIME keeps counting while suspended and CLOCK_MONOTONIC does not, so their difference
// is the time spent suspended; a failing call or a negative difference gives 0.
int64_t real_suspended_us() {
  timespec boot, mono;
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return 0;
  int64_t us = (static_cast<int64_t>(boot.tv_sec) - mono.tv_sec) * 1000000 + (boot.tv_nsec - mono.tv_nsec) / 1000;
  return us > 0 ? us : 0;
}

int real_wall_us(int64_t* us) {
  timespec ts;
  // Falls back to EINVAL when errno is 0, so a failure is never returned as 0.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return errno ? errno : EINVAL;
  *us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + g_wall_lead_us.load(std::memory_order_relaxed);
  return 0;
}

}  // namespace

uint64_t get_microseconds64() {
  if (g_fake.load(std::memory_order_acquire)) return static_cast<uint64_t>(g_fake_mono.load(std::memory_order_acquire));
  return static_cast<uint64_t>(real_monotonic());
}

uint64_t get_suspended_microseconds() {
  if (g_fake.load(std::memory_order_acquire))
    return static_cast<uint64_t>(g_fake_suspended.load(std::memory_order_acquire));
  return static_cast<uint64_t>(real_suspended_us());
}

uint64_t get_microseconds() { return get_microseconds64(); }
uint64_t get_milliseconds() { return get_microseconds64() / 1000; }
// The 32-bit cut wraps after 2^32 milliseconds, about 49.7 days.
uint32_t get_tick_count() { return static_cast<uint32_t>(get_milliseconds()); }
uint32_t get_tick_count2() { return static_cast<uint32_t>(get_milliseconds()); }

int get_time_of_day(int64_t* seconds, int64_t* microseconds) {
  int64_t us = 0;
  int err = 0;
  if (g_fake.load(std::memory_order_acquire))
    us = g_fake_wall.load(std::memory_order_acquire);
  else
    err = real_wall_us(&us);
  // On failure *seconds is 0 and the error code is also placed in *microseconds.
  if (err) {
    *seconds = 0;
    *microseconds = err;
    return err;
  }
  *seconds = us / 1000000;
  *microseconds = us % 1000000;
  return 0;
}

int64_t get_wall_seconds() {
  int64_t s = 0, us = 0;
  get_time_of_day(&s, &us);
  return s;
}

int64_t seconds_clock() {
  int64_t s = g_seconds.load(std::memory_order_relaxed);
  // Returns the cached value, which is only as fresh as the last refresh; only a cache of 0 reads
  // the wall clock here.
  return s ? s : seconds_clock_refresh();
}

int64_t seconds_clock_refresh() {
  int64_t s = get_wall_seconds();
  g_seconds.store(s, std::memory_order_relaxed);
  return s;
}

void set_start_time(int64_t seconds) { g_start_time.store(seconds, std::memory_order_relaxed); }
int64_t get_start_time() { return g_start_time.load(std::memory_order_relaxed); }

bool clock_is_fake() { return g_fake.load(std::memory_order_acquire); }

void set_wall_clock_lead(int64_t seconds) {
  g_wall_lead_us.store(seconds * 1000000, std::memory_order_relaxed);
  seconds_clock_refresh();
}

int64_t wall_clock_lead() { return g_wall_lead_us.load(std::memory_order_relaxed) / 1000000; }

void clock_monotonic_deadline(uint64_t deadline_us, int64_t* tv_sec, int64_t* tv_nsec) {
  // get_microseconds64() = raw - zero + offset, so raw = deadline + zero - offset.
  int64_t raw = static_cast<int64_t>(deadline_us) + mono_zero() - g_mono_offset.load(std::memory_order_relaxed);
  // A deadline earlier than the zero point would map to a negative raw time, so it is clamped to
  // 0.
  if (raw < 0) raw = 0;
  *tv_sec = raw / 1000000;
  *tv_nsec = (raw % 1000000) * 1000;
}

// ---------------------------------------------------------------------------
// FakeClock

FakeClock::FakeClock() {
  // Only one FakeClock may exist at a time.
  qv_assert_fatal(!g_fake.load());
  int64_t wall = 0;
  real_wall_us(&wall);
  g_fake_mono.store(real_monotonic());
  g_fake_wall.store(wall);
  g_fake_suspended.store(real_suspended_us());
  // The fake values are stored before this release store, so a reader whose acquire load sees true
  // also sees them.
  g_fake.store(true, std::memory_order_release);
  seconds_clock_refresh();
}

FakeClock::~FakeClock() {
  int64_t fake_now = g_fake_mono.load();
  int64_t real_now = real_monotonic();
  // For example, fake at 5000000 and real at 2000000 adds 3000000, so the next real reading is
  // about 5000000.
  if (fake_now > real_now) g_mono_offset.fetch_add(fake_now - real_now);
  g_fake.store(false, std::memory_order_release);
  seconds_clock_refresh();
}

void FakeClock::advance_us(int64_t us) {
  // Non-positive steps are ignored, so the fake monotonic clock never goes back.
  if (us <= 0) return;
  g_fake_wall.fetch_add(us);
  g_fake_mono.fetch_add(us, std::memory_order_release);
  seconds_clock_refresh();
}

void FakeClock::set_wall_seconds(int64_t seconds) {
  g_fake_wall.store(seconds * 1000000);
  seconds_clock_refresh();
}

// Moves the wall and suspended readings but not the monotonic one, matching CLOCK_MONOTONIC not
// advancing during a real suspend.
void FakeClock::suspend_seconds(int64_t s) {
  if (s <= 0) return;
  g_fake_wall.fetch_add(s * 1000000);
  g_fake_suspended.fetch_add(s * 1000000, std::memory_order_release);
  seconds_clock_refresh();
}
