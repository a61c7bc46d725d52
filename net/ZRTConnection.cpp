// zRT version 1 connections: set-up, sending, acknowledgements, the receive
// side and close (datagram dispatch is in ZRTDispatch.cpp, the timers in
// ZRTTimers.cpp, the window in ZRTCongestion.cpp).
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "net/ZRTEngine.h"
#include "net/ZRTSocketRules.h"

void zrt_init_socket(ZRTSocket* s) {
  // Refreshes the context clock first, since every timer below starts from it.
  ZRTContext* ctx = s->ctx;
  ctx->current_ms = zrt_now_ms(ctx);
  uint64_t now = ctx->current_ms;
  s->last_got_packet = s->last_sent_packet = s->last_measured_delay = now;
  s->last_maxed_out_window = now;
  // Set 100 ms back so the first zrt_maybe_decay_win may act at once.
  s->last_rwin_decay = now - 100;
  // The first average of the delay against its base is taken five seconds in.
  s->average_sample_time = now + 5000;
  s->our_hist.last_rotation_ms = s->their_hist.last_rotation_ms = now;
  s->mtu.start(zrt_udp_mtu(s), now);
  // The window starts at one packet of the path's starting MTU.
  s->max_window = zrt_packet_size(s);
}

ZRTSocket* zrt_create_socket(ZRTContext* ctx) {
  // The socket copies the context's buffer sizes and target delay; an ida of -1 means it is not on
  // the deferred acknowledgement list.
  if (!ctx) return nullptr;
  auto* s = new ZRTSocket;
  s->ctx = ctx;
  s->opt_rcvbuf = ctx->opt_rcvbuf;
  s->opt_sndbuf = ctx->opt_sndbuf;
  s->ssthresh = ctx->opt_sndbuf;
  s->target_delay = ctx->target_delay;
  s->ida = -1;
  return s;
}

void zrt_table_insert(ZRTSocket* s) {
  // in_table tells zrt_destroy_socket to remove the entry again.
  s->ctx->sockets.insert(s->addr, s->conn_id_recv, s);
  s->in_table = true;
}

int zrt_connect(ZRTSocket* s, const struct sockaddr* to, uint32_t length) {
  if (!s) return -1;
  // A second connect on the same socket marks it for destruction and fails.
  if (s->state != kZrtUninitialised) {
    s->state = kZrtDestroy;
    return -1;
  }
  ZRTContext* ctx = s->ctx;
  // Ids are chosen so that the pair of address and receive id does not collide with a socket
  // already in the table.
  zrt_choose_ids(s, ZRTAddr::from_sockaddr(to, length),
                 [&](const ZRTAddr& addr, uint32_t id) { return ctx->sockets.find(addr, id) != nullptr; });
  zrt_init_socket(s);
  zrt_table_insert(s);
  s->state = kZrtSynSent;
  // The SYN gets a fixed 3000 ms retransmit timer, as no round trip is known yet.
  s->retransmit_timeout = 3000;
  s->rto_timeout = ctx->current_ms + s->retransmit_timeout;
  s->last_rcv_win = zrt_rcv_window(s);
  s->seq_nr = static_cast<uint16_t>(zrt_random(ctx));

  auto pkt = std::make_unique<ZrtOutPacket>();
  pkt->data.resize(kZrtHeaderSize);
  ZrtHeader h;
  h.type = kZrtPktSyn;
  // The SYN carries the receive id, while every later packet carries conn_id_send.
  h.connid = static_cast<uint16_t>(s->conn_id_recv);
  h.window = static_cast<uint32_t>(s->last_rcv_win);
  h.seq_nr = s->seq_nr;
  zrt_write_header(pkt->data.data(), h);
  ZrtOutPacket* raw = pkt.get();
  // The SYN is a header-only packet held in the send buffer like data, taking one sequence number
  // and one slot in flight but no window bytes.
  s->outbuf.ensure_size(s->seq_nr, s->cur_window_packets);
  s->outbuf.put(s->seq_nr, std::move(pkt));
  s->seq_nr++;
  s->cur_window_packets++;
  zrt_send_packet(s, raw);
  return 0;
}

