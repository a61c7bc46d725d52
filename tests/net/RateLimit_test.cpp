// Rate limits: how much a socket may send now, which traffic records count a
// byte, how the 50 ms ticks share the channels' limits out as allowances,
// and what the second tick makes of the counts. Tables over the tick
// functions; the sockets are plain views, the channels real ones.
#include "net/RateLimit.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/BandwidthChannel.h"
#include "net/NetworkConfig.h"
#include "net/network.h"
#include "runtime/settings.h"

namespace {

// A linked channel that leaves the list with the test.
std::unique_ptr<BandwidthChannel> channel(int64_t send_limit, int64_t receive_limit) {
  auto c = std::make_unique<BandwidthChannel>();
  c->send_limit = send_limit;
  c->receive_limit = receive_limit;
  NetworkLock lock;
  c->link();
  return c;
}

// A socket with a send and receive weight of 100, as the framed sockets have.
struct Sock {
  RateRecord rate;
  RateSocket view;
  Sock() {
    rate.send_weight = 100;
    rate.receive_weight = 100;
    view.rate = &rate;
  }
  Sock(const Sock&) = delete;
  ~Sock() { rate.remove_all_channels(); }
};

class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = network_get_config();
    limit_local_ = g_settings.rate_limit_local_peers;
    ratelimit_zrt_ = g_settings.net_ratelimit_zrt;
    traffic_stats_reset();
  }
  void TearDown() override {
    network_set_config(config_);
    g_settings.rate_limit_local_peers = limit_local_;
    g_settings.net_ratelimit_zrt = ratelimit_zrt_;
  }
  void SetCountOverhead(bool on) {
    NetworkConfig c = network_get_config();
    c.count_overhead = on;
    network_set_config(c);
  }

  void tick_send(std::vector<Sock*> socks, int64_t t = 50) {
    std::vector<RateSocket> views;
    for (Sock* s : socks) views.push_back(s->view);
    NetworkLock lock;
    rate_share_send(views.data(), views.size(), t);
    for (size_t i = 0; i < socks.size(); i++) socks[i]->view = views[i];
  }
  void tick_receive(std::vector<Sock*> socks, int64_t t = 50) {
    std::vector<RateSocket> views;
    for (Sock* s : socks) views.push_back(s->view);
    NetworkLock lock;
    rate_share_receive(views.data(), views.size(), t);
    for (size_t i = 0; i < socks.size(); i++) socks[i]->view = views[i];
  }
  void tick_second(std::vector<Sock*> socks, int64_t t = 1000) {
    std::vector<RateSocket> views;
    for (Sock* s : socks) views.push_back(s->view);
    NetworkLock lock;
    rate_measure_second(views.data(), views.size(), t, 0);
    for (size_t i = 0; i < socks.size(); i++) socks[i]->view = views[i];
  }

 private:
  NetworkConfig config_;
  bool limit_local_ = false;
  bool ratelimit_zrt_ = true;
};

}  // namespace

TEST_F(RateLimitTest, AllowedSendAmount) {
  struct Row {
    const char* what;
    uint8_t flags;
    int64_t fixed;
    int64_t allowance;
    int64_t sent;
    int64_t queued;
    int64_t allowed;
  } rows[] = {
      {"not limited: everything", 0, 0, 0, 0, 100000, 100000},
      {"whole segments of the allowance", kRateSendLimited, 0, 5000, 0, 100000, 4380},
      {"allowance beyond the queue", kRateSendLimited, 0, 50000, 0, 3000, 2920},
      {"sent counts against it", kRateSendLimited, 0, 5000, 2000, 100000, 2920},
      {"less than a segment left", kRateSendLimited, 0, 1459, 0, 100000, 0},
      {"a debt", kRateSendLimited, 0, -300, 0, 100000, 0},
      {"small queue covered", kRateSendLimited, 0, 200, 0, 150, 150},
      {"small queue not covered", kRateSendLimited, 0, 100, 0, 150, 0},
      {"fixed rate below a segment", kRateSendLimited, 10000, 500, 0, 100000, 500},
      {"fixed rate, part used", kRateSendLimited, 10000, 500, 400, 100000, 100},
      {"fixed rate used up", kRateSendLimited, 10000, 500, 500, 100000, 0},
      {"fixed rate, small queue", kRateSendLimited, 10000, 500, 0, 150, 150},
      {"fixed rate before its first tick", 0, 10000, 100, 0, 150, 100},
  };
  for (const Row& r : rows) {
    RateRecord rec;
    rec.flags = r.flags;
    rec.fixed_send_rate = r.fixed;
    rec.send_allowance = r.allowance;
    rec.sent_this_second = r.sent;
    EXPECT_EQ(rate_allowed_send(rec, r.queued), r.allowed) << r.what;
  }

  // Reading pauses only while throttled with this second's allowance used.
  RateRecord rec;
  rec.receive_allowance = 1000;
  rec.received_this_second = 1000;
  EXPECT_FALSE(rate_receive_exhausted(rec));
  EXPECT_EQ(rate_receive_room(rec), INT64_MAX);
  rec.flags |= kRateReceiveThrottled;
  EXPECT_TRUE(rate_receive_exhausted(rec));
  EXPECT_EQ(rate_receive_room(rec), 0);
  rec.received_this_second = 400;
  EXPECT_FALSE(rate_receive_exhausted(rec));
  EXPECT_EQ(rate_receive_room(rec), 600);
}

