// zRT version 1 under the socket objects (see ZRTTransport.h).
#include "net/ZRTTransport.h"

#include <sys/socket.h>

#include <memory>

#include "foundation/Profiler.h"
#include "foundation/qvlog.h"
#include "net/TcpSocket.h"
#include "net/UDPSocketManager.h"
#include "net/VirtualSocket.h"
#include "net/ZRTSocket.h"
#include "net/ZrtCarrierEvents.h"
#include "net/network.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"

namespace {

ZRTContext* g_ctx = nullptr;           // network lock
uint32_t g_saved[kZrtStatCount] = {};  // counters at the last settings save

// The carrier of a TcpSocket whose connection is zRT.
class ZrtCarrier : public VirtualSocket {
 public:
  ZrtCarrier(TcpSocket* socket, ZRTSocket* zrt) : VirtualSocket(socket), zrt_(zrt) { zrt_set_userdata(zrt_, this); }
  ~ZrtCarrier() override {
    // Unlinked first: what closing sends reaches no part of this socket.
    if (!zrt_) return;
    zrt_set_userdata(zrt_, nullptr);
    zrt_close(zrt_);
  }
  ZRTSocket* zrt() const { return zrt_; }
  void forget() { zrt_ = nullptr; }

  void SendPending() override {
    TcpSocket* s = socket();
    while (zrt_ && s->send_queued() > 0) {
      uint8_t block[16384];
      size_t n = s->peek_send_queue(block, sizeof block);
      // The send allowance is used up: the next rate tick goes on.
      if (n == 0) return;
      int64_t taken = zrt_write(zrt_, block, n);
      if (taken <= 0) {
        // The window is full: the connection says when it is writable.
        s->clear_flags(kSockWritable);
        return;
      }
      s->consume_sent(static_cast<size_t>(taken));
    }
  }
  void Consumed() override {
    if (zrt_) zrt_read_drained(zrt_);
  }
  SockAddr GetRemoteAddr() const override { return zrt_ ? zrt_carrier_address(zrt_->addr) : SockAddr::any(); }
  const char* GetTransportName() const override { return zrt_ ? "zRT" : "None"; }

