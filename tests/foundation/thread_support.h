// Helpers for tests that coordinate threads without sleeping: wait (yielding)
// until another thread has reached a point, with a generous real-time bound so
// that a broken test fails instead of hanging.
#pragma once

#include <sched.h>

#include <chrono>

template <typename Pred>
bool spin_until(Pred pred) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    sched_yield();
  }
  return true;
}
