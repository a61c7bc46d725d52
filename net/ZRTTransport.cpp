// zRT version 1 under the socket objects (see ZRTTransport.h).
#include "net/ZRTTransport.h"

#include <sys/socket.h>

#include <memory>

#include "foundation/Profiler.h"
#include "foundation/qvlog.h"
#include "net/TcpSocket.h"
#include "net/UDPSocketManager.h"
#include "net/ZRTSocket.h"
#include "net/ZrtCarrier.h"
#include "net/network.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"

namespace {

ZRTContext* g_ctx = nullptr;           // network lock
uint32_t g_saved[kZrtStatCount] = {};  // counters at the last settings save

// Any code other than refused or reset, kZrtTimedOut included, becomes a timeout.
int32_t error_of(uint32_t code) {
  switch (code) {
    case kZrtRefused: return kErrConnRefused;
    case kZrtResetByPeer: return kErrConnReset;
    default: return kErrTimedOut;
  }
}

using Zrt1 = ZrtEngine<ZRTSocket, ZRTContext, kTransportZrt, zrt_transport_context, zrt_create_socket, zrt_connect,
                       zrt_process_udp, zrt_writev, zrt_read_drained, zrt_open_receive_buffer, zrt_close,
                       zrt_set_userdata, zrt_get_userdata, zrt_set_callback, error_of>;
using ZrtCarrier = ZrtCarrierOf<Zrt1>;

// The datagram leaves through the UDP manager for its destination. With no manager it is dropped
// without notice. The profiler sample records its length.
uint64_t on_send(ZrtCallbackArgs* a) {
  SockAddr to = SockAddr::from_sockaddr(a->address);
  UDPSocketManager* m = udp_manager_for(to);
  if (!m) return 0;
  ProfilerScope sample(1);
  sample.set_value(a->length);
  m->send_to(a->buf, static_cast<size_t>(a->length), to, nullptr);
  return 0;
}

bool connect_zrt(TcpSocket* socket, const SockAddr& address) {
  // Datagrams leave through the IPv4 manager: a real IPv6 peer is out of
  // reach (the caller reports the network unreachable).
  if (!address.is_v4() || !udp_manager_v4()) return false;
  return ZrtCarrier::connect(socket, address.to_v4());
}

// Acknowledgements the engine deferred while a batch of datagrams was processed go out when the
// batch ends.
void after_datagrams() { zrt_issue_deferred_acks(zrt_transport_context()); }

bool take_unreachable(const SockAddr& to, const uint8_t* bytes, size_t length) {
  struct sockaddr_storage ss;
  // An address that converts to IPv4 is passed in that form, as take_datagram does, so the engine
  // sees each peer in one form.
  uint32_t len = (to.is_v4() ? to.to_v4() : to).to_sockaddr(&ss);
  // True only when the engine recognised the report as concerning one of its own packets.
  return zrt_process_icmp_error(zrt_transport_context(), bytes, length, reinterpret_cast<const sockaddr*>(&ss), len) ==
         1;
}

}  // namespace

ZRTContext* zrt_transport_context() {
  qv_assert(network_lock_held());
  // On first use, the send callback and the carrier's callbacks are set before the context is
  // handed out, so every socket made on it reaches the UDP manager and its TcpSocket.
  if (!g_ctx) {
    g_ctx = zrt_create_context(kZrtApiVersion);
    zrt_set_callback(g_ctx, kZrtSendTo, on_send);
    ZrtCarrier::install_callbacks(g_ctx);
  }
  return g_ctx;
}

TransportCalls zrt_transport_calls() {
  TransportCalls calls;
  calls.connect = connect_zrt;
  calls.datagram = ZrtCarrier::take_datagram;
  calls.after_datagrams = after_datagrams;
  calls.unreachable = take_unreachable;
  return calls;
}

void zrt_transport_tick() {
  // A tick before the context exists does nothing; it does not create the context.
  if (g_ctx) zrt_check_timeouts(g_ctx);
}

bool zrt_socket_setsockopt(TcpSocket* socket, int32_t option, int64_t value) {
  // Only a socket whose carrier is a version 1 carrier still holding its connection takes the
  // option. A connection forgotten on destruction gives false.
  auto* c = dynamic_cast<ZrtCarrier*>(socket ? socket->carrier() : nullptr);
  return c && c->zrt() && zrt_setsockopt(c->zrt(), option, value) == 0;
}

bool zrt_transport_busy() {
  NetworkLock lock;
  bool sending = false;
  if (g_ctx)
    g_ctx->sockets.for_each([&](ZRTSocket* s) {
      if (s->state == kZrtReset || s->state == kZrtDestroy) return;
      // States 2 to 5 (SynSent, SynRecv, Connected and ConnectedFull) count as busy, and so does
      // any other live state with packets still in flight, such as FinSent.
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
