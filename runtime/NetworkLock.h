// The network lock: the process-wide recursive lock that every thread takes
// before it touches a socket, and the wake-up of the network thread. Both
// sit in the core runtime beside the core lock, below the network layer,
// because the core runtime's messages, settings tables and lock order use
// them; net/network.h is the network layer's header for them.
//
// Lock order: the core lock before the network lock; code that holds the
// network lock never takes the core lock for the first time.
#pragma once

#include <cstdint>

// Makes the network lock (it exists from program load; calling this again is
// harmless).
void network_lock_init();
// Recursive: the owner may lock again; each lock needs one unlock.
void network_lock();
// Unlocking a lock the calling thread does not hold is reported and ignored.
void network_unlock();
// True when the calling thread holds the network lock.
bool network_lock_held();
// How many times the owner holds it (0 when free); exact only for the owner.
int32_t network_lock_depth();

// Scoped form of network_lock / network_unlock.
class NetworkLock {
 public:
  NetworkLock() { network_lock(); }
  ~NetworkLock() { network_unlock(); }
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