// Before its first tick a new socket under a send limit sends only what its
// starting allowance covers (a few handshake bytes), not a whole file.
TEST_F(RateLimitTest, ANewLimitedSocketWaitsForItsFirstShare) {
  auto limited = channel(256 * 1024, 0);
  auto open = channel(0, 0);
  struct Row {
    const char* what;
    BandwidthChannel* channel;
    uint8_t weight;
    bool waits;
  } rows[] = {
      {"a channel with a send limit", limited.get(), 1, true},
      {"no send limit", open.get(), 1, false},
      {"no weight in the sharing", limited.get(), 0, false},
  };
  for (const Row& r : rows) {
    RateRecord rec;
    rec.send_weight = r.weight;
    rec.add_channel(r.channel);
    rate_start_send_limited(rec);
    const int64_t file = 4 << 20;
    EXPECT_EQ(rate_allowed_send(rec, file) < file, r.waits) << r.what;
    EXPECT_EQ(rate_allowed_send(rec, 300), 300) << r.what;
    rec.remove_all_channels();
  }
}

TEST_F(RateLimitTest, TrafficRecordsCountByTheSocketsKind) {
  struct Row {
    const char* what;
    uint8_t flags;
    bool rate_limited;
    int64_t fixed;
    int64_t up[6];    // bytes counted per record after sending 10
    int64_t down[6];  // after receiving 10
  } rows[] = {
      {"wide-area connection, limited",
       kRateConnectionTraffic | kRateWideArea,
       true,
       0,
       {10, 10, 10, 0, 10, 0},
       {10, 10, 10, 0, 10, 0}},
      {"fixed rate", kRateConnectionTraffic | kRateWideArea, true, 5000, {0, 10, 10, 0, 10, 0}, {10, 10, 10, 0, 10, 0}},
      {"local, not limited", kRateConnectionTraffic, false, 0, {0, 10, 10, 0, 0, 10}, {0, 10, 10, 0, 0, 10}},
      {"web server connection", 0, false, 0, {0, 0, 10, 10, 0, 10}, {0, 0, 10, 0, 0, 10}},
  };
  for (const Row& r : rows) {
    traffic_stats_reset();
    RateRecord rec;
    rec.flags = r.flags;
    rec.fixed_send_rate = r.fixed;
    rate_count_sent(rec, 10, r.rate_limited, false, false);
    rate_count_received(rec, 10, r.rate_limited, false, false);
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(traffic_stats(i + 1)->uploaded, r.up[i]) << r.what << " record " << i + 1;
      EXPECT_EQ(traffic_stats(i + 1)->downloaded, r.down[i]) << r.what << " record " << i + 1;
    }
    EXPECT_EQ(rec.sent_this_second, 10);
    EXPECT_EQ(rec.total_received, 10);
  }

  // Carried sockets count only for themselves; overhead only for channels.
  traffic_stats_reset();
  RateRecord rec;
  auto c = channel(0, 0);
  rec.add_channel(c.get());
  rate_count_sent(rec, 7, true, false, true);
  rate_count_received(rec, 7, true, false, true);
  EXPECT_EQ(rec.sent_this_second, 7);
  EXPECT_EQ(rec.received_this_second, 7);
  EXPECT_EQ(traffic_stats(3)->uploaded, 0);
  SetCountOverhead(false);
  rate_count_sent(rec, 64, true, true, false);
  EXPECT_EQ(c->send_used, 0);
  SetCountOverhead(true);
  rate_count_sent(rec, 64, true, true, false);
  rate_count_received(rec, 128, true, true, false);
  EXPECT_EQ(c->send_used, 64);
  EXPECT_EQ(c->receive_used, 128);
  EXPECT_EQ(rec.sent_this_second, 7);
  // Payload of a socket outside the sharing is charged to its channels.
  rec.flags |= kRateChargesChannels;
  rate_count_sent(rec, 1000, false, false, false);
  EXPECT_EQ(c->send_used, 1064);
  rec.remove_all_channels();
}