 private:
  ZRTSocket* zrt_;
};

ZrtCarrier* carrier_of(ZrtCallbackArgs* a) {
  auto* s = static_cast<ZRTSocket*>(a->socket);
  return s ? static_cast<ZrtCarrier*>(zrt_get_userdata(s)) : nullptr;
}

int32_t error_of(uint32_t code) {
  switch (code) {
    case kZrtRefused: return kErrConnRefused;
    case kZrtResetByPeer: return kErrConnReset;
    default: return kErrTimedOut;
  }
}

uint64_t on_send(ZrtCallbackArgs* a) {
  SockAddr to = SockAddr::from_sockaddr(a->address);
  UDPSocketManager* m = udp_manager_for(to);
  if (!m) return 0;
  ProfilerScope sample(1);
  sample.set_value(a->length);
  m->send_to(a->buf, static_cast<size_t>(a->length), to, nullptr);
  return 0;
}

uint64_t on_accept(ZrtCallbackArgs* a) {
  auto* zrt = static_cast<ZRTSocket*>(a->socket);
  auto accept = transport_calls(kTransportZrt).accept_carried;
  if (!accept) {
    zrt_close(zrt);
    return 0;
  }
  SockAddr remote = SockAddr::from_sockaddr(a->address);
  // The request layer makes the socket; the carrier points at it then.
  accept(std::make_unique<ZrtCarrier>(nullptr, zrt), remote);
  return 0;
}

uint64_t on_read(ZrtCallbackArgs* a) {
  ZrtCarrier* c = carrier_of(a);
  if (c && c->socket()) c->socket()->push_received(a->buf, static_cast<size_t>(a->length), true);
  return 0;
}

uint64_t on_read_buffer_size(ZrtCallbackArgs* a) {
  ZrtCarrier* c = carrier_of(a);
  return c && c->socket() ? c->socket()->received_size() : 0;
}

uint64_t on_state(ZrtCallbackArgs* a) {
  ZrtCarrier* c = carrier_of(a);
  if (!c || !c->socket()) return 0;
  if (a->state == kZrtStateDestroying) c->forget();
  zrt_carrier_state(c->socket(), a->state);
  return 0;
}

uint64_t on_error(ZrtCallbackArgs* a) {
  ZrtCarrier* c = carrier_of(a);
  if (c && c->socket()) {
    c->socket()->on_error(error_of(a->error_code), true);
    network_request_turn();
  }
  return 0;
}

uint64_t on_overhead(ZrtCallbackArgs* a) {
  ZrtCarrier* c = carrier_of(a);
  if (!c || !c->socket()) return 0;
  zrt_carrier_overhead(c->socket(), a->direction, a->length);
  return 0;
}

bool connect_zrt(TcpSocket* socket, const SockAddr& address) {
  // Datagrams leave through the IPv4 manager: a real IPv6 peer is out of
  // reach (the caller reports the network unreachable).
  if (!address.is_v4() || !udp_manager_v4()) return false;
  ZRTSocket* zrt = zrt_create_socket(zrt_transport_context());
  if (!zrt) return false;
  socket->set_connecting_carrier(std::make_unique<ZrtCarrier>(socket, zrt));
  struct sockaddr_storage ss;
  uint32_t len = address.to_v4().to_sockaddr(&ss);
  return zrt_connect(zrt, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
}

bool take_datagram(const SockAddr& from, const uint8_t* bytes, size_t length) {
  struct sockaddr_storage ss;
  uint32_t len = (from.is_v4() ? from.to_v4() : from).to_sockaddr(&ss);
  return zrt_process_udp(zrt_transport_context(), bytes, length, reinterpret_cast<const sockaddr*>(&ss), len) == 1;
}

void after_datagrams() { zrt_issue_deferred_acks(zrt_transport_context()); }

bool take_unreachable(const SockAddr& to, const uint8_t* bytes, size_t length) {
  struct sockaddr_storage ss;
  uint32_t len = (to.is_v4() ? to.to_v4() : to).to_sockaddr(&ss);
  return zrt_process_icmp_error(zrt_transport_context(), bytes, length, reinterpret_cast<const sockaddr*>(&ss), len) ==
         1;
}

}  // namespace

ZRTContext* zrt_transport_context() {
  qv_assert(network_lock_held());
  if (!g_ctx) {
    g_ctx = zrt_create_context(kZrtApiVersion);
    zrt_set_callback(g_ctx, kZrtSendTo, on_send);
    zrt_set_callback(g_ctx, kZrtOnAccept, on_accept);
    zrt_set_callback(g_ctx, kZrtOnRead, on_read);
    zrt_set_callback(g_ctx, kZrtGetReadBufferSize, on_read_buffer_size);
    zrt_set_callback(g_ctx, kZrtOnStateChange, on_state);
    zrt_set_callback(g_ctx, kZrtOnError, on_error);
    zrt_set_callback(g_ctx, kZrtOnOverhead, on_overhead);
  }
  return g_ctx;
}

TransportCalls zrt_transport_calls() {
  TransportCalls calls;
  calls.connect = connect_zrt;
  calls.datagram = take_datagram;
  calls.after_datagrams = after_datagrams;
  calls.unreachable = take_unreachable;
  return calls;
}

void zrt_transport_tick() {
  if (g_ctx) zrt_check_timeouts(g_ctx);
}

bool zrt_socket_setsockopt(TcpSocket* socket, int32_t option, int64_t value) {
  auto* c = dynamic_cast<ZrtCarrier*>(socket ? socket->carrier() : nullptr);
  return c && c->zrt() && zrt_setsockopt(c->zrt(), option, value) == 0;
}

bool zrt_transport_busy() {
  NetworkLock lock;
  bool sending = false;
  if (g_ctx)
    g_ctx->sockets.for_each([&](ZRTSocket* s) {
      if (s->state == kZrtReset || s->state == kZrtDestroy) return;
      if (s->cur_window_packets > 0 || (s->state >= kZrtSynSent && s->state <= kZrtConnectedFull)) sending = true;
    });
  return sending;
}

void zrt_transport_add_counters_to_settings() {
  NetworkLock lock;
  if (!g_ctx) return;
  uint32_t now[kZrtStatCount];
  zrt_get_context_stats(g_ctx, now);
  int64_t* rows[kZrtStatCount] = {&g_settings.zrt_raw_recv_em, &g_settings.zrt_raw_recv_sm, &g_settings.zrt_raw_recv_md,
                                  &g_settings.zrt_raw_recv_bg, &g_settings.zrt_raw_recv_hg, &g_settings.zrt_raw_send_em,
                                  &g_settings.zrt_raw_send_sm, &g_settings.zrt_raw_send_md, &g_settings.zrt_raw_send_bg,
                                  &g_settings.zrt_raw_send_hg};
  for (int i = 0; i < kZrtStatCount; i++) {
    *rows[i] += static_cast<uint32_t>(now[i] - g_saved[i]);
    g_saved[i] = now[i];
  }
}
