// zRT2 connections: callback calls, set-up, writing, pacing and burst
// grants, sending one packet, close and the end of a connection. Receiving
// is in ZRT2Receive.cpp, reports in ZRT2Report.cpp, dispatch and timers in
// ZRT2Dispatch.cpp and ZRT2Timers.cpp.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/ByteUtil.h"
#include "net/ZRT2Engine.h"
#include "net/ZRTSocketRules.h"

// The pointers are copied out first because each zrt2_destroy_socket erases its entry from
// `sockets`, which would break a loop walking that map directly.
ZRT2Context::~ZRT2Context() {
  std::vector<ZRT2Socket*> all;
  for (auto& [key, s] : sockets) all.push_back(s);
  for (ZRT2Socket* s : all) zrt2_destroy_socket(s);
}

void zrt2_destroy_context(ZRT2Context* ctx) { delete ctx; }

// ---------------------------------------------------------------------------
// Callback calls

uint64_t zrt2_now_us(ZRT2Context* ctx) { return ctx->current_us = zrt_now_us(ctx); }

// Besides returning the reading, it stores it in `current_ms`, as zrt2_now_us does in
// `current_us`, so later code can reuse the last reading without another callback.
uint64_t zrt2_now_ms(ZRT2Context* ctx) { return ctx->current_ms = zrt_now_ms(ctx); }

// Nothing is formatted when no log callback is set. The text reaching the callback is the socket
// pointer, its peer address, its receive id padded to six digits and the message cut to 511
// characters; the level goes in the flags.
void zrt2_log(ZRT2Socket* s, int level, const char* format, ...) {
  ZRT2Context* ctx = s->ctx;
  if (!ctx->callbacks[kZrtLog]) return;
  uint32_t bit = level == kZrt2LogNormal   ? 1
                 : level == kZrt2LogMtu    ? 2
                 : level == kZrt2LogDebug  ? 4
                 : level == kZrt2LogReport ? 8
                                           : 0;
  // Only the four listed levels have a switch bit. For example, level 18 maps to bit 4 and is
  // dropped unless `log_switches` has bit 4. Any other level, such as kZrt2LogAlways, gets bit 0
  // and is always written.
  if (bit && !(ctx->log_switches & bit)) return;
  char message[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  char where[64];
  // In a v4-mapped address, the last four of the sixteen bytes hold the IPv4 address, so it is
  // shown in dotted form.
  if (s->addr.is_v4_mapped())
    snprintf(where, sizeof where, "%u.%u.%u.%u:%u", s->addr.addr[12], s->addr.addr[13], s->addr.addr[14],
             s->addr.addr[15], s->addr.port);
  else {
    char* p = where;
    *p++ = '[';
    // There are eight 16-bit groups, each at most four hex digits plus its leading colon, so each
    // fits the 6-byte limit with its terminator.
    for (int i = 0; i < 16; i += 2)
      p += snprintf(p, 6, "%s%x", i ? ":" : "", s->addr.addr[i] << 8 | s->addr.addr[i + 1]);
    snprintf(p, static_cast<size_t>(where + sizeof where - p), "]:%u", s->addr.port);
  }
  char line[640];
  int n = snprintf(line, sizeof line, "%p %s %06u %s", static_cast<void*>(s), where, s->conn_id_recv, message);
  ZrtCallbackArgs a;
  a.buf = reinterpret_cast<const uint8_t*>(line);
  // snprintf returns the length it wanted even when it truncated, and a negative value on error.
  // The clamp keeps the reported length between 0 and the 639 bytes the buffer holds.
  a.length = static_cast<uint64_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1));
  a.flags = static_cast<uint32_t>(level);
  zrt_call(ctx, s, kZrtLog, &a);
}

