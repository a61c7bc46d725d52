// Request channels between two devices in one process over loopback, with
// the real folder handshake: the accepting side routes each channel to the
// folder whose key the handshake proved, messages flow both ways in order,
// every way a channel ends reaches its user exactly as an empty message
// (or, after Shutdown, not at all), a stranger gets only a small first
// frame, a connection is not read while its messages wait, and a managed
// folder's direct request carries messages but never reports itself
// connected (its merges run only inside tunnels).
#include "sync/SyncTcpReq.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncEncryptHandler.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "net/IncomingConnectionGate.h"
#include "net/NetworkConfig.h"
#include "net/UDPSocketManager.h"
#include "net/ZRT2Socket.h"
#include "net/ZRT2Transport.h"
#include "net/ZRTSocket.h"
#include "net/ZRTTransport.h"
#include "runtime/CoreLock.h"
#include "sync/RequestMessage.h"
#include "sync/SyncDiscovery.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback_port.h"
#include "tests/crypto/test_certificates.h"
#include "tests/sync/request_support.h"

using nettest::run_turns;
using nettest::run_until;
using reqtest::message;
using reqtest::User;

namespace {

constexpr uint32_t kNewPeer = 0x0104001B;  // reads compressed messages

std::shared_ptr<FolderKey> new_folder_key() { return CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str()); }

std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// A folder this device serves: its discovery routes accepted channels to
// `user`.
struct Served {
  explicit Served(std::shared_ptr<FolderKey> k)
      : key(std::move(k)), discovery(std::make_unique<SyncDiscovery>(key, user)) {}
  std::shared_ptr<FolderKey> key;
  std::shared_ptr<User> user = std::make_shared<User>();
  std::unique_ptr<SyncDiscovery> discovery;
};

class RequestChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    reqtest::start_sync_thread();
    ASSERT_TRUE(port_.ok());
  }
  void TearDown() override {
    // Whatever is still open goes, and the sync thread hears the rest.
    {
      NetworkLock lock;
      if (client_cell_) static_cast<SyncTcpReq*>(client_cell_)->Cancel();
    }
    run_until([] { return false; }, 100);
  }

  // An outgoing request with `key` to the peer port, remembered (weakly) as
  // the test's client.
  SyncTcpReq* Open(const std::shared_ptr<FolderKey>& key, uint32_t version = kNewPeer, const SockAddr* to = nullptr,
                   int32_t transport = kTransportTcp) {
    SyncTcpReq* r = SyncTcpReq::CreateForDevice(client_, key, PeerID(), version);
    {
      NetworkLock lock;
      client_cell_ = r;
      r->set_owner_cell(&client_cell_);
    }
    r->Connect(to ? *to : port_.address(), transport);
    return r;
  }
  bool ClientGone() {
    NetworkLock lock;
    return client_cell_ == nullptr;
  }
  // The client's handshake has ended, so the accepting side has looked its
  // folder up.
  bool ClientEstablished() {
    NetworkLock lock;
    if (!client_cell_) return false;
    EncryptHandler* h = static_cast<SyncTcpReq*>(client_cell_)->encryption_handler();
    return h && h->IsEstablished();
  }

  reqtest::PeerPort port_;
  std::shared_ptr<User> client_ = std::make_shared<User>();
  void* client_cell_ = nullptr;
};

}  // namespace

// The first registered discovery of the share id gets the channel; others,
// of other folders or registered later, hear nothing. The answer goes back
// on the same channel.
TEST_F(RequestChannel, AnAcceptedChannelGoesToTheFolderItsKeyNames) {
  Served other(new_folder_key());
  auto key = new_folder_key();
  Served first(key), second(key);
  first.user->on_message = [](SyncTcpReq* r, BencEntity&) { r->SendMessage(message("pong")); };

  SyncTcpReq* r = Open(CreateUnmanagedFolderKey(key->GetSecret()->GetText().c_str()));
  r->SendMessage(message("ping"));
  ASSERT_TRUE(run_until([&] { return client_->Count("m=pong") == 1; }));
  EXPECT_EQ(first.user->Heard(), std::vector<std::string>{"m=ping"});
  EXPECT_TRUE(second.user->Heard().empty());
  EXPECT_TRUE(other.user->Heard().empty());
  EXPECT_EQ(client_->Heard(), (std::vector<std::string>{"connected", "m=pong"}));
  EXPECT_FALSE(r->IsEncryptedStoragePeer());
  Vector<uint8_t> share = key->GetShareId();
  EXPECT_EQ(SyncDiscovery::FindByShare(share.begin(), size_t(share.size())), first.discovery.get());
  EXPECT_EQ(SyncDiscovery::FindByShare(share.begin(), size_t(share.size()) - 1), nullptr);
}