TEST_F(RateLimitTest, SendTickSharesTheChannelLimit) {
  // Peaks well above the limit, so the share and not the peak decides.
  struct Row {
    const char* what;
    int64_t limit;      // of the one channel
    int senders;        // equal sockets with data queued
    int64_t fixed;      // fixed rate of each (0: none)
    int64_t allowance;  // each socket's allowance after one 50 ms tick
    bool limited;       // flag 0x01 afterwards
  } rows[] = {
      {"fixed 10,000 B/s: 500 per tick", 100000, 1, 10000, 500, true},
      {"fixed rate ignores its channel", 1000, 1, 10000, 500, true},
      {"one sender gets the tick's 5000", 100000, 1, 0, 5000, true},
      {"two equal senders halve it", 100000, 2, 0, 2500, true},
      {"four senders, a quarter each", 100000, 4, 0, 1250, true},
      {"limit 0 is unlimited", 0, 2, 0, 0, false},
  };
  for (const Row& r : rows) {
    auto c = channel(r.limit, 0);
    std::vector<std::unique_ptr<Sock>> socks;
    std::vector<Sock*> all;
    for (int i = 0; i < r.senders; i++) {
      socks.push_back(std::make_unique<Sock>());
      Sock& s = *socks.back();
      s.rate.add_channel(c.get());
      s.rate.send_peak = 1000000;
      s.rate.send_allowance = 0;
      s.rate.fixed_send_rate = r.fixed;
      s.view.queued = 1000000;
      s.view.writable = true;
      all.push_back(&s);
    }
    tick_send(all);
    for (Sock* s : all) {
      EXPECT_EQ(s->rate.send_allowance, r.allowance) << r.what;
      EXPECT_EQ((s->rate.flags & kRateSendLimited) != 0, r.limited) << r.what;
    }
  }
}

TEST_F(RateLimitTest, SendTickAllowanceEdges) {
  auto c = channel(100000, 0);
  struct Row {
    const char* what;
    int64_t allowance, sent, queued, peak;
    bool writable;
    int64_t after;
  } rows[] = {
      // Little queued: 200 stay ready...
      {"idle, nothing left", 0, 0, 0, 1000000, true, 200},
      {"idle, 50 left: 200 left after", 150, 100, 0, 1000000, true, 300},
      // ...and a large unused allowance shrinks by a sixteenth.
      {"idle, 3200 unused", 3200, 0, 0, 1000000, true, 3000},
      {"data but not writable", 700, 0, 5000, 1000000, false, 700},
      {"a debt gets its share even unwritable", -1000, 0, 5000, 1000000, false, 4000},
      {"the peak caps the share", 0, 0, 5000, 20000, true, 1000},
  };
  for (const Row& r : rows) {
    Sock s;
    s.rate.add_channel(c.get());
    s.rate.send_allowance = r.allowance;
    s.rate.sent_this_second = r.sent;
    s.rate.send_peak = r.peak;
    s.view.queued = r.queued;
    s.view.writable = r.writable;
    tick_send({&s});
    EXPECT_EQ(s.rate.send_allowance, r.after) << r.what;
  }

  // A socket that leaves the limits is looked at again.
  Sock s;
  s.rate.add_channel(c.get());
  s.view.queued = 5000;
  s.view.writable = true;
  tick_send({&s});
  EXPECT_TRUE(s.rate.flags & kRateSendLimited);
  c->send_limit = 0;
  tick_send({&s});
  EXPECT_FALSE(s.rate.flags & kRateSendLimited);
  EXPECT_TRUE(s.view.dirty);

  // Unlimited traffic that already used the whole tick's limit leaves the
  // sharing sockets nothing for this tick (not an unlimited allowance).
  c->send_limit = 100000;
  s.rate.send_allowance = 0;
  s.rate.send_peak = 1000000;
  c->send_used = 6000;
  tick_send({&s});
  EXPECT_EQ(s.rate.send_allowance, 0);
  EXPECT_EQ(c->send_used, 0);
  tick_send({&s});
  EXPECT_EQ(s.rate.send_allowance, 5000);
}