// The subtraction only happens when the receive buffer is larger than what the socket layer holds,
// otherwise the result is 0 rather than an unsigned wrap. For example, a 1,048,576-byte buffer
// with 307,200 bytes held leaves 741,376.
size_t zrt2_receive_room(ZRT2Socket* s) {
  ZrtCallbackArgs a;
  uint64_t held = zrt_call(s->ctx, s, kZrtGetReadBufferSize, &a);
  return s->opt_rcvbuf > held ? static_cast<size_t>(s->opt_rcvbuf - held) : 0;
}

// ---------------------------------------------------------------------------
// Set-up

namespace {

// The ceiling of the path-MTU search: what the context says the family
// carries, held within 576 and 65,507.
uint32_t family_mtu(ZRT2Socket* s) {
  ZrtCallbackArgs a;
  uint32_t mtu = static_cast<uint32_t>(zrt_call(s->ctx, s, kZrtGetUdpMtu, &a));
  // A reply of 0 falls back to 1402. Any value is then held within kZrtMtuFloor and 65,507, so a
  // reply of 70,000 becomes 65,507.
  return std::clamp<uint32_t>(mtu ? mtu : 1402, kZrtMtuFloor, 65507);
}

// This is the MTU search's step callback. Its owner is the socket that zrt2_init_path registered.
void note_mtu(void* owner, const char* what, const ZrtPathMtu& mtu) {
  auto* s = static_cast<ZRT2Socket*>(owner);
  zrt2_log(s, kZrt2LogMtu, "MTU [%s] floor:%u ceiling:%u current:%u", what, mtu.floor, mtu.ceiling, mtu.size());
  // The spacing of the packets follows their size.
  zrt2_update_packet_delay(s);
}

}  // namespace

// The callback and its owner are set before start, so any step the search reports reaches this
// socket.
void zrt2_init_path(ZRT2Socket* s) {
  s->mtu.note = note_mtu;
  s->mtu.owner = s;
  s->mtu.start(family_mtu(s), zrt2_now_ms(s->ctx));
}

namespace {

// Each packet takes the next sequence number, so FINs use up numbers too. A SYN carries the
// receive id and a zero acknowledgement, while every other type carries the send id and the
// announced number. The payload bytes are left zeroed for the caller to fill.
Zrt2PacketPtr new_packet(ZRT2Socket* s, uint8_t type, size_t payload) {
  auto pkt = std::make_unique<Zrt2OutPacket>();
  pkt->seq = s->seq_nr++;
  pkt->payload = payload;
  pkt->data.resize(kZrt2HeaderSize + payload);
  Zrt2Header h;
  h.type = type;
  h.connid = static_cast<uint16_t>(type == kZrt2Syn ? s->conn_id_recv : s->conn_id_send);
  h.seq_nr = pkt->seq;
  h.ack_nr = type == kZrt2Syn ? 0 : s->announced_nr;
  zrt2_write_header(pkt->data.data(), h);
  return pkt;
}

}  // namespace

// A null context gives a null socket. The buffer sizes and target delay are copied from the
// context's defaults.
ZRT2Socket* zrt2_create_socket(ZRT2Context* ctx) {
  if (!ctx) return nullptr;
  auto* s = new ZRT2Socket;
  s->ctx = ctx;
  s->opt_sndbuf = ctx->opt_sndbuf;
  s->opt_rcvbuf = ctx->opt_rcvbuf;
  s->target_delay = ctx->target_delay;
  return s;
}

// The key is the peer address and the receive id. `in_table` lets zrt2_destroy_socket erase only
// sockets that were inserted, so the address and receive id must not change after this call.
void zrt2_table_insert(ZRT2Socket* s) {
  s->ctx->sockets[Zrt2SocketKey{s->addr, s->conn_id_recv}] = s;
  s->in_table = true;
}

