// Two devices on 127.0.0.1 whose TCP is switched off by the features mask:
// their pings lead to a tunnel over zRT on the peer port's datagrams, which
// carries requests both ways and is lost when one device stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/SyncSecret.h"
#include "tests/tools/node_process.h"

namespace {

struct Node : nodetest::LoopbackNode {
  // The zRT datagrams counted for the settings so far.
  std::pair<long long, long long> ZrtCounters() {
    long long sent = -1, received = -1;
    sscanf(process.Ask("zrt", "zrt ").c_str(), "zrt sent=%lld received=%lld", &sent, &received);
    return {sent, received};
  }
};

// The transport the reported tunnel runs over ("over=K" of a found line).
int tunnel_transport(const std::string& line) {
  size_t at = line.find(" over=");
  return at == std::string::npos ? -1 : atoi(line.c_str() + at + 6);
}

}  // namespace

TEST(ZrtNodes, WithTcpOffTheTunnelRunsOverZrtAndIsLostWhenADeviceStops) {
  std::string key = SyncSecret::GenerateV3().c_str();
  Node a, b;
  setenv("SYNCFEATURES", "4", 1);
  bool started = a.process.StartReady({"--key", key, "--manual-clock", "--zrt"}, &a.port, &a.id) &&
                 b.process.StartReady({"--key", key, "--manual-clock", "--zrt"}, &b.port, &b.id);
  unsetenv("SYNCFEATURES");
  ASSERT_TRUE(started);
  a.process.Ask("host " + b.address(), "added");
  b.process.Ask("host " + a.address(), "added");
  // Pings first; zRT is tried once the other side's pings came in.
  std::string found;
  for (int i = 0; i < 20 && found.empty(); i++) {
    a.process.Ask("tick 1", "ticked");
    b.process.Ask("tick 1", "ticked");
    found = a.process.WaitFor("found ", 300);
  }
  ASSERT_NE(found, "");
  EXPECT_EQ(tunnel_transport(found), 3);  // zRT
  EXPECT_EQ(tunnel_transport(b.process.WaitFor("found " + a.id)), 3);
  EXPECT_EQ(a.process.Ask("send hello", "reply "), "reply re:hello");
  EXPECT_NE(b.process.WaitFor("request hello"), "");
  EXPECT_EQ(b.process.Ask("send again", "reply "), "reply re:again");
  EXPECT_NE(a.process.WaitFor("request again"), "");
  auto [sent, received] = a.ZrtCounters();
  EXPECT_GT(sent, 0);
  EXPECT_GT(received, 0);

  a.process.TakeAll();
  EXPECT_EQ(b.process.Stop(), 0);
  // B ended its connections as it stopped: A reports it lost at once.
  EXPECT_EQ(a.process.TickUntil("lost ", 3), "lost " + b.id);
  EXPECT_EQ(a.process.Stop(), 0);
}
