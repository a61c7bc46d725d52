// zRT2 timers: every network turn the acknowledgements, delivery and
// sending of each connection; every 500 ms the retransmission and connect
// time-outs, the closing delays and the freeing of ended connections.
#include <algorithm>
#include <vector>

#include "net/ZRT2Engine.h"
#include "net/ZRTSocketRules.h"

namespace {

void on_retransmit_timeout(ZRT2Socket* s) {
  uint64_t now = s->ctx->current_ms;
  // The probe alone timed out: it was too large, not lost to congestion.
  bool probe_alone = s->in_flight.size() == 1 && s->in_flight.count(s->mtu.probe_seq) != 0;
  bool charged_to_probe = s->mtu.on_timeout(probe_alone, now);
  // A SYN is sent again once, data twice; then the connection is reset.
  if (zrt_timeout_ends(s, 2, 1, kZrt2ErrTimedOut)) return;
  if (!charged_to_probe) s->retransmit_timeout *= 2;
  s->rto_deadline = now + s->retransmit_timeout;
  // Packets the peer acknowledged go; the others are sent again first.
  std::vector<Zrt2PacketPtr> again;
  for (auto& [seq, pkt] : s->in_flight)
    if (zrt2_after(seq, s->last_ack_processed)) again.push_back(std::move(pkt));
  s->in_flight.clear();
  std::sort(again.begin(), again.end(),
            [](const Zrt2PacketPtr& a, const Zrt2PacketPtr& b) { return zrt2_before(a->seq, b->seq); });
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    (*it)->need_resend = true;
    s->send_queue.push_front(std::move(*it));
  }
  if (s->send_queue.empty()) return;
  s->retransmit_count++;
  zrt2_log(
      s, kZrt2LogNormal, "Packet timeout. Resend. seq_nr:%u. timeout:%u max_window:%u cur_window_packets:%d",
      s->send_queue.front()->seq, s->retransmit_timeout,
      static_cast<uint32_t>(zrt2_send_buffer(s->mtu.size(), s->rate.rate, s->packet_delay, s->min_rtt, s->rate.extra)),
      static_cast<int>(s->send_queue.size()));
  Zrt2PacketPtr front = std::move(s->send_queue.front());
  s->send_queue.pop_front();
  zrt2_send_packet(s, std::move(front));
}

void check_socket(ZRT2Socket* s) {
  uint64_t now = s->ctx->current_ms;
  switch (s->state) {
    case kZrtSynSent:
    case kZrtSynRecv:
    case kZrtConnected:
    case kZrtConnectedFull:
    case kZrtFinSent: zrt_check_live(s, now, s->rto_deadline, on_retransmit_timeout, zrt2_is_full); break;
    case kZrtGotFin:
    case kZrtDestroyDelay:
      zrt_closing_deadline(s, now, s->rto_deadline, !s->in_flight.empty() || !s->send_queue.empty(), kZrt2ErrReset);
      break;
    default: break;
  }
}

}  // namespace

void zrt2_check_timeouts(ZRT2Context* ctx) {
  if (!ctx) return;
  zrt2_now_us(ctx);
  zrt2_now_ms(ctx);
  std::vector<ZRT2Socket*> all;
  all.reserve(ctx->sockets.size());
  for (auto& [key, s] : ctx->sockets) all.push_back(s);
  for (ZRT2Socket* s : all) {
    if (s->state == kZrtDestroy) continue;
    zrt2_consider_ack(s, false);
    zrt2_deliver_buffered(s);
    zrt2_flush(s);
  }
  uint64_t now = ctx->current_ms;
  if (now - ctx->last_check < kZrtTimeoutPassMs) return;
  ctx->last_check = now;
  zrt_prune_resets(&ctx->resets, now);
  for (ZRT2Socket* s : all) check_socket(s);
  zrt_free_destroyed(all, zrt2_destroy_socket);
}
