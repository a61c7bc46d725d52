// The callback calls of both zRT engines, written once over the engine's
// context and socket types (each has `callbacks` and `stats`; each socket
// its `ctx` and `callbacks_enabled`). A call that names a closed socket
// reaches nothing of the socket layer; the context services (MTU, overhead,
// clocks, random numbers) and sending always answer.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "net/ZRTAddr.h"
#include "net/ZRTContext.h"

template <class C, class S>
uint64_t zrt_call(C* ctx, S* s, uint32_t id, ZrtCallbackArgs* args) {
  ZrtCallback f = ctx->callbacks[id];
  if (!f) return 0;
  // A closed socket's layer is gone: only the services still answer.
  if (s && !s->callbacks_enabled && (id <= kZrtOnDelaySample || id == kZrtLog)) return 0;
  args->context = ctx;
  args->socket = s;
  args->callback_id = id;
  return f(args);
}

// A context-level call (no socket).
struct ZrtNoSocket {
  bool callbacks_enabled = true;
};
template <class C>
uint64_t zrt_call(C* ctx, std::nullptr_t, uint32_t id, ZrtCallbackArgs* args) {
  return zrt_call(ctx, static_cast<ZrtNoSocket*>(nullptr), id, args);
}

// A context service's answer.
template <class C>
uint64_t zrt_ask(C* ctx, uint32_t id) {
  ZrtCallbackArgs a;
  return zrt_call(ctx, nullptr, id, &a);
}
template <class C>
uint64_t zrt_now_ms(C* ctx) {
  return zrt_ask(ctx, kZrtGetMilliseconds);
}
template <class C>
uint64_t zrt_now_us(C* ctx) {
  return zrt_ask(ctx, kZrtGetMicroseconds);
}
template <class C>
uint32_t zrt_random(C* ctx) {
  return static_cast<uint32_t>(zrt_ask(ctx, kZrtGetRandom));
}

// What the socket layer and the path answer for a socket.
template <class S>
uint32_t zrt_udp_mtu(S* s) {
  ZrtCallbackArgs a;
  return static_cast<uint32_t>(zrt_call(s->ctx, s, kZrtGetUdpMtu, &a));
}
template <class S>
uint32_t zrt_udp_overhead(S* s) {
  ZrtCallbackArgs a;
  return static_cast<uint32_t>(zrt_call(s->ctx, s, kZrtGetUdpOverhead, &a));
}
template <class S>
size_t zrt_read_buffer_size(S* s) {
  ZrtCallbackArgs a;
  return static_cast<size_t>(zrt_call(s->ctx, s, kZrtGetReadBufferSize, &a));
}

// What a socket tells the socket layer.
template <class S>
void zrt_report_error(S* s, uint32_t code) {
  ZrtCallbackArgs a;
  a.error_code = code;
  zrt_call(s->ctx, s, kZrtOnError, &a);
}
template <class S>
void zrt_report_state(S* s, uint32_t state) {
  ZrtCallbackArgs a;
  a.state = state;
  zrt_call(s->ctx, s, kZrtOnStateChange, &a);
}
template <class S>
void zrt_report_read(S* s, const uint8_t* bytes, size_t length) {
  ZrtCallbackArgs a;
  a.buf = bytes;
  a.length = length;
  zrt_call(s->ctx, s, kZrtOnRead, &a);
}
template <class S>
void zrt_report_overhead(S* s, uint32_t direction, uint64_t bytes, uint32_t kind) {
  ZrtCallbackArgs a;
  a.direction = direction;
  a.length = bytes;
  a.kind = kind;
  zrt_call(s->ctx, s, kZrtOnOverhead, &a);
}

// Counts a datagram in the size classes (receive: 0, send: 5).
template <class C>
void zrt_count_datagram(C* ctx, size_t length, bool sent) {
  ctx->stats[(sent ? 5 : 0) + zrt_size_class(length)]++;
}

// A datagram to the address, counted; zRT2 gives the time before which it
// must not leave.
template <class C>
void zrt_send_to(C* ctx, const ZRTAddr& to, const uint8_t* bytes, size_t length, uint32_t flags,
                 uint64_t send_time = 0) {
  zrt_count_datagram(ctx, length, true);
  struct sockaddr_storage ss;
  uint32_t len = to.to_sockaddr(&ss);
  ZrtCallbackArgs a;
  a.buf = bytes;
  a.length = length;
  a.flags = flags;
  a.send_time = send_time;
  a.address = reinterpret_cast<const sockaddr*>(&ss);
  a.address_len = len;
  zrt_call(ctx, nullptr, kZrtSendTo, &a);
}
