// Relay connections against a relay server the test plays as raw bytes on a
// loopback listener: the record limits, records for unknown channels, two
// channels to one far end, closes in both directions, the channel cap, the
// loss of the server, and the send marks.
#include "sync/RelayConnection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/FoundationSettings.h"
#include "net/network.h"
#include "runtime/UsageCounters.h"
#include "tests/net/net_support.h"
#include "transfer/PeerWireConnection.h"

using nettest::Collect;
using nettest::run_turns;
using nettest::run_until;

namespace {

PeerID id_with(uint8_t first, uint8_t last) {
  uint8_t b[20] = {};
  b[0] = first;
  b[19] = last;
  return PeerID(b);
}

std::string record(uint8_t type, const PeerID& peer, uint32_t channel, const std::string& payload = "",
                   size_t total = 0, uint8_t version = 1) {
  if (!total) total = 34 + payload.size();
  std::string r;
  r += static_cast<char>(total >> 8);
  r += static_cast<char>(total & 0xFF);
  r += static_cast<char>(version);
  r += static_cast<char>(type);
  r += std::string(6, '\0');
  r.append(reinterpret_cast<const char*>(peer.data()), PeerID::kSize);
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((channel >> shift) & 0xFF);
  return r + payload;
}

uint32_t channel_of(const std::string& r, size_t at = 0) {
  uint32_t id = 0;
  if (r.size() < at + 34) return 0;
  for (size_t i = 30; i < 34; i++) id = id << 8 | static_cast<uint8_t>(r[at + i]);
  return id;
}

// The device this process opens its channels to.
PeerID g_far;

bool open_to_far(TcpSocket* socket, const SockAddr& relay) {
  return RelayConnection::OpenChannel(relay, g_far, socket);
}

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    network_init();
    own_ = id_with(0x10, 1);
    g_far = id_with(0x10, 2);
    foundation_settings::set_peer_id(own_.data());
    saved_ = transport_calls(kTransportRelay);
    TransportCalls calls;
    calls.connect = open_to_far;
    transport_register(kTransportRelay, calls);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    relay_ = SockAddr::from_ip4(0x7F000001, ntohs(a.sin_port));
  }
  void TearDown() override {
    {
      NetworkLock lock;
      for (TcpSocket* s : carried_)
        if (s->state() != kTcpClosed) s->disconnect();
    }
    run_turns(3);
    if (server_ >= 0) close(server_);
    server_ = -1;
    unread_.clear();
    run_until([] { return RelayConnection::LiveCount() == 0; }, 1000);
    close(listener_);
    transport_register(kTransportRelay, saved_);
  }

  // A channel this device opens; answers its id once its connect arrived
  // (the first channel also brings the connection and its register record).
  Collect* OpenChannel(uint32_t* id) {
    auto* c = new Collect;
    carried_.push_back(c);
    {
      NetworkLock lock;
      c->add_flags(kSockRelayed);
      c->connect(relay_);
      EXPECT_EQ(c->state(), kTcpRelayConnecting);
    }
    if (server_ < 0) {
      EXPECT_TRUE(run_until([&] {
        server_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return server_ >= 0;
      }));
      EXPECT_EQ(Receive(34), record(1, own_, 0));
    }
    std::string connect = Receive(34);
    EXPECT_EQ(connect.substr(0, 34 - 4), record(2, g_far, 0).substr(0, 30));
    *id = channel_of(connect);
    return c;
  }
  Collect* Connected(uint32_t* id) {
    Collect* c = OpenChannel(id);
    Send(record(3, g_far, *id));
    EXPECT_TRUE(run_until([&] { return c->connected; }));
    return c;
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(send(server_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next `want` bytes the relay connection wrote, after turning the
  // loop until they came; with 0, whatever comes in a short while.
  std::string Receive(size_t want) {
    char buf[8192];
    run_until(
        [&] {
          ssize_t n;
          while ((n = recv(server_, buf, sizeof buf, MSG_DONTWAIT)) > 0) unread_.append(buf, static_cast<size_t>(n));
          return want && unread_.size() >= want;
        },
        want ? 5000 : 200);
    size_t n = want ? std::min(want, unread_.size()) : unread_.size();
    std::string got = unread_.substr(0, n);
    unread_.erase(0, n);
    return got;
  }
  // The server saw its connection end.
  bool ServerSawEnd() {
    return run_until([&] {
      char buf[4096];
      ssize_t n;
      while ((n = recv(server_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      return n == 0;
    });
  }

  PeerID own_;
  SockAddr relay_;
  TransportCalls saved_;
  int listener_ = -1;
  int server_ = -1;
  std::string unread_;
  std::vector<TcpSocket*> carried_;
};

}  // namespace

TEST_F(RelayFixture, RecordsAtAndBeyondTheLimits) {
  static const std::string kMax(1499 - 34, 'm');
  struct Case {
    const char* name;
    std::string (*bytes)(uint32_t channel);
    std::string delivered;  // what the channel receives
    std::string answer;     // what the relay connection answers (tag)
    bool ends;              // the relay connection ends
  };
  const Case cases[] = {
      {"an empty data record", [](uint32_t c) { return record(4, g_far, c); }, "", "", false},
      {"the longest record, 1499 bytes", [](uint32_t c) { return record(4, g_far, c, kMax); }, kMax, "", false},
      {"a data record split in three writes", [](uint32_t c) { return record(4, g_far, c, "abc"); }, "abc", "", false},
      {"a length of 20", [](uint32_t c) { return record(4, g_far, c, "", 20); }, "", "", true},
      {"a length of 1500", [](uint32_t c) { return record(4, g_far, c, std::string(1500 - 34, 'x')); }, "", "", true},
      {"version 2", [](uint32_t c) { return record(4, g_far, c, "abc", 0, 2); }, "", "", true},
      {"data for a channel that does not exist", [](uint32_t c) { return record(4, g_far, c + 1, "zz"); }, "", "close",
       false},
      {"data for the channel id under another far end", [](uint32_t c) { return record(4, id_with(0x10, 9), c, "zz"); },
       "", "close other", false},
      {"a close for a channel that does not exist", [](uint32_t c) { return record(5, g_far, c + 1); }, "", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t relayed = usage_total(UsageCounter::kRelay);
    uint32_t id = 0;
    Collect* channel = Connected(&id);
    std::string bytes = k.bytes(id);
    if (std::string(k.name).find("split") != std::string::npos) {
      Send(bytes.substr(0, 3));
      run_turns(2);
      Send(bytes.substr(3, 30));
      run_turns(2);
      Send(bytes.substr(33));
    } else {
      Send(bytes);
    }
    if (k.ends) {
      EXPECT_TRUE(ServerSawEnd());
      NetworkLock lock;
      EXPECT_EQ(channel->state(), kTcpRemoteClosed);
    } else {
      // An unknown far end's channel is not this one: a record behind it
      // shows the stream went on.
      Send(record(4, g_far, id, "!"));
      ASSERT_TRUE(run_until([&] { return channel->got.size() == k.delivered.size() + 1; }));
      NetworkLock lock;
      EXPECT_EQ(channel->got, k.delivered + "!");
      EXPECT_EQ(channel->state(), kTcpConnected);
    }
    std::string answer = k.ends ? "" : Receive(0);
    if (k.answer == "close")
      EXPECT_EQ(answer, record(5, g_far, id + 1));
    else if (k.answer == "close other")
      EXPECT_EQ(answer, record(5, id_with(0x10, 9), id));
    else
      EXPECT_EQ(answer, "");
    // Every byte read counts as relayed.
    EXPECT_GE(usage_total(UsageCounter::kRelay) - relayed, bytes.size());
    TearDown();
    carried_.clear();
    SetUp();
  }
}

TEST_F(RelayFixture, TwoChannelsToOneFarEndStayApartAndCloseEachOther) {
  uint32_t a_id = 0, b_id = 0;
  Collect* a = Connected(&a_id);
  Collect* b = Connected(&b_id);
  ASSERT_NE(a_id, b_id);
  Send(record(4, g_far, b_id, "to b") + record(4, g_far, a_id, "to a"));
  ASSERT_TRUE(run_until([&] { return a->got.size() == 4 && b->got.size() == 4; }));
  EXPECT_EQ(a->got, "to a");
  EXPECT_EQ(b->got, "to b");
  // What each channel writes leaves as data records of its own id, at most
  // 1400 bytes each, and is counted as relayed.
  const uint64_t relayed = usage_total(UsageCounter::kRelay);
  std::string big(5000, 'q');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  {
    NetworkLock lock;
    a->write(big.data(), big.size());
    b->write("b!", 2);
  }
  std::string out = Receive(big.size() + 2 + 5 * 34);
  std::string to_a, to_b;
  for (size_t at = 0; at + 34 <= out.size();) {
    size_t total = static_cast<uint8_t>(out[at]) << 8 | static_cast<uint8_t>(out[at + 1]);
    EXPECT_EQ(out[at + 3], 4);
    EXPECT_LE(total - 34, 1400u);
    EXPECT_EQ(out.substr(at + 10, 20), std::string(reinterpret_cast<const char*>(g_far.data()), 20));
    (channel_of(out, at) == a_id ? to_a : to_b) += out.substr(at + 34, total - 34);
    at += total;
  }
  EXPECT_TRUE(to_a == big);
  EXPECT_EQ(to_b, "b!");
  EXPECT_EQ(usage_total(UsageCounter::kRelay) - relayed, out.size());
  // The far end closes a: it hears of it, b does not, and a's end then sends
  // nothing when it goes.
  Send(record(5, g_far, a_id));
  ASSERT_TRUE(run_until([&] { return a->state() == kTcpRemoteClosed; }));
  {
    NetworkLock lock;
    EXPECT_EQ(b->state(), kTcpConnected);
    a->disconnect();
  }
  run_turns(3);
  EXPECT_EQ(Receive(0), "");
  // A channel this side closes first tells the far end.
  {
    NetworkLock lock;
    b->disconnect();
  }
  EXPECT_EQ(Receive(34), record(5, g_far, b_id));
  carried_.clear();
}

TEST_F(RelayFixture, ServerChannelsBecomeIncomingConnectionsUpToTheCap) {
  uint32_t id = 0;
  Connected(&id);
  const int64_t before = PeerWireConnection::incoming_count(kTransportRelay);
  const PeerID other = id_with(0x10, 7);
  std::string connects;
  for (uint32_t i = 1; i <= RelayConnection::kMaxChannels; i++) connects += record(2, other, 1000 + i);
  Send(connects);
  // Each is accepted; the one beyond the cap (this device's own channel
  // counts) is answered with close.
  std::string answers = Receive(34 * RelayConnection::kMaxChannels);
  ASSERT_EQ(answers.size(), 34 * RelayConnection::kMaxChannels);
  for (uint32_t i = 1; i < RelayConnection::kMaxChannels; i++)
    ASSERT_EQ(answers.substr(34 * (i - 1), 34), record(3, other, 1000 + i)) << i;
  EXPECT_EQ(answers.substr(34 * (RelayConnection::kMaxChannels - 1)),
            record(5, other, 1000 + RelayConnection::kMaxChannels));
  EXPECT_EQ(PeerWireConnection::incoming_count(kTransportRelay) - before,
            static_cast<int64_t>(RelayConnection::kMaxChannels - 1));
  // A channel that closes frees a place; a connect for a channel already
  // carried is dropped unanswered.
  Send(record(5, other, 1001) + record(2, other, 1002) + record(2, other, 5000));
  EXPECT_EQ(Receive(34), record(3, other, 5000));
  EXPECT_EQ(Receive(0), "");
}

TEST_F(RelayFixture, TheServersEndClosesEveryChannelAndTheNextChannelReconnects) {
  uint32_t a_id = 0, b_id = 0;
  Collect* a = Connected(&a_id);
  Collect* b = OpenChannel(&b_id);  // still waiting for its accept
  close(server_);
  server_ = -1;
  unread_.clear();
  ASSERT_TRUE(run_until([&] { return a->state() == kTcpRemoteClosed && b->state() == kTcpRemoteClosed; }));
  ASSERT_TRUE(run_until([] { return RelayConnection::LiveCount() == 0; }));
  {
    NetworkLock lock;
    EXPECT_EQ(a->carrier()->GetRemoteAddr(), SockAddr::any());
    EXPECT_STREQ(a->carrier()->GetTransportName(), "None");
  }
  uint32_t c_id = 0;
  Collect* c = Connected(&c_id);  // a new connection, registering again
  NetworkLock lock;
  EXPECT_EQ(c->carrier()->GetRemoteAddr(), relay_);
  EXPECT_STREQ(c->carrier()->GetTransportName(), "TCP");
}

TEST(RelaySendMarks, FollowTheMeasuredRateWithinTheirBounds) {
  struct Case {
    int64_t rate;
    int64_t low, high;
  };
  const Case cases[] = {
      {0, 32768, 65536},
      {200000, 50000, 100000},
      {4 * 1000 * 1000, 524288, 1048576},
      {int64_t{1} << 40, 524288, 1048576},
  };
  for (const Case& k : cases) {
    RelayConnection::Marks m = RelayConnection::SendMarks(k.rate);
    EXPECT_EQ(m.low, k.low) << k.rate;
    EXPECT_EQ(m.high, k.high) << k.rate;
  }
}
