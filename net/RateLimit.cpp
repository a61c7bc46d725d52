// Counting, allowances and the rate ticks (see RateLimit.h). Integer
// arithmetic throughout, except the channels' share ratios and the tick
// lengths in seconds, which are single-precision floats.
#include "net/RateLimit.h"

#include <algorithm>
#include <cstdint>

#include "foundation/templates.h"
#include "net/BandwidthChannel.h"
#include "net/NetworkConfig.h"
#include "net/network.h"
#include "runtime/settings.h"

namespace {

constexpr int64_t kMaxAllowance = 0x7FFFFFFF;

TrafficStats g_stats[kTrafficStatsCount];

TrafficStats& stats(int record) { return g_stats[record - 1]; }

float tick_seconds(int64_t t) { return static_cast<float>(t) / 1000.0f; }

// The smallest share ratio among the socket's channels (100 without any).
float smallest_ratio(const RateRecord& r) {
  float ratio = 100.0f;
  for (int i = 0; i < r.channel_count; i++) ratio = std::min(ratio, r.channels[i]->share_ratio);
  return ratio;
}

bool has_send_limit(const RateRecord& r) {
  for (int i = 0; i < r.channel_count; i++)
    if (r.channels[i]->send_limit != 0) return true;
  return false;
}

bool has_receive_limit(const RateRecord& r) {
  for (int i = 0; i < r.channel_count; i++)
    if (r.channels[i]->receive_limit != 0) return true;
  return false;
}

// The share of a socket with the given weight and peak for one tick: never
// more than its peak allows, and among the channels the tightest share.
int64_t channel_share(const RateRecord& r, int64_t weight, int64_t peak, float seconds) {
  float by_peak = static_cast<float>(peak) * seconds;
  if (r.channel_count == 0) return static_cast<int64_t>(by_peak);
  float by_share = static_cast<float>(weight) * static_cast<float>(peak) * smallest_ratio(r) * seconds;
  return static_cast<int64_t>(std::min(by_peak, by_share));
}

void reset_demand() {
  for (BandwidthChannel* c = BandwidthChannel::list_head(); c; c = c->next) c->demand = 0;
}

// Sets every channel's share ratio from its limit and what was used of it,
// then starts counting use anew.
void share_out(bool send, float seconds) {
  for (BandwidthChannel* c = BandwidthChannel::list_head(); c; c = c->next) {
    int64_t& used = send ? c->send_used : c->receive_used;
    c->share_ratio = rate_share_ratio(send ? c->send_limit : c->receive_limit, used, c->demand, seconds);
    used = 0;
  }
}

int64_t per_second(int64_t bytes, int64_t t) { return bytes * 1000 / t; }

// The smoothed rates and the peak estimate of one direction.
void measure(int64_t rate, int64_t floor, int64_t& fast, int64_t& slow, int64_t& peak) {
  fast = (fast * 205 + rate * 51) / 256;
  slow = (slow * 247 + rate * 9) / 256;
  int64_t decayed = static_cast<int64_t>(static_cast<float>(peak) * 0.9f);
  int64_t estimate = static_cast<int64_t>(1.2f * static_cast<float>(std::max({floor, fast, rate})));
  peak = std::max(decayed, estimate);
}

void measure_stats(int64_t counter, int64_t& snapshot, int64_t t, int64_t& rate, int64_t& peak) {
  int64_t bytes = counter - snapshot;
  snapshot = counter;
  int64_t now_rate = per_second(bytes, t);
  rate = rate - (rate - now_rate) / 8;
  peak = std::max(rate, peak - (peak + 511) / 512);
}

}  // namespace

TrafficStats* traffic_stats(int record) {
  if (record < 1 || record > kTrafficStatsCount) return nullptr;
  return &stats(record);
}

void traffic_stats_reset() {
  for (TrafficStats& s : g_stats) s = TrafficStats();
}

RateRecord::RateRecord() : segment_size(network_config().segment_size) {}

