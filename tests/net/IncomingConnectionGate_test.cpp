// The bounds on accepted connections that have shown no key: refused past
// the bound of one address, the oldest closed to make room when the total
// is full, refused while descriptors run short, and a connection that
// showed its key (or went) counting no more.
#include "net/IncomingConnectionGate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/TcpSocket.h"
#include "net/network.h"
#include "tests/net/net_support.h"

namespace {

// The process's gate with small bounds for one test.
struct SmallGate {
  IncomingConnectionGate& gate = IncomingConnectionGate::Instance();
  SmallGate(size_t total, size_t per_address, int64_t descriptors) {
    gate.SetLimitsForTest(total, per_address, descriptors);
  }
  ~SmallGate() { gate.SetLimitsForTest(0, 0, 0); }
};

SockAddr from(uint32_t last_octet, uint16_t port = 40000) { return SockAddr::from_ip4(0x7F000000 | last_octet, port); }

struct Connections {
  std::vector<std::unique_ptr<TcpSocket>> sockets;
  ~Connections() {
    NetworkLock lock;
    for (auto& s : sockets) IncomingConnectionGate::Instance().Forget(s.get());
    sockets.clear();
  }
  TcpSocket* Make() {
    NetworkLock lock;
    sockets.push_back(std::make_unique<TcpSocket>());
    return sockets.back().get();
  }
};

}  // namespace

TEST(IncomingConnectionGate, BoundsPerAddressAndInTotalOldestMakesRoom) {
  network_init();
  SmallGate small(4, 2, 1 << 20);
  Connections c;
  NetworkLock lock;
  IncomingConnectionGate& gate = small.gate;
  ASSERT_EQ(gate.unproven(), 0u);

  // Two from one address (ports differ), the third from it is refused.
  TcpSocket* a1 = c.Make();
  TcpSocket* a2 = c.Make();
  EXPECT_TRUE(gate.Admit(a1, from(2, 1)));
  EXPECT_TRUE(gate.Admit(a2, from(2, 2)));
  EXPECT_FALSE(gate.Admit(c.Make(), from(2, 3)));
  EXPECT_EQ(gate.unproven_from(from(2, 9)), 2u);

  // Others fill the total; the next one closes the oldest (a1).
  EXPECT_TRUE(gate.Admit(c.Make(), from(3)));
  EXPECT_TRUE(gate.Admit(c.Make(), from(4)));
  EXPECT_NE(a1->state(), kTcpClosed);
  EXPECT_TRUE(gate.Admit(c.Make(), from(5)));
  EXPECT_EQ(a1->state(), kTcpClosed);
  EXPECT_EQ(gate.unproven(), 4u);
  EXPECT_EQ(gate.unproven_from(from(2)), 1u);

  // One that shows its key leaves room for its address.
  gate.Forget(a2);
  EXPECT_EQ(gate.unproven(), 3u);
  EXPECT_TRUE(gate.Admit(c.Make(), from(2)));
  EXPECT_NE(a2->state(), kTcpClosed);
}

// The network may hold a limit's share of descriptors: three quarters, and
// never all but the last 64.
TEST(IncomingConnectionGate, DescriptorsForTheFoldersAreKept) {
  struct Case {
    int64_t limit;
    int64_t share;
  } cases[] = {{1024, 768}, {8192, 6144}, {200, 136}, {40, 0}};
  for (const Case& k : cases) EXPECT_EQ(IncomingConnectionGate::NetworkShare(k.limit), k.share) << k.limit;

  network_init();
  Connections c;
  NetworkLock lock;
  // The accepted connection's own descriptor, counted as the listener does.
  network_count_descriptor(1);
  const int64_t open = network_open_descriptors();
  {
    // One over the share: refused.
    SmallGate small(0, 0, open - 1 + 64);
    EXPECT_FALSE(small.gate.Admit(c.Make(), from(6)));
  }
  {
    SmallGate exact(0, 0, open + 64);
    EXPECT_TRUE(exact.gate.Admit(c.Make(), from(6)));
  }
  network_count_descriptor(-1);
}
