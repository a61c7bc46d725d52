// The network lock: the process-wide recursive lock that every thread takes
// before it touches a socket, and the wake-up of the network thread. Both
// sit in the core runtime beside the core lock, below the network layer,
// because the core runtime's messages, settings tables and lock order use
// them; net/network.h is the network layer's header for them.
//
// Lock order: the core lock before the network lock; code that holds the
// network lock never takes the core lock for the first time. For the
// thread-safety analysis the lock is `kNetworkLock` (GUARDED_BY(kNetworkLock),
// REQUIRES(kNetworkLock)).
#pragma once

#include <cstdint>

#include "foundation/ThreadAnnotations.h"
#include "runtime/CoreLock.h"

// The name of the network lock in annotations; the lock itself is a
// recursive mutex kept by NetworkLock.cpp.
class CAPABILITY("mutex") NetworkLockName {};
extern NetworkLockName kNetworkLock ACQUIRED_AFTER(kCoreLock);

// Makes the network lock (it exists from program load; calling this again is
// harmless).
void network_lock_init();
// Recursive: the owner may lock again; each lock needs one unlock.
void network_lock() ACQUIRE(kNetworkLock);
// Unlocking a lock the calling thread does not hold is reported and ignored.
void network_unlock() RELEASE(kNetworkLock);
// True when the calling thread holds the network lock.
bool network_lock_held();
// How many times the owner holds it (0 when free); exact only for the owner.
int32_t network_lock_depth();

// Tells the analysis that the calling thread holds the network lock (after a
// run-time check: ASSERT_NETWORK_LOCKED).
inline void network_lock_assume_held() ASSERT_CAPABILITY(kNetworkLock) {}
#define ASSERT_NETWORK_LOCKED()     \
  do {                              \
    qv_assert(network_lock_held()); \
    network_lock_assume_held();     \
  } while (0)

// Scoped form of network_lock / network_unlock.
class SCOPED_CAPABILITY NetworkLock {
 public:
  NetworkLock() ACQUIRE(kNetworkLock) { network_lock(); }
  ~NetworkLock() RELEASE() { network_unlock(); }
  NetworkLock(const NetworkLock&) = delete;
  NetworkLock& operator=(const NetworkLock&) = delete;
};

// Asks the network thread to look at its sockets soon (after a socket hold
// was released, data was queued or a disk job finished on another thread):
// its current wait ends. Wakes that come before the loop has taken the
// previous one cost nothing; on the network thread itself nothing happens.
// `force` is kept for the callers that name it; every wake now ends the
// wait. Nothing happens until the network layer installs its wake-up.
void network_wake(bool force = false);
// The network layer's wake-up, installed when its thread is set up (null
// removes it).
using NetworkWaker = void (*)(bool force);
void set_network_waker(NetworkWaker waker);
NetworkWaker network_waker();
