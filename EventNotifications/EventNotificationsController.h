// The event notifications shown to the user (new devices, access requests,
// folder problems), kept in the core state file under "notifications" and
// aged out by a housekeeping step every second.
#pragma once

#include "foundation/bencoding.h"

class SyncSerializer;

class EventNotificationsController {
 public:
  // Takes the "notifications" dictionary (null or not a dictionary: none).
  void LoadState(const BencEntity* dict);
  // Writes the "notifications" value (a dictionary).
  void Save(SyncSerializer& out) const;
  void Housekeeping() {}

 private:
  BencEntity state_;
};
