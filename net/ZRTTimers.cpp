// zRT version 1 timers: retransmission and connect time-outs, the zero
// window probe, keep-alives, the closing delays, and the freeing of
// destroyed connections. Runs every network turn; works every 500 ms.
#include <algorithm>
#include <vector>

#include "net/ZRTEngine.h"
#include "net/ZRTSocketRules.h"

namespace {

void on_retransmit_timeout(ZRTSocket* s) {
  ZRTContext* ctx = s->ctx;
  // The probe alone timed out: it was too large, not lost to congestion.
  bool ignore_loss = s->mtu.on_timeout(
      s->cur_window_packets == 1 && static_cast<uint16_t>(s->seq_nr - 1) == s->mtu.probe_seq, ctx->current_ms);
  // A timed-out probe keeps its timeout, while any other timeout doubles it, for example from 3000
  // to 6000. The new value is stored only if the connection survives.
  uint32_t new_timeout = ignore_loss ? s->retransmit_timeout : s->retransmit_timeout * 2;
  // The connection ends after 4 retransmissions, or 2 while its SYN is unanswered. One still in
  // SynRecv ends on its first timeout.
  if (zrt_timeout_ends(s, 4, 2, kZrtTimedOut)) return;
  s->retransmit_timeout = new_timeout;
  s->rto_timeout = ctx->current_ms + new_timeout;
  if (!ignore_loss) zrt_timeout_window(s);
  // Everything in flight counts as lost.
  for (uint32_t i = 0; i < s->cur_window_packets; i++) {
    // The packets in flight are the cur_window_packets numbers just below seq_nr. The uint16_t
    // cast wraps them, so seq_nr 1 with i 1 gives 65535.
    ZrtOutPacket* pkt = s->outbuf.get(static_cast<uint16_t>(s->seq_nr - i - 1));
    // Skipping packets that were never sent or are already marked removes each payload from
    // cur_window once; the min keeps it from wrapping below zero.
    if (!pkt || pkt->transmissions == 0 || pkt->need_resend) continue;
    pkt->need_resend = true;
    s->cur_window -= std::min(s->cur_window, pkt->payload);
  }
  if (s->cur_window_packets > 0) {
    s->retransmit_count++;
    s->fast_timeout = true;
    s->fast_resend_seq_nr = s->seq_nr;
    // Only the oldest packet in flight is resent here.
    ZrtOutPacket* pkt = s->outbuf.get(static_cast<uint16_t>(s->seq_nr - s->cur_window_packets));
    if (pkt) zrt_send_packet(s, pkt);
  }
}

void check_socket(ZRTSocket* s) {
  ZRTContext* ctx = s->ctx;
  uint64_t now = ctx->current_ms;
  // Destroyed connections are skipped; the caller frees them after the walk.
  if (s->state == kZrtDestroy) return;
  zrt_flush_packets(s);
  switch (s->state) {
    case kZrtSynSent:
    case kZrtSynRecv:
    case kZrtConnected:
    case kZrtConnectedFull:
    case kZrtFinSent:
      // A zero window from the peer reopens to kZrtProbeWindow once zerowindow_time has passed.
      if (zrt_passed(now, s->zerowindow_time) && s->max_window_user == 0) s->max_window_user = kZrtProbeWindow;
      if (!zrt_check_live(s, now, s->rto_timeout, on_retransmit_timeout, [](ZRTSocket* t) { return zrt_is_full(t); }))
        return;
      // A keep-alive is sent only while connected and after 29 s without sending.
      if ((s->state == kZrtConnected || s->state == kZrtConnectedFull) && now - s->last_sent_packet >= kZrtKeepAliveMs)
        zrt_send_keep_alive(s);
      break;
    case kZrtGotFin:
    case kZrtDestroyDelay:
      // The closing states wait out rto_timeout. Packets still unacknowledged turn the end into a
      // reset-by-peer error.
      zrt_closing_deadline(s, now, s->rto_timeout, s->cur_window_packets > 0, kZrtResetByPeer);
      break;
    default: break;
  }
}

}  // namespace

void zrt_check_timeouts(ZRTContext* ctx) {
  if (!ctx) return;
  ctx->current_ms = zrt_now_ms(ctx);
  // current_ms is refreshed on every call, but a pass runs at most every 500 ms.
  if (ctx->current_ms - ctx->last_check < kZrtTimeoutPassMs) return;
  ctx->last_check = ctx->current_ms;
  uint64_t now = ctx->current_ms;
  zrt_prune_resets(&ctx->resets, now);
  std::vector<ZRTSocket*> checked;
  ctx->sockets.for_each([&](ZRTSocket* s) {
    check_socket(s);
    checked.push_back(s);
  });
  // Freeing waits until every socket has been checked, and it works from the list gathered during
  // the walk.
  zrt_free_destroyed(checked, zrt_destroy_socket);
}
