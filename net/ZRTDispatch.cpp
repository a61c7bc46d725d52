// zRT version 1 datagram dispatch: a datagram of the UDP port finds its
// connection (or makes one from a SYN, or is answered with a RESET), and an
// unreachable report from the system ends the connection it names.
#include <sys/socket.h>

#include "net/ZRTEngine.h"
#include "net/ZRTSocketRules.h"

namespace {

// The connection a RESET (or an unreachable report) names: the id is the
// receive id, or the send id of a connection one step either side.
ZRTSocket* find_by_either_id(ZRTContext* ctx, const ZRTAddr& addr, uint16_t id) {
  if (ZRTSocket* s = ctx->sockets.find(addr, id)) return s;
  ZRTSocket* s = ctx->sockets.find(addr, static_cast<uint16_t>(id + 1));
  if (s && s->conn_id_send == id) return s;
  s = ctx->sockets.find(addr, static_cast<uint16_t>(id - 1));
  if (s && s->conn_id_send == id) return s;
  return nullptr;
}

// Ends a connection the peer reset or the network refused: refused before
// it was established, reset after.
void end_by_peer(ZRTSocket* s) {
  if (s->state == kZrtDestroy) return;
  bool was_connecting = s->state == kZrtSynSent;
  // A connection the socket layer has closed goes at once.
  s->state = s->state == kZrtFinSent || !s->callbacks_enabled ? kZrtDestroy : kZrtReset;
  zrt_report_error(s, was_connecting ? kZrtRefused : kZrtResetByPeer);
}

void answer_unknown(ZRTContext* ctx, const ZRTAddr& addr, const ZrtHeader& h) {
  // One RESET per address, id and sequence number while the repeats keep
  // coming; a bounded list of them.
  if (!zrt_reset_due(&ctx->resets, addr, h.connid, h.seq_nr, zrt_now_ms(ctx))) return;
  uint8_t b[kZrtHeaderSize];
  ZrtHeader reset;
  reset.type = kZrtPktReset;
  reset.connid = h.connid;
  reset.seq_nr = static_cast<uint16_t>(zrt_random(ctx));
  reset.ack_nr = h.seq_nr;
  zrt_write_header(b, reset);
  zrt_send_to(ctx, addr, b, sizeof b, 0);
}

void accept_syn(ZRTContext* ctx, const ZRTAddr& addr, const ZrtPacket& p, size_t length, const struct sockaddr* from,
                uint32_t from_length) {
  uint32_t id = p.h.connid;
  // A repeated SYN finds the connection it made.
  auto find = [&](const ZRTAddr& a, uint32_t i) { return ctx->sockets.find(a, i); };
  if (!zrt_admit_syn(ctx, addr, id, ctx->sockets.count(), from, from_length, find, [](ZRTSocket*) {})) return;

  ZRTSocket* s = zrt_create_socket(ctx);
  zrt_take_syn_ids(s, addr, id);
  zrt_init_socket(s);
  s->ack_nr = p.h.seq_nr;
  s->seq_nr = static_cast<uint16_t>(zrt_random(ctx));
  s->fast_resend_seq_nr = s->seq_nr;
  s->state = kZrtSynRecv;
  zrt_table_insert(s);
  size_t taken = zrt_process_incoming(s, p, length, true);
  zrt_send_ack(s);
  ZrtCallbackArgs a;
  a.address = from;
  a.address_len = from_length;
  zrt_call(ctx, s, kZrtOnAccept, &a);
  zrt_report_overhead(s, 0, length - taken + zrt_udp_overhead(s), kZrtOverheadHeader);
  zrt_report_overhead(s, 1, kZrtHeaderSize + zrt_udp_overhead(s), kZrtOverheadAck);
}

}  // namespace

int zrt_process_udp(ZRTContext* ctx, const uint8_t* bytes, size_t length, const struct sockaddr* from,
                    uint32_t from_length) {
  if (!ctx) return 0;
  ZrtPacket p;
  if (!zrt_parse_packet(bytes, length, &p)) return 0;
  ZRTAddr addr = ZRTAddr::from_sockaddr(from, from_length);
  const ZrtHeader& h = p.h;
  if (h.type == kZrtPktSyn) {
    accept_syn(ctx, addr, p, length, from, from_length);
    return 1;
  }
  if (h.type == kZrtPktReset) {
    if (ZRTSocket* s = find_by_either_id(ctx, addr, h.connid)) {
      zrt_report_overhead(s, 0, length + zrt_udp_overhead(s), kZrtOverheadClose);
      end_by_peer(s);
    }
    return 1;
  }
  ZRTSocket* s = ctx->last_socket;
  if (!s || s->addr != addr || s->conn_id_recv != h.connid) {
    s = ctx->sockets.find(addr, h.connid);
    if (s) ctx->last_socket = s;
  }
  if (!s) {
    answer_unknown(ctx, addr, h);
    return 1;
  }
  size_t taken = zrt_process_incoming(s, p, length, false);
  zrt_report_overhead(s, 0, length - taken + zrt_udp_overhead(s), kZrtOverheadHeader);
  return 1;
}

int zrt_process_icmp_error(ZRTContext* ctx, const uint8_t* bytes, size_t length, const struct sockaddr* to,
                           uint32_t to_length) {
  if (!ctx) return 0;
  ZrtHeader h;
  if (!zrt_read_header(bytes, length, &h)) return 0;
  ZRTSocket* s = find_by_either_id(ctx, ZRTAddr::from_sockaddr(to, to_length), h.connid);
  if (!s || s->state == kZrtIdle) return 0;
  end_by_peer(s);
  return 1;
}