// Returns -1 for a null socket. A socket that was already used is marked for destruction and also
// fails. The ids are chosen before the path starts and the table insert, because the table key is
// built from the address and receive id.
int zrt2_connect(ZRT2Socket* s, const struct sockaddr* to, uint32_t length) {
  if (!s) return -1;
  if (s->state != kZrtUninitialised) {
    s->state = kZrtDestroy;
    return -1;
  }
  ZRT2Context* ctx = s->ctx;
  // The lambda reports whether a candidate address and id pair is already in the table, so the
  // chosen pair does not collide with a live connection.
  zrt_choose_ids(s, ZRTAddr::from_sockaddr(to, length), [&](const ZRTAddr& addr, uint32_t id) {
    return ctx->sockets.count(Zrt2SocketKey{addr, id}) != 0;
  });
  const uint32_t seed = s->conn_seed;
  zrt2_init_path(s);
  zrt2_table_insert(s);
  s->state = kZrtSynSent;
  zrt2_log(s, kZrt2LogNormal,
           "ZRT2_Connect conn_seed:%u packet_size:%u (B) target_delay:%u (ms) delay_history:%u "
           "delay_base_history:%u (minutes)",
           seed, 1435u, static_cast<uint32_t>(s->target_delay / 1000), 0u, 0u);
  s->retransmit_timeout = kZrt2FirstRto;
  s->rto_deadline = zrt2_now_ms(ctx) + s->retransmit_timeout;
  // The starting number is random and kept to 31 bits.
  s->seq_nr = zrt_random(ctx) & 0x7FFFFFFF;
  // Setting the floor one below the first number makes the SYN's number acknowledgeable. With a
  // start of 1000, the floor is 999 and the SYN takes 1000; acknowledgements 999 and 1000 pass,
  // while 1001 does not.
  s->last_ack_processed = s->ack_floor = s->seq_nr - 1;
  // The address is this side's choice, not a stranger's claim.
  s->address_proven = true;
  // The probe clock starts now, and zrt2_send_packet sends no probe while the SYN is outstanding.
  s->probe_time = zrt2_now_us(ctx);
  zrt2_send_packet(s, new_packet(s, kZrt2Syn, 0));
  return 0;
}

// ---------------------------------------------------------------------------
// Sending

bool zrt2_send_datagram(ZRT2Socket* s, const uint8_t* bytes, size_t length, uint32_t flags, uint64_t send_time) {
  // While the address is unproven, the check is made against the total sent including this
  // datagram. A refused datagram is neither counted nor sent.
  if (!s->address_proven && s->stats.nbytes_xmit + length > kZrt2UnprovenSendFactor * s->stats.nbytes_recv)
    return false;
  s->stats.nxmit++;
  s->stats.nbytes_xmit += length;
  zrt_send_to(s->ctx, s->addr, bytes, length, flags, send_time);
  return true;
}

// For example, with a floor of 999 and `seq_nr` at 1006, numbers 999 through 1005 give distances 0
// to 6 and pass. 998 wraps to 4,294,967,295 and fails.
bool zrt2_ack_in_range(const ZRT2Socket* s, uint32_t ack) {
  // Unsigned distances from the floor: the far end cannot acknowledge what
  // was never sent, and a number it could only guess (the first one is
  // random) passes for a small part of all values however long the
  // connection has run.
  return ack - s->ack_floor <= s->seq_nr - 1 - s->ack_floor;
}

// Each listed packet is a 2-byte offset after the 18-byte report header. An MTU of 1402 gives
// (1402 − 18) / 2 = 692 entries, and an MTU at or below 18 still gives 1.
uint32_t zrt2_report_capacity(const ZRT2Socket* s) {
  uint32_t mtu = s->mtu.size();
  uint32_t fits = mtu > kZrt2ReportHeaderSize ? (mtu - static_cast<uint32_t>(kZrt2ReportHeaderSize)) / 2 : 1;
  return std::clamp<uint32_t>(fits, 1, kZrt2MaxReported);
}

