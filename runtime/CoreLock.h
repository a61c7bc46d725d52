// The core lock: one process-wide recursive lock that guards all core state
// (folders, files controllers, settings in use), and its scoped guard. Code
// that must run on the core side checks CoreLock::IsOwnedByCurrentThread.
// For the thread-safety analysis the lock is `kCoreLock`: what it guards is
// GUARDED_BY(kCoreLock), a function that needs it REQUIRES(kCoreLock).
#pragma once

#include <cstdint>

#include "foundation/ThreadAnnotations.h"

// The name of the core lock in annotations; the lock itself is a recursive
// mutex kept by CoreLock.cpp.
class CAPABILITY("mutex") CoreLockName {};
extern CoreLockName kCoreLock;

class SCOPED_CAPABILITY CoreLock {
 public:
  // Takes the lock.
  CoreLock() ACQUIRE(kCoreLock);
  // Holds nothing until Lock.
  struct Deferred {};
  explicit CoreLock(Deferred) EXCLUDES(kCoreLock);
  // Releases the lock when this guard holds it.
  ~CoreLock() RELEASE();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  // Locking twice through one guard, or unlocking a guard that does not hold
  // the lock, is reported and changes nothing.
  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  bool IsHeld() const { return held_; }

  // True when the calling thread holds the core lock.
  static bool IsOwnedByCurrentThread();
  // Tells the analysis that the calling thread holds the core lock (after a
  // run-time check: ASSERT_CORE_LOCKED).
  static void AssumeHeld() ASSERT_CAPABILITY(kCoreLock) {}
  // How many times the owner holds it (0 when free); exact only for the owner.
  static int32_t Depth();

 private:
  bool held_ = false;
};

// Reports a failed check when the calling thread does not hold the core lock;
// execution goes on either way.
#define ASSERT_CORE_LOCKED()                       \
  do {                                             \
    qv_assert(CoreLock::IsOwnedByCurrentThread()); \
    CoreLock::AssumeHeld();                        \
  } while (0)
