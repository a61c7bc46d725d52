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
#include "net/ZRT2Socket.h"
#include "net/ZrtCarrier.h"
#include "net/network.h"
#include "runtime/NetworkLock.h"

namespace {

// The one context all zRT2 connections share. It is created by the first call of
// zrt2_transport_context, and zrt2_transport_tick and zrt2_transport_busy do nothing while it is
// still null.
ZRT2Context* g_ctx = nullptr;  // network lock

// A reset becomes kErrConnReset, and every other code, the time-out included, becomes
// kErrTimedOut.
int32_t error_of(uint32_t code) { return code == kZrt2ErrReset ? kErrConnReset : kErrTimedOut; }

// No receive window: nothing to announce when the socket reads.
void read_drained(ZRT2Socket*) {}

using Zrt2 = ZrtEngine<ZRT2Socket, ZRT2Context, kTransportZrt2, zrt2_transport_context, zrt2_create_socket,
                       zrt2_connect, zrt2_process_udp, zrt2_writev, read_drained, zrt2_open_receive_buffer, zrt2_close,
                       zrt2_set_userdata, zrt2_get_userdata, zrt2_set_callback, error_of>;
using Zrt2Carrier = ZrtCarrierOf<Zrt2>;

// Real time, as the paced threads read it (see UdpPacedSender.h).
uint64_t clock_us(ZrtCallbackArgs*) { return paced_clock_us(); }
// Milliseconds come from the same microsecond clock, so the engine's two clocks agree: for
// example, 2,500,999 µs reads as 2500 ms.
uint64_t clock_ms(ZrtCallbackArgs*) { return paced_clock_us() / 1000; }

// The datagram goes to the UDP manager that serves the address, together with the engine's send
// time, so the paced thread holds it until then. With no manager it is dropped without a report,
// and the result is 0 either way.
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

bool connect_zrt2(TcpSocket* socket, const SockAddr& address) {
  // Datagrams leave through the manager of the address's family.
  SockAddr to = address.is_v4() ? address.to_v4() : address;
  UDPSocketManager* m = udp_manager_for(to);
  // The connect fails when no manager serves the target, or when the manager is bound in the other
  // address family, since its datagrams could not reach the target.
  if (!m || m->bound_address().is_v4() != to.is_v4()) return false;
  return Zrt2Carrier::connect(socket, to);
}

// This does nothing unless profiling is on. It writes one sample per connection, with the peer and
// its counters. Sockets without statistics, and text that fails to format, are skipped.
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

// The network lock must be held. The first call creates the context and installs the clock, send
// and log callbacks before the carrier's, so every later caller gets the configured context.
ZRT2Context* zrt2_transport_context() {
  qv_assert(network_lock_held());
  if (!g_ctx) {
    g_ctx = zrt2_create_context();
    zrt2_set_callback(g_ctx, kZrtGetMicroseconds, clock_us);
    zrt2_set_callback(g_ctx, kZrtGetMilliseconds, clock_ms);
    zrt2_set_callback(g_ctx, kZrtSendTo, on_send);
    zrt2_set_callback(g_ctx, kZrtLog, on_log);
    Zrt2Carrier::install_callbacks(g_ctx);
    zrt2_context_set_option(g_ctx, kZrtOptReportDiagnostics, 1);
  }
  return g_ctx;
}

TransportCalls zrt2_transport_calls() {
  TransportCalls calls;
  calls.connect = connect_zrt2;
  calls.datagram = Zrt2Carrier::take_datagram;
  return calls;
}

void zrt2_transport_tick(bool second) {
  if (!g_ctx) return;
  zrt2_check_timeouts(g_ctx);
  if (second) record_stats();
}

// This takes the network lock itself. It is true while a connection that is neither reset nor
// destroyed has packets queued or in flight, or has a state in the range from kZrtSynSent to
// kZrtConnectedFull.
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