// This is the MTU less the 12-byte header, with 1 when the MTU is not larger; for example, 1402
// gives 1390.
uint32_t zrt2_payload_size(const ZRT2Socket* s) {
  uint32_t mtu = s->mtu.size();
  return mtu > kZrt2HeaderSize ? mtu - static_cast<uint32_t>(kZrt2HeaderSize) : 1;
}

// Packets are counted at the full payload size even when partly filled. The product is computed in
// 64 bits.
bool zrt2_is_full(const ZRT2Socket* s) {
  uint64_t buffer = zrt2_send_buffer(s->mtu.size(), s->rate.rate, s->packet_delay, s->min_rtt, s->rate.extra);
  return (s->send_queue.size() + s->in_flight.size()) * uint64_t{zrt2_payload_size(s)} > buffer;
}

// Runs after each MTU step and each rate change, since both feed the delay.
void zrt2_update_packet_delay(ZRT2Socket* s) {
  s->packet_delay = zrt2_packet_delay(s->mtu.size(), s->rate.rate);
  zrt2_log(
      s, kZrt2LogDebug, "update_packet_delay: packet_delay %llu, opt_sndbuf %u, avr_rtt %llu, send_rate %llu",
      static_cast<unsigned long long>(s->packet_delay),
      static_cast<uint32_t>(zrt2_send_buffer(s->mtu.size(), s->rate.rate, s->packet_delay, s->min_rtt, s->rate.extra)),
      static_cast<unsigned long long>(s->avg_rtt), static_cast<unsigned long long>(s->rate.rate));
}

namespace {

// Queues bytes while the send buffer has room: they top up the newest
// packet while it has not left, then go in new packets of the payload
// size. The count taken.
size_t queue_bytes(ZRT2Socket* s, const uint8_t* p, size_t length) {
  // Fullness is tested before each step, so the last step can take the queue past the buffer by up
  // to one payload.
  size_t taken = 0;
  const size_t max = zrt2_payload_size(s);
  while (taken < length && !zrt2_is_full(s)) {
    Zrt2OutPacket* last = s->send_queue.empty() ? nullptr : s->send_queue.back().get();
    // Only a DATA packet that has never gone out and is not marked for resend can take more bytes.
    // Its header is already written, so appending bytes is enough.
    if (last && last->transmissions == 0 && !last->need_resend && last->payload < max &&
        (last->data[0] >> 4) == kZrt2Data) {
      size_t n = std::min(max - last->payload, length - taken);
      last->data.insert(last->data.end(), p + taken, p + taken + n);
      last->payload += n;
      taken += n;
      continue;
    }
    size_t n = std::min(max, length - taken);
    Zrt2PacketPtr pkt = new_packet(s, kZrt2Data, n);
    memcpy(pkt->data.data() + kZrt2HeaderSize, p + taken, n);
    s->send_queue.push_back(std::move(pkt));
    taken += n;
  }
  return taken;
}

}  // namespace

int64_t zrt2_write(ZRT2Socket* s, const void* bytes, size_t length) {
  struct iovec one = {const_cast<void*>(bytes), length};
  return zrt2_writev(s, &one, 1);
}

// Returns -1 for a null socket. It returns 0 in any state but kZrtConnected, kZrtConnectedFull
// included, so a full connection takes nothing until its state changes back.
int64_t zrt2_writev(ZRT2Socket* s, const struct iovec* buffers, size_t count) {
  if (!s) return -1;
  if (s->state != kZrtConnected) return 0;
  uint64_t now_ms = zrt2_now_ms(s->ctx);
  if (s->send_queue.empty() && s->in_flight.empty()) {
    // After a quiet spell the time-out starts again from the RTO.
    s->retransmit_timeout = s->rto;
    s->rto_deadline = now_ms + s->rto;
  }
  size_t taken = 0;
  // Only the first kZrtMaxWriteBuffers buffers are read.
  count = std::min(count, kZrtMaxWriteBuffers);
  for (size_t i = 0; i < count; i++) {
    size_t n = queue_bytes(s, static_cast<const uint8_t*>(buffers[i].iov_base), buffers[i].iov_len);
    taken += n;
    // Stopping at the first buffer that was not fully taken keeps the byte stream in order. The
    // return value counts only the bytes queued.
    if (n < buffers[i].iov_len) break;
  }
  if (zrt2_is_full(s)) s->state = kZrtConnectedFull;
  zrt2_flush(s);
  return static_cast<int64_t>(taken);
}