size_t zrt_rcv_window(ZRTSocket* s) {
  // Room left is the receive buffer size less what the socket layer still holds, and 0 when it
  // holds more than that.
  size_t held = zrt_read_buffer_size(s);
  return s->opt_rcvbuf > held ? s->opt_rcvbuf - held : 0;
}

// ---------------------------------------------------------------------------
// Sending

void zrt_send_packet(ZRTSocket* s, ZrtOutPacket* pkt) {
  // Window bytes are added on the first transmission and on a resend after need_resend had removed
  // them, never twice for one copy in flight.
  ZRTContext* ctx = s->ctx;
  uint64_t now_ms = zrt_now_ms(ctx);
  if (pkt->transmissions == 0 || pkt->need_resend) s->cur_window += pkt->payload;
  pkt->need_resend = false;
  uint8_t* d = pkt->data.data();
  // The acknowledgement number is refreshed at each send, so a resent packet carries the current
  // one.
  zrt_put16(d + kZrtOffAck, s->ack_nr);
  pkt->time_sent = zrt_now_us(ctx);
  if (s->mtu.reset_due(now_ms)) s->mtu.reset(zrt_udp_mtu(s), ctx->current_ms);
  uint16_t seq = zrt_get16(d + kZrtOffSeq);
  // The MTU search decides per packet whether it leaves with the don't-fragment flag, which it
  // asks for a probe.
  uint32_t flags = s->mtu.on_send(seq, pkt->length(), pkt->transmissions == 0, ctx->current_ms) ? kZrtDontFragment : 0;
  pkt->transmissions++;
  uint32_t kind;
  uint64_t counted = pkt->length();
  // Overhead counted: the whole SYN while connecting, only the header of a first data
  // transmission, and the whole packet when resent.
  if (s->state == kZrtSynSent) {
    kind = kZrtOverheadConnect;
  } else if (pkt->transmissions == 1) {
    kind = kZrtOverheadHeader;
    counted = kZrtHeaderSize;
  } else {
    kind = kZrtOverheadRetransmit;
  }
  uint64_t us = zrt_now_us(ctx);
  // The timestamp is written just before the send so the peer's delay sample is close to the real
  // departure.
  zrt_put32(d + kZrtOffTimestamp, static_cast<uint32_t>(us));
  zrt_put32(d + kZrtOffTimestampDiff, s->reply_micro);
  s->last_sent_packet = ctx->current_ms;
  zrt_report_overhead(s, 1, counted + zrt_udp_overhead(s), kind);
  zrt_send_to(ctx, s->addr, d, pkt->length(), flags);
  // Every packet carries the acknowledgement number, so a pending deferred acknowledgement is
  // dropped.
  zrt_remove_from_ack_list(s);
}

bool zrt_flush_packets(ZRTSocket* s) {
  size_t packet = zrt_packet_size(s);
  // Walks the packets in flight from oldest to newest, sending those never sent or marked for
  // resend; returns true when the window stopped it.
  for (uint16_t i = static_cast<uint16_t>(s->seq_nr - s->cur_window_packets); i != s->seq_nr; ++i) {
    ZrtOutPacket* pkt = s->outbuf.get(i);
    if (!pkt || (pkt->transmissions > 0 && !pkt->need_resend)) continue;
    if (zrt_is_full(s)) return true;
    // The newest packet waits to fill up while others are in flight.
    if (i != static_cast<uint16_t>(s->seq_nr - 1) || s->cur_window_packets == 1 || pkt->payload >= packet)
      zrt_send_packet(s, pkt);
  }
  return false;
}

