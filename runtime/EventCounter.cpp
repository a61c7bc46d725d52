// The core's event counter (see EventCounter.h).
#include "runtime/EventCounter.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace {

std::mutex g_mutex;
// The last number handed out.
int64_t g_issued = 0;
// Numbers up to here are covered by the value the next save writes.
int64_t g_reserved = 0;
// What the state file holds.
int64_t g_stored = 0;

// A damaged file could name a number so large that the reservation would
// overflow; numbers stop short of that.
constexpr int64_t kHighest = INT64_MAX - 4 * EventCounter::kReserveBlock;

// Keeps half a block of reserved numbers ahead of the last one handed out,
// so that the save of a new reservation comes long before it is needed.
void keep_reserve() {
  if (g_reserved - g_issued < EventCounter::kReserveBlock / 2) g_reserved = g_issued + EventCounter::kReserveBlock;
}

}  // namespace

int64_t EventCounter::Next() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_issued;
  keep_reserve();
  return g_issued;
}

void EventCounter::Restore(int64_t stored) {
  std::lock_guard<std::mutex> lock(g_mutex);
  stored = std::min(stored, kHighest);
  g_issued = std::max(g_issued, stored);
  g_stored = stored;
  // Everything up to the stored value may have been handed out before a
  // crash: a fresh block starts above it.
  g_reserved = std::max(g_reserved, g_issued + kReserveBlock);
}

void EventCounter::NoteUsed(int64_t number) {
  std::lock_guard<std::mutex> lock(g_mutex);
  number = std::min(number, kHighest);
  if (number <= g_issued) return;
  g_issued = number;
  keep_reserve();
}

int64_t EventCounter::ValueToStore() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_reserved;
}

bool EventCounter::SaveNeeded() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_reserved > g_stored;
}

void EventCounter::Stored(int64_t stored) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stored = std::max(g_stored, stored);
}

void EventCounter::ResetForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_issued = g_reserved = g_stored = 0;
}
