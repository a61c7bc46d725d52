// The process entry's configuration listener: once the core state is loaded
// it starts the reachability watcher, and it only says it watches when one
// really runs (none can yet).
#include "mac/Sources/ProcessEntry.h"

#include <gtest/gtest.h>

#include "sync/NetworkReachability.h"

namespace {

TEST(ProcessEntry, NoWatcherIsClaimedThatDoesNotRun) {
  NetworkReachability watcher;
  EXPECT_FALSE(watcher.Start());
  EXPECT_FALSE(watcher.running());

  ConfigListener listener;
  listener.OnConfigLoaded();
  EXPECT_FALSE(listener.watching());
}

}  // namespace