// The grant is renewed at most once per 1000 µs and covers the packets the elapsed time pays for
// at the packet delay. The first call grants kZrt2MaxGrant. For example, 3,000 µs at a 500 µs
// delay grants 6 packets.
void zrt2_flush(ZRT2Socket* s) {
  if (s->send_queue.empty()) return;
  uint64_t now = zrt2_now_us(s->ctx);
  if (s->grant_time == 0 || now - s->grant_time >= 1000) {
    uint64_t n = s->grant_time == 0 ? kZrt2MaxGrant : (now - s->grant_time) / std::max<uint64_t>(s->packet_delay, 1);
    s->granted = static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, kZrt2MaxGrant));
    s->grant_used = 0;
    s->grant_time = now;
  }
  const size_t max = zrt2_payload_size(s);
  while (!s->send_queue.empty() && s->grant_used < s->granted) {
    Zrt2OutPacket* front = s->send_queue.front().get();
    // The newest packet waits to be filled while others keep the line busy.
    if (s->send_queue.size() == 1 && front->transmissions == 0 && !front->need_resend &&
        (front->data[0] >> 4) == kZrt2Data && front->payload < max && s->send_queue.size() + s->in_flight.size() > 2)
      break;
    Zrt2PacketPtr pkt = std::move(s->send_queue.front());
    s->send_queue.pop_front();
    s->grant_used++;
    zrt2_send_packet(s, std::move(pkt));
  }
}

namespace {

// The probe is a header plus the last probe RTT, as big-endian 32 bits capped at 0xFFFFFFFF. It
// carries the next unsent number without using it up, and it goes straight to the datagram sender,
// bypassing the send queue and the in-flight map.
void send_probe_request(ZRT2Socket* s, uint64_t now) {
  uint8_t b[kZrt2ProbeRequestSize];
  Zrt2Header h;
  h.type = kZrt2State;
  h.flags = kZrt2ProbeRequest;
  h.connid = static_cast<uint16_t>(s->conn_id_send);
  h.seq_nr = s->seq_nr;
  h.ack_nr = s->announced_nr;
  zrt2_write_header(b, h);
  uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(s->last_probe_rtt, 0xFFFFFFFF));
  store_be32(b + kZrt2HeaderSize, last);
  s->probe_time = now;
  s->probe_expect = s->seq_nr;
  zrt2_log(s, kZrt2LogDebug, "send RTT probe request, last rtt probe = %u", last);
  zrt2_send_datagram(s, b, sizeof b, 0, now);
}

}  // namespace

