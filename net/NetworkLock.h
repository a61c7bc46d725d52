// The network lock: one process-wide recursive lock with its owner thread
// and depth. The network thread holds it for each turn; other threads take
// it before they touch sockets or the web-interface and proxy settings.
#pragma once

#include "foundation/Mutex.h"

// Creates the lock (it also exists before this call; kept for start-up order).
void network_lock_init();
void network_lock();
void network_unlock();
// True when the calling thread holds the network lock.
bool network_lock_held();

// Holds the network lock for a scope.
class NetworkLockGuard {
 public:
  NetworkLockGuard() { network_lock(); }
  ~NetworkLockGuard() { network_unlock(); }
  NetworkLockGuard(const NetworkLockGuard&) = delete;
  NetworkLockGuard& operator=(const NetworkLockGuard&) = delete;
};
