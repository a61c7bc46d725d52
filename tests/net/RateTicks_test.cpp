// The loop's rate ticks over real connections: two sockets joined by a
// socket pair, or carried inside another connection as a tunnel's channels
// are, the loop turned on the test thread while a fake clock moves 50 ms a
// turn, so what a limited channel lets through in a second follows from the
// sharing rules alone, with no real time passing.
#include "net/RateTicks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/Clock.h"
#include "net/BandwidthChannel.h"
#include "net/NetworkThread.h"
#include "net/RateLimit.h"
#include "net/VirtualSocket.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "tests/net/net_support.h"

using nettest::Collect;

namespace {

// Stands in for a tunnel: what the sender queues goes to the receiver in
// records of at most 1400 bytes, as far as the sender lets it go.
class Handover : public VirtualSocket {
 public:
  Handover(TcpSocket* from, TcpSocket* to) : VirtualSocket(from), to_(to) {}
  void SendPending() override {
    uint8_t record[1400];
    while (size_t n = socket()->copy_send_queue(record, sizeof record)) to_->push_received(record, n, false);
  }
  SockAddr GetRemoteAddr() const override { return SockAddr::from_ip4(0x7F000001, 1); }
  const char* GetTransportName() const override { return "test"; }

 private:
  TcpSocket* to_;
};

// Two connections joined by a socket pair, or both carried (the sender's
// carrier delivering to the receiver).
struct SocketPair {
  Collect* sender = new Collect;
  Collect* receiver = new Collect;
  explicit SocketPair(bool carried = false) {
    NetworkLock lock;
    if (carried) {
      sender->attach_carrier(std::make_unique<Handover>(sender, receiver), kSockTunnelled);
      receiver->attach_carrier(std::make_unique<Handover>(receiver, sender), kSockTunnelled);
      return;
    }
    int fds[2];
    EXPECT_EQ(os_socketpair(fds), 0);
    network_count_descriptor(2);
    sender->attach(fds[0]);
    receiver->attach(fds[1]);
  }
  ~SocketPair() {
    NetworkLock lock;
    for (Collect* s : {sender, receiver}) {
      s->rate().remove_all_channels();
      s->disconnect();
    }
  }
};

// Turns the loop `turns` times, 50 ms of fake time apart.
void run_ticks(FakeClock& clock, NetworkLoopClock& loop, int turns) {
  for (int i = 0; i < turns; i++) {
    clock.advance_ms(50);
    network_loop_turn(&loop, 0);
  }
}

// A sharing socket that starts at full speed: weight 100 and a peak far
// above the limit, so the channel and not the peak's slow start decides.
void join(RateRecord& r, BandwidthChannel* c, bool send) {
  NetworkLock lock;
  r.add_channel(c);
  if (send) {
    r.send_weight = 100;
    r.send_peak = 10000000;
    r.send_allowance = 0;
  } else {
    r.receive_weight = 100;
    r.receive_peak = 10000000;
    r.receive_allowance = 0;
  }
}

}  // namespace

TEST(RateTicks, ALimitedChannelLetsThroughItsRate) {
  struct Row {
    const char* what;
    bool limit_sending;
    int64_t limit;  // bytes per second
    bool carried;   // inside another connection, as a tunnel's channels are
  } rows[] = {
      {"send limit 100 kB/s", true, 100000, false},
      {"receive limit 100 kB/s", false, 100000, false},
      {"send limit 40 kB/s", true, 40000, false},
      {"carried, send limit 100 kB/s", true, 100000, true},
      {"carried, receive limit 100 kB/s", false, 100000, true},
  };
  const std::string data(2 << 20, 'x');
  for (const Row& r : rows) {
    FakeClock clock;
    network_init();
    NetworkLoopClock loop;
    network_loop_clock_start(&loop);
    auto channel = std::make_unique<BandwidthChannel>();
    {
      NetworkLock lock;
      if (r.limit_sending)
        channel->send_limit = r.limit;
      else
        channel->receive_limit = r.limit;
      channel->link();
    }
    SocketPair pair(r.carried);
    join(r.limit_sending ? pair.sender->rate() : pair.receiver->rate(), channel.get(), r.limit_sending);
    // One tick puts the sockets under their limits before data flows.
    run_ticks(clock, loop, 1);
    {
      NetworkLock lock;
      // In 16 KiB messages, as protocols queue them: one write may run past
      // its allowance by part of a message, never by the whole queue.
      for (size_t at = 0; at < data.size(); at += 16384) pair.sender->write(data.data() + at, 16384);
    }
    // Two seconds of ticks: the limit times two, give or take what the
    // first tick and whole segments add.
    run_ticks(clock, loop, 40);
    size_t got;
    {
      NetworkLock lock;
      got = pair.receiver->got.size();
    }
    EXPECT_GT(got, static_cast<size_t>(r.limit * 2 * 8 / 10)) << r.what;
    EXPECT_LT(got, static_cast<size_t>(r.limit * 2 * 12 / 10)) << r.what;
    // Someone still waits for allowance: the loop keeps turning every tick.
    EXPECT_TRUE(rate_limits_waiting()) << r.what;

    // Without a limit the rest goes through at once.
    {
      NetworkLock lock;
      channel->send_limit = channel->receive_limit = 0;
    }
    size_t now = 0;
    for (int turn = 0; turn < 1000 && now < data.size(); turn++) {
      run_ticks(clock, loop, 1);
      NetworkLock lock;
      now = pair.receiver->got.size();
    }
    EXPECT_EQ(now, data.size()) << r.what;
  }
}
