// The UDP side of the peer port on loopback: the order in which datagrams are
// offered, the bounded queue, raw sends, the receive thread's end, and a
// socket no datagram may come through directly (only proxied connections,
// no relay), which is read and emptied instead of keeping the thread busy.
#include "net/UDPSocketManager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/SyncPacket.h"
#include "foundation/bencoding.h"
#include "net/Transports.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "tests/net/net_support.h"

namespace {

// Waits (real time, bounded) for the receive thread.
bool eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A plain datagram socket of the test.
class Sender {
 public:
  Sender() { EXPECT_EQ(os_socket(kOsFamilyV4, false, &fd_), 0); }
  ~Sender() { os_close_socket(fd_, false); }
  void Send(const SockAddr& to, const std::string& bytes) {
    struct sockaddr_storage ss;
    uint32_t len = to.to_v4().to_sockaddr(&ss);
    ASSERT_EQ(os_sendto(fd_, bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<int64_t>(bytes.size()));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What each hook was offered, in order.
struct Offers {
  std::vector<std::string> zrt2, packet, zrt;
  int acks = 0;
};
Offers* g_offers = nullptr;

std::string text(const uint8_t* b, size_t n) { return std::string(reinterpret_cast<const char*>(b), n); }

// The takers of the test: zRT2 and zRT registered in the transport table,
// the core's packet handler as the dispatch hook.
class HooksScope {
 public:
  HooksScope()
      : saved_(udp_get_dispatch_hooks()),
        saved_zrt2_(transport_calls(kTransportZrt2)),
        saved_zrt_(transport_calls(kTransportZrt)) {
    g_offers = &offers;
    TransportCalls zrt2;
    // zRT2 knows its own datagrams by their first bytes here.
    zrt2.datagram = [](const SockAddr&, const uint8_t* b, size_t n) {
      g_offers->zrt2.push_back(text(b, n));
      return text(b, n).rfind("zrt2", 0) == 0;
    };
    transport_register(kTransportZrt2, zrt2);
    UdpDispatchHooks h;
    // The core takes what carries the packet magic.
    h.packet = [](const SockAddr&, const uint8_t* b, size_t n) {
      g_offers->packet.push_back(text(b, n));
      return CheckPacketMagic(b, n) == 1;
    };
    udp_set_dispatch_hooks(h);
    // zRT takes whatever reaches it.
    TransportCalls zrt;
    zrt.datagram = [](const SockAddr&, const uint8_t* b, size_t n) {
      g_offers->zrt.push_back(text(b, n));
      return true;
    };
    zrt.after_datagrams = [] { g_offers->acks++; };
    transport_register(kTransportZrt, zrt);
  }
  ~HooksScope() {
    udp_set_dispatch_hooks(saved_);
    transport_register(kTransportZrt2, saved_zrt2_);
    transport_register(kTransportZrt, saved_zrt_);
    g_offers = nullptr;
  }
  Offers offers;

 private:
  UdpDispatchHooks saved_;
  TransportCalls saved_zrt2_, saved_zrt_;
};

class UdpManager : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    manager_ = std::make_unique<UDPSocketManager>();
    ASSERT_EQ(manager_->bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
    to_ = manager_->bound_address();
    ASSERT_NE(to_.port, 0);
  }
  void Dispatch() {
    NetworkLock lock;
    manager_->dispatch_datagram();
  }
  std::unique_ptr<UDPSocketManager> manager_;
  SockAddr to_;
  Sender sender_;
};

std::string packet() {
  BencEntity d;
  d.init_dict();
  d.set_string("m", "ping");
  Vector<uint8_t> p = BuildPacket(d);
  return std::string(reinterpret_cast<const char*>(p.begin()), size_t(p.size()));
}

}  // namespace

// Each datagram goes to zRT2, then to the core, then to zRT, stopping at the
// first that takes it; the largest datagram read is queued whole, a larger
// one is skipped and the next one still read.
TEST_F(UdpManager, EachDatagramIsOfferedInOrderUntilOneTakesIt) {
  HooksScope hooks;
  const std::string magic = packet(), largest(UDPSocketManager::kReadSize, 'L');
  const std::vector<std::string> sent = {
      "zrt2 data", magic, "foreign", largest, std::string(UDPSocketManager::kReadSize + 1, 'X'), "after"};
  for (const std::string& d : sent) sender_.Send(to_, d);
  ASSERT_TRUE(eventually([&] { return manager_->received() == 5; }));
  Dispatch();
  Offers& o = hooks.offers;
  EXPECT_EQ(o.zrt2, (std::vector<std::string>{"zrt2 data", magic, "foreign", largest, "after"}));
  EXPECT_EQ(o.packet, (std::vector<std::string>{magic, "foreign", largest, "after"}));
  EXPECT_EQ(o.zrt, (std::vector<std::string>{"foreign", largest, "after"}));
  EXPECT_EQ(o.acks, 1);
  EXPECT_EQ(manager_->queued(), 0u);
}

// With the queue full, new datagrams are read and dropped; the next turn of
// the network loop hands on every queued one, and the queue takes datagrams
// again. (The process's own manager, which the loop drains.)
TEST_F(UdpManager, AFullQueueDropsNewDatagramsUntilTheNextTurnDrainsIt) {
  HooksScope hooks;
  UDPSocketManager* m = udp_manager_v4();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
  SockAddr to = m->bound_address();
  uint64_t received = m->received(), dropped = m->dropped();
  m->set_queue_limit(3);
  for (int i = 0; i < 5; i++) sender_.Send(to, "d" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return m->received() + m->dropped() == received + dropped + 5; }));
  EXPECT_EQ(m->queued(), 3u);
  EXPECT_EQ(m->dropped(), dropped + 2);
  nettest::run_turns(1);
  EXPECT_EQ(hooks.offers.zrt, (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_EQ(m->queued(), 0u);
  m->set_queue_limit(UDPSocketManager::kQueueLimit);
  sender_.Send(to, "later");
  ASSERT_TRUE(eventually([&] { return m->queued() == 1; }));
  nettest::run_turns(1);
}

// Only proxied connections allowed and no relay: every datagram is read and
// dropped, nothing is queued, and the thread wakes once per arrival at most
// (a socket left unread would wake it without end).
TEST_F(UdpManager, WithOnlyProxiedConnectionsDatagramsAreReadAndDropped) {
  manager_->set_only_proxied(true);
  for (int i = 0; i < 20; i++) sender_.Send(to_, "direct " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return manager_->dropped() == 20; }));
  EXPECT_EQ(manager_->queued(), 0u);
  EXPECT_EQ(manager_->received(), 0u);
  EXPECT_LE(manager_->wakeups(), 20u);
  EXPECT_EQ(manager_->send_to("x", 1, to_, nullptr), -1);
}

