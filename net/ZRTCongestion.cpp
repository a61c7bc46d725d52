// zRT version 1 congestion control: the window follows the queueing delay
// measured from packet timestamps towards a target of 100 ms, the RTO
// follows the measured round trips and losses halve the window (the
// path-MTU search is ZRTPathMtu.h).
#include <algorithm>
#include <cstdlib>

#include "net/ZRTEngine.h"

namespace {

// Upper bound in bytes on one window change: with acked equal to the window and a queueing delay
// of zero, gain is 3000 * 1 * 1.
constexpr double kMaxGainPerRtt = 3000;
constexpr size_t kMaxResends = 128;
constexpr uint16_t kResendReach = 1024;
constexpr uint32_t kDuplicateAcks = 3;

}  // namespace

// Payload bytes per packet are the current MTU less the header, floored at 1 so callers never
// divide or chunk by zero.
size_t zrt_packet_size(const ZRTSocket* s) {
  uint32_t mtu = s->mtu.size();
  return mtu > kZrtHeaderSize ? mtu - kZrtHeaderSize : 1;
}

bool zrt_is_full(ZRTSocket* s, int64_t bytes) {
  size_t packet = zrt_packet_size(s);
  // A negative count or one above a packet stands for one full packet.
  if (bytes < 0 || static_cast<size_t>(bytes) > packet) bytes = static_cast<int64_t>(packet);
  // The sender is capped by the smallest of the congestion window, the send buffer and the window
  // the peer last advertised.
  size_t max_send = std::min({s->max_window, s->opt_sndbuf, s->max_window_user});
  // Example: max_send 3000, cur_window 2500 and a 1000-byte packet give 3500 > 3000, so the window
  // is full; the time stamped here lets zrt_apply_ccontrol grow the window.
  if (s->cur_window_packets >= kZrtMaxInFlight || s->cur_window + static_cast<size_t>(bytes) > max_send) {
    s->last_maxed_out_window = s->ctx->current_ms;
    return true;
  }
  return false;
}

// Returns 1 when the packet is no longer in the buffer, 2 when it was never sent, and 0 once it is
// acknowledged and freed; `owned` keeps pkt alive until return.
int zrt_ack_packet(ZRTSocket* s, uint16_t seq) {
  ZrtOutPacket* pkt = s->outbuf.get(seq);
  if (!pkt) return 1;
  if (pkt->transmissions == 0) return 2;
  std::unique_ptr<ZrtOutPacket> owned = s->outbuf.take(seq);
  // A packet sent more than once gives no sample: its acknowledgement may
  // answer any of its copies.
  if (pkt->transmissions == 1) {
    uint64_t now = zrt_now_us(s->ctx);
    // The round trip in milliseconds; a clock that did not advance gives 0.
    uint32_t ertt = static_cast<uint32_t>((now > pkt->time_sent ? now - pkt->time_sent : 0) / 1000);
    if (s->rtt == 0) {
      s->rtt = ertt;
      s->rtt_var = ertt / 2;
    } else {
      // Smoothing with a gain of 1/4 on the deviation and 1/8 on the mean. Example: rtt 100,
      // rtt_var 20 and ertt 60 give delta 40, rtt_var 20 + (40 - 20) / 4 = 25, rtt 100 - 12 + 7 =
      // 95, and rto max(195, kZrtMinRto).
      int32_t delta = static_cast<int32_t>(s->rtt) - static_cast<int32_t>(ertt);
      s->rtt_var = static_cast<uint32_t>(static_cast<int32_t>(s->rtt_var) +
                                         (std::abs(delta) - static_cast<int32_t>(s->rtt_var)) / 4);
      s->rtt = s->rtt - s->rtt / 8 + ertt / 8;
    }
    s->rto = std::max(s->rtt + s->rtt_var * 4, kZrtMinRto);
  }
  // Any acknowledgement ends the timeout back-off and restarts the retransmit timer from now.
  s->retransmit_timeout = s->rto;
  s->rto_timeout = s->ctx->current_ms + s->rto;
  s->retransmit_count = 0;
  // A packet marked for resend already left bytes in flight.
  if (!pkt->need_resend) s->cur_window -= std::min(s->cur_window, pkt->payload);
  return 0;
}

