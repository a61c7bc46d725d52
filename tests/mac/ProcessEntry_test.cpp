// The process entry's configuration listener: once the core state is loaded
// it starts the reachability watcher (once), and its end stops and joins it.
#include "mac/Sources/ProcessEntry.h"

#include <gtest/gtest.h>

#include "sync/NetworkReachability.h"

namespace {

TEST(ProcessEntry, TheWatcherRunsFromTheLoadedStateToTheEnd) {
  {
    NetworkReachability probe;
    if (!probe.Start()) GTEST_SKIP() << "this system gives no address watch (netlink route socket)";
  }
  {
    ConfigListener listener;
    listener.OnConfigLoaded();
    EXPECT_TRUE(listener.watching());
    listener.OnConfigLoaded();
    EXPECT_TRUE(listener.watching());
  }
}

}  // namespace
