// The sync history as the user interfaces list it: newest first, bounded by
// a start time, a first event id and a length.
#pragma once

#include <cstdint>

class BencEntity;

struct HistoryBounds {
  int64_t start = 0;     // seconds; below 1: no bound
  int64_t start_id = 0;  // below 1: no bound
  int64_t length = 0;    // 0 or less: no limit
};

// Appends {"time", "id", "msg"} to `list` for every event within the
// bounds, newest first, until `length` were taken. Events outside the
// bounds do not end the walk.
void ListHistory(const HistoryBounds& bounds, BencEntity& list);