namespace {

void write_outgoing_packet(ZRTSocket* s, const uint8_t* bytes, size_t payload, uint8_t type) {
  ZRTContext* ctx = s->ctx;
  // When nothing was in flight the retransmit timer starts afresh for this data.
  if (s->cur_window_packets == 0) {
    s->retransmit_timeout = s->rto;
    s->rto_timeout = ctx->current_ms + s->retransmit_timeout;
  }
  size_t packet = zrt_packet_size(s);
  do {
    ZrtOutPacket* pkt = s->cur_window_packets > 0 ? s->outbuf.get(static_cast<uint16_t>(s->seq_nr - 1)) : nullptr;
    size_t added;
    bool append = true;
    std::unique_ptr<ZrtOutPacket> fresh;
    // Small writes top up the newest unsent packet. Example: packet 1400, held 1000, payload 600
    // give added 400, and the remaining 200 start a fresh packet.
    if (payload && pkt && pkt->transmissions == 0 && pkt->payload < packet) {
      // Small writes top up the newest packet while it has not left.
      added = std::min(payload + pkt->payload, std::max(packet, pkt->payload)) - pkt->payload;
      append = false;
    } else {
      added = std::min(payload, packet);
      fresh = std::make_unique<ZrtOutPacket>();
      fresh->data.resize(kZrtHeaderSize);
      pkt = fresh.get();
    }
    pkt->data.insert(pkt->data.end(), bytes, bytes + added);
    pkt->payload += added;
    bytes += added;
    s->last_rcv_win = zrt_rcv_window(s);
    ZrtHeader h;
    h.type = type;
    h.connid = static_cast<uint16_t>(s->conn_id_send);
    h.window = static_cast<uint32_t>(s->last_rcv_win);
    h.ack_nr = s->ack_nr;
    // A topped-up packet keeps its own sequence number; its header is rewritten with the current
    // window and acknowledgement.
    h.seq_nr = append ? s->seq_nr : zrt_get16(pkt->data.data() + kZrtOffSeq);
    zrt_write_header(pkt->data.data(), h);
    if (append) {
      s->outbuf.ensure_size(s->seq_nr, s->cur_window_packets);
      s->outbuf.put(s->seq_nr, std::move(fresh));
      s->seq_nr++;
      s->cur_window_packets++;
    }
    payload -= added;
  } while (payload);
  zrt_flush_packets(s);
}

}  // namespace

int64_t zrt_write(ZRTSocket* s, const void* bytes, size_t length) {
  // A null buffer fails with -1.
  if (!bytes) return -1;
  struct iovec one = {const_cast<void*>(bytes), length};
  return zrt_writev(s, &one, 1);
}

int64_t zrt_writev(ZRTSocket* s, const struct iovec* buffers, size_t count) {
  // Buffers past kZrtMaxWriteBuffers are ignored.
  count = std::min(count, kZrtMaxWriteBuffers);
  size_t offered = 0;
  for (size_t i = 0; i < count; i++) offered += buffers[i].iov_len;
  // An empty write or a null socket is -1; any state other than connected takes 0 bytes.
  if (!s || offered == 0) return -1;
  if (s->state != kZrtConnected) return 0;
  s->ctx->current_ms = zrt_now_ms(s->ctx);
  size_t packet = zrt_packet_size(s);
  size_t taken = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* p = static_cast<const uint8_t*>(buffers[i].iov_base);
    size_t left = buffers[i].iov_len;
    while (left > 0) {
      size_t chunk = std::min(left, packet);
      // On a full window the socket becomes ConnectedFull and the bytes taken so far are returned,
      // possibly 0; zrt_process_incoming reports it writable again once room opens.
      if (zrt_is_full(s, static_cast<int64_t>(chunk))) {
        s->state = kZrtConnectedFull;
        return static_cast<int64_t>(taken);
      }
      write_outgoing_packet(s, p, chunk, kZrtPktData);
      p += chunk;
      left -= chunk;
      taken += chunk;
    }
  }
  return static_cast<int64_t>(taken);
}

// ---------------------------------------------------------------------------
// Acknowledgements

