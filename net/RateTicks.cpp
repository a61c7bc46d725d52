// The rate ticks over the socket table (see RateTicks.h).
#include "net/RateTicks.h"

#include <vector>

#include "foundation/Clock.h"
#include "foundation/templates.h"
#include "net/RateLimit.h"
#include "net/Socket.h"
#include "net/kevhandler.h"
#include "net/network.h"

namespace {

// The views of one tick and the sockets they were taken from, kept between
// ticks so that a tick allocates nothing once the table has settled.
struct TickViews {
  // Parallel lists: views[i] was taken from sockets[i], and apply hands each view back to the
  // socket at the same index.
  std::vector<RateSocket> views;
  std::vector<Socket*> sockets;
};

TickViews& scratch() {
  // Created once and never freed here, so no destructor runs for it at exit, and the vectors'
  // capacity carries over from tick to tick.
  static TickViews* v = new TickViews;
  return *v;
}

// Rewritten by every apply(), so it reflects the most recent tick of any kind.
bool g_waiting = false;

TickViews& collect() {
  TickViews& t = scratch();
  t.views.clear();
  t.sockets.clear();
  for (size_t i = 0; i < socket_table_size(); i++) {
    Socket* s = socket_table_at(i);
    RateSocket view;
    // A socket whose fill_rate_view() returns false is left out of this tick and never gets
    // apply_rate_view().
    if (!s->fill_rate_view(&view)) continue;
    t.views.push_back(view);
    t.sockets.push_back(s);
  }
  return t;
}

void apply(TickViews& t) {
  bool waiting = false;
  for (size_t i = 0; i < t.views.size(); i++) {
    const RateSocket& v = t.views[i];
    t.sockets[i]->apply_rate_view(v);
    // A connection waits when throttled reading has something readable or blocked, when limited
    // sending has bytes queued, or when a backlog is held.
    bool reads_limited = (v.rate->flags & kRateReceiveThrottled) && (v.readable || v.receive_blocked);
    bool sends_limited = (v.rate->flags & kRateSendLimited) && v.queued > 0;
    if (reads_limited || sends_limited || v.receive_backlog > 0) waiting = true;
  }
  g_waiting = waiting;
}

}  // namespace

void rate_tick_send(uint32_t elapsed_ms) {
  qv_assert(network_lock_held());
  TickViews& t = collect();
  rate_share_send(t.views.data(), t.views.size(), elapsed_ms);
  apply(t);
}

void rate_tick_receive(uint32_t elapsed_ms) {
  qv_assert(network_lock_held());
  TickViews& t = collect();
  rate_share_receive(t.views.data(), t.views.size(), elapsed_ms);
  apply(t);
}

void network_second_tick(uint32_t elapsed_ms) {
  qv_assert(network_lock_held());
  TickViews& t = collect();
  // seconds_clock() is the wall time in seconds that clears each record's due_wall_second once it
  // has passed.
  rate_measure_second(t.views.data(), t.views.size(), elapsed_ms, seconds_clock());
  apply(t);
}

bool rate_limits_waiting() { return g_waiting; }
