// zRT2 datagrams against a context that holds connections in several
// states: connecting (to peer 1), connected with ten packets in flight
// (peer 2), accepted and waiting for data (peer 3), closed with its FIN in
// flight (peer 4). Clock and random numbers are fixed, so the ids are
// known: connection ids 0x0100, 0x0200 (send 0x0201), 0x0301 (send 0x0300),
// 0x0400; first sequence numbers 0x1000, 0x2000, 0x3000, 0x4000. Input:
// records of a control byte (bits 0-2: the source, peer 1 to 5; bit 4:
// 600 ms pass and the timers run first; bit 5: 50 ms pass), a 2-byte
// big-endian length and that many bytes.
// fuzz-max-len: 16384
// fuzz-runs: 40000
#include <cstdint>
#include <cstring>

#include "net/UDPSocketManager.h"
#include "net/ZRT2Engine.h"
#include "tests/fuzz/fuzz_zrt.h"

namespace {

using fuzz::g_now_us;

uint64_t cb_send(ZrtCallbackArgs* a) {
  CHECK(a->length >= kZrt2HeaderSize && a->length <= 65535 && a->socket == nullptr);
  return 0;
}
uint64_t cb_read(ZrtCallbackArgs* a) {
  CHECK(a->length > 0 && a->length <= UDPSocketManager::kReadSize);
  return 0;
}
uint64_t cb_accept(ZrtCallbackArgs*) { return 0; }
uint64_t cb_log(ZrtCallbackArgs* a) {
  CHECK(a->buf && a->length < 1024);
  return 0;
}

void feed(ZRT2Context* ctx, int from, const uint8_t* b, size_t n) {
  uint32_t len;
  sockaddr_storage ss = fuzz::zrt_peer(from, &len);
  zrt2_process_udp(ctx, b, n, reinterpret_cast<sockaddr*>(&ss), len);
}

ZRT2Socket* open_to(ZRT2Context* ctx, int i) {
  ZRT2Socket* s = zrt2_create_socket(ctx);
  uint32_t len;
  sockaddr_storage ss = fuzz::zrt_peer(i, &len);
  zrt2_connect(s, reinterpret_cast<sockaddr*>(&ss), len);
  return s;
}

void packet(ZRT2Context* ctx, int from, uint8_t type, uint16_t id, uint32_t seq, uint32_t ack) {
  uint8_t b[kZrt2HeaderSize];
  Zrt2Header h;
  h.type = type;
  h.connid = id;
  h.seq_nr = seq;
  h.ack_nr = ack;
  zrt2_write_header(b, h);
  feed(ctx, from, b, sizeof b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::zrt_restart();
  ZRT2Context* ctx = zrt2_create_context();
  zrt2_set_callback(ctx, kZrtGetMicroseconds, fuzz::zrt_clock_us);
  zrt2_set_callback(ctx, kZrtGetMilliseconds, fuzz::zrt_clock_ms);
  zrt2_set_callback(ctx, kZrtGetRandom, fuzz::zrt_random);
  zrt2_set_callback(ctx, kZrtSendTo, cb_send);
  zrt2_set_callback(ctx, kZrtOnAccept, cb_accept);
  zrt2_set_callback(ctx, kZrtOnRead, cb_read);
  zrt2_set_callback(ctx, kZrtLog, cb_log);
  zrt2_context_set_option(ctx, kZrtOptReportDiagnostics, 1);
  zrt2_context_set_option(ctx, kZrtOptLogDebug, 1);

  open_to(ctx, 1);                   // SynSent
  ZRT2Socket* s2 = open_to(ctx, 2);  // connected, data in flight
  packet(ctx, 2, kZrt2State, 0x0200, 0x7000, 0x2000);
  static uint8_t payload[10 * 1390];
  g_now_us += 100000;
  zrt2_write(s2, payload, sizeof payload);
  packet(ctx, 3, kZrt2Syn, 0x0300, 0x6000, 0);  // accepted: SynRecv
  ZRT2Socket* s4 = open_to(ctx, 4);             // closed with its FIN in flight
  packet(ctx, 4, kZrt2State, 0x0400, 0x8000, 0x4000);
  zrt2_close(s4);

  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t control = data[pos];
    size_t n = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    n = n < size - pos ? n : size - pos;
    int from = (control & 7) % 5 + 1;
    if (control & 0x20) g_now_us += 50000;
    if (control & 0x10) g_now_us += 600000;
    if (control & 0x30) zrt2_check_timeouts(ctx);
    // The UDP manager never hands over more than its read size.
    feed(ctx, from, data + pos, n < UDPSocketManager::kReadSize ? n : UDPSocketManager::kReadSize);
    CHECK(ctx->resets.size() <= kZrtMaxResetRecords);
    CHECK(ctx->sockets.size() <= kZrtMaxSockets);
    for (auto& [key, s] : ctx->sockets) {
      CHECK(s->reorder.count() <= kZrt2MaxAhead && s->reorder.bytes() <= s->opt_rcvbuf);
      CHECK(s->rate.rate >= kZrt2MinRate && s->rate.rate <= kZrt2MaxRate);
    }
    pos += n;
  }
  zrt2_destroy_context(ctx);
  return 0;
}