void zrt2_send_packet(ZRT2Socket* s, Zrt2PacketPtr pkt) {
  ZRT2Context* ctx = s->ctx;
  uint64_t now = zrt2_now_us(ctx);
  bool resend = pkt->transmissions > 0;
  // A copy to resend of a packet the peer has since acknowledged.
  if (resend && !zrt2_after(pkt->seq, s->last_ack_processed)) return;
  if (pkt->need_resend) s->stats.resends++;
  pkt->need_resend = false;
  uint8_t* d = pkt->data.data();
  uint32_t ack = s->announced_nr;
  if ((d[0] >> 4) == kZrt2Syn) ack = 0;
  // Bytes 8 to 11 are the acknowledgement field. They are rewritten on every send so a resend
  // carries the current number, except a SYN, which always carries 0.
  store_be32(d + 8, ack);
  pkt->time_sent = now;
  // The send time: one packet delay after the last one, never further back
  // than one delay from now.
  if (s->next_send_time + s->packet_delay < now) s->next_send_time = now;
  pkt->send_time = s->next_send_time;
  s->next_send_time += s->packet_delay;
  // The set only counts a sequence number once, so a resend of a sampled packet does not count
  // again.
  if (s->rate.state == kZrt2RateSampling && s->rate.sample_count < kZrt2Samples &&
      s->rate.samples.insert(pkt->seq).second) {
    s->rate.sample_count++;
    s->rate.sample_time = now;
  }
  uint8_t type = d[0] >> 4;
  // A due probe goes out just before the DATA or FIN packet itself.
  if ((type == kZrt2Data || type == kZrt2Fin) && now - s->probe_time > kZrt2ProbeEveryUs && s->state != kZrtSynSent)
    send_probe_request(s, now);
  uint64_t now_ms = zrt2_now_ms(ctx);
  if (s->mtu.reset_due(now_ms)) s->mtu.reset(family_mtu(s), now_ms);
  // The MTU search decides per send whether the datagram must not be fragmented; only a first send
  // is flagged as new.
  uint32_t flags = s->mtu.on_send(pkt->seq, pkt->data.size(), !resend, now_ms) ? kZrtDontFragment : 0;
  pkt->transmissions++;
  // While the SYN is outstanding, every send counts as connect overhead. A resend counts its whole
  // size, and a first send counts only its header.
  uint32_t kind = s->state == kZrtSynSent ? kZrtOverheadConnect : resend ? kZrtOverheadRetransmit : kZrtOverheadHeader;
  uint64_t counted = kind == kZrtOverheadHeader ? kZrt2HeaderSize : pkt->data.size();
  zrt_report_overhead(s, 1, counted + zrt_udp_overhead(s), kind);
  Zrt2OutPacket* raw = pkt.get();
  uint32_t seq = pkt->seq;
  // The map takes ownership, so the raw pointer and saved number are what stay usable. The packet
  // stays in flight even if zrt2_send_datagram refuses it.
  s->in_flight[seq] = std::move(pkt);
  zrt2_send_datagram(s, raw->data.data(), raw->data.size(), flags, raw->send_time);
}

// ---------------------------------------------------------------------------
// Close and the end

void zrt2_close(ZRT2Socket* s) {
  // A null socket is ignored.
  if (!s) return;
  uint64_t now_ms = zrt2_now_ms(s->ctx);
  auto send_fin = [&] {
    if (s->send_queue.empty() && s->in_flight.empty()) {
      s->retransmit_timeout = s->rto;
      s->rto_deadline = now_ms + s->rto;
    }
    // The FIN queues behind any data, so it follows it in order.
    s->send_queue.push_back(new_packet(s, kZrt2Fin, 0));
    zrt2_flush(s);
  };
  zrt_close_connection(s, now_ms, &s->rto_deadline, send_fin, zrt2_destroy_socket);
}

int zrt2_getpeername(ZRT2Socket* s, struct sockaddr* out, uint32_t* length) { return zrt_peer_name(s, out, length); }

void zrt2_set_userdata(ZRT2Socket* s, void* userdata) { zrt_link(s, userdata); }

void* zrt2_get_userdata(ZRT2Socket* s) { return zrt_linked(s); }

bool zrt2_get_stats(ZRT2Socket* s, Zrt2Stats* out) {
  if (!s || !out) return false;
  // `mtu_guess` is refreshed from the path search before the statistics are copied out.
  s->stats.mtu_guess = s->mtu.size();
  *out = s->stats;
  return true;
}

void zrt2_open_receive_buffer(ZRT2Socket* s) { zrt_open_stranger_buffer(s); }

void zrt2_destroy_socket(ZRT2Socket* s) {
  if (s->in_table) s->ctx->sockets.erase(Zrt2SocketKey{s->addr, s->conn_id_recv});
  delete s;
}