// Only counts the bytes a selective mask acknowledges and lowers *min_rtt in microseconds; packets
// are freed later by zrt_selective_ack.
size_t zrt_selective_ack_bytes(ZRTSocket* s, uint16_t base, const uint8_t* mask, size_t len, uint64_t* min_rtt) {
  if (s->cur_window_packets == 0) return 0;
  size_t acked = 0;
  uint64_t now = zrt_now_us(s->ctx);
  for (int64_t bits = static_cast<int64_t>(len) * 8 - 1; bits >= 0; bits--) {
    uint16_t v = static_cast<uint16_t>(base + bits);
    // The unsigned test keeps v in [seq_nr - cur_window_packets + 1, seq_nr - 1], the packets in
    // flight except the oldest; with one packet in flight nothing passes.
    if (static_cast<uint16_t>(s->seq_nr - v - 1) >= static_cast<uint16_t>(s->cur_window_packets - 1)) continue;
    ZrtOutPacket* pkt = s->outbuf.get(v);
    if (!pkt || pkt->transmissions == 0) continue;
    if (mask[bits >> 3] & (1 << (bits & 7))) {
      acked += pkt->payload;
      // A send time not before now counts as 50 ms.
      uint64_t d = now > pkt->time_sent ? now - pkt->time_sent : 50000;
      *min_rtt = std::min(*min_rtt, d);
    }
  }
  return acked;
}

// `count` is the number of set bits seen so far from the top; a clear bit with at least three set
// bits above it, within kResendReach of fast_resend_seq_nr, is queued for a fast resend.
void zrt_selective_ack(ZRTSocket* s, uint16_t base, const uint8_t* mask, size_t len) {
  if (s->cur_window_packets == 0) return;
  uint16_t resends[kMaxResends];
  size_t nr = 0;
  uint32_t count = 0;
  // From the highest bit down, then the packet before the mask (its bit
  // counts as clear); only packets in flight other than the oldest.
  for (int64_t bits = static_cast<int64_t>(len) * 8 - 1; bits >= -1; bits--) {
    uint16_t v = static_cast<uint16_t>(base + bits);
    if (static_cast<uint16_t>(s->seq_nr - v - 1) >= static_cast<uint16_t>(s->cur_window_packets - 1)) continue;
    bool bit_set = bits >= 0 && (mask[bits >> 3] & (1 << (bits & 7)));
    if (bit_set) count++;
    ZrtOutPacket* pkt = s->outbuf.get(v);
    if (!pkt || pkt->transmissions == 0) continue;
    if (bit_set) {
      zrt_ack_packet(s, v);
      continue;
    }
    if (static_cast<uint16_t>(v - s->fast_resend_seq_nr) <= kResendReach && count >= kDuplicateAcks) {
      // On overflow, the first half of the queue, the highest sequence numbers, is dropped and the
      // lower half moved to the front.
      if (nr >= kMaxResends - 2) {
        std::copy(resends + kMaxResends / 2, resends + nr, resends);
        nr -= kMaxResends / 2;
      }
      resends[nr++] = v;
    }
  }
  // base is ack_nr + 2, so `before` is ack_nr + 1, the packet the cumulative acknowledgement is
  // still waiting for.
  uint16_t before = static_cast<uint16_t>(base - 1);
  if (static_cast<uint16_t>(before - s->fast_resend_seq_nr) <= kResendReach && count >= kDuplicateAcks &&
      nr < kMaxResends)
    resends[nr++] = before;
  bool back_off = false;
  int sent = 0;
  // Resends go lowest sequence first, at most four per acknowledgement, and fast_resend_seq_nr
  // moves past each so none is resent again at once.
  while (nr > 0) {
    uint16_t v = resends[--nr];
    ZrtOutPacket* pkt = s->outbuf.get(v);
    if (!pkt) continue;
    back_off = true;
    zrt_send_packet(s, pkt);
    s->fast_resend_seq_nr = static_cast<uint16_t>(v + 1);
    if (++sent >= 4) break;
  }
  if (back_off) zrt_maybe_decay_win(s);
  s->duplicate_ack = count;
}

