// The process-wide network lock over the recursive mutex of the foundation,
// which already records the owner thread and the depth.
#include "net/NetworkLock.h"

#include "foundation/templates.h"

namespace {

RecursiveMutex& lock_object() {
  static RecursiveMutex m;
  return m;
}

}  // namespace

void network_lock_init() { lock_object(); }

void network_lock() { lock_object().lock(); }

void network_unlock() {
  RecursiveMutex& m = lock_object();
  qv_assert(m.is_owned_by_current_thread());
  m.unlock();
}

bool network_lock_held() { return lock_object().is_owned_by_current_thread(); }