// The owner of a direct managed request (a folder would start a merge on
// it) never hears "connected"; the channel itself still works, which is
// how such a connection turns into a tunnel.
TEST_F(RequestChannel, ADirectRequestOfAManagedFolderNeverReportsConnected) {
  auto root = tls_test::make_root("folder");
  Served served(tls_test::managed_key(root, "server"));
  served.user->on_message = [](SyncTcpReq* r, BencEntity&) { r->SendMessage(message("pong")); };
  SyncTcpReq* r = Open(tls_test::managed_key(root, "client"));
  r->SendMessage(message("ping"));
  ASSERT_TRUE(run_until([&] { return client_->Count("m=pong") == 1; }));
  EXPECT_EQ(served.user->Heard(), std::vector<std::string>{"m=ping"});
  EXPECT_EQ(client_->Heard(), std::vector<std::string>{"m=pong"});
}

// Hundreds of messages each way, some large enough to be compressed and
// some not, arrive complete and in order.
TEST_F(RequestChannel, ManyMessagesBothWaysArriveInOrder) {
  Served served(new_folder_key());
  constexpr int kCount = 300;
  auto body = [](int i) { return i % 10 == 0 ? random_text(50000, i) : std::to_string(i); };
  served.user->on_message = [&](SyncTcpReq* r, BencEntity& m) {
    if (std::string(m.get_string("m").c_str()) != "0") return;
    for (int i = 0; i < kCount; i++) r->SendMessage(message(std::to_string(i).c_str(), "b", body(i)));
  };
  std::vector<std::string> bodies;
  client_->on_message = [&](SyncTcpReq*, BencEntity& m) { bodies.push_back(m.get_string("b").c_str()); };
  SyncTcpReq* r = Open(served.key);
  for (int i = 0; i < kCount; i++) r->SendMessage(message(std::to_string(i).c_str(), "b", body(i)));
  ASSERT_TRUE(run_until(
      [&] { return served.user->Heard().size() == size_t{kCount} && client_->Heard().size() == kCount + 1u; }, 20000));
  std::vector<std::string> expect;
  for (int i = 0; i < kCount; i++) expect.push_back("m=" + std::to_string(i));
  EXPECT_EQ(served.user->Heard(), expect);
  expect.insert(expect.begin(), "connected");
  EXPECT_EQ(client_->Heard(), expect);
  ASSERT_EQ(bodies.size(), size_t{kCount});
  for (int i = 0; i < kCount; i++) ASSERT_EQ(bodies[i], body(i)) << i;
}

// The folder went away after the handshake had found it: the first message
// finds no one to route to, the channel is closed with the "callback is not
// valid" line, and the device that opened it hears its end.
TEST_F(RequestChannel, AChannelNoFolderTakesIsClosedAndTheOpenerHearsTheEnd) {
  auto served = std::make_unique<Served>(new_folder_key());
  LogCapture log;
  Open(served->key);
  ASSERT_TRUE(run_until([&] { return ClientEstablished(); }));
  std::shared_ptr<User> gone_user = served->user;
  served.reset();
  {
    NetworkLock lock;
    static_cast<SyncTcpReq*>(client_cell_)->SendMessage(message("hello"));
  }
  ASSERT_TRUE(run_until([&] { return client_->Count("end") == 1; }));
  EXPECT_EQ(log.Count("]: callback is not valid"), 1);
  EXPECT_TRUE(gone_user->Heard().empty());
  EXPECT_EQ(client_->Heard(), (std::vector<std::string>{"connected", "end"}));
}