bool RateRecord::add_channel(BandwidthChannel* channel) {
  if (!channel || channel_count >= kMaxChannels) return false;
  for (int i = 0; i < channel_count; i++)
    if (channels[i] == channel) return false;
  channel->add_ref();
  channels[channel_count++] = channel;
  return true;
}

void RateRecord::remove_channel(BandwidthChannel* channel) {
  for (int i = 0; i < channel_count; i++) {
    if (channels[i] != channel) continue;
    channels[i] = channels[--channel_count];
    channels[channel_count] = nullptr;
    channel->release();
    return;
  }
}

void RateRecord::remove_all_channels() {
  while (channel_count > 0) remove_channel(channels[channel_count - 1]);
}

void rate_count_sent(RateRecord& r, int64_t n, bool rate_limited, bool overhead, bool carried) {
  if (carried) {
    r.sent_this_second += n;
    return;
  }
  if (overhead) {
    if (network_config().count_overhead && ((r.flags & kRateWideArea) || g_settings.rate_limit_local_peers))
      for (int i = 0; i < r.channel_count; i++) r.channels[i]->send_used += n;
    return;
  }
  // A socket outside the sharing (no send limit of its own) still uses up
  // its channels' limits for the sockets inside it.
  if (!(r.flags & kRateSendLimited) && (r.flags & kRateChargesChannels) && r.fixed_send_rate == 0)
    for (int i = 0; i < r.channel_count; i++) r.channels[i]->send_used += n;
  r.sent_this_second += n;
  r.total_sent += n;
  if (rate_limited || r.fixed_send_rate) {
    if (!(r.flags & kRateSendLimited)) r.send_allowance = r.sent_this_second;
    if (r.fixed_send_rate == 0) stats(1).uploaded += n;
  }
  stats((r.flags & kRateConnectionTraffic) ? 2 : 4).uploaded += n;
  stats((r.flags & kRateWideArea) ? 5 : 6).uploaded += n;
  stats(3).uploaded += n;
}

void rate_count_received(RateRecord& r, int64_t n, bool rate_limited, bool overhead, bool carried) {
  if (carried) {
    r.received_this_second += n;
    return;
  }
  if (overhead) {
    if (network_config().count_overhead && ((r.flags & kRateWideArea) || g_settings.rate_limit_local_peers))
      for (int i = 0; i < r.channel_count; i++) r.channels[i]->receive_used += n;
    return;
  }
  if ((r.flags & kRateChargesChannels) && !(r.flags & kRateReceiveThrottled))
    for (int i = 0; i < r.channel_count; i++) r.channels[i]->receive_used += n;
  r.received_this_second += n;
  r.total_received += n;
  if (!(r.flags & kRateReceiveThrottled)) r.receive_allowance = r.received_this_second;
  if (rate_limited) stats(1).downloaded += n;
  if (r.flags & kRateConnectionTraffic) stats(2).downloaded += n;
  stats(3).downloaded += n;
  stats((r.flags & kRateWideArea) ? 5 : 6).downloaded += n;
}

int64_t rate_allowed_send(const RateRecord& r, int64_t queued) {
  const bool fixed = r.fixed_send_rate != 0;
  if (!fixed && !(r.flags & kRateSendLimited)) return queued;
  int64_t left = std::max<int64_t>(0, r.send_allowance - r.sent_this_second);
  const int64_t s = r.segment_size > 0 ? r.segment_size : 1;
  if (queued >= s) {
    // Whole segments while the allowance covers one; a fixed rate below a
    // segment per tick sends what it has, or it would never send at all.
    if (left >= s) return std::min(queued, left) / s * s;
    return fixed ? std::min(queued, left) : 0;
  }
  if (fixed) return std::min(queued, left);
  return left >= queued ? queued : 0;
}

void rate_start_send_limited(RateRecord& r) {
  if (r.send_weight && r.fixed_send_rate == 0 && has_send_limit(r)) r.flags |= kRateSendLimited;
}

bool rate_receive_exhausted(const RateRecord& r) {
  return (r.flags & kRateReceiveThrottled) && r.received_this_second >= r.receive_allowance;
}

