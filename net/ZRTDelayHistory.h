// One delay history of a zRT connection (it keeps two: its own delays and
// the peer's): the base is the smallest sample of the last 13 minutes, one
// slot per minute; the value is the smallest of the last three samples
// above the base. Samples and bases compare with wrap-around on 32 bits.
#pragma once

#include <cstdint>

struct ZrtDelayHistory {
  static constexpr int kRecent = 3;
  static constexpr int kMinutes = 13;

  uint32_t base = 0;
  uint32_t recent[kRecent] = {};
  int recent_index = 0;
  uint32_t base_history[kMinutes] = {};
  int base_index = 0;
  uint64_t last_rotation_ms = 0;
  bool initialised = false;

  void add_sample(uint32_t sample, uint64_t now_ms);
  // Adds d to every minute slot and to the base.
  void shift(uint32_t d);
  uint32_t value() const;
};
