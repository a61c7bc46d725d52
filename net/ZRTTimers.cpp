// zRT version 1 timers: retransmission and connect time-outs, the zero
// window probe, keep-alives, the closing delays, and the freeing of
// destroyed connections. Runs every network turn; works every 500 ms.
#include <algorithm>
#include <vector>

#include "net/ZRTEngine.h"

namespace {

bool passed(uint64_t now, uint64_t deadline) { return static_cast<int64_t>(now - deadline) >= 0; }

void on_retransmit_timeout(ZRTSocket* s) {
  ZRTContext* ctx = s->ctx;
  // The probe alone timed out: it was too large, not lost to congestion.
  bool ignore_loss = s->mtu.on_timeout(
      s->cur_window_packets == 1 && static_cast<uint16_t>(s->seq_nr - 1) == s->mtu.probe_seq, ctx->current_ms);
  uint32_t new_timeout = ignore_loss ? s->retransmit_timeout : s->retransmit_timeout * 2;
  if (s->state == kZrtSynRecv) {
    s->state = kZrtDestroy;
    zrt_report_error(s, kZrtTimedOut);
    return;
  }
  if (s->retransmit_count >= 4 || (s->state == kZrtSynSent && s->retransmit_count >= 2)) {
    s->state = s->state == kZrtFinSent ? kZrtDestroy : kZrtReset;
    zrt_report_error(s, kZrtTimedOut);
    return;
  }
  s->retransmit_timeout = new_timeout;
  s->rto_timeout = ctx->current_ms + new_timeout;
  if (!ignore_loss) zrt_timeout_window(s);
  // Everything in flight counts as lost.
  for (uint32_t i = 0; i < s->cur_window_packets; i++) {
    ZrtOutPacket* pkt = s->outbuf.get(static_cast<uint16_t>(s->seq_nr - i - 1));
    if (!pkt || pkt->transmissions == 0 || pkt->need_resend) continue;
    pkt->need_resend = true;
    s->cur_window -= std::min(s->cur_window, pkt->payload);
  }
  if (s->cur_window_packets > 0) {
    s->retransmit_count++;
    s->fast_timeout = true;
    s->fast_resend_seq_nr = s->seq_nr;
    ZrtOutPacket* pkt = s->outbuf.get(static_cast<uint16_t>(s->seq_nr - s->cur_window_packets));
    if (pkt) zrt_send_packet(s, pkt);
  }
}

void check_socket(ZRTSocket* s) {
  ZRTContext* ctx = s->ctx;
  uint64_t now = ctx->current_ms;
  if (s->state == kZrtDestroy) return;
  zrt_flush_packets(s);
  switch (s->state) {
    case kZrtSynSent:
    case kZrtSynRecv:
    case kZrtConnected:
    case kZrtConnectedFull:
    case kZrtFinSent:
      if (passed(now, s->zerowindow_time) && s->max_window_user == 0) s->max_window_user = kZrtProbeWindow;
      if (s->rto_timeout > 0 && passed(now, s->rto_timeout)) {
        on_retransmit_timeout(s);
        if (s->state == kZrtDestroy || s->state == kZrtReset) return;
      }
      if (s->state == kZrtConnectedFull && !zrt_is_full(s)) {
        s->state = kZrtConnected;
        zrt_report_state(s, kZrtStateWritable);
      }
      if ((s->state == kZrtConnected || s->state == kZrtConnectedFull) && now - s->last_sent_packet >= kZrtKeepAliveMs)
        zrt_send_keep_alive(s);
      break;
    case kZrtGotFin:
    case kZrtDestroyDelay:
      if (passed(now, s->rto_timeout)) {
        s->state = s->state == kZrtDestroyDelay ? kZrtDestroy : kZrtReset;
        if (s->cur_window_packets > 0) zrt_report_error(s, kZrtResetByPeer);
      }
      break;
    default: break;
  }
}

}  // namespace

void zrt_check_timeouts(ZRTContext* ctx) {
  if (!ctx) return;
  ctx->current_ms = zrt_now_ms(ctx);
  if (ctx->current_ms - ctx->last_check < kZrtTimeoutPassMs) return;
  ctx->last_check = ctx->current_ms;
  uint64_t now = ctx->current_ms;
  zrt_prune_resets(&ctx->resets, now);
  std::vector<ZRTSocket*> destroyed;
  ctx->sockets.for_each([&](ZRTSocket* s) {
    check_socket(s);
    if (s->state == kZrtDestroy) destroyed.push_back(s);
  });
  for (ZRTSocket* s : destroyed) {
    zrt_report_state(s, kZrtStateDestroying);
    zrt_destroy_socket(s);
  }
}