TEST_F(RateLimitTest, ZrtSocketsAreLimitedOnlyForTheWideArea) {
  auto c = channel(100000, 0);
  struct Row {
    bool lan, limit_local, ratelimit_zrt, limited;
  } rows[] = {
      {false, false, true, true},
      {true, false, true, false},
      {true, true, true, true},
      {false, false, false, false},
  };
  for (const Row& r : rows) {
    g_settings.rate_limit_local_peers = r.limit_local;
    g_settings.net_ratelimit_zrt = r.ratelimit_zrt;
    Sock s;
    s.rate.add_channel(c.get());
    s.view.over_udp = true;
    s.view.peer_is_lan = r.lan;
    s.view.queued = 5000;
    s.view.writable = true;
    tick_send({&s});
    EXPECT_EQ(s.view.rate_limited, r.limited);
    EXPECT_EQ((s.rate.flags & kRateSendLimited) != 0, r.limited);
    EXPECT_EQ(s.rate.segment_size, 1500);
  }
}

TEST_F(RateLimitTest, ReceiveTick) {
  auto c = channel(0, 100000);
  struct Row {
    const char* what;
    int64_t allowance, received, peak;
    bool readable, blocked;
    int64_t after;
    bool blocked_after;
  } rows[] = {
      {"nothing received, below 200: topped up", 120, 0, 1000000, false, false, 200, false},
      {"a large unused allowance shrinks", 3400, 200, 1000000, false, false, 3200, false},
      {"a readable socket gets its share and reads again", 0, 0, 1000000, true, true, 5000, false},
      {"a debt is paid first", -3000, 0, 1000000, true, true, 2000, false},
      // The peak allows 100 a tick: 100 left is under the floor of 500.
      {"too little left stays blocked", 100, 100, 2000, true, true, 200, true},
  };
  for (const Row& r : rows) {
    Sock s;
    s.rate.add_channel(c.get());
    s.rate.receive_allowance = r.allowance;
    s.rate.received_this_second = r.received;
    s.rate.receive_peak = r.peak;
    s.view.readable = r.readable;
    s.view.receive_blocked = r.blocked;
    tick_receive({&s});
    EXPECT_EQ(s.rate.receive_allowance, r.after) << r.what;
    EXPECT_TRUE(s.rate.flags & kRateReceiveThrottled) << r.what;
    EXPECT_EQ(s.view.receive_blocked, r.blocked_after) << r.what;
    EXPECT_TRUE(s.view.reregister) << r.what;
  }

  // Two readable sockets share the channel; a third, idle one takes none.
  Sock a, b, idle;
  for (Sock* s : {&a, &b, &idle}) {
    s->rate.add_channel(c.get());
    s->rate.receive_peak = 1000000;
    s->rate.receive_allowance = 0;
  }
  a.view.readable = b.view.readable = true;
  tick_receive({&a, &b, &idle});
  EXPECT_EQ(a.rate.receive_allowance, 2500);
  EXPECT_EQ(b.rate.receive_allowance, 2500);
  EXPECT_EQ(idle.rate.receive_allowance, 200);

  // Without a receive limit the throttle goes and a blocked socket is free.
  c->receive_limit = 0;
  a.view.receive_blocked = true;
  tick_receive({&a});
  EXPECT_FALSE(a.rate.flags & kRateReceiveThrottled);
  EXPECT_FALSE(a.view.receive_blocked);
  EXPECT_TRUE(a.view.dirty);
}

TEST_F(RateLimitTest, ReceiveBacklogIsReleasedByTheAllowance) {
  // Bytes a zRT connection or a carrier delivered beyond the allowance wait
  // in the backlog. A carried connection's carrier counted them on the wire
  // already: released, they count for the connection's own rate alone.
  struct Row {
    const char* what;
    bool over_udp;
    bool carried;
    int64_t downloaded;  // in the all-traffic record after the first release
  } rows[] = {
      {"zRT", true, false, 5000},
      {"carried by a tunnel", false, true, 0},
  };
  for (const Row& r : rows) {
    auto c = channel(0, 100000);
    traffic_stats_reset();
    Sock s;
    s.rate.add_channel(c.get());
    s.rate.receive_peak = 1000000;
    s.rate.receive_allowance = 0;
    s.view.over_udp = r.over_udp;
    s.view.carried = r.carried;
    s.view.readable = true;
    s.view.receive_blocked = true;
    s.view.receive_backlog = 8000;
    tick_receive({&s});
    // 5000 of the tick's allowance turn 5000 bytes of backlog into payload.
    EXPECT_EQ(s.view.receive_backlog, 3000) << r.what;
    EXPECT_EQ(s.rate.received_this_second, 5000) << r.what;
    EXPECT_EQ(traffic_stats(3)->downloaded, r.downloaded) << r.what;
    EXPECT_TRUE(s.view.readable) << r.what;
    EXPECT_TRUE(s.view.receive_blocked) << r.what;
    EXPECT_TRUE(s.view.dirty) << r.what;
    s.rate.received_this_second = 0;
    s.rate.receive_allowance = 0;
    tick_receive({&s});
    EXPECT_EQ(s.view.receive_backlog, 0) << r.what;
    EXPECT_FALSE(s.view.readable) << r.what;
    EXPECT_FALSE(s.view.receive_blocked) << r.what;
  }
}

