// zRT2's receive side: one packet on its connection (RTT probes, the
// handshake, acknowledgements, data), the acknowledgements it sends, and
// the delivery of buffered packets.
#include <algorithm>
#include <vector>

#include "foundation/ByteUtil.h"
#include "net/ZRT2Engine.h"

namespace {

void send_plain_ack(ZRT2Socket* s, uint8_t flags, uint32_t ack) {
  uint8_t b[kZrt2HeaderSize];
  Zrt2Header h;
  h.type = kZrt2State;
  h.flags = flags;
  h.connid = static_cast<uint16_t>(s->conn_id_send);
  h.seq_nr = s->seq_nr;
  h.ack_nr = ack;
  zrt2_write_header(b, h);
  if (zrt2_send_datagram(s, b, sizeof b, 0, s->ctx->current_us))
    zrt_report_overhead(s, 1, sizeof b + zrt_udp_overhead(s), kZrtOverheadAck);
}

void send_report(ZRT2Socket* s) {
  // The numbers after the in-order one up to the highest received (at most
  // 0xFFFE of them); the missing ones as offsets from the number announced.
  uint32_t span = s->highest_nr - s->ack_nr;
  if (!zrt2_after(s->highest_nr, s->ack_nr)) span = 0;
  span = std::min(span, kZrt2MaxScan);
  std::vector<uint8_t> b(kZrt2ReportHeaderSize);
  uint32_t count = 0;
  uint32_t processed = s->ack_nr + span;
  const uint32_t base = s->ack_nr;
  // The list fits one datagram, however far ahead the sender numbered its
  // packets: the numbers after the last one listed wait for the next report.
  const uint32_t capacity = zrt2_report_capacity(s);
  for (uint32_t i = 1; i <= span; i++) {
    uint32_t n = s->ack_nr + i;
    if (s->reorder.contains(n)) continue;
    if (count == capacity) {
      processed = n - 1;
      break;
    }
    uint16_t off = static_cast<uint16_t>(n - base);
    b.push_back(static_cast<uint8_t>(off >> 8));
    b.push_back(static_cast<uint8_t>(off));
    count++;
  }
  s->announced_nr = s->ack_nr;
  Zrt2Header h;
  h.type = kZrt2State;
  h.flags = kZrt2ExtendedAck;
  h.connid = static_cast<uint16_t>(s->conn_id_send);
  h.seq_nr = s->seq_nr;
  h.ack_nr = s->announced_nr;
  zrt2_write_header(b.data(), h);
  store_be32(b.data() + 12, processed);
  b[16] = static_cast<uint8_t>(count >> 8);
  b[17] = static_cast<uint8_t>(count);
  zrt2_log(s, kZrt2LogDebug,
           "%s() EACK last_recv_seq_nr %u, ack_nr %u, bits %u, offset_len %u, packet len %u, received_packets %u",
           "send_ack", s->highest_nr, s->announced_nr, span, count, static_cast<uint32_t>(b.size()), s->recv_count);
  if (zrt2_send_datagram(s, b.data(), b.size(), 0, s->ctx->current_us))
    zrt_report_overhead(s, 1, b.size() + zrt_udp_overhead(s), kZrtOverheadAck);
}

void complete_handshake(ZRT2Socket* s, const Zrt2Header& h, uint64_t now) {
  uint64_t rtt = now - s->probe_time;
  const bool connector = s->state == kZrtSynSent;
  if (connector) {
    s->state = kZrtConnected;
    zrt2_log(s, kZrt2LogNormal, "Handshake complete, initial rtt = %llu, seq_nr = %d, pk_ack_nr = %d, acks = %d",
             static_cast<unsigned long long>(rtt), static_cast<int>(s->seq_nr), static_cast<int>(h.ack_nr),
             static_cast<int>(h.ack_nr - s->last_ack_processed));
  } else {
    s->state = kZrtConnected;
    zrt2_log(s, kZrt2LogNormal, "Handshake complete, initial rtt = %llu", static_cast<unsigned long long>(rtt));
  }
  s->min_rtt = s->avg_rtt = s->last_probe_rtt = rtt;
  s->rto_deadline = s->ctx->current_ms + s->retransmit_timeout;
  zrt2_update_packet_delay(s);
  if (!connector) return;
  ZrtCallbackArgs a;
  if (s->ctx->callbacks[kZrtOnConnect])
    zrt_call(s->ctx, s, kZrtOnConnect, &a);
  else
    zrt_report_state(s, kZrtStateConnected);
}

// Acknowledges the packets after the last processed acknowledgement number
// up to `ack`.
void ack_through(ZRT2Socket* s, uint32_t ack) {
  if (!zrt2_after(ack, s->last_ack_processed)) return;
  uint32_t n = ack - s->last_ack_processed;
  if (n <= s->in_flight.size()) {
    for (uint32_t i = 1; i <= n; i++) zrt2_ack_packet(s, s->last_ack_processed + i);
  } else {
    std::vector<uint32_t> done;
    for (auto& [seq, pkt] : s->in_flight)
      if (zrt2_after(seq, s->last_ack_processed) && !zrt2_after(seq, ack)) done.push_back(seq);
    for (uint32_t seq : done) zrt2_ack_packet(s, seq);
  }
  s->last_ack_processed = ack;
  if (ack - s->ack_floor > kZrt2AckFloorLag) s->ack_floor = ack - kZrt2AckFloorLag;
}

}  // namespace