// Halves the window at most once per 100 ms, never below kZrtMinWindow, and leaves slow start with
// the halved window as its threshold.
void zrt_maybe_decay_win(ZRTSocket* s) {
  if (s->ctx->current_ms - s->last_rwin_decay < 100) return;
  s->max_window = std::max(s->max_window / 2, kZrtMinWindow);
  s->slow_start = false;
  s->ssthresh = s->max_window;
  s->last_rwin_decay = s->ctx->current_ms;
}

void zrt_apply_ccontrol(ZRTSocket* s, size_t bytes_acked, uint32_t, uint64_t min_rtt) {
  // Delays are in microseconds: the queueing delay is the smaller of our delay history and the
  // lowest round trip of this acknowledgement.
  int64_t our_delay = std::min<uint64_t>(s->our_hist.value(), min_rtt);
  ZrtCallbackArgs a;
  a.delay_ms = static_cast<uint32_t>(our_delay / 1000);
  zrt_call(s->ctx, s, kZrtOnDelaySample, &a);
  int64_t target = s->target_delay > 0 ? s->target_delay : 100000;
  // A peer clock drifting faster than -200000 raises the measured delay by a seventh of the
  // excess; drift -270000 adds 10000.
  if (s->clock_drift < -200000) our_delay += (-200000 - s->clock_drift) / 7;
  double off_target = static_cast<double>(target - our_delay);
  double window = static_cast<double>(s->max_window);
  double acked = static_cast<double>(bytes_acked);
  // Example: window 10000, acked 1000, target 100000 and delay 50000 give window_factor 0.1,
  // delay_factor 0.5 and a gain of 150 bytes; above the target the gain turns negative.
  double window_factor = std::min(acked, window) / std::max(acked, window);
  double delay_factor = off_target / static_cast<double>(target);
  double gain = kMaxGainPerRtt * window_factor * delay_factor;
  // A window that has not been full lately is not what limits the sender:
  // it must not grow without bound.
  if (gain > 0 && s->ctx->current_ms - s->last_maxed_out_window > 1000) gain = 0;
  size_t ledbat = window + gain < kZrtMinWindow ? kZrtMinWindow : static_cast<size_t>(window + gain);
  if (s->slow_start) {
    // Slow start adds one packet scaled by window_factor, and ends on passing ssthresh or on a
    // delay over 90% of the target; otherwise the larger of the two proposals wins.
    size_t ss = static_cast<size_t>(window + window_factor * static_cast<double>(zrt_packet_size(s)));
    if (ss > s->ssthresh) {
      s->slow_start = false;
    } else if (static_cast<double>(our_delay) > static_cast<double>(target) * 0.9) {
      s->slow_start = false;
      s->ssthresh = s->max_window;
    } else {
      s->max_window = std::max(ss, ledbat);
    }
  } else {
    s->max_window = ledbat;
  }
  // Whatever path was taken, the window stays between kZrtMinWindow and the send buffer size.
  s->max_window = std::max(std::min(s->max_window, s->opt_sndbuf), kZrtMinWindow);
}

void zrt_timeout_window(ZRTSocket* s) {
  s->duplicate_ack = 0;
  size_t packet = zrt_packet_size(s);
  // Nothing in flight with a window above one packet is idle, not congested.
  if (s->cur_window_packets == 0 && s->max_window > packet) {
    // Idle rather than congested: let the window decay by a third.
    s->max_window = std::max(s->max_window * 2 / 3, packet);
  } else {
    // A timeout with data in flight drops to one packet and restarts slow start.
    s->max_window = packet;
    s->slow_start = true;
  }
}
