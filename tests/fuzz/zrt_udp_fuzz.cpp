// zRT version 1 datagrams and unreachable reports against a context that
// holds connections in several states: connecting (to peer 1), connected
// with data in flight (peer 2), accepted and waiting for data (peer 3),
// closed with its FIN in flight (peer 4). Clock and random numbers are
// fixed, so the ids are known: connection ids 0x0100, 0x0200 (send 0x0201),
// 0x0301 (send 0x0300), 0x0400; first sequence numbers 0x1000, 0x2000,
// 0x3000, 0x4000. Input: records of a control byte (bits 0-2: the source,
// peer 1 to 5; bit 3: an unreachable report instead of a datagram; bit 4:
// 600 ms pass and the timers run first), a 2-byte big-endian length and
// that many bytes.
// fuzz-max-len: 16384
// fuzz-runs: 100000
#include <cstdint>
#include <cstring>

#include "net/UDPSocketManager.h"
#include "net/ZRTEngine.h"
#include "tests/fuzz/fuzz_zrt.h"

namespace {

using fuzz::g_now_us;

uint64_t cb_send(ZrtCallbackArgs* a) {
  CHECK(a->length >= kZrtHeaderSize && a->socket == nullptr);
  return 0;
}
uint64_t cb_accept(ZrtCallbackArgs* a) {
  zrt_set_userdata(static_cast<ZRTSocket*>(a->socket), a->context);
  return 0;
}
uint64_t cb_read(ZrtCallbackArgs* a) {
  CHECK(a->length > 0 && a->length <= 8192);
  return 0;
}

void feed(ZRTContext* ctx, int from, const uint8_t* b, size_t n) {
  uint32_t len;
  sockaddr_storage ss = fuzz::zrt_peer(from, &len);
  zrt_process_udp(ctx, b, n, reinterpret_cast<sockaddr*>(&ss), len);
}

ZRTSocket* open_to(ZRTContext* ctx, int i) {
  ZRTSocket* s = zrt_create_socket(ctx);
  uint32_t len;
  sockaddr_storage ss = fuzz::zrt_peer(i, &len);
  zrt_connect(s, reinterpret_cast<sockaddr*>(&ss), len);
  return s;
}

// The peer's answer to a SYN: STATE for connection `id`, acknowledging `ack`.
void answer(ZRTContext* ctx, int from, uint16_t id, uint16_t ack) {
  uint8_t b[kZrtHeaderSize];
  ZrtHeader h;
  h.type = kZrtPktState;
  h.connid = id;
  h.window = 0x100000;
  h.seq_nr = 0x7000;
  h.ack_nr = ack;
  zrt_write_header(b, h);
  feed(ctx, from, b, sizeof b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::zrt_restart();
  ZRTContext* ctx = zrt_create_context(kZrtApiVersion);
  zrt_set_callback(ctx, kZrtGetMicroseconds, fuzz::zrt_clock_us);
  zrt_set_callback(ctx, kZrtGetMilliseconds, fuzz::zrt_clock_ms);
  zrt_set_callback(ctx, kZrtGetRandom, fuzz::zrt_random);
  zrt_set_callback(ctx, kZrtSendTo, cb_send);
  zrt_set_callback(ctx, kZrtOnAccept, cb_accept);
  zrt_set_callback(ctx, kZrtOnRead, cb_read);

  open_to(ctx, 1);                  // SynSent
  ZRTSocket* s2 = open_to(ctx, 2);  // connected, data in flight
  answer(ctx, 2, 0x0200, 0x2000);
  static uint8_t payload[4000];
  zrt_write(s2, payload, sizeof payload);
  uint8_t syn[kZrtHeaderSize];
  ZrtHeader h;
  h.type = kZrtPktSyn;
  h.connid = 0x0300;
  h.seq_nr = 0x6000;
  h.window = 0x100000;
  zrt_write_header(syn, h);
  feed(ctx, 3, syn, sizeof syn);    // accepted: SynRecv
  ZRTSocket* s4 = open_to(ctx, 4);  // closed with its FIN in flight
  answer(ctx, 4, 0x0400, 0x4000);
  zrt_close(s4);

  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t control = data[pos];
    size_t n = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    n = n < size - pos ? n : size - pos;
    int from = (control & 7) % 5 + 1;
    if (control & 0x10) {
      g_now_us += 600000;
      zrt_check_timeouts(ctx);
    }
    if (control & 0x08) {
      uint32_t len;
      sockaddr_storage ss = fuzz::zrt_peer(from, &len);
      zrt_process_icmp_error(ctx, data + pos, n, reinterpret_cast<sockaddr*>(&ss), len);
    } else {
      // The UDP manager never hands over more than its read size.
      feed(ctx, from, data + pos, n < UDPSocketManager::kReadSize ? n : UDPSocketManager::kReadSize);
    }
    zrt_issue_deferred_acks(ctx);
    CHECK(ctx->resets.size() <= kZrtMaxResetRecords);
    CHECK(ctx->sockets.count() <= kZrtMaxSockets);
    pos += n;
  }
  zrt_destroy_context(ctx);
  return 0;
}