// Raw sends: to an address they leave; with a host name (no relay resolves
// one) they fail.
TEST_F(UdpManager, RawSendsReachTheOtherManager) {
  HooksScope hooks;
  UDPSocketManager other;
  ASSERT_EQ(other.bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
  EXPECT_TRUE(other.send(to_, nullptr, "hello", 5));
  EXPECT_EQ(other.send_to("hello", 5, to_, "example.org"), -1);
  ASSERT_TRUE(eventually([&] { return manager_->received() == 1; }));
  Dispatch();
  EXPECT_EQ(hooks.offers.zrt, std::vector<std::string>{"hello"});
}

// Binding again moves the socket; closing ends the receive thread and the
// port; a closed manager bound again receives again.
TEST_F(UdpManager, RebindingMovesTheSocketAndClosingEndsTheThreadUntilTheNextBind) {
  ASSERT_EQ(manager_->bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
  to_ = manager_->bound_address();
  sender_.Send(to_, "moved");
  ASSERT_TRUE(eventually([&] { return manager_->received() == 1; }));
  EXPECT_TRUE(manager_->receive_thread_running());
  manager_->close_socket();
  EXPECT_FALSE(manager_->receive_thread_running());
  EXPECT_EQ(manager_->queued(), 0u);
  EXPECT_EQ(manager_->fd(), -1);
  ASSERT_EQ(manager_->bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
  sender_.Send(manager_->bound_address(), "again");
  EXPECT_TRUE(eventually([&] { return manager_->received() == 2; }));
  EXPECT_TRUE(manager_->receive_thread_running());
  EXPECT_TRUE(manager_->paced().running());
}
