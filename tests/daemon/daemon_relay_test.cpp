// Two real daemons that know no address of each other, with the search of
// the local network off, meet through the test tracker, fail to connect
// directly, tunnel over the test relay server, and keep their folder
// identical through the first steps of the two-daemon sync test (files,
// nested folders, an empty file and a link; edits; deletions into the
// archive) and a 20 MiB file of random bytes, byte for byte, every byte of
// it through the relay. On loopback the debug features refuse every direct
// transport; apart, each daemon lives in a network namespace of its own,
// joined to a middle one that does not forward, where the tracker and the
// relay run (netns_run --apart; skipped where no namespace can be made).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "tests/common/file_io.h"
#include "tests/common/netns.h"
#include "tests/daemon/daemon_config.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/sync_pair.h"
#include "tests/tools/node_process.h"
#include "tests/tools/relay_server.h"

namespace {

constexpr int kA = 0, kB = 1;
// The middle namespace's address on A's link; B reaches it through its
// default route, so both name the servers by it.
constexpr const char kMiddle[] = "198.51.100.1";
// The peer port on the namespace's link, no port mapping.
constexpr const char kApartNetwork[] = ", \"bind_interface\": \"qvdev0\", \"use_upnp\": false";

using sync_pair::random_bytes;

class DaemonRelayTest : public PairTest {
 protected:
  // Starts the tracker and the relay listening on `bind`, and names them at
  // `address` in both daemons' configurations, with tracker and relays on
  // and no known hosts.
  void StartServers(const std::string& bind, const std::string& address) {
    tracker_.set_binary(nodetest::tool_binary("test_tracker"));
    int port = 0;
    ASSERT_TRUE(tracker_.StartReady({"--bind", bind}, &port));
    ASSERT_TRUE(relay_.Start(bind.c_str()));
    const std::string servers =
        folder_config_servers({address + ":" + std::to_string(port)}, {address + ":" + std::to_string(relay_.port())});
    for (int side : {kA, kB}) {
      pair->SetKnownHostsListed(side, false);
      pair->SetFolderSettings(side, ", \"use_tracker\": true, \"use_relay_server\": true");
      pair->SetGlobals(side, servers);
    }
  }
  // The device that asked the tracker first heard of no one; it hears of the
  // other at its next announcement, 301 s later. Once both have asked, the
  // tracker drops its connections: both ask again at once and now list each
  // other.
  void MeetThroughTheTracker() {
    std::set<std::string> askers;
    for (int i = 0; i < 60 && askers.size() < 2; i++) {
      char share[128] = {}, peer[128] = {};
      if (sscanf(tracker_.WaitFor("request ", 1000).c_str(), "request %127s %127s", share, peer) == 2)
        askers.insert(peer);
    }
    ASSERT_EQ(askers.size(), 2u) << "both daemons ask the tracker";
    tracker_.Send("drop");
  }
  // The first steps of the two-daemon sync test, then the large file.
  void KeepTheFolderIdentical() {
    AddEditDelete();
    if (HasFatalFailure()) return;
    const std::string large = random_bytes(20u << 20, 5);
    write_file(A("large.bin"), large);
    ExpectConverged("20 MiB from A");
    EXPECT_TRUE(read_file(B("large.bin")) == large);
    // Both registered with the relay, and the folder's bytes went through
    // it.
    EXPECT_EQ(relay_.registered(), 2u);
    EXPECT_GE(relay_.forwarded(), uint64_t{20} << 20);
  }

  nodetest::NodeProcess tracker_;
  relaytest::RelayServer relay_;
};

TEST_F(DaemonRelayTest, OnLoopbackWithEveryDirectTransportRefusedTheyMeetThroughTheServers) {
  StartServers("127.0.0.1", "127.0.0.1");
  // The features mask is read with a log mask beside it; 0x4000 adds the
  // discovery lines to the logs.
  const std::vector<std::string> no_direct = {"SYNCDEBUGLOG=80004000", "SYNCFEATURES=1"};
  ASSERT_TRUE(pair->Start(kA, 60, nullptr, no_direct));
  ASSERT_TRUE(pair->Start(kB, 60, nullptr, no_direct));
  MeetThroughTheTracker();
  KeepTheFolderIdentical();
}

TEST(DaemonRelayApart, InNamespacesJoinedOnlyThroughAMiddleThatDoesNotForward) {
  const int code = rerun_in_namespace({"--apart"}, "DaemonRelayTest.DISABLED_*");
  if (code == 77)
    GTEST_SKIP() << "no network namespaces could be made here (they need root); the daemons apart did not run";
  EXPECT_EQ(code, 0) << "the daemons apart failed inside the namespaces (see above)";
}

// Run inside "netns_run --apart" by the test above.
TEST_F(DaemonRelayTest, DISABLED_ApartTheyMeetOnlyThroughTheServersInTheMiddle) {
  const char* a_ns = getenv("QV_NETNS_A_FD");
  const char* b_ns = getenv("QV_NETNS_B_FD");
  ASSERT_TRUE(a_ns && b_ns) << "runs only inside netns_run --apart";
  StartServers(kMiddle, kMiddle);
  const int fds[2] = {atoi(a_ns), atoi(b_ns)};
  for (int side : {kA, kB}) {
    pair->SetNetwork(side, kApartNetwork);
    const int fd = fds[side];
    ASSERT_TRUE(pair->Start(side, 60,
                            [fd] {
                              if (setns(fd, CLONE_NEWNET) != 0) _exit(122);
                            },
                            {"SYNCDEBUGLOG=80004000"}));
  }
  MeetThroughTheTracker();
  KeepTheFolderIdentical();
}

}  // namespace