int64_t rate_receive_room(const RateRecord& r) {
  if (!(r.flags & kRateReceiveThrottled)) return INT64_MAX;
  return std::max<int64_t>(0, r.receive_allowance - r.received_this_second);
}

float rate_share_ratio(int64_t limit, int64_t used, int64_t demand, float seconds) {
  if (demand <= 0 || limit <= 0 || seconds <= 0) return 100.0f;
  float ratio =
      (static_cast<float>(limit) * seconds - static_cast<float>(used)) / (static_cast<float>(demand) * seconds);
  // Traffic outside the sharing has used up the whole limit for this tick:
  // the sharing sockets get nothing until the next one.
  return ratio > 0 ? ratio : 0.0f;
}

void rate_share_send(RateSocket* sockets, size_t count, int64_t t) {
  qv_assert(network_lock_held());
  const int64_t min_allowance = network_config().min_send_allowance;
  const float seconds = tick_seconds(t);
  reset_demand();

  // Carried connections share like the others: their carrier takes from
  // them only what their allowance lets go, while the carrier's own socket
  // counts the bytes on the wire against its own channels.
  for (size_t i = 0; i < count; i++) {
    RateSocket& s = sockets[i];
    if (!s.active) continue;
    RateRecord& r = *s.rate;
    int64_t debt = r.send_allowance < 0 ? -r.send_allowance : 0;
    if (s.queued + debt < min_allowance || !(s.writable || debt > 0)) continue;
    if (s.over_udp) r.segment_size = 1500;
    int64_t per_weight = (r.fixed_send_rate != 0 && r.fixed_send_rate < r.send_peak) ? r.fixed_send_rate : r.send_peak;
    for (int c = 0; c < r.channel_count; c++) r.channels[c]->demand += r.send_weight * per_weight;
  }

  share_out(true, seconds);

  for (size_t i = 0; i < count; i++) {
    RateSocket& s = sockets[i];
    if (!s.active) continue;
    RateRecord& r = *s.rate;
    if (r.fixed_send_rate != 0) {
      r.send_allowance = r.fixed_send_rate * t / 1000;
      r.flags |= kRateSendLimited;
      r.sent_this_second = 0;
      continue;
    }
    if (s.over_udp)
      s.rate_limited = (g_settings.rate_limit_local_peers || !s.peer_is_lan) && g_settings.net_ratelimit_zrt;
    if (s.rate_limited && r.send_weight && has_send_limit(r)) {
      r.flags |= kRateSendLimited;
      int64_t debt = r.send_allowance < 0 ? -r.send_allowance : 0;
      int64_t a = r.send_allowance;
      int64_t m = 0;
      if (s.queued + debt < min_allowance) {
        // Little to send: keep a small allowance ready, and let a large
        // unused one shrink by a sixteenth per tick.
        int64_t unused = std::max<int64_t>(0, a - r.sent_this_second);
        m = unused <= min_allowance ? min_allowance - unused : -unused / 16;
      } else if (a < 0 || s.writable) {
        m = std::max<int64_t>(0, channel_share(r, r.send_weight, r.send_peak, seconds));
      }
      r.send_allowance = std::min(a + m, kMaxAllowance);
    } else {
      if (r.flags & kRateSendLimited) s.dirty = true;
      r.flags &= static_cast<uint8_t>(~kRateSendLimited);
    }
  }
}

