// The core lock: one process-wide recursive lock that guards all core state
// (folders, files controllers, settings in use), and its scoped guard. Code
// that must run on the core side checks CoreLock::IsOwnedByCurrentThread.
#pragma once

#include <cstdint>

class CoreLock {
 public:
  // Takes the lock at once unless asked not to.
  explicit CoreLock(bool lock_now = true);
  // Releases the lock when this guard holds it.
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  // Locking twice through one guard, or unlocking a guard that does not hold
  // the lock, is reported and changes nothing.
  void Lock();
  void Unlock();
  bool IsHeld() const { return held_; }

  // True when the calling thread holds the core lock.
  static bool IsOwnedByCurrentThread();
  // How many times the owner holds it (0 when free); exact only for the owner.
  static int32_t Depth();

 private:
  bool held_ = false;
};

// Reports a failed check when the calling thread does not hold the core lock;
// execution goes on either way.
#define ASSERT_CORE_LOCKED() qv_assert(CoreLock::IsOwnedByCurrentThread())
