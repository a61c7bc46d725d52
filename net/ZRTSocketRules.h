// What both zRT engines do alike with a connection, written once over the
// engine's socket type (each has `state`, `rto`, `callbacks_enabled`,
// `in_table`, `userdata`, `addr` and `retransmit_count`): close, the peer's
// address, the socket layer's link, the time-outs that end a connection,
// and the admission of a SYN.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/ZRTCalls.h"
#include "net/ZRTSocket.h"

// Whether a deadline (milliseconds) has passed.
inline bool zrt_passed(uint64_t now, uint64_t deadline) { return static_cast<int64_t>(now - deadline) >= 0; }

// Closes a connection: an established one sends its end of stream
// (`send_fin`) and waits as FinSent for its acknowledgement; one still
// connecting waits 60 ms, one whose peer ended waits out its deadline; any
// other goes. From then on nothing reaches the socket layer; a socket never
// entered in the table has nobody to free it later (`destroy`).
template <class S, class SendFin, class Destroy>
void zrt_close_connection(S* s, uint64_t now_ms, uint64_t* deadline, SendFin send_fin, Destroy destroy) {
  switch (s->state) {
    case kZrtConnected:
    case kZrtConnectedFull:
      s->state = kZrtFinSent;
      send_fin();
      break;
    case kZrtSynSent:
      *deadline = now_ms + std::min<uint64_t>(s->rto * 2, 60);
      s->state = kZrtDestroyDelay;
      break;
    case kZrtGotFin: s->state = kZrtDestroyDelay; break;
    default: s->state = kZrtDestroy; break;
  }
  s->callbacks_enabled = false;
  s->userdata = nullptr;
  if (!s->in_table) destroy(s);
}

template <class S>
int zrt_peer_name(const S* s, struct sockaddr* out, uint32_t* length) {
  if (!s || s->state == kZrtUninitialised || !out || !length) return -1;
  struct sockaddr_storage ss;
  uint32_t len = s->addr.to_sockaddr(&ss);
  uint32_t n = std::min(len, *length);
  memcpy(out, &ss, n);
  *length = n;
  return 0;
}

template <class S>
void zrt_link(S* s, void* userdata) {
  if (s) s->userdata = userdata;
}
template <class S>
void* zrt_linked(const S* s) {
  return s ? s->userdata : nullptr;
}

// A retransmission time-out that ends the connection with `code`: one
// accepted and never used, or one whose retransmissions ran out (`most`, or
// `most_connecting` while its SYN is unanswered). True when it ended.
template <class S>
bool zrt_timeout_ends(S* s, uint32_t most, uint32_t most_connecting, uint32_t code) {
  if (s->state == kZrtSynRecv) {
    s->state = kZrtDestroy;
    zrt_report_error(s, code);
    return true;
  }
  if (s->retransmit_count >= most || (s->state == kZrtSynSent && s->retransmit_count >= most_connecting)) {
    s->state = s->state == kZrtFinSent ? kZrtDestroy : kZrtReset;
    zrt_report_error(s, code);
    return true;
  }
  return false;
}

// A closing connection whose deadline passed goes (from DestroyDelay) or is
// reset (from GotFin); with packets still owed, the socket layer hears `code`.
template <class S>
void zrt_closing_deadline(S* s, uint64_t now, uint64_t deadline, bool owed, uint32_t code) {
  if (!zrt_passed(now, deadline)) return;
  s->state = s->state == kZrtDestroyDelay ? kZrtDestroy : kZrtReset;
  if (owed) zrt_report_error(s, code);
}

// The connections a timeout pass left in Destroy are destroyed (the socket
// layer hears of it first).
template <class S, class Destroy>
void zrt_free_destroyed(const std::vector<S*>& sockets, Destroy destroy) {
  for (S* s : sockets) {
    if (s->state != kZrtDestroy) continue;
    zrt_report_state(s, kZrtStateDestroying);
    destroy(s);
  }
}

// Whether a SYN with id `id` from `addr` may open a connection: the context
// accepts connections, no connection {addr, id + 1} exists (`repeat` hears of
// one: the SYN is a repeat), the table has room for `count` + 1 and the
// firewall lets it in.
template <class C, class Find, class Repeat>
bool zrt_admit_syn(C* ctx, const ZRTAddr& addr, uint32_t id, size_t count, const struct sockaddr* from,
                   uint32_t from_length, Find find, Repeat repeat) {
  if (!ctx->callbacks[kZrtOnAccept]) return false;
  if (auto* existing = find(addr, (id + 1) & 0xFFFF)) {
    repeat(existing);
    return false;
  }
  if (count >= kZrtMaxSockets) return false;
  ZrtCallbackArgs fw;
  fw.address = from;
  fw.address_len = from_length;
  return zrt_call(ctx, nullptr, kZrtOnFirewall, &fw) == 0;
}

// The ids of a connection that a SYN with id `id` opens: seed `id`,
// receive id `id` + 1, send id `id`. A stranger opened it: its receive
// buffer is the stranger's until the owner opens it.
template <class S>
void zrt_take_syn_ids(S* s, const ZRTAddr& addr, uint32_t id) {
  s->addr = addr;
  s->conn_seed = id;
  s->conn_id_recv = (id + 1) & 0xFFFF;
  s->conn_id_send = id;
  s->opt_rcvbuf = std::min<decltype(s->opt_rcvbuf)>(s->opt_rcvbuf, kZrtStrangerReceiveBuffer);
  s->receive_limited = true;
}

// The owner authenticated the peer of an accepted connection: the receive
// buffer becomes the context's. Whether it grew.
template <class S>
bool zrt_open_stranger_buffer(S* s) {
  if (!s || !s->receive_limited) return false;
  s->receive_limited = false;
  s->opt_rcvbuf = std::max<decltype(s->opt_rcvbuf)>(s->opt_rcvbuf, s->ctx->opt_rcvbuf);
  return true;
}

// The ids of a connection this side opens to `addr`: a random seed that no
// connection to the address uses as its receive id (`taken`) is the receive
// id; the send id follows it.
template <class S, class Taken>
void zrt_choose_ids(S* s, const ZRTAddr& addr, Taken taken) {
  s->addr = addr;
  uint32_t seed;
  do seed = zrt_random(s->ctx) & 0xFFFF;
  while (taken(addr, seed));
  s->conn_seed = seed;
  s->conn_id_recv = seed;
  s->conn_id_send = (seed + 1) & 0xFFFF;
}

// The timeout pass over a live connection (SynSent to FinSent): the
// retransmission deadline (its handler `retransmit`), then a full send
// buffer that has room again becomes writable. False when the connection
// ended.
template <class S, class Retransmit, class Full>
bool zrt_check_live(S* s, uint64_t now, uint64_t deadline, Retransmit retransmit, Full full) {
  if (deadline > 0 && zrt_passed(now, deadline)) {
    retransmit(s);
    if (s->state == kZrtDestroy || s->state == kZrtReset) return false;
  }
  if (s->state == kZrtConnectedFull && !full(s)) {
    s->state = kZrtConnected;
    zrt_report_state(s, kZrtStateWritable);
  }
  return true;
}
