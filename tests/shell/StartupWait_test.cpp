// The start-up wait: the core's signal wakes the waiting shell, and a wait
// that runs out answers the timed-out code instead of ending the process.
#include "shell/StartupWait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(StartupWait, CoreSignalsTheWaitingShell) {
  StartupWait w;
  w.lock();
  std::thread core([&] {
    pthread_mutex_lock(w.getMutex());
    (*w.getDone())++;
    pthread_cond_signal(w.getCond());
    pthread_mutex_unlock(w.getMutex());
  });
  while (w.done() == 0) EXPECT_EQ(w.wait(), 0);
  w.unlock();
  core.join();
  EXPECT_EQ(w.done(), 1);
}

TEST(StartupWait, TimedWaitRunsOut) {
  StartupWait w;
  w.lock();
  EXPECT_EQ(w.timedwait(1), ETIMEDOUT);
  EXPECT_EQ(w.done(), 0);
  w.setDone(3);
  EXPECT_EQ(w.done(), 3);
  w.unlock();
}
