// A zRT delay history (see ZRTDelayHistory.h).
#include "net/ZRTDelayHistory.h"

#include "net/ZRTPacket.h"

void ZrtDelayHistory::add_sample(uint32_t sample, uint64_t now_ms) {
  if (!initialised) {
    // The first sample fills every minute slot and the base, so the zero-initialised slots never
    // count as the smallest delay.
    for (uint32_t& slot : base_history) slot = sample;
    base = sample;
    initialised = true;
  }
  if (zrt_u32_before(sample, base_history[base_index])) base_history[base_index] = sample;
  if (zrt_u32_before(sample, base)) base = sample;
  recent[recent_index] = sample - base;
  recent_index = (recent_index + 1) % kRecent;
  if (now_ms - last_rotation_ms > 60000) {
    last_rotation_ms = now_ms;
    base_index = (base_index + 1) % kMinutes;
    base_history[base_index] = sample;
    // Every slot is rescanned so the minute just overwritten stops holding the base down.
    base = base_history[0];
    for (uint32_t slot : base_history)
      if (zrt_u32_before(slot, base)) base = slot;
  }
}

void ZrtDelayHistory::shift(uint32_t d) {
  for (uint32_t& slot : base_history) slot += d;
  base += d;
}

uint32_t ZrtDelayHistory::value() const {
  // recent starts at zero, so the value stays 0 until three samples have been added.
  uint32_t v = UINT32_MAX;
  for (uint32_t r : recent)
    if (r < v) v = r;
  return v;
}
