// The place of the fetch of messages from the configured message server. Its
// state in the core state file ("marketing" of "notifications") is kept as
// read and written back unchanged until the fetch itself is built; the
// keeper ticks it on every housekeeping call.
#pragma once

#include "foundation/bencoding.h"

class MarketingNotificationController {
 public:
  // The "marketing" dictionary (null: none).
  void LoadState(const BencEntity* dict);
  void SaveState(BencEntity& out) const;
  void Tick() { ticks_++; }
  uint64_t Ticks() const { return ticks_; }

 private:
  BencEntity state_;
  uint64_t ticks_ = 0;
};
