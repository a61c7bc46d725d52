// Two devices on 127.0.0.1, each a test node process, with every direct
// transport switched off and a relay server that this test runs: they know
// each other's ids, meet through the relay, tunnel over it and carry
// requests both ways; when the server goes, both lose the tunnel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/SyncSecret.h"
#include "tests/tools/node_process.h"
#include "tests/tools/relay_server.h"

namespace {

using Node = nodetest::LoopbackNode;

// The debug features of the processes started in its scope.
class FeaturesScope {
 public:
  explicit FeaturesScope(const char* mask) { setenv("SYNCFEATURES", mask, 1); }
  ~FeaturesScope() { unsetenv("SYNCFEATURES"); }
};

}  // namespace

TEST(RelayNodes, DevicesWithoutDirectTransportsTunnelOverTheRelayAndLoseItWithTheServer) {
  relaytest::RelayServer server;
  ASSERT_TRUE(server.Start());
  const std::string relay = "127.0.0.1:" + std::to_string(server.port());
  const std::string key = SyncSecret::GenerateV3().c_str();
  Node a, b;
  {
    FeaturesScope no_direct("1");
    ASSERT_TRUE(a.Start({"--key", key, "--manual-clock", "--relay", relay}));
    ASSERT_TRUE(b.Start({"--key", key, "--manual-clock", "--relay", relay}));
  }
  a.process.Ask("peer " + b.id + "@" + b.address(), "added");
  b.process.Ask("peer " + a.id + "@" + a.address(), "added");
  // The relay is tried only once a peer has waited more than 5 seconds for
  // a direct tunnel; a device is reachable there once it has tried too (its
  // first channel registers it).
  a.process.Ask("tick 5", "ticked");
  b.process.Ask("tick 5", "ticked");
  EXPECT_EQ(server.registered(), 0u);
  std::string found;
  for (int i = 0; i < 12 && found.empty(); i++) {
    a.process.Ask("tick 1", "ticked");
    b.process.Ask("tick 1", "ticked");
    found = a.process.WaitFor("found " + b.id, 300);
  }
  ASSERT_NE(found, "");
  EXPECT_NE(found.find("transport=1"), std::string::npos) << found;
  EXPECT_NE(found.find("over=0"), std::string::npos) << found;  // a tunnel over the relay
  EXPECT_NE(b.process.WaitFor("found " + a.id), "");
  EXPECT_EQ(server.registered(), 2u);

  EXPECT_EQ(a.process.Ask("send hello", "reply "), "reply re:hello");
  EXPECT_NE(b.process.WaitFor("request hello"), "");
  EXPECT_EQ(b.process.Ask("send again", "reply "), "reply re:again");
  EXPECT_GT(server.forwarded(), 0u);

  // The server goes: the relay connections end and take the tunnel along.
  server.Stop();
  EXPECT_EQ(a.process.TickUntil("lost ", 3), "lost " + b.id);
  EXPECT_EQ(b.process.TickUntil("lost ", 3), "lost " + a.id);
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}
