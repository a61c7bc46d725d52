// Taking the core or the network lock after a short spin. Both are taken
// very often and mostly held for some microseconds: a thread that sleeps on
// one and is woken again loses far more time than the hold it waited for,
// while holding the other lock that its waiters need in turn.
#pragma once

#include "foundation/Mutex.h"

// Spins (up to about 80 microseconds: the network thread holds its lock
// for about 50 on average while it serves its sockets) while another thread
// holds `mutex`, then waits for it as lock() does.
inline void lock_after_spin(RecursiveMutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
  constexpr int kSpins = 4000;
  if (!mutex.is_owned_by_current_thread()) {
    for (int i = 0; i < kSpins; i++) {
      if (mutex.depth() == 0 && mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  }
  mutex.lock();
}