// Idle requests end after 30 seconds on the injected clock; each user hears
// one empty message. The clock is frozen before the last message, so the
// seconds counted are exactly those since the channel's last activity; they
// stop at the turn whose time-out closes the client's socket, not when the
// sync thread gets round to telling the user.
TEST_F(RequestChannel, AnIdleRequestEndsWithAnEmptyMessage) {
  Served served(new_folder_key());
  SyncTcpReq* r = Open(served.key);
  ASSERT_TRUE(run_until([&] { return ClientEstablished(); }));

  FakeClock clock;
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  // Only a stuck run reaches this bound.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto turn_until = [&](const std::function<bool()>& done) {
    while (std::chrono::steady_clock::now() < deadline) {
      {
        NetworkLock lock;
        if (done()) return true;
      }
      network_loop_turn(&loop, 5);
    }
    return false;
  };
  {
    NetworkLock lock;
    r->SendMessage(message("once"));
  }
  ASSERT_TRUE(turn_until([&] { return served.user->Count("m=once") == 1; }));

  auto client_timed_out = [&] { return !client_cell_ || static_cast<SyncTcpReq*>(client_cell_)->error() != 0; };
  int seconds = 0;
  while (seconds < 40) {
    {
      NetworkLock lock;
      if (client_timed_out()) break;
    }
    clock.advance_seconds(1);
    seconds++;
    network_loop_turn(&loop, 5);
  }
  EXPECT_GE(seconds, 30);
  EXPECT_LE(seconds, 32);
  EXPECT_TRUE(turn_until([&] { return client_->Count("end") == 1 && served.user->Count("end") == 1; }));
  EXPECT_EQ(client_->Heard(), (std::vector<std::string>{"connected", "end"}));
  EXPECT_EQ(served.user->Heard(), (std::vector<std::string>{"m=once", "end"}));
}

// Shutdown right after a send: the message still leaves (it waited for the
// connection), and nothing reaches the user afterwards, not the answer and
// not the end.
TEST_F(RequestChannel, ShutdownStillSendsWhatIsQueuedAndDeliversNothingMore) {
  Served served(new_folder_key());
  served.user->on_message = [](SyncTcpReq* r, BencEntity&) {
    r->SendMessage(message("answer"));
    NetworkLock lock;
    r->close_when_sent();
  };
  SyncTcpReq* r = Open(served.key);
  r->SendMessage(message("last"));
  r->Shutdown();
  EXPECT_TRUE(r->is_shut_down());
  // The client goes once the answer has come and the far side has closed.
  ASSERT_TRUE(run_until([&] { return ClientGone(); }));
  EXPECT_EQ(served.user->Count("m=last"), 1);
  EXPECT_TRUE(client_->Heard().empty());
}

// After "tunnel_accept" the framing stops on both sides: the message is
// delivered, and the bytes behind it stay queued for the tunnel the
// connection becomes.
TEST_F(RequestChannel, AfterTunnelAcceptTheBytesStayForTheTunnel) {
  Served served(new_folder_key());
  std::atomic<bool> accepting_reads{true};
  served.user->on_message = [&](SyncTcpReq* r, BencEntity&) {
    r->SendMessage(message("tunnel_accept"));
    accepting_reads = r->reading_enabled();
    // Not a frame: four bytes of the tunnel's own records.
    r->Send("\x00\x00\x00\x02", 4);
  };
  SyncTcpReq* r = Open(served.key);
  // (Discovery keeps a "tunnel_connect" for itself; any message will do.)
  r->SendMessage(message("open"));
  ASSERT_TRUE(run_until([&] {
    NetworkLock lock;
    return client_->Count("m=tunnel_accept") == 1 && !ClientGone() && r->consumable() == 4;
  }));
  NetworkLock lock;
  char rest[4];
  ASSERT_TRUE(r->peek(rest, 4));
  EXPECT_EQ(std::string(rest, 4), std::string("\x00\x00\x00\x02", 4));
  EXPECT_FALSE(r->reading_enabled());
  EXPECT_FALSE(accepting_reads.load());
  EXPECT_EQ(client_->Heard(), (std::vector<std::string>{"connected", "m=tunnel_accept"}));
}

