// zRT2 under the socket objects (see ZRT2Transport.h).
#include "net/ZRT2Transport.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <memory>

#include "foundation/Profiler.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/TcpSocket.h"
#include "net/UDPSocketManager.h"
#include "net/UdpPacedSender.h"
#include "net/VirtualSocket.h"
#include "net/ZRT2Socket.h"
#include "net/ZrtCarrierEvents.h"
#include "net/network.h"
#include "runtime/NetworkLock.h"

namespace {

ZRT2Context* g_ctx = nullptr;  // network lock

class Zrt2Carrier : public VirtualSocket {
 public:
  Zrt2Carrier(TcpSocket* socket, ZRT2Socket* zrt) : VirtualSocket(socket), zrt_(zrt) { zrt2_set_userdata(zrt_, this); }
  ~Zrt2Carrier() override {
    // Unlinked first: what closing sends reaches no part of this socket.
    if (!zrt_) return;
    zrt2_set_userdata(zrt_, nullptr);
    zrt2_close(zrt_);
  }
  ZRT2Socket* zrt() const { return zrt_; }
  void forget() { zrt_ = nullptr; }

  void SendPending() override {
    TcpSocket* s = socket();
    while (zrt_ && s->send_queued() > 0) {
      // The queued bytes go to the connection in place, buffer by buffer.
      struct iovec pieces[64];
      size_t count = 0;
      size_t n = s->peek_send_pieces(pieces, 64, &count);
      // The send allowance is used up: the next rate tick goes on.
      if (n == 0) return;
      int64_t taken = zrt2_writev(zrt_, pieces, count);
      if (taken <= 0) {
        // The send buffer is full: the connection says when it has room.
        s->clear_flags(kSockWritable);
        return;
      }
      s->consume_sent(static_cast<size_t>(taken));
    }
  }
  SockAddr GetRemoteAddr() const override { return zrt_ ? zrt_carrier_address(zrt_->addr) : SockAddr::any(); }
  const char* GetTransportName() const override { return zrt_ ? "zRT2" : "None"; }

