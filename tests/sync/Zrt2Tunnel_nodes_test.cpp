// Two devices whose TCP and zRT are switched off by the features mask find
// each other over IPv6 (::1) and open their tunnel over zRT2, both UDP
// managers' datagrams handed on by the loop; with every transport allowed
// on 127.0.0.1 both sides settle on the same tunnel. A device behind a
// SOCKS5 proxy reaches one outside through the proxy's UDP relay alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crypto/SyncSecret.h"
#include "tests/net/net_support.h"
#include "tests/net/udp_socks_support.h"
#include "tests/tools/node_process.h"

using nodetest::NodeProcess;

namespace {

using Node = nodetest::LoopbackNode;

int tunnel_transport(const std::string& line) {
  size_t at = line.find(" over=");
  return at == std::string::npos ? -1 : atoi(line.c_str() + at + 6);
}

// Ticks both until A reports its peer found; the found line.
std::string find_each_other(Node& a, Node& b) {
  std::string found;
  for (int i = 0; i < 30 && found.empty(); i++) {
    a.process.Ask("tick 1", "ticked");
    b.process.Ask("tick 1", "ticked");
    found = a.process.WaitFor("found ", 300);
  }
  return found;
}

}  // namespace

TEST(Zrt2Nodes, OverIpv6WithOnlyZrt2AllowedTheTunnelRunsOverZrt2) {
  if (!nettest::ipv6_loopback_usable()) GTEST_SKIP() << "::1 cannot be bound here: no IPv6 loopback";
  std::string key = SyncSecret::GenerateV3().c_str();
  Node a, b;
  setenv("SYNCFEATURES", "6", 1);
  const std::vector<std::string> args = {"--key", key, "--manual-clock", "--zrt", "--zrt2", "--ipv6"};
  bool started = a.process.StartReady(args, &a.port, &a.id) && b.process.StartReady(args, &b.port, &b.id);
  unsetenv("SYNCFEATURES");
  ASSERT_TRUE(started);
  a.process.Ask("host [::1]:" + std::to_string(b.port), "added");
  b.process.Ask("host [::1]:" + std::to_string(a.port), "added");
  std::string found = find_each_other(a, b);
  ASSERT_NE(found, "");
  EXPECT_EQ(tunnel_transport(found), 4);
  EXPECT_NE(found.find("::1"), std::string::npos) << found;
  EXPECT_EQ(tunnel_transport(b.process.WaitFor("found " + a.id)), 4);
  EXPECT_EQ(a.process.Ask("send hello", "reply "), "reply re:hello");
  EXPECT_EQ(b.process.Ask("send again", "reply "), "reply re:again");
  a.process.TakeAll();
  EXPECT_EQ(b.process.Stop(), 0);
  EXPECT_EQ(a.process.TickUntil("lost ", 5), "lost " + b.id);
  EXPECT_EQ(a.process.Stop(), 0);
}

TEST(Zrt2Nodes, WithEveryTransportAllowedBothPickTheSameTunnel) {
  std::string key = SyncSecret::GenerateV3().c_str();
  Node a, b;
  const std::vector<std::string> args = {"--key", key, "--manual-clock", "--zrt", "--zrt2"};
  ASSERT_TRUE(a.process.StartReady(args, &a.port, &a.id) && b.process.StartReady(args, &b.port, &b.id));
  a.process.Ask("host 127.0.0.1:" + std::to_string(b.port), "added");
  b.process.Ask("host 127.0.0.1:" + std::to_string(a.port), "added");
  std::string found = find_each_other(a, b);
  ASSERT_NE(found, "");
  std::string other = b.process.WaitFor("found " + a.id);
  ASSERT_NE(other, "");
  // More tunnels may open; after a while each side keeps its best, the same.
  for (int i = 0; i < 5; i++) {
    a.process.Ask("tick 1", "ticked");
    b.process.Ask("tick 1", "ticked");
  }
  // A side that moved to a better tunnel announced it again: the last
  // announcement is the tunnel it keeps.
  for (std::string l; !(l = a.process.WaitFor("found " + b.id, 300)).empty();) found = l;
  for (std::string l; !(l = b.process.WaitFor("found " + a.id, 300)).empty();) other = l;
  EXPECT_EQ(a.process.Ask("send hello", "reply "), "reply re:hello");
  EXPECT_EQ(tunnel_transport(found), tunnel_transport(other)) << found << "\n" << other;
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}

TEST(Zrt2Nodes, BehindASocks5ProxyPingsAndTheTunnelGoThroughItsUdpRelay) {
  nettest::SocksProxy proxy;
  std::string key = SyncSecret::GenerateV3().c_str();
  Node a, b;  // A behind the proxy, B outside
  setenv("SYNCFEATURES", "6", 1);
  const std::vector<std::string> args = {"--key", key, "--manual-clock", "--zrt2"};
  std::vector<std::string> behind = args;
  behind.insert(behind.end(), {"--socks5", "127.0.0.1:" + std::to_string(proxy.port)});
  bool started = a.process.StartReady(behind, &a.port, &a.id) && b.process.StartReady(args, &b.port, &b.id);
  unsetenv("SYNCFEATURES");
  ASSERT_TRUE(started);
  const std::string relay = "127.0.0.1:" + std::to_string(proxy.relay_port);
  std::string ready;
  for (int i = 0; i < 100 && ready.find("ready=1") == std::string::npos; i++) {
    ready = a.process.Ask("socks5", "socks5 ");
    if (ready.find("ready=1") == std::string::npos) usleep(50000);
  }
  ASSERT_EQ(ready, "socks5 ready=1 relay=" + relay);
  // Only A knows the other: B hears of A from its pings, at the relay.
  a.process.Ask("host 127.0.0.1:" + std::to_string(b.port), "added");
  std::string found = find_each_other(a, b);
  ASSERT_NE(found, "");
  EXPECT_EQ(tunnel_transport(found), 4) << found;
  std::string other = b.process.WaitFor("found " + a.id);
  EXPECT_EQ(tunnel_transport(other), 4) << other;
  EXPECT_NE(other.find(" " + relay + " "), std::string::npos) << "B sees A at the relay: " << other;
  EXPECT_EQ(a.process.Ask("send hello", "reply "), "reply re:hello");
  EXPECT_EQ(b.process.Ask("send again", "reply "), "reply re:again");
  // Nothing went around the proxy: B never saw A's own port.
  for (const std::string& l : b.process.lines())
    EXPECT_EQ(l.find(":" + std::to_string(a.port) + " "), std::string::npos) << l;
  EXPECT_GT(proxy.from_client.load(), 10);
  EXPECT_GT(proxy.relayed.load(), proxy.from_client.load());
  EXPECT_EQ(proxy.associations.load(), 1);
  EXPECT_EQ(a.process.Stop(), 0);
  EXPECT_EQ(b.process.Stop(), 0);
}