// Compressed payloads that cannot be read: a corrupt stream, and one that
// unpacks to more than a framed message may hold. Either closes the channel
// with the "Unable to uncompress" line, and the user, already reached by a
// first message, hears the end. A large message within the limit arrives
// whole.
TEST_F(RequestChannel, UnreadableCompressedPayloadsCloseTheChannel) {
  const std::string big = random_text(3 << 20, 9);
  std::vector<uint8_t> corrupt;
  {
    int err = 0;
    corrupt = EncodeRequestMessage(message("x", "b", std::string(4000, 'q')), kNewPeer, &err);
    ASSERT_TRUE(IsCompressedPayload(corrupt.data(), corrupt.size()));
    corrupt[corrupt.size() / 2] ^= 0x55;
  }
  struct Case {
    const char* name;
    uint32_t limit_mb;
    std::vector<uint8_t> payload;
    const char* line;
  } cases[] = {
      {"corrupt stream", 32, corrupt, "Unable to uncompress incoming data, err = -3"},
      {"more than the limit", 1, {}, "Unable to uncompress incoming data, err = -5"},
  };
  {
    int err = 0;
    cases[1].payload = EncodeRequestMessage(message("x", "b", std::string((1 << 20) + 1, 'q')), kNewPeer, &err);
    ASSERT_LT(cases[1].payload.size(), size_t{1} << 20);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::ConfigScope limit([&](NetworkConfig& n) { n.max_packet_size_mb = c.limit_mb; });
    Served served(new_folder_key());
    std::atomic<size_t> big_length{0};
    served.user->on_message = [&](SyncTcpReq*, BencEntity& m) {
      size_t n = 0;
      if (m.get_bytes("b", &n) && n > (1u << 20)) big_length = n;
    };
    LogCapture log;
    client_ = std::make_shared<User>();
    SyncTcpReq* r = Open(served.key);
    r->SendMessage(message("first"));
    if (c.limit_mb == 32) r->SendMessage(message("big", "b", big));
    r->SendMessage(c.payload.data(), c.payload.size());
    ASSERT_TRUE(run_until([&] { return served.user->Count("end") == 1 && client_->Count("end") == 1; }));
    std::vector<std::string> expect = {"m=first", "end"};
    if (c.limit_mb == 32) expect.insert(expect.begin() + 1, "m=big");
    EXPECT_EQ(served.user->Heard(), expect);
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(big_length.load(), c.limit_mb == 32 ? big.size() : 0u);
  }
}

