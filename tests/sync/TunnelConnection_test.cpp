// Tunnels over a socket pair whose far end the test writes and reads as raw
// bytes: the record limits, records for unknown channels, channels opened
// from both sides, the channel cap, keep-alives under a fake clock, tunnel
// ids, a held-back channel holding back the tunnel, and runs of data records
// for several channels read together.
#include "sync/TunnelConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "net/kevhandler.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/UsageCounters.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTcpReq.h"
#include "tests/net/net_support.h"
#include "tests/sync/request_support.h"
#include "tests/sync/tunnel_wire_support.h"
#include "transfer/PeerWireConnection.h"

using nettest::Collect;
using nettest::run_turns;
using nettest::run_until;

namespace {

std::string record(uint8_t type, uint32_t channel, const std::string& payload = "", size_t total = 0,
                   uint8_t version = 1) {
  if (!total) total = 8 + payload.size();
  std::string r;
  r += static_cast<char>(total >> 8);
  r += static_cast<char>(total & 0xFF);
  r += static_cast<char>(version);
  r += static_cast<char>(type);
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((channel >> shift) & 0xFF);
  return r + payload;
}

uint32_t channel_of(const std::string& r, size_t at = 0) {
  uint32_t id = 0;
  for (size_t i = 4; i < 8; i++) id = id << 8 | static_cast<uint8_t>(r[at + i]);
  return id;
}

PeerID id_with(uint8_t first, uint8_t last) {
  uint8_t b[20] = {};
  b[0] = first;
  b[19] = last;
  return PeerID(b);
}

// A channel this side opens; counts its connects.
class Channel : public Collect {
 public:
  void on_connect() override {
    Collect::on_connect();
    connects++;
  }
  int connects = 0;
};

class Owner : public TunnelConnectionCallback {
 public:
  void OnTunnelClosed(TunnelConnection* t) override { closed.push_back(t); }
  std::vector<TunnelConnection*> closed;
};

// A tunnel on one end of a socket pair; the test is the far device.
class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    own_ = id_with(0x10, 1);
    foundation_settings::set_peer_id(own_.data());
  }
  void TearDown() override {
    {
      NetworkLock lock;
      for (TcpSocket* s : carried_)
        if (s->state() != kTcpClosed) s->disconnect();
      // A tunnel that ended has told its owner and may be gone already.
      if (tunnel_ && owner_.closed.empty()) tunnel_->Detach();
    }
    run_turns(3);
    if (far_ >= 0) os_close_socket(far_, false);
  }

  // `opened_here`: this device sent "tunnel_connect" (it owns the tunnel).
  TunnelConnection* Open(bool opened_here = true) {
    PeerID remote = id_with(0x10, 2);
    tunnel_ = OpenTunnelOnSocketPair(&owner_, key_, opened_here ? own_ : remote, remote, &far_);
    return tunnel_;
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(send(far_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // What the tunnel wrote, after turning the loop until `want` bytes came
  // (or a short while for nothing).
  std::string Receive(size_t want) {
    std::string got;
    char buf[8192];
    run_until(
        [&] {
          ssize_t n;
          while ((n = recv(far_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
          return want && got.size() >= want;
        },
        want ? 5000 : 200);
    return got;
  }

  // A channel this device opens; answers its id once the open went out.
  Channel* OpenChannel(uint32_t* id) {
    auto* c = new Channel;
    carried_.push_back(c);
    {
      NetworkLock lock;
      SockAddr to = SockAddr::from_ip4(0x7F000001, 1);
      to.scope = tunnel_->id();
      c->add_flags(kSockTunnelled);
      c->connect(to);
      EXPECT_EQ(c->state(), kTcpTunnelConnecting);
    }
    std::string open = Receive(8);
    EXPECT_EQ(open.size(), 8u);
    EXPECT_EQ(open.substr(0, 4), std::string("\x00\x08\x01\x01", 4));
    *id = channel_of(open);
    return c;
  }

  bool Ended() {
    NetworkLock lock;
    return !owner_.closed.empty();
  }

  PeerID own_;
  std::shared_ptr<FolderKey> key_;
  Owner owner_;
  TunnelConnection* tunnel_ = nullptr;
  std::vector<TcpSocket*> carried_;
  int far_ = -1;
};

}  // namespace

TEST_F(TunnelFixture, RecordsAtAndBeyondTheLimits) {
  struct Case {
    const char* name;
    std::string (*bytes)(uint32_t channel);
    std::string delivered;  // what the channel receives
    bool ends;              // the tunnel ends
  };
  static const std::string kMax(1491, 'm');
  const Case cases[] = {
      {"the shortest record: 8 bytes, data without payload", [](uint32_t c) { return record(3, c); }, "", false},
      {"the longest record, 1499 bytes", [](uint32_t c) { return record(3, c, kMax); }, kMax, false},
      {"a data record split in three writes", [](uint32_t c) { return record(3, c, "abc"); }, "abc", false},
      {"a length of 7", [](uint32_t c) { return record(3, c, "", 7); }, "", true},
      {"a length of 1500", [](uint32_t c) { return record(3, c, std::string(1492, 'x')); }, "", true},
      {"version 2", [](uint32_t c) { return record(3, c, "abc", 0, 2); }, "", true},
      {"data for a channel that does not exist", [](uint32_t c) { return record(3, c + 1, "zz"); }, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Open();
    uint32_t id = 0;
    Collect* channel = OpenChannel(&id);
    Send(record(2, id));
    ASSERT_TRUE(run_until([&] { return channel->connected; }));
    std::string bytes = k.bytes(id);
    if (std::string(k.name).find("split") != std::string::npos) {
      Send(bytes.substr(0, 3));
      run_turns(2);
      Send(bytes.substr(3, 5));
      run_turns(2);
      Send(bytes.substr(8));
    } else {
      Send(bytes);
    }
    // A keep-alive behind it shows whether the stream went on.
    Send(record(5, 0));
    if (k.ends) {
      EXPECT_TRUE(run_until([&] { return Ended(); }));
      NetworkLock lock;
      EXPECT_EQ(channel->state(), kTcpRemoteClosed);
    } else {
      run_until([&] { return channel->got.size() >= k.delivered.size() && !k.delivered.empty(); }, 500);
      NetworkLock lock;
      EXPECT_EQ(channel->got, k.delivered);
      EXPECT_TRUE(owner_.closed.empty());
      EXPECT_EQ(channel->state(), kTcpConnected);
    }
    // Nothing is answered: an unknown channel is dropped silently.
    if (!k.ends) {
      EXPECT_EQ(Receive(0), "");
    }
    TearDown();
    owner_.closed.clear();
    carried_.clear();
    tunnel_ = nullptr;
    far_ = -1;
  }
}

TEST_F(TunnelFixture, ChannelsCarryBytesBothWaysAndCloseEachOther) {
  Open();
  uint32_t id = 0;
  Collect* channel = OpenChannel(&id);
  Send(record(2, id));
  ASSERT_TRUE(run_until([&] { return channel->connected; }));
  // A megabyte written at once leaves as data records of at most 1400
  // bytes, all of it, though the tunnel keeps only part of it queued at a
  // time: each time its queue runs empty it takes more from the channel.
  // Time stands still, so no periodic flush helps it along.
  std::string big(1 << 20, 'q');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 1400);
  size_t records = (big.size() + 1399) / 1400;
  const uint64_t direct = usage_total(UsageCounter::kDirect);
  std::string out;
  {
    FakeClock still;
    {
      NetworkLock lock;
      channel->write(big.data(), big.size());
      channel->mark_dirty();
    }
    NetworkLoopClock loop;
    network_loop_clock_start(&loop);
    char buf[65536];
    for (int turn = 0; turn < 2000 && out.size() < big.size() + records * 8; turn++) {
      network_loop_turn(&loop, 5);
      ssize_t n;
      while ((n = recv(far_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  size_t at = 0;
  std::string payload;
  while (at + 8 <= out.size()) {
    size_t total = static_cast<uint8_t>(out[at]) << 8 | static_cast<uint8_t>(out[at + 1]);
    EXPECT_EQ(out[at + 3], 3);
    EXPECT_EQ(channel_of(out, at), id);
    EXPECT_LE(total - 8, 1400u);
    payload += out.substr(at + 8, total - 8);
    at += total;
  }
  EXPECT_EQ(payload.size(), big.size());
  EXPECT_TRUE(payload == big);
  // A tunnel over TCP counts what it writes (and reads) as direct traffic.
  EXPECT_EQ(usage_total(UsageCounter::kDirect) - direct, out.size());
  // The far end's close reaches the channel; its own end then sends no close.
  Send(record(4, id));
  ASSERT_TRUE(run_until([&] { return channel->state() == kTcpRemoteClosed; }));
  {
    NetworkLock lock;
    channel->disconnect();
  }
  run_turns(2);
  EXPECT_EQ(Receive(0), "");
  // A channel this side closes first tells the far end.
  Collect* second = OpenChannel(&id);
  Send(record(2, id));
  ASSERT_TRUE(run_until([&] { return second->connected; }));
  {
    NetworkLock lock;
    second->disconnect();
  }
  EXPECT_EQ(Receive(8), record(4, id));
  carried_.clear();
}

TEST_F(TunnelFixture, RunsOfRecordsForSeveralChannelsReachEachWholeAndInOrder) {
  Open();
  uint32_t a = 0, b = 0;
  Collect* first = OpenChannel(&a);
  Collect* second = OpenChannel(&b);
  Send(record(2, a) + record(2, b));
  ASSERT_TRUE(run_until([&] { return first->connected && second->connected; }));
  // Runs of records for one channel, cut by another channel's, by a record
  // for no channel and by a close; full-size records, so that a run fills
  // more than one read of the tunnel's queue.
  std::string to_a, to_b, wire;
  auto data = [&](uint32_t channel, std::string* sink, char c, size_t n) {
    std::string payload(n, c);
    for (size_t i = 0; i < n; i++) payload[i] = static_cast<char>(c + i % 7);
    *sink += payload;
    wire += record(3, channel, payload);
  };
  for (int i = 0; i < 30; i++) data(a, &to_a, 'a', 1400);
  data(b, &to_b, 'B', 10);
  data(a, &to_a, 'c', 5);
  wire += record(3, 999, "nobody's");
  data(a, &to_a, 'd', 1400);
  data(b, &to_b, 'E', 700);
  wire += record(4, b);
  for (int i = 0; i < 20; i++) data(a, &to_a, 'f', 1391);
  Send(wire);
  ASSERT_TRUE(run_until([&] {
    NetworkLock lock;
    return first->got.size() >= to_a.size() && second->state() == kTcpRemoteClosed;
  }));
  NetworkLock lock;
  EXPECT_TRUE(first->got == to_a);
  EXPECT_EQ(second->got, to_b);
  EXPECT_TRUE(owner_.closed.empty());
}

TEST_F(TunnelFixture, AnOpenBeyondTheChannelCapIsAnsweredWithClose) {
  Open();
  std::string opens;
  for (uint32_t i = 1; i <= TunnelConnection::kMaxChannels + 1; i++) opens += record(1, 1000 + i);
  Send(opens);
  std::string answers = Receive(8 * (TunnelConnection::kMaxChannels + 1));
  ASSERT_EQ(answers.size(), 8 * (TunnelConnection::kMaxChannels + 1));
  for (uint32_t i = 1; i <= TunnelConnection::kMaxChannels; i++)
    ASSERT_EQ(answers.substr(8 * (i - 1), 8), record(2, 1000 + i)) << i;
  EXPECT_EQ(answers.substr(8 * TunnelConnection::kMaxChannels), record(4, 1000 + TunnelConnection::kMaxChannels + 1));
  {
    NetworkLock lock;
    EXPECT_EQ(tunnel_->open_channel_count(), TunnelConnection::kMaxChannels);
  }
  // The tunnel carries on: a channel that closes frees a place.
  Send(record(4, 1001) + record(1, 5000));
  EXPECT_EQ(Receive(8), record(2, 5000));
  EXPECT_TRUE(owner_.closed.empty());
}

TEST_F(TunnelFixture, RecordsForAChannelAlreadyCarriedChangeNothing) {
  Open();
  uint32_t id = 0;
  Channel* ours = OpenChannel(&id);
  Send(record(2, id));
  ASSERT_TRUE(run_until([&] { return ours->connected; }));
  // The accept repeated; the far end's channel 77 opened and accepted as
  // if it were its own; opens of both ids again: only the first open of 77
  // is answered.
  Send(record(2, id) + record(1, 77) + record(2, 77) + record(1, id) + record(1, 77));
  std::string answers = Receive(8);
  answers += Receive(0);
  EXPECT_EQ(answers, record(2, 77));
  NetworkLock lock;
  EXPECT_EQ(ours->connects, 1);
  EXPECT_EQ(ours->state(), kTcpConnected);
  EXPECT_EQ(tunnel_->channel_count(), 2u);
  EXPECT_TRUE(owner_.closed.empty());
}

TEST_F(TunnelFixture, AnIncomingChannelIsToldApartByItsFirstBytes) {
  // The folder the tunnel is for routes request channels to `user`, which
  // answers each one.
  reqtest::start_sync_thread();
  key_ = CreateUnmanagedFolderKey(SyncSecret::GenerateV3().c_str());
  auto user = std::make_shared<reqtest::User>();
  user->on_message = [](SyncTcpReq* r, BencEntity&) { r->SendMessage(reqtest::message("pong")); };
  SyncDiscovery folder(key_, user);
  std::string hello = std::string("\x00\x00\x00\x0c", 4) + "d1:m5:helloe";
  std::string pong = std::string("\x00\x00\x00\x0b", 4) + "d1:m4:ponge";
  std::string classic(
      "\x13"
      "Corvenloft protocol",
      20);
  classic += std::string(8, '\0') + std::string(40, 'h');
  struct Case {
    const char* name;
    std::string first;
    size_t split;  // sent in two records, cut here (0: one record)
    bool request;  // becomes a request channel, else closes
  };
  const Case cases[] = {
      {"a framed request", hello, 0, true},
      {"a request whose first record holds 3 bytes", hello, 3, true},
      {"the classic handshake (no torrent here)", classic, 0, false},
      {"a web request", "get / HTTP/1.0\r\n", 0, false},
  };
  uint32_t channel = 5000;
  Open();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    channel++;
    Send(record(1, channel));
    ASSERT_EQ(Receive(8), record(2, channel));
    if (k.split) {
      Send(record(3, channel, k.first.substr(0, k.split)));
      run_turns(3);
      Send(record(3, channel, k.first.substr(k.split)));
    } else {
      Send(record(3, channel, k.first));
    }
    if (!k.request) {
      // The connection closes, and its channel tells the far end.
      EXPECT_EQ(Receive(8), record(4, channel));
      continue;
    }
    // Every byte reached the request channel: the folder heard the message
    // and its answer comes back on the same channel.
    EXPECT_EQ(Receive(8 + pong.size()), record(3, channel, pong));
  }
  EXPECT_EQ(user->Count("m=hello"), 2);
  EXPECT_GT(PeerWireConnection::incoming_count(kTransportTunnel), 0);
}

TEST_F(TunnelFixture, OnlyTheOpenerSendsKeepAlivesAfterTheQuietTime) {
  for (bool opened_here : {true, false}) {
    SCOPED_TRACE(opened_here ? "opened here" : "accepted here");
    // The clock comes first: the tunnel's activity time is read from it.
    FakeClock clock;
    Open(opened_here);
    auto keep_alive = [&] {
      {
        NetworkLock lock;
        tunnel_->SendKeepAlive();
      }
      run_turns(2);
      char buf[64];
      ssize_t n = recv(far_, buf, sizeof buf, MSG_DONTWAIT);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    clock.advance_seconds(20);
    EXPECT_EQ(keep_alive(), "");
    clock.advance_seconds(1);
    EXPECT_EQ(keep_alive(), opened_here ? record(5, 0) : "");
    // The keep-alive counts as activity; so does any received record, a
    // keep-alive with any channel id among them.
    clock.advance_seconds(20);
    EXPECT_EQ(keep_alive(), "");
    Send(record(5, 77));
    run_turns(3);
    clock.advance_seconds(20);
    EXPECT_EQ(keep_alive(), "");
    clock.advance_seconds(1);
    EXPECT_EQ(keep_alive(), opened_here ? record(5, 0) : "");
    TearDown();
    tunnel_ = nullptr;
    far_ = -1;
    owner_.closed.clear();
  }
}

TEST_F(TunnelFixture, TunnelIdsAreNeverReusedAndAGoneTunnelIsUnreachable) {
  TunnelConnection* first = Open();
  uint32_t first_id;
  {
    NetworkLock lock;
    first_id = first->id();
    EXPECT_EQ(TunnelConnection::FindById(first_id), first);
  }
  TearDown();
  far_ = -1;
  run_turns(2);
  Open();
  NetworkLock lock;
  EXPECT_GT(tunnel_->id(), first_id);
  EXPECT_EQ(TunnelConnection::FindById(first_id), nullptr);
  // A connect through the tunnel that is gone: the network is unreachable.
  auto* c = new Collect;
  carried_.push_back(c);
  SockAddr to = SockAddr::from_ip4(0x7F000001, 1);
  to.scope = first_id;
  c->add_flags(kSockTunnelled);
  c->connect(to);
  EXPECT_EQ(c->error(), kErrNetUnreach);
  EXPECT_EQ(c->state(), kTcpIdle);
}

// A channel that holds back its reading (back-pressure) and lets its queue
// fill holds back the tunnel once kChannelBacklog bytes wait: what the far
// end sends then stays in the buffers between the two. When the channel
// reads on, the tunnel does too and every byte arrives.
TEST_F(TunnelFixture, AHeldBackChannelHoldsBackTheTunnel) {
  struct Stalled : Channel {
    bool on_data() override { return stalled ? false : Channel::on_data(); }
    bool stalled = true;
  };
  Open();
  uint32_t id = 0;
  auto* channel = new Stalled;
  carried_.push_back(channel);
  {
    NetworkLock lock;
    SockAddr to = SockAddr::from_ip4(0x7F000001, 1);
    to.scope = tunnel_->id();
    channel->add_flags(kSockTunnelled);
    channel->connect(to);
  }
  std::string open = Receive(8);
  ASSERT_EQ(open.size(), 8u);
  id = channel_of(open);
  Send(record(2, id));
  ASSERT_TRUE(run_until([&] { return channel->connected; }));
  {
    NetworkLock lock;
    channel->pause_receiving(true);
  }
  // Records of 1400 bytes until the far end's buffers take no more.
  std::string stream;
  for (int i = 0; i < 2000; i++) stream += record(3, id, std::string(1400, static_cast<char>('a' + i % 26)));
  size_t sent = 0;
  run_until(
      [&] {
        ssize_t n = send(far_, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        return sent == stream.size();
      },
      1500);
  {
    NetworkLock lock;
    EXPECT_LT(sent, stream.size());
    EXPECT_TRUE(tunnel_->receiving_paused());
    EXPECT_GE(channel->received_size(), TunnelConnection::kChannelBacklog);
    EXPECT_LT(channel->received_size(), TunnelConnection::kChannelBacklog + 64 * 1024);
    channel->stalled = false;
    channel->pause_receiving(false);
  }
  ASSERT_TRUE(run_until(
      [&] {
        ssize_t n = send(far_, stream.data() + sent, stream.size() - sent, MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        return sent == stream.size() && channel->got.size() == 2000u * 1400u;
      },
      10000));
  NetworkLock lock;
  EXPECT_FALSE(tunnel_->receiving_paused());
}