void zrt2_ack_packet(ZRT2Socket* s, uint32_t seq) {
  auto it = s->in_flight.find(seq);
  if (it == s->in_flight.end() || it->second->transmissions == 0) return;
  // Four average RTTs, at least 2000 ms.
  s->rto = std::max<uint32_t>(static_cast<uint32_t>(std::min<uint64_t>(s->avg_rtt / 250, 0xFFFFFFF)), kZrt2MinRto);
  s->retransmit_timeout = s->rto;
  s->rto_deadline = s->ctx->current_ms + s->rto;
  s->retransmit_count = 0;
  s->in_flight.erase(it);
  if (s->mtu.is_probe(seq)) s->mtu.probe_acked(s->ctx->current_ms);
}

void zrt2_consider_ack(ZRT2Socket* s, bool forced) {
  if (!forced && s->recv_count == 0) return;
  uint64_t now = s->ctx->current_us;
  if (forced) {
    send_plain_ack(s, 0, s->announced_nr);
  } else {
    // About once a round trip, but the peer's timing does not make the
    // reports come faster than the floor.
    uint64_t interval = std::max<uint64_t>(kZrt2MinReportGapUs, std::min<uint64_t>(s->avg_rtt, 1000000));
    if (now - s->last_ack_us < interval && s->recv_count < kZrt2AckEvery) return;
    send_report(s);
  }
  s->last_ack_us = now;
  s->recv_count = 0;
}

void zrt2_deliver_buffered(ZRT2Socket* s) {
  std::vector<uint8_t> payload;
  while (s->reorder.take(s->ack_nr + 1, &payload)) {
    s->ack_nr++;
    s->announced_nr = s->ack_nr;
    if (!payload.empty() && s->state != kZrtFinSent) {
      ZrtCallbackArgs a;
      a.buf = payload.data();
      a.length = payload.size();
      zrt_call(s->ctx, s, kZrtOnRead, &a);
    }
  }
  if (s->got_fin && s->state != kZrtFinSent && (s->state == kZrtConnected || s->state == kZrtConnectedFull) &&
      !zrt2_before(s->ack_nr, s->eof_nr)) {
    s->state = kZrtGotFin;
    s->rto_deadline = s->ctx->current_ms + std::min<uint64_t>(60, uint64_t{3} * s->rto);
    zrt_report_state(s, kZrtStateEof);
  }
}

