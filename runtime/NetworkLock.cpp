// The network lock, a process-wide recursive mutex with owner and depth, and
// the wake-up call that the network layer installs.
#include "runtime/NetworkLock.h"

#include <atomic>

#include "foundation/Mutex.h"
#include "runtime/LockSpin.h"

namespace {

RecursiveMutex& net_mutex() {
  static RecursiveMutex* mutex = new RecursiveMutex;
  return *mutex;
}

// Made before main so that concurrent first users find one mutex.
[[maybe_unused]] RecursiveMutex& g_net_mutex_at_load = net_mutex();

std::atomic<NetworkWaker> g_waker{nullptr};

}  // namespace

void network_lock_init() { net_mutex(); }

NetworkLockName kNetworkLock;

// The mutex behind kNetworkLock is taken here; the annotations are on the
// declarations.
void network_lock() NO_THREAD_SAFETY_ANALYSIS { lock_after_spin(net_mutex()); }

void network_unlock() NO_THREAD_SAFETY_ANALYSIS { net_mutex().unlock(); }

bool network_lock_held() { return net_mutex().is_owned_by_current_thread(); }

int32_t network_lock_depth() { return net_mutex().depth(); }

void set_network_waker(NetworkWaker waker) { g_waker.store(waker); }

NetworkWaker network_waker() { return g_waker.load(); }

void network_wake(bool force) {
  if (NetworkWaker waker = g_waker.load()) waker(force);
}