namespace {

// A plain TCP connection of the test's own to the peer port.
int raw_connect(const SockAddr& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_storage ss;
  uint32_t len = to.to_sockaddr(&ss);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A connection that has shown no key (here: plain bytes, which no folder
// can ever take) may announce only a small first frame: a longer one closes
// it at once, before anything is allocated for it or its body comes; a small
// one is read as usual (and then finds no folder).
TEST_F(RequestChannel, AStrangerMayAnnounceOnlyASmallFirstFrame) {
  struct Case {
    const char* name;
    uint32_t length;
    bool closed_at_once;
  } cases[] = {
      {"32 MiB", 32u << 20, true},
      {"one over the bound", SyncTcpReq::kUnroutedFrameLimit + 1, true},
      {"a first message's size", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = raw_connect(port_.address());
    ASSERT_GE(fd, 0);
    // The header, then enough bytes (48 in all) that the detector finds no
    // protocol.
    std::string head = {static_cast<char>(c.length >> 24), static_cast<char>(c.length >> 16),
                        static_cast<char>(c.length >> 8), static_cast<char>(c.length)};
    head += std::string(44, 'x');
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    bool closed = run_until([&] { return closed_by_peer(fd); }, 1500);
    EXPECT_EQ(closed, c.closed_at_once);
    close(fd);
  }
  run_turns(5);
  NetworkLock lock;
  EXPECT_EQ(IncomingConnectionGate::Instance().unproven(), 0u);
}

// Over either zRT engine a connection someone opened gets a stranger's
// small receive buffer; once its handshake has shown a folder's key and it is
// routed there, it gets the transport's own, as the opener's has.
TEST_F(RequestChannel, ARoutedZrtConnectionGetsTheWholeReceiveBuffer) {
  const TransportCalls saved = transport_calls(kTransportZrt), saved2 = transport_calls(kTransportZrt2);
  transport_register(kTransportZrt, SyncTcpReq::ZrtTransport());
  transport_register(kTransportZrt2, SyncTcpReq::Zrt2Transport());
  udp_make_managers();
  SockAddr udp;
  {
    NetworkLock lock;
    ASSERT_EQ(udp_manager_v4()->bind(SockAddr::from_ip4(0x7F000001, 0)), 0);
    udp = udp_manager_v4()->bound_address();
  }
  // Both ends are in this process: the buffers of every connection of the
  // engine.
  auto buffers = [](int32_t kind) {
    NetworkLock lock;
    std::vector<size_t> found;
    if (kind == kTransportZrt)
      zrt_transport_context()->sockets.for_each([&](ZRTSocket* s) { found.push_back(s->opt_rcvbuf); });
    else
      for (auto& [key, s] : zrt2_transport_context()->sockets) found.push_back(s->opt_rcvbuf);
    return found;
  };
  const struct {
    const char* name;
    int32_t kind;
    size_t whole;
  } cases[] = {{"zRT", kTransportZrt, 0x100000}, {"zRT2", kTransportZrt2, 0xA00000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(new_folder_key());
    served.user->on_message = [](SyncTcpReq* r, BencEntity&) { r->SendMessage(message("pong")); };
    client_ = std::make_shared<User>();
    SyncTcpReq* r = Open(served.key, kNewPeer, &udp, c.kind);
    r->SendMessage(message("ping"));
    ASSERT_TRUE(run_until([&] { return client_->Count("m=pong") == 1; }));
    EXPECT_EQ(buffers(c.kind), (std::vector<size_t>{c.whole, c.whole}));
    {
      NetworkLock lock;
      if (client_cell_) static_cast<SyncTcpReq*>(client_cell_)->Cancel();
    }
    EXPECT_TRUE(run_until([&] { return buffers(c.kind).empty(); }, 30000));
  }
  transport_register(kTransportZrt, saved);
  transport_register(kTransportZrt2, saved2);
}

// Back-pressure: while the sync thread is busy (here: the test holds the
// core lock) a peer's stream of messages stops being read once a few wait,
// so the messages wait in the peer's buffers, not in this process. Once the
// sync thread runs again every message arrives, in order.
TEST_F(RequestChannel, AConnectionIsNotReadWhileItsMessagesWait) {
  Served served(new_folder_key());
  SyncTcpReq* r = Open(served.key);
  r->SendMessage(message("first"));
  ASSERT_TRUE(run_until([&] { return served.user->Count("m=first") == 1; }));
  SyncTcpReq* accepted = served.user->LastRequest();
  ASSERT_NE(accepted, nullptr);

  constexpr int kCount = 100;
  {
    CoreLock busy;
    for (int i = 0; i < kCount; i++) r->SendMessage(message(std::to_string(i).c_str(), "b", random_text(30000, i)));
    ASSERT_TRUE(run_until([&] { return accepted->reading_held(); }));
    run_until([] { return false; }, 300);
    NetworkLock lock;
    EXPECT_EQ(accepted->waiting_messages(), SyncTcpReq::kMaxWaitingMessages);
    EXPECT_TRUE(accepted->reading_held());
    EXPECT_LT(accepted->received_size(), uint64_t{1} << 20);
  }
  ASSERT_TRUE(run_until([&] { return served.user->Heard().size() == kCount + 1u; }, 20000));
  std::vector<std::string> expect = {"m=first"};
  for (int i = 0; i < kCount; i++) expect.push_back("m=" + std::to_string(i));
  EXPECT_EQ(served.user->Heard(), expect);
  // The last message is heard while it is delivered; it stops waiting just
  // after.
  EXPECT_TRUE(run_until([&] { return accepted->waiting_messages() == 0; }));
  NetworkLock lock;
  EXPECT_FALSE(accepted->reading_held());
}