size_t zrt2_process_incoming(ZRT2Socket* s, const Zrt2Header& h, const uint8_t* bytes, size_t length, bool syn) {
  ZRT2Context* ctx = s->ctx;
  s->stats.nrecv++;
  s->stats.nbytes_recv += length;
  ctx->stats[zrt_size_class(length)]++;
  uint64_t now = zrt2_now_us(ctx);
  zrt2_now_ms(ctx);
  // An acknowledgement of something never sent is not from the peer. A
  // probe response's number answers a probe, it acknowledges nothing.
  bool probe_response = h.type == kZrt2State && (h.flags & kZrt2ProbeResponse);
  if (!(syn && s->state == kZrtSynRecv) && !probe_response) {
    if (!zrt2_ack_in_range(s, h.ack_nr)) return 0;
    // Only a receiver of what this side sent knows the number.
    s->address_proven = true;
  }
  Zrt2Report report;
  if (h.flags & kZrt2ExtendedAck) {
    size_t needed = 0;
    if (!zrt2_read_report(bytes, length, &report, &needed)) {
      if (needed == kZrt2ReportHeaderSize)
        zrt2_log(s, kZrt2LogAlways, "invalid size of selective ack (less than header)");
      else
        zrt2_log(s, kZrt2LogAlways, "invalid size of selective ack (%u < %u)", static_cast<uint32_t>(length),
                 static_cast<uint32_t>(needed));
      return 0;
    }
    if (report.count > kZrt2MaxReported) {
      zrt2_log(s, kZrt2LogAlways, "invalid size of selective ack (%u missing)", report.count);
      return 0;
    }
    s->stats.selacks++;
  }
  if (s->state == kZrtSynSent) {
    s->ack_nr = s->announced_nr = s->highest_nr = h.seq_nr - 1;
    s->recv_count = 0;
  }
  if (h.type == kZrt2State && (h.flags & kZrt2ProbeRequest)) {
    // The peer's last probe RTT; 0 means it has none yet.
    uint64_t v = length >= kZrt2ProbeRequestSize ? load_be32(bytes + 12) : 0;
    if (v > 0) {
      s->min_rtt = std::min(s->min_rtt, v);
      s->avg_rtt = (7 * s->avg_rtt + v) / 8;
      zrt2_log(s, kZrt2LogDebug, "Update min_rtt from remote: min_rtt = %llu, avr_rtt = %llu",
               static_cast<unsigned long long>(s->min_rtt), static_cast<unsigned long long>(s->avg_rtt));
    }
    send_plain_ack(s, kZrt2ProbeResponse, h.seq_nr);
    return 0;
  }
  if (probe_response) {
    if (h.ack_nr == s->probe_expect && s->probe_time != 0) {
      s->last_probe_rtt = now - s->probe_time;
      s->min_rtt = std::min(s->min_rtt, s->last_probe_rtt);
      s->avg_rtt = s->avg_rtt ? (s->last_probe_rtt + 3 * s->avg_rtt) / 4 : s->min_rtt;
      s->probe_time = 0;
      zrt2_log(s, kZrt2LogDebug, "got RTT probe response with last_rtt_probe = %llu, min_rtt = %llu, avr_rtt = %llu",
               static_cast<unsigned long long>(s->last_probe_rtt), static_cast<unsigned long long>(s->min_rtt),
               static_cast<unsigned long long>(s->avg_rtt));
    } else {
      zrt2_log(s, kZrt2LogDebug, "%s() unexpected pk_ack_nr %u (expected %u)", "process_rtt_probe", h.ack_nr,
               s->probe_expect);
    }
    return 0;
  }
  if (syn) return 0;
  bool data = h.type == kZrt2Data || h.type == kZrt2Fin;
  if (!zrt2_after(h.seq_nr, s->announced_nr) && !(s->state == kZrtSynSent)) {
    if (data) s->stats.nduprecv++;
    zrt2_consider_ack(s, true);
    zrt2_log(s, kZrt2LogDebug, "    Got old Packet/Ack (%u/%u)=%u", h.seq_nr, h.ack_nr, s->announced_nr);
    return 0;
  }
  if (s->state == kZrtSynSent ? h.type == kZrt2State : (s->state == kZrtSynRecv && h.type == kZrt2Data))
    complete_handshake(s, h, now);
  if (h.type == kZrt2State) {
    if (h.flags & kZrt2ExtendedAck) {
      ack_through(s, h.ack_nr);
      zrt2_process_report(s, h.ack_nr, report);
    } else {
      if (zrt2_after(h.ack_nr, s->last_ack_processed))
        zrt2_log(s, kZrt2LogDebug, "%s() acks = %d, pk_ack_nr = %d, last_ack_nr - %d", "zrt2_process_incoming",
                 static_cast<int>(h.ack_nr - s->last_ack_processed), static_cast<int>(h.ack_nr),
                 static_cast<int>(s->last_ack_processed));
      ack_through(s, h.ack_nr);
    }
  }
  if (s->state == kZrtFinSent && s->in_flight.empty() && s->send_queue.empty()) {
    s->state = kZrtDestroy;
    return 0;
  }
  if (!s->send_queue.empty()) zrt2_flush(s);
  if (s->state == kZrtConnectedFull && !zrt2_is_full(s)) {
    s->state = kZrtConnected;
    zrt_report_state(s, kZrtStateWritable);
  }
  if (!data || !(s->state == kZrtConnected || s->state == kZrtConnectedFull || s->state == kZrtFinSent)) return 0;

  const uint8_t* payload = bytes + kZrt2HeaderSize;
  size_t payload_len = length - kZrt2HeaderSize;
  // Delivered already (a late copy of a resent packet): nothing is kept.
  if (!zrt2_after(h.seq_nr, s->ack_nr)) {
    s->stats.nduprecv++;
    s->recv_count++;
    zrt2_consider_ack(s, false);
    return 0;
  }
  // Further ahead than one report can describe: acknowledged, not kept, so
  // nobody can grow the map without bound.
  if (h.seq_nr - s->ack_nr > kZrt2MaxAhead) {
    zrt2_consider_ack(s, true);
    return 0;
  }
  if (h.type == kZrt2Fin && !s->got_fin) {
    s->got_fin = true;
    s->eof_nr = h.seq_nr;
  }
  if (s->got_fin && zrt2_after(h.seq_nr, s->eof_nr)) return 0;
  if (s->reorder.contains(h.seq_nr)) {
    s->stats.nduprecv++;
    return 0;
  }
  size_t taken = payload_len;
  if (h.seq_nr == s->ack_nr + 1 && s->receive_limited && payload_len > zrt2_receive_room(s)) {
    // A stranger's data beyond its receive buffer, in order or not, is
    // dropped: reported missing, it comes again.
    taken = 0;
  } else if (h.seq_nr == s->ack_nr + 1) {
    s->ack_nr = h.seq_nr;
    if (payload_len > 0 && s->state != kZrtFinSent) {
      ZrtCallbackArgs a;
      a.buf = payload;
      a.length = payload_len;
      zrt_call(ctx, s, kZrtOnRead, &a);
    }
  } else if (s->reorder.hold(h.seq_nr, payload, payload_len, zrt2_receive_room(s)) == ZrtReorderBuffer::kNoRoom) {
    // Beyond the receive buffer: dropped, so the next report lists it as
    // missing and the sender sends it again.
    taken = 0;
  }
  s->recv_count++;
  if (zrt2_after(h.seq_nr, s->highest_nr)) s->highest_nr = h.seq_nr;
  zrt2_consider_ack(s, false);
  return taken;
}