void zrt_send_ack(ZRTSocket* s) {
  // Room for the header and one 6-byte selective acknowledgement extension.
  uint8_t b[kZrtHeaderSize + 6];
  s->last_rcv_win = zrt_rcv_window(s);
  ZrtHeader h;
  h.type = kZrtPktState;
  h.connid = static_cast<uint16_t>(s->conn_id_send);
  h.ack_nr = s->ack_nr;
  h.seq_nr = s->seq_nr;
  h.window = static_cast<uint32_t>(s->last_rcv_win);
  size_t len = kZrtHeaderSize;
  // Extension layout: next-extension 0, length 4, then a 32-bit little-endian mask. Bit i is
  // packet ack_nr + 2 + i, since ack_nr + 1 is the gap. Example: ack_nr 100 with 103 held sets bit
  // 1. Only 30 bits are filled.
  if (!s->reorder.empty() && s->state < kZrtGotFin) {
    // Which of the next 30 packets after the gap are already here.
    h.ext = 1;
    uint32_t m = 0;
    for (uint32_t i = 0; i < 30; i++)
      if (s->reorder.contains(static_cast<uint16_t>(s->ack_nr + i + 2))) m |= 1u << i;
    b[kZrtHeaderSize] = 0;
    b[kZrtHeaderSize + 1] = 4;
    b[kZrtHeaderSize + 2] = static_cast<uint8_t>(m);
    b[kZrtHeaderSize + 3] = static_cast<uint8_t>(m >> 8);
    b[kZrtHeaderSize + 4] = static_cast<uint8_t>(m >> 16);
    b[kZrtHeaderSize + 5] = static_cast<uint8_t>(m >> 24);
    len += 6;
  }
  h.timestamp = static_cast<uint32_t>(zrt_now_us(s->ctx));
  h.timestamp_diff = s->reply_micro;
  zrt_write_header(b, h);
  s->last_sent_packet = s->ctx->current_ms;
  zrt_report_overhead(s, 1, len + zrt_udp_overhead(s), kZrtOverheadAck);
  zrt_send_to(s->ctx, s->addr, b, len, 0);
  zrt_remove_from_ack_list(s);
}

void zrt_send_keep_alive(ZRTSocket* s) {
  // Acknowledges one packet less than received, then restores ack_nr, so the peer gets a duplicate
  // that only keeps the path alive.
  s->ack_nr--;
  zrt_send_ack(s);
  s->ack_nr++;
}

void zrt_schedule_ack(ZRTSocket* s) {
  // ida is the socket's index in ctx->ack_sockets; queuing twice is a no-op.
  if (s->ida != -1) return;
  s->ida = static_cast<int32_t>(s->ctx->ack_sockets.size());
  s->ctx->ack_sockets.push_back(s);
}

void zrt_remove_from_ack_list(ZRTSocket* s) {
  if (s->ida == -1) return;
  // Constant-time removal: the last entry moves into the freed slot and its index is updated; when
  // s is last it briefly points at itself before the pop.
  std::vector<ZRTSocket*>& list = s->ctx->ack_sockets;
  size_t i = static_cast<size_t>(s->ida);
  ZRTSocket* last = list.back();
  list[i] = last;
  last->ida = static_cast<int32_t>(i);
  list.pop_back();
  s->ida = -1;
}

void zrt_issue_deferred_acks(ZRTContext* ctx) {
  if (!ctx) return;
  while (!ctx->ack_sockets.empty()) zrt_send_ack(ctx->ack_sockets.back());
}

void zrt_read_drained(ZRTSocket* s) {
  if (!s) return;
  size_t window = zrt_rcv_window(s);
  // Only a window larger than the one last advertised is worth telling.
  if (window <= s->last_rcv_win) return;
  // A peer that saw a closed window waits for this one.
  if (s->last_rcv_win == 0)
    zrt_send_ack(s);
  else
    zrt_schedule_ack(s);
}

void zrt_open_receive_buffer(ZRTSocket* s) {
  // Nothing is sent unless zrt_open_stranger_buffer reports a change.
  if (!zrt_open_stranger_buffer(s)) return;
  // The peer sends no more than the window it last heard of.
  if (s->state == kZrtConnected || s->state == kZrtConnectedFull) zrt_send_ack(s);
}