TEST_F(RateLimitTest, SecondTickRatesPeaksAndRecords) {
  Sock s;
  // An idle socket's peaks decay by a tenth a second down to their floors.
  s.rate.receive_peak = 100000;
  s.rate.send_peak = 100000;
  for (int i = 0; i < 3; i++) tick_second({&s});
  EXPECT_EQ(s.rate.receive_peak, 72900);
  EXPECT_EQ(s.rate.send_peak, 72900);
  for (int i = 0; i < 200; i++) tick_second({&s});
  EXPECT_EQ(s.rate.receive_peak, 600);
  EXPECT_EQ(s.rate.send_peak, 120);
  s.view.writable = true;
  s.view.queued = 10;  // something waits to be sent: the send floor is 1000
  tick_second({&s});
  EXPECT_EQ(s.rate.send_peak, 1200);

  // Counts become rates: fast (205 + 51) and slow (247 + 9) averages out of
  // 256; over a 500 ms second the counts are doubled.
  s.rate.received_this_second = 5120;
  s.rate.sent_this_second = 2560;
  s.rate.receive_allowance = 6000;
  tick_second({&s}, 500);
  EXPECT_EQ(s.rate.receive_rate_fast, 10240 * 51 / 256);
  EXPECT_EQ(s.rate.receive_rate_slow, 10240 * 9 / 256);
  EXPECT_EQ(s.rate.receive_rate_transfer, 10240 * 9 / 256);
  EXPECT_EQ(s.rate.receive_peak, 12288);
  EXPECT_EQ(s.rate.send_rate_fast, 5120 * 51 / 256);
  EXPECT_EQ(s.rate.receive_allowance, 6000 - 5120);
  EXPECT_EQ(s.rate.received_this_second, 0);
  EXPECT_EQ(s.rate.sent_this_second, 0);

  // A record's rate follows an eighth of the way to the new one; its peak
  // falls by a 512th.
  traffic_stats_reset();
  TrafficStats* all = traffic_stats(3);
  all->uploaded = 80000;
  tick_second({});
  EXPECT_EQ(all->upload_rate, 10000);
  EXPECT_EQ(all->upload_peak, 10000);
  tick_second({});
  EXPECT_EQ(all->upload_rate, 8750);
  EXPECT_EQ(all->upload_peak, 10000 - (10000 + 511) / 512);
}

TEST(BandwidthChannel, ListLinksAndAttachments) {
  auto a = std::make_unique<BandwidthChannel>();
  auto b = std::make_unique<BandwidthChannel>();
  {
    NetworkLock lock;
    a->link();
    b->link();
    a->link();  // twice changes nothing
    EXPECT_EQ(BandwidthChannel::list_head(), b.get());
    EXPECT_EQ(b->next, a.get());
    b->unlink();
    EXPECT_EQ(BandwidthChannel::list_head(), a.get());
    EXPECT_FALSE(b->is_linked());
  }
  RateRecord r;
  EXPECT_TRUE(r.add_channel(a.get()));
  EXPECT_FALSE(r.add_channel(a.get()));
  EXPECT_EQ(a->ref_count.load(), 1);
  BandwidthChannel more[5];
  for (BandwidthChannel& m : more) r.add_channel(&m);
  EXPECT_EQ(r.channel_count, RateRecord::kMaxChannels);
  EXPECT_EQ(more[4].ref_count.load(), 0);
  r.remove_all_channels();
  EXPECT_EQ(a->ref_count.load(), 0);
  EXPECT_EQ(r.channel_count, 0);
  a.reset();  // leaves the list as it goes
  NetworkLock lock;
  for (BandwidthChannel* c = BandwidthChannel::list_head(); c; c = c->next) EXPECT_NE(c, b.get());
}
