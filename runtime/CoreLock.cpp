// The process-wide core lock over a recursive mutex that records its owner
// and depth. The mutex is made once at program load and never destroyed, so
// threads that still run at exit can take it safely.
#include "runtime/CoreLock.h"

#include "foundation/Mutex.h"
#include "foundation/templates.h"
#include "runtime/LockSpin.h"
#include "runtime/NetworkLock.h"

namespace {

RecursiveMutex& core_mutex() {
  static RecursiveMutex* mutex = new RecursiveMutex;
  return *mutex;
}

// Made before main, so two threads taking their first guard at the same time
// find one mutex.
[[maybe_unused]] RecursiveMutex& g_core_mutex_at_load = core_mutex();

}  // namespace

CoreLockName kCoreLock;

// The guard's own calls take and release the mutex the analysis knows as
// kCoreLock; their annotations are on the declarations.
CoreLock::CoreLock() NO_THREAD_SAFETY_ANALYSIS { Lock(); }

CoreLock::CoreLock(Deferred) {}

CoreLock::~CoreLock() NO_THREAD_SAFETY_ANALYSIS {
  if (held_) Unlock();
}

void CoreLock::Lock() NO_THREAD_SAFETY_ANALYSIS {
  if (held_) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  RecursiveMutex& m = core_mutex();
  // Lock order is the core lock before the network lock: a thread that holds
  // the network lock may only re-enter a core lock it already holds.
  if (!m.is_owned_by_current_thread() && network_lock_held()) assert_failed(__FILE__, __LINE__);
  lock_after_spin(m);
  held_ = true;
}

void CoreLock::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (!held_) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  held_ = false;
  core_mutex().unlock();
}

bool CoreLock::IsOwnedByCurrentThread() { return core_mutex().is_owned_by_current_thread(); }

int32_t CoreLock::Depth() { return core_mutex().depth(); }
