// The SOCKS5 UDP association (see UdpSocksRelay.h).
#include "net/UdpSocksRelay.h"

#include "foundation/qvlog.h"
#include "net/NetworkConfig.h"
#include "net/NetworkThread.h"
#include "net/ProxyClient.h"
#include "runtime/NetworkLock.h"

void UdpSocksClientSocket::on_connect() {
  // The greeting; the handshake's answers come to on_data.
  step_ = proxy_handshake(1, SockAddr::from_ip4(0, 0), nullptr, true);
}

// Drives the association as the proxy's replies arrive, one handshake step per call. It answers
// true when the step changed or the relay became ready, and false when nothing advanced or the
// association ended.
bool UdpSocksClientSocket::on_data() {
  // A detached socket only closes itself. Its relay has gone or has started another control
  // connection.
  if (!relay_) {
    if (state() != kTcpClosed) disconnect();
    return false;
  }
  // An error or a remote close ends the association through fail. The relay's three-second restart
  // then follows.
  if (error() || state() == kTcpRemoteClosed) {
    fail("the control connection ended");
    return false;
  }
  if (state() != kTcpConnected || consumable() == 0) return false;
  if (ready_) {
    // Nothing more is expected on the control connection.
    fail("unexpected data on the control connection");
    return false;
  }
  // Only the association's own steps (method choice, authentication, reply).
  if (step_ != 4 && step_ != 5 && step_ != 6) {
    fail("handshake out of step");
    return false;
  }
  int r = proxy_handshake(step_, SockAddr::from_ip4(0, 0), nullptr, true);
  if (r < 0) {
    log_error("UDP: SOCKS5 proxy refused the association - %s", get_proxy_error_text(r));
    fail(nullptr);
    return false;
  }
  // When proxy_handshake answers the same step again, nothing advanced, and the call reports
  // false.
  bool progress = r != step_;
  step_ = r;
  if (r != kProxyReady) return progress;
  ready_ = true;
  SockAddr relay = proxy_bound_addr();
  // A relay at the unspecified address is the proxy's own address.
  if (relay.is_v4() && relay.get_ip4() == 0) {
    // Only the port of the proxy's bound address is kept. The host becomes the control
    // connection's peer.
    uint16_t port = relay.port;
    relay = get_peer_addr();
    relay.port = port;
  }
  relay_->on_ready(this, relay.is_v4() ? relay.to_v4() : relay);
  return true;
}

// The relay hears of the loss once, because relay_ is cleared right after. Any later on_data then
// sees no relay and only disconnects.
void UdpSocksClientSocket::fail(const char* why) {
  if (why) log_debug(0x10, "UDP: SOCKS5 association ends: %s", why);
  if (relay_) relay_->on_lost(this);
  relay_ = nullptr;
  if (state() != kTcpClosed) disconnect();
}

UdpSocksRelay::UdpSocksRelay(UdpRelayState* state) : state_(state) {
  // The tick callback is registered here and removed in the destructor, so no tick reaches a
  // destroyed relay.
  network_add_tick_callback(&UdpSocksRelay::tick, this);
}

UdpSocksRelay::~UdpSocksRelay() {
  network_remove_tick_callback(&UdpSocksRelay::tick, this);
  // The socket is detached first, so nothing it does afterwards reports to this relay.
  if (control_) {
    control_->detach();
    control_->disconnect();
  }
  state_->set_relay(false, SockAddr());
}

void UdpSocksRelay::start() {
  qv_assert(network_lock_held());
  const NetworkConfig& c = network_config();
  control_ = new UdpSocksClientSocket(this);
  wait_ = 0;
  // A connect that fails at once closes the socket. The restart is then left to tick,
  // kRestartSeconds later.
  if (!control_->connect_host(c.proxy_host.c_str(), static_cast<uint16_t>(c.proxy_port))) {
    UdpSocksClientSocket* dead = control_;
    control_ = nullptr;
    dead->detach();
    if (dead->state() != kTcpClosed) dead->disconnect();
    wait_ = kRestartSeconds;
  }
}

void UdpSocksRelay::on_ready(UdpSocksClientSocket* control, const SockAddr& relay) {
  // Reports from a control connection that is no longer current are ignored.
  if (control != control_) return;
  ready_ = true;
  log_info(0x10, "UDP: SOCKS5 relay at %A", &relay);
  state_->set_relay(true, relay);
}

void UdpSocksRelay::on_lost(UdpSocksClientSocket* control) {
  if (control != control_) return;
  control_ = nullptr;
  ready_ = false;
  wait_ = kRestartSeconds;
  state_->set_relay(false, SockAddr());
}

// Counts down only while no control connection exists. Reaching zero starts a new one, and a wait_
// already at zero does nothing.
void UdpSocksRelay::tick(void* self) {
  auto* r = static_cast<UdpSocksRelay*>(self);
  if (r->control_ || r->wait_ == 0) return;
  if (--r->wait_ == 0) r->start();
}