 private:
  ZRT2Socket* zrt_;
};

Zrt2Carrier* carrier_of(ZrtCallbackArgs* a) {
  auto* s = static_cast<ZRT2Socket*>(a->socket);
  return s ? static_cast<Zrt2Carrier*>(zrt2_get_userdata(s)) : nullptr;
}

// Real time, as the paced threads read it (see UdpPacedSender.h).
uint64_t clock_us(ZrtCallbackArgs*) { return paced_clock_us(); }
uint64_t clock_ms(ZrtCallbackArgs*) { return paced_clock_us() / 1000; }

uint64_t on_send(ZrtCallbackArgs* a) {
  SockAddr to = SockAddr::from_sockaddr(a->address);
  if (UDPSocketManager* m = udp_manager_for(to))
    m->queue_paced(to, a->buf, static_cast<size_t>(a->length), a->send_time);
  return 0;
}

uint64_t on_log(ZrtCallbackArgs* a) {
  log_write("[ZRT2]: %.*s", static_cast<int>(a->length), reinterpret_cast<const char*>(a->buf));
  return 0;
}

uint64_t on_accept(ZrtCallbackArgs* a) {
  auto* zrt = static_cast<ZRT2Socket*>(a->socket);
  auto accept = transport_calls(kTransportZrt2).accept_carried;
  if (!accept) {
    zrt2_close(zrt);
    return 0;
  }
  SockAddr remote = SockAddr::from_sockaddr(a->address);
  accept(std::make_unique<Zrt2Carrier>(nullptr, zrt), remote);
  return 0;
}

uint64_t on_read(ZrtCallbackArgs* a) {
  Zrt2Carrier* c = carrier_of(a);
  if (c && c->socket()) c->socket()->push_received(a->buf, static_cast<size_t>(a->length), true);
  return 0;
}

uint64_t on_read_buffer_size(ZrtCallbackArgs* a) {
  Zrt2Carrier* c = carrier_of(a);
  return c && c->socket() ? c->socket()->received_size() : 0;
}

uint64_t on_state(ZrtCallbackArgs* a) {
  Zrt2Carrier* c = carrier_of(a);
  if (!c || !c->socket()) return 0;
  if (a->state == kZrtStateDestroying) c->forget();
  zrt_carrier_state(c->socket(), a->state);
  return 0;
}

uint64_t on_error(ZrtCallbackArgs* a) {
  Zrt2Carrier* c = carrier_of(a);
  if (c && c->socket()) {
    c->socket()->on_error(a->error_code == kZrt2ErrReset ? kErrConnReset : kErrTimedOut, true);
    network_request_turn();
  }
  return 0;
}

uint64_t on_overhead(ZrtCallbackArgs* a) {
  Zrt2Carrier* c = carrier_of(a);
  if (!c || !c->socket()) return 0;
  zrt_carrier_overhead(c->socket(), a->direction, a->length);
  return 0;
}

bool connect_zrt2(TcpSocket* socket, const SockAddr& address) {
  // Datagrams leave through the manager of the address's family.
  SockAddr to = address.is_v4() ? address.to_v4() : address;
  UDPSocketManager* m = udp_manager_for(to);
  if (!m || m->bound_address().is_v4() != to.is_v4()) return false;
  ZRT2Socket* zrt = zrt2_create_socket(zrt2_transport_context());
  if (!zrt) return false;
  socket->set_connecting_carrier(std::make_unique<Zrt2Carrier>(socket, zrt));
  struct sockaddr_storage ss;
  uint32_t len = to.to_sockaddr(&ss);
  return zrt2_connect(zrt, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
}

bool take_datagram(const SockAddr& from, const uint8_t* bytes, size_t length) {
  struct sockaddr_storage ss;
  uint32_t len = (from.is_v4() ? from.to_v4() : from).to_sockaddr(&ss);
  return zrt2_process_udp(zrt2_transport_context(), bytes, length, reinterpret_cast<const sockaddr*>(&ss), len) == 1;
}

void record_stats() {
  if (!Profiler::IsEnabled()) return;
  for (auto& [key, s] : g_ctx->sockets) {
    Zrt2Stats st;
    if (!zrt2_get_stats(s, &st)) continue;
    struct sockaddr_storage ss;
    s->addr.to_sockaddr(&ss);
    SockAddr peer = SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    char text[256];
    int n = format_buf(text, sizeof text,
                       "%A rexmit:%u fastrexmit:%u nxmit:%u nrecv:%u nduprecv:%u mtu_guess:%u skipped:%u "
                       "selacks:%u resends:%u packet_send:%u",
                       &peer, st.rexmit, st.fastrexmit, st.nxmit, st.nrecv, st.nduprecv, st.mtu_guess, st.skipped,
                       st.selacks, st.resends, st.packet_send);
    if (n <= 0) continue;
    ProfilerSample sample = Profiler::BeginSample(kProfileZrtStats, text, static_cast<size_t>(n));
    Profiler::EndSample(sample, 0);
  }
}

}  // namespace

ZRT2Context* zrt2_transport_context() {
  qv_assert(network_lock_held());
  if (!g_ctx) {
    g_ctx = zrt2_create_context();
    zrt2_set_callback(g_ctx, kZrtGetMicroseconds, clock_us);
    zrt2_set_callback(g_ctx, kZrtGetMilliseconds, clock_ms);
    zrt2_set_callback(g_ctx, kZrtSendTo, on_send);
    zrt2_set_callback(g_ctx, kZrtLog, on_log);
    zrt2_set_callback(g_ctx, kZrtOnAccept, on_accept);
    zrt2_set_callback(g_ctx, kZrtOnRead, on_read);
    zrt2_set_callback(g_ctx, kZrtGetReadBufferSize, on_read_buffer_size);
    zrt2_set_callback(g_ctx, kZrtOnStateChange, on_state);
    zrt2_set_callback(g_ctx, kZrtOnError, on_error);
    zrt2_set_callback(g_ctx, kZrtOnOverhead, on_overhead);
    zrt2_context_set_option(g_ctx, kZrtOptReportDiagnostics, 1);
  }
  return g_ctx;
}

TransportCalls zrt2_transport_calls() {
  TransportCalls calls;
  calls.connect = connect_zrt2;
  calls.datagram = take_datagram;
  return calls;
}

void zrt2_transport_tick(bool second) {
  if (!g_ctx) return;
  zrt2_check_timeouts(g_ctx);
  if (second) record_stats();
}

bool zrt2_transport_busy() {
  NetworkLock lock;
  if (!g_ctx) return false;
  for (auto& [key, s] : g_ctx->sockets) {
    if (s->state == kZrtReset || s->state == kZrtDestroy) continue;
    if (!s->in_flight.empty() || !s->send_queue.empty() || (s->state >= kZrtSynSent && s->state <= kZrtConnectedFull))
      return true;
  }
  return false;
}
