// Two real daemons on 127.0.0.1 that know nothing of each other (no known
// hosts, no search of the local network) meet through the test tracker
// named in their configuration files' "folder_config", and keep their
// folder identical.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/common/file_io.h"
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"
#include "tests/tools/node_process.h"

namespace {

// A bound on convergence, not a speed target.
constexpr int kStepSeconds = 180;

class DaemonTrackerTest : public PairTest {};

TEST_F(DaemonTrackerTest, TwoDaemonsWithoutKnownHostsMeetThroughTheTracker) {
  nodetest::NodeProcess tracker;
  tracker.set_binary(nodetest::tool_binary("test_tracker"));
  int port = 0;
  ASSERT_TRUE(tracker.StartReady({}, &port));
  const std::string servers = folder_config_servers({"127.0.0.1:" + std::to_string(port)});
  for (int side = 0; side < 2; side++) {
    pair->SetKnownHostsListed(side, false);
    pair->SetFolderSettings(side, ", \"use_tracker\": true");
    pair->SetGlobals(side, servers);
  }
  write_file(A("from-a.txt"), "written on A");
  write_file(B("from-b.bin"), sync_pair::random_bytes(1 << 20, 7));
  ASSERT_TRUE(pair->Start(0));
  ASSERT_TRUE(pair->Start(1));
  const std::string why = pair->WaitConverged(kStepSeconds);
  EXPECT_EQ(why, "") << "A:\n" << tail(pair->Log(0)) << "\nB:\n" << tail(pair->Log(1));
  // Both asked the tracker for the folder.
  EXPECT_FALSE(tracker.WaitFor("request ", 1000).empty());
  EXPECT_FALSE(tracker.WaitFor("request ", 1000).empty());
}

}  // namespace
