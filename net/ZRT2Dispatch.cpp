// zRT2 datagram dispatch: a datagram of the UDP port finds its connection,
// makes one from a SYN, ends one with a RESET, or is answered with a RESET
// when its connection does not exist.
#include <sys/socket.h>

#include "net/ZRT2Engine.h"
#include "net/ZRTSocketRules.h"

namespace {

ZRT2Socket* find(ZRT2Context* ctx, const ZRTAddr& addr, uint32_t id) {
  auto it = ctx->sockets.find(Zrt2SocketKey{addr, id});
  return it == ctx->sockets.end() ? nullptr : it->second;
}

// The connection a RESET names: the id is the receive id, or the send id of
// a connection one step either side.
ZRT2Socket* find_by_either_id(ZRT2Context* ctx, const ZRTAddr& addr, uint16_t id) {
  if (ZRT2Socket* s = find(ctx, addr, id)) return s;
  ZRT2Socket* s = find(ctx, addr, static_cast<uint16_t>(id + 1));
  if (s && s->conn_id_send == id) return s;
  s = find(ctx, addr, static_cast<uint16_t>(id - 1));
  if (s && s->conn_id_send == id) return s;
  return nullptr;
}

void answer_unknown(ZRT2Context* ctx, const ZRTAddr& addr, const Zrt2Header& h) {
  if (!zrt_reset_due(&ctx->resets, addr, h.connid, static_cast<uint16_t>(h.seq_nr), zrt2_now_ms(ctx))) return;
  uint8_t b[kZrt2HeaderSize];
  Zrt2Header reset;
  reset.type = kZrt2Reset;
  reset.connid = h.connid;
  reset.seq_nr = zrt_random(ctx);
  reset.ack_nr = h.seq_nr;
  zrt2_write_header(b, reset);
  zrt_send_to(ctx, addr, b, sizeof b, 0, zrt2_now_us(ctx));
}

void send_state(ZRT2Socket* s) {
  uint8_t b[kZrt2HeaderSize];
  Zrt2Header h;
  h.type = kZrt2State;
  h.connid = static_cast<uint16_t>(s->conn_id_send);
  h.seq_nr = s->seq_nr;
  h.ack_nr = s->announced_nr;
  zrt2_write_header(b, h);
  zrt2_send_datagram(s, b, sizeof b, 0, s->ctx->current_us);
}

void accept_syn(ZRT2Context* ctx, const ZRTAddr& addr, const Zrt2Header& h, const uint8_t* bytes, size_t length,
                const struct sockaddr* from, uint32_t from_length) {
  uint32_t id = h.connid;
  // A repeated SYN (our answer was lost) is answered again, within what the
  // connection may send for what it received.
  auto repeat = [&](ZRT2Socket* existing) {
    if (existing->state != kZrtSynRecv || existing->conn_seed != id) return;
    existing->stats.nrecv++;
    existing->stats.nbytes_recv += length;
    send_state(existing);
  };
  auto in_table = [&](const ZRTAddr& a, uint32_t i) { return find(ctx, a, i); };
  if (!zrt_admit_syn(ctx, addr, id, ctx->sockets.size(), from, from_length, in_table, repeat)) return;

  ZRT2Socket* s = zrt2_create_socket(ctx);
  zrt_take_syn_ids(s, addr, id);
  zrt2_init_path(s);
  s->ack_nr = s->announced_nr = s->highest_nr = h.seq_nr;
  s->seq_nr = zrt_random(ctx) & 0x7FFFFFFF;
  s->last_ack_processed = s->ack_floor = s->seq_nr - 1;
  s->state = kZrtSynRecv;
  s->probe_time = zrt2_now_us(ctx);
  // Nobody sends data: the connection is dropped after the first time-out.
  s->rto_deadline = zrt2_now_ms(ctx) + s->retransmit_timeout;
  zrt2_table_insert(s);
  zrt2_process_incoming(s, h, bytes, length, true);
  send_state(s);
  ZrtCallbackArgs a;
  a.address = from;
  a.address_len = from_length;
  zrt_call(ctx, s, kZrtOnAccept, &a);
  uint32_t overhead = zrt_udp_overhead(s);
  zrt_report_overhead(s, 0, length + overhead, kZrtOverheadHeader);
  zrt_report_overhead(s, 1, kZrt2HeaderSize + overhead, kZrtOverheadAck);
}

}  // namespace

int zrt2_process_udp(ZRT2Context* ctx, const uint8_t* bytes, size_t length, const struct sockaddr* from,
                     uint32_t from_length) {
  if (!ctx) return 0;
  Zrt2Header h;
  if (!zrt2_read_header(bytes, length, &h)) return 0;
  ZRTAddr addr = ZRTAddr::from_sockaddr(from, from_length);
  if (h.type == kZrt2Syn) {
    accept_syn(ctx, addr, h, bytes, length, from, from_length);
    return 1;
  }
  if (h.type == kZrt2Reset) {
    if (ZRT2Socket* s = find_by_either_id(ctx, addr, h.connid)) {
      if (s->state != kZrtDestroy) {
        zrt_report_overhead(s, 0, length + zrt_udp_overhead(s), kZrtOverheadClose);
        // A connection the socket layer has closed goes at once.
        s->state = s->state == kZrtFinSent || !s->callbacks_enabled ? kZrtDestroy : kZrtReset;
        zrt_report_error(s, kZrt2ErrReset);
      }
    }
    return 1;
  }
  ZRT2Socket* s = find(ctx, addr, h.connid);
  if (!s) {
    answer_unknown(ctx, addr, h);
    return 1;
  }
  if (s->state == kZrtDestroy || s->state == kZrtReset) return 1;
  size_t taken = zrt2_process_incoming(s, h, bytes, length, false);
  zrt_report_overhead(s, 0, length - taken + zrt_udp_overhead(s), kZrtOverheadHeader);
  return 1;
}
