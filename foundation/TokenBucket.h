// A pace for work a stranger can ask for: up to `burst` events at once, then
// `per_second` more each second. Time is whatever seconds the caller reads
// (the seconds clock), so tests move it with their fake clock; a step back of
// the clock refills nothing.
// Not thread-safe: one owner thread.
#pragma once

#include <algorithm>
#include <cstdint>

class TokenBucket {
 public:
  TokenBucket(int64_t burst, int64_t per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

  // Takes one event's token; false when none is left this second.
  bool Take(int64_t now_seconds) {
    if (last_ < 0 || now_seconds < last_) {
      last_ = now_seconds;
    } else if (now_seconds > last_) {
      tokens_ = std::min(burst_, tokens_ + (now_seconds - last_) * per_second_);
      last_ = now_seconds;
    }
    if (tokens_ <= 0) return false;
    tokens_--;
    return true;
  }
  // Full again (a test's fresh start).
  void Refill() {
    tokens_ = burst_;
    last_ = -1;
  }

 private:
  int64_t burst_;
  int64_t per_second_;
  int64_t tokens_;
  int64_t last_ = -1;
};