void rate_share_receive(RateSocket* sockets, size_t count, int64_t t) {
  qv_assert(network_lock_held());
  const int64_t min_allowance = network_config().min_receive_allowance;
  const float seconds = tick_seconds(t);
  reset_demand();

  // Carried connections too: what their carrier delivers beyond their
  // allowance waits in their receive backlog.
  for (size_t i = 0; i < count; i++) {
    RateSocket& s = sockets[i];
    if (!s.active || !s.connected) continue;
    RateRecord& r = *s.rate;
    if (!s.readable && r.receive_allowance >= 0) continue;
    for (int c = 0; c < r.channel_count; c++) r.channels[c]->demand += r.receive_weight * r.receive_peak;
  }

  share_out(false, seconds);

  for (size_t i = 0; i < count; i++) {
    RateSocket& s = sockets[i];
    if (!s.active || !s.connected) continue;
    RateRecord& r = *s.rate;
    const bool backlogged = s.over_udp || s.carried;
    if (s.rate_limited && r.receive_weight && has_receive_limit(r)) {
      if (s.receive_window) r.flags |= kRateReceiveThrottled;
      int64_t e = r.receive_allowance;
      int64_t m;
      if (e < 0 || s.readable) {
        m = channel_share(r, r.receive_weight, r.receive_peak, seconds);
      } else if (s.over_udp) {
        m = 0;
      } else {
        // Idle: keep 200 ready, and let a large unused allowance shrink.
        int64_t shrink = r.received_this_second < e ? -(e - r.received_this_second) / 16 : 0;
        m = std::max(shrink, min_allowance - e);
      }
      r.receive_allowance = std::min(e + m, kMaxAllowance);
      int64_t left = std::max<int64_t>(0, r.receive_allowance - r.received_this_second);
      if (left > network_config().peak_floor && s.receive_blocked) {
        s.receive_blocked = false;
        s.dirty = true;
      }
      if (backlogged && s.receive_backlog > 0) {
        int64_t take = (r.flags & kRateReceiveThrottled) ? std::min(s.receive_backlog, left) : s.receive_backlog;
        s.receive_backlog -= take;
        if (take > 0) {
          rate_count_received(r, take, s.rate_limited, false, s.carried);
          s.dirty = true;
        }
        s.readable = s.receive_backlog > 0;
        s.receive_blocked = s.receive_backlog > 0;
      }
    } else {
      r.flags &= static_cast<uint8_t>(~kRateReceiveThrottled);
      if (s.receive_blocked) {
        s.receive_blocked = false;
        s.dirty = true;
        if (backlogged) {
          // A carried connection's held bytes are let go, and counted now.
          if (s.carried && s.receive_backlog > 0)
            rate_count_received(r, s.receive_backlog, s.rate_limited, false, true);
          s.receive_backlog = 0;
          s.readable = false;
        }
      }
    }
    s.reregister = true;
  }
}

void rate_measure_second(RateSocket* sockets, size_t count, int64_t t, int64_t now) {
  qv_assert(network_lock_held());
  reset_demand();
  for (size_t i = 0; i < count; i++) {
    RateSocket& s = sockets[i];
    RateRecord& r = *s.rate;
    if (!s.connected || r.channel_count == 0) continue;
    if (r.due_wall_second != 0 && now >= r.due_wall_second) r.due_wall_second = 0;
    for (int c = 0; c < r.channel_count; c++) {
      r.channels[c]->demand += r.received_this_second;
      r.channels[c]->total += r.received_this_second;
    }
  }

  if (t > 0) {
    for (size_t i = 0; i < count; i++) {
      RateSocket& s = sockets[i];
      if (!s.active) continue;
      RateRecord& r = *s.rate;
      int64_t received = per_second(r.received_this_second, t);
      measure(received, network_config().peak_floor, r.receive_rate_fast, r.receive_rate_slow, r.receive_peak);
      // The transfer average moves only while the socket is moving data
      // it asked for, so idle spells do not drag it down.
      if (s.counts_in_rate_average) r.receive_rate_transfer = (r.receive_rate_transfer * 247 + received * 9) / 256;
      r.receive_allowance -= r.received_this_second;
      r.received_this_second = 0;

      int64_t waiting = s.writable ? std::min(s.queued, r.segment_size) : 0;
      int64_t sent = per_second(r.sent_this_second, t);
      measure(sent, waiting ? 1000 : 100, r.send_rate_fast, r.send_rate_slow, r.send_peak);
      r.send_allowance -= r.sent_this_second;
      r.sent_this_second = 0;
    }

    for (TrafficStats& st : g_stats) {
      measure_stats(st.uploaded, st.uploaded_snapshot, t, st.upload_rate, st.upload_peak);
      measure_stats(st.downloaded, st.downloaded_snapshot, t, st.download_rate, st.download_peak);
    }
  }
}