// ---------------------------------------------------------------------------
// Receiving

namespace {

void update_delays(ZRTSocket* s, const ZrtHeader& h, uint64_t min_rtt, size_t acked_bytes) {
  ZRTContext* ctx = s->ctx;
  if (h.timestamp != 0) {
    s->last_measured_delay = ctx->current_ms;
    // The delay seen by us is our clock less the peer's timestamp, modulo 2^32; it goes back to
    // the peer as timestamp_diff in our next packets.
    uint32_t their_delay = static_cast<uint32_t>(zrt_now_us(ctx)) - h.timestamp;
    s->reply_micro = their_delay;
    uint32_t prev_base = s->their_hist.base;
    if (their_delay != 0) s->their_hist.add_sample(their_delay, ctx->current_ms);
    // The peer's base fell: the clocks drift apart; follow by at most 10 ms.
    if (prev_base != 0 && zrt_u32_before(s->their_hist.base, prev_base) && prev_base - s->their_hist.base <= 10000)
      s->our_hist.shift(prev_base - s->their_hist.base);
  }
  // 0x7FFFFFFF in timestamp_diff is read as no sample.
  uint32_t actual_delay = h.timestamp_diff == 0x7FFFFFFF ? 0 : h.timestamp_diff;
  if (actual_delay != 0) {
    s->our_hist.add_sample(actual_delay, ctx->current_ms);
    if (s->average_delay_base == 0) s->average_delay_base = actual_delay;
    // The signed distance from the base uses two unsigned differences, taking the smaller.
    // Example: base 1000 gives +200 for 1200 (`down` wraps) and -100 for 900.
    uint32_t down = s->average_delay_base - actual_delay;
    uint32_t up = actual_delay - s->average_delay_base;
    s->current_delay_sum += down > up ? static_cast<int64_t>(up) : -static_cast<int64_t>(down);
    s->current_delay_samples++;
    if (ctx->current_ms > s->average_sample_time) {
      int32_t prev = s->average_delay;
      // current_delay_samples is at least 1 here, as it was just incremented.
      s->average_delay = static_cast<int32_t>(s->current_delay_sum / s->current_delay_samples);
      s->average_sample_time += 5000;
      s->current_delay_sum = 0;
      s->current_delay_samples = 0;
      // Wide, since the negation of the lowest 32-bit value does not fit.
      int64_t lo = std::min(prev, s->average_delay), hi = std::max(prev, s->average_delay);
      // When both averages share a sign, the base moves so that the one nearer zero becomes zero;
      // clock_drift then smooths the change between averages with weight 1/8.
      int64_t adjust = lo > 0 ? -lo : hi < 0 ? -hi : 0;
      if (adjust) {
        s->average_delay_base -= static_cast<uint32_t>(adjust);
        s->average_delay = static_cast<int32_t>(s->average_delay + adjust);
        prev = static_cast<int32_t>(prev + adjust);
      }
      // The delays come from the peer's timestamps: their difference may not
      // fit in 32 bits.
      int64_t wide = int64_t{s->average_delay} - prev;
      int32_t drift = static_cast<int32_t>(
          std::clamp<int64_t>(wide, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
      s->clock_drift = static_cast<int32_t>((int64_t{s->clock_drift} * 7 + drift) / 8);
      s->clock_drift_raw = drift;
    }
  }
  // The delay history may not exceed the lowest round trip just measured; min_rtt stays UINT32_MAX
  // when nothing was acknowledged, so nothing shifts then.
  if (s->our_hist.value() > min_rtt) s->our_hist.shift(static_cast<uint32_t>(s->our_hist.value() - min_rtt));
  // The window changes only on a delay sample that acknowledged at least one byte.
  if (actual_delay != 0 && acked_bytes >= 1) zrt_apply_ccontrol(s, acked_bytes, actual_delay, min_rtt);
}

void deliver(ZRTSocket* s, const uint8_t* bytes, size_t n) {
  // A socket in FinSent reports no data but still advances ack_nr, so what arrives is
  // acknowledged.
  if (n > 0 && s->state != kZrtFinSent) zrt_report_read(s, bytes, n);
  s->ack_nr++;
}

}  // namespace

// Returns the payload bytes taken, and 0 for a packet dropped, held back or without data.
size_t zrt_process_incoming(ZRTSocket* s, const ZrtPacket& p, size_t datagram_length, bool syn) {
  ZRTContext* ctx = s->ctx;
  zrt_count_datagram(ctx, datagram_length, false);
  ctx->current_ms = zrt_now_ms(ctx);
  const ZrtHeader& h = p.h;
  if (!(syn && s->state == kZrtSynRecv)) {
    // An acknowledgement of what was never sent, or of what is long gone,
    // is spoofed or stale.
    uint32_t reach = s->cur_window_packets >= 0xFFFD ? 3 : std::max<uint32_t>(s->cur_window_packets + 3, 3);
    uint16_t last_sent = static_cast<uint16_t>(s->seq_nr - 1);
    if (zrt_seq_before(last_sent, h.ack_nr) || zrt_seq_before(h.ack_nr, static_cast<uint16_t>(last_sent - reach)))
      return 0;
  }
  // In SynSent the peer's first sequence number fixes ack_nr, so that packet counts as next in
  // order.
  if (s->state == kZrtSynSent) s->ack_nr = static_cast<uint16_t>(h.seq_nr - 1);
  s->last_got_packet = ctx->current_ms;
  if (syn) return 0;

  // The distance past the next expected packet, 0 when in order. Near 65536 it is an old packet
  // and gets a fresh acknowledgement, unless it is a State packet; otherwise it is too far ahead
  // and dropped.
  uint16_t seqnr = static_cast<uint16_t>(h.seq_nr - s->ack_nr - 1);
  if (seqnr >= kZrtReorderWindow) {
    if (seqnr >= 65536 - kZrtReorderWindow && h.type != kZrtPktState) zrt_schedule_ack(s);
    return 0;
  }

  // Acknowledgements.
  uint32_t acks = static_cast<uint16_t>(h.ack_nr - (s->seq_nr - 1 - s->cur_window_packets));
  if (acks > s->cur_window_packets) acks = 0;
  if (s->cur_window_packets > 0) {
    // An ack of the packet just before the oldest acknowledges nothing new.
    if (h.ack_nr == static_cast<uint16_t>(s->seq_nr - s->cur_window_packets - 1)) {
      s->duplicate_ack++;
      if (s->duplicate_ack == 3 && s->mtu.probe_seq) {
        // Three duplicates just below the probe: it was too large.
        if (h.ack_nr == static_cast<uint16_t>(s->mtu.probe_seq - 1))
          s->mtu.probe_lost("DUPACK", ctx->current_ms);
        else
          s->mtu.forget_probe();
      }
    } else {
      s->duplicate_ack = 0;
    }
  }
  size_t acked_bytes = 0;
  // Microseconds; stays UINT32_MAX when nothing sent is acknowledged.
  uint64_t min_rtt = UINT32_MAX;
  uint64_t now_us = zrt_now_us(ctx);
  for (uint32_t i = 0; i < acks; i++) {
    uint16_t seq = static_cast<uint16_t>(s->seq_nr - s->cur_window_packets + i);
    ZrtOutPacket* pkt = s->outbuf.get(seq);
    if (!pkt || pkt->transmissions == 0) continue;
    acked_bytes += pkt->payload;
    if (s->mtu.is_probe(seq)) s->mtu.probe_acked(ctx->current_ms);
    min_rtt = std::min<uint64_t>(min_rtt, pkt->time_sent < now_us ? now_us - pkt->time_sent : 50000);
  }
  if (p.selack)
    acked_bytes += zrt_selective_ack_bytes(s, static_cast<uint16_t>(h.ack_nr + 2), p.selack, p.selack_len, &min_rtt);
  update_delays(s, h, min_rtt, acked_bytes);

  // The peer's advertised window caps sending in zrt_is_full; a zero window also arms the
  // zero-window timer.
  s->max_window_user = h.window;
  if (h.window == 0) s->zerowindow_time = ctx->current_ms + kZrtZeroWindowMs;

  if (h.type == kZrtPktData && s->state == kZrtSynRecv) s->state = kZrtConnected;
  if (h.type == kZrtPktState && s->state == kZrtSynSent) {
    s->state = kZrtConnected;
    ZrtCallbackArgs a;
    if (ctx->callbacks[kZrtOnConnect])
      zrt_call(ctx, s, kZrtOnConnect, &a);
    else
      zrt_report_state(s, kZrtStateConnected);
  } else if (s->state == kZrtFinSent && s->cur_window_packets == acks) {
    s->state = kZrtDestroy;
  }

  // fast_resend_seq_nr never lags behind the first unacknowledged packet.
  if (zrt_seq_before(s->fast_resend_seq_nr, static_cast<uint16_t>(h.ack_nr + 1)))
    s->fast_resend_seq_nr = static_cast<uint16_t>(h.ack_nr + 1);
  for (uint32_t i = 0; i < acks; i++) {
    // A packet already freed by a selective acknowledgement (result 1) still leaves the window;
    // one never sent (result 2) stops the loop.
    if (zrt_ack_packet(s, static_cast<uint16_t>(s->seq_nr - s->cur_window_packets)) == 2) break;
    s->cur_window_packets--;
  }
  // Packets a selective acknowledgement took leave gaps at the front.
  while (s->cur_window_packets > 0 && !s->outbuf.get(static_cast<uint16_t>(s->seq_nr - s->cur_window_packets)))
    s->cur_window_packets--;
  // The newest packet that zrt_flush_packets held back to fill up leaves now that nothing else is
  // in flight.
  if (s->cur_window_packets == 1) {
    ZrtOutPacket* pkt = s->outbuf.get(static_cast<uint16_t>(s->seq_nr - 1));
    if (pkt && pkt->transmissions == 0) zrt_send_packet(s, pkt);
  }
  // While fast_timeout is set, the oldest packet, if it is the fast-resend point, is resent once
  // per incoming packet; the flag clears once the oldest moves on.
  if (s->fast_timeout) {
    uint16_t oldest = static_cast<uint16_t>(s->seq_nr - s->cur_window_packets);
    if (oldest != s->fast_resend_seq_nr) {
      s->fast_timeout = false;
    } else {
      ZrtOutPacket* pkt = s->outbuf.get(oldest);
      if (pkt && pkt->transmissions > 0) {
        s->fast_resend_seq_nr++;
        zrt_send_packet(s, pkt);
      }
    }
  }
  if (p.selack) zrt_selective_ack(s, static_cast<uint16_t>(h.ack_nr + 2), p.selack, p.selack_len);
  if (s->state == kZrtConnectedFull && !zrt_is_full(s)) {
    s->state = kZrtConnected;
    zrt_report_state(s, kZrtStateWritable);
  }

  // State packets carry no data; in the states not listed, data is not taken.
  if (h.type == kZrtPktState) return 0;
  if (s->state != kZrtConnected && s->state != kZrtConnectedFull && s->state != kZrtFinSent) return 0;
  // Only the first FIN fixes the end of the stream.
  if (h.type == kZrtPktFin && !s->got_fin) {
    s->got_fin = true;
    s->eof_pkt = h.seq_nr;
  }
  if (seqnr == 0) {
    // A stranger that ignores the window gets no further in order either.
    if (s->receive_limited && p.payload_len > zrt_rcv_window(s)) {
      zrt_schedule_ack(s);
      return 0;
    }
    deliver(s, p.payload, p.payload_len);
    for (;;) {
      if (s->got_fin && s->eof_pkt == s->ack_nr) {
        if (s->state != kZrtFinSent) {
          s->state = kZrtGotFin;
          // After the last packet the socket waits min(rto * 3, 60) ms before its timer fires.
          s->rto_timeout = ctx->current_ms + std::min<uint64_t>(s->rto * 3, 60);
          zrt_report_state(s, kZrtStateEof);
        }
        zrt_send_ack(s);
        // Packets numbered after the end of the stream are forgotten.
        s->reorder.clear();
      }
      std::vector<uint8_t> next;
      if (!s->reorder.take(static_cast<uint16_t>(s->ack_nr + 1), &next)) break;
      deliver(s, next.data(), next.size());
    }
  } else {
    // Data numbered after the FIN is dropped.
    if (s->got_fin && zrt_seq_before(s->eof_pkt, h.seq_nr)) return 0;
    // What waits for the gap shares the receive buffer with what the
    // socket layer holds; beyond it the packet is dropped and sent again.
    ZrtReorderBuffer::Result held = s->reorder.hold(h.seq_nr, p.payload, p.payload_len, zrt_rcv_window(s));
    // A duplicate is dropped without an acknowledgement; with no room left the packet is
    // acknowledged but not kept, so the peer resends it.
    if (held == ZrtReorderBuffer::kDuplicate) return 0;
    if (held == ZrtReorderBuffer::kNoRoom) {
      zrt_schedule_ack(s);
      return 0;
    }
  }
  // Data that was taken is acknowledged later in a batch, through zrt_issue_deferred_acks.
  if (s->state != kZrtDestroy && s->state != kZrtReset) zrt_schedule_ack(s);
  return p.payload_len;
}

// ---------------------------------------------------------------------------
// Close and the small operations

void zrt_close(ZRTSocket* s) {
  // zrt_close_connection gets the current time, the retransmit timer, a way to queue a header-only
  // FIN and zrt_destroy_socket.
  if (!s) return;
  s->ctx->current_ms = zrt_now_ms(s->ctx);
  zrt_close_connection(
      s, s->ctx->current_ms, &s->rto_timeout, [&] { write_outgoing_packet(s, nullptr, 0, kZrtPktFin); },
      zrt_destroy_socket);
}

int zrt_getpeername(ZRTSocket* s, struct sockaddr* out, uint32_t* length) { return zrt_peer_name(s, out, length); }

int zrt_get_delays(ZRTSocket* s, uint32_t* ours, uint32_t* theirs, uint32_t* age) {
  *ours = *theirs = *age = 0;
  if (!s || s->state == kZrtUninitialised) return -1;
  *ours = s->our_hist.value();
  *theirs = s->their_hist.value();
  *age = static_cast<uint32_t>(s->ctx->current_ms - s->last_measured_delay);
  return 0;
}

int zrt_setsockopt(ZRTSocket* s, int32_t option, int64_t value) {
  if (!s) return -1;
  switch (option) {
    // Values are stored as given; the new sizes take effect on the next window computation or
    // send.
    case kZrtOptSendBuffer: s->opt_sndbuf = static_cast<size_t>(value); return 0;
    case kZrtOptReceiveBuffer: s->opt_rcvbuf = static_cast<size_t>(value); return 0;
    case kZrtOptTargetDelay: s->target_delay = static_cast<int32_t>(value); return 0;
    default: return -1;
  }
}

void zrt_set_userdata(ZRTSocket* s, void* userdata) { zrt_link(s, userdata); }

void* zrt_get_userdata(ZRTSocket* s) { return zrt_linked(s); }

void zrt_destroy_socket(ZRTSocket* s) {
  ZRTContext* ctx = s->ctx;
  // The socket is taken off the context's cached pointer, the acknowledgement list and the table
  // before it is freed; `s` must not be used afterwards.
  if (ctx->last_socket == s) ctx->last_socket = nullptr;
  zrt_remove_from_ack_list(s);
  if (s->in_table) ctx->sockets.remove(s->addr, s->conn_id_recv);
  delete s;
}
