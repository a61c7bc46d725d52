// The core's event counter: the numbers that order this device's versions
// (the owner time of every entry it signs), name new folder databases and
// serve as serial numbers. A number is never handed out twice, across
// restarts and crashes too: the core state file holds a reservation a block
// ahead of the last number handed out, renewed (and written) while half the
// block is still unused, and a start goes on from the reservation, never from
// below it.
#pragma once

#include <cstdint>

class EventCounter {
 public:
  // How far the stored value runs ahead of the numbers handed out.
  static constexpr int64_t kReserveBlock = int64_t{1} << 20;

  // The next number (the first is 1). Any thread.
  static int64_t Next();
  // The state file was read and holds `stored`: numbers go on above it and
  // above everything handed out already, and a new reservation is due.
  static void Restore(int64_t stored);
  // A number found in use (an owner time of this device in a folder
  // database): the numbers go on above it.
  static void NoteUsed(int64_t number);

  // The value to write into the state file: at least every number handed
  // out.
  static int64_t ValueToStore();
  // The reservation moved past what the state file holds: write it.
  static bool SaveNeeded();
  // The state file now holds `stored`.
  static void Stored(int64_t stored);

  // Back to a process that has read nothing and handed out nothing.
  static void ResetForTest();
};
