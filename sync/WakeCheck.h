// Noticing a wake from sleep without a desktop shell to say so: the time the
// machine spent suspended (foundation/Clock.h) grows only across a suspend,
// so a growth between two checks of more than a few seconds is a wake.
#pragma once

#include <cstdint>

#include "foundation/Clock.h"

class WakeCheck {
 public:
  // Growth below this is clock noise, not a sleep.
  static constexpr uint64_t kThresholdUs = 2000000;

  WakeCheck() : last_(get_suspended_microseconds()) {}
  // True once per wake: the suspended time grew past the threshold since the
  // last check.
  bool Woke() {
    const uint64_t now = get_suspended_microseconds();
    const bool woke = now > last_ + kThresholdUs;
    last_ = now;
    return woke;
  }

 private:
  uint64_t last_;
};
