// Outgoing connections of a TcpSocket: by address or by host name, over the
// transport its flags select, bound to the configured local address and
// port range.
#include <sys/socket.h>

#include <algorithm>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "net/DnsResolver.h"
#include "net/NetworkConfig.h"
#include "net/ProxyClient.h"
#include "net/TcpSocket.h"
#include "net/network.h"

namespace {

// Addresses of one name a connect tries before its failure is reported.
constexpr uint8_t kMaxAddressesTried = 8;

bool family_disabled(const SockAddr& a) {
  const NetworkConfig& c = network_config();
  return a.is_v4() ? c.disable_ipv4 : c.disable_ipv6;
}

}  // namespace

void TcpSocket::connect(const SockAddr& address) {
  connect_name_.clear();
  connect_addr(address, network_config().bind_address.port);
}

bool TcpSocket::connect_host(const char* host, uint16_t port) {
  return resolve_and_connect(host, port, network_config().bind_address.port);
}

bool TcpSocket::resolve_and_connect(const char* host, uint16_t port, uint16_t local_port) {
  qv_assert(network_lock_held());
  qv_assert(state_ == kTcpIdle);
  options_ |= kTcpOutgoing;
  connect_name_.clear();
  bool numeric = false;
  SockAddr address = SockAddr::parse(host, &numeric);
  if (numeric) {
    address.port = port;
    connect_addr(address, local_port);
    return true;
  }
  // A host text with anything but a name's characters never reaches the
  // resolver or a proxy request.
  if (!proxy_host_text_ok(host)) {
    log_error("TcpSocket[%p]: refusing host text that is not a host name", this);
    on_error(kErrNameNotResolved);
    return false;
  }
  const NetworkConfig& c = network_config();
  if (c.no_local_dns && c.proxy_type != kProxyNone && !(c.proxy_resolve && c.proxy_host == host)) {
    on_error(kErrConnAborted);
    return false;
  }
  set_state(kTcpResolving);
  uint64_t cookie = (uint64_t{port} << 16) | local_port;
  dns_resolve_async(host, port, 0, this, cookie, &TcpSocket::on_resolved);
  return true;
}

void TcpSocket::on_resolved(void* owner, uint64_t cookie, int32_t error, const char* name, const SockAddr& address,
                            uint32_t) {
  TcpSocket* s = static_cast<TcpSocket*>(owner);
  qv_assert(network_lock_held());
  if (s->state_ == kTcpClosed) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  s->state_ = kTcpIdle;
  if (error) {
    s->on_error(kErrNameNotResolved);
    return;
  }
  s->connect_resolved(name, address, static_cast<uint16_t>(cookie >> 16), static_cast<uint16_t>(cookie & 0xFFFF));
}

void TcpSocket::connect_resolved(const char* host, const SockAddr& resolved, uint16_t port, uint16_t local_port) {
  connect_name_ = host ? host : "";
  connect_resolved_ = resolved;
  connect_port_ = port;
  connect_local_port_ = local_port;
  addresses_tried_ = 0;
  SockAddr target = resolved;
  target.port = port;
  connect_addr(target, local_port);
}

bool TcpSocket::connect_next_address() {
  if (connect_name_.empty() || ++addresses_tried_ >= kMaxAddressesTried) return false;
  dns_mark_address(connect_resolved_, false);
  SockAddr next;
  if (!dns_first_good_address(connect_name_.c_str(), &next) || next == connect_resolved_) return false;
  connect_resolved_ = next;
  SockAddr target = next;
  target.port = connect_port_;
  log_debug(0x1, "TcpSocket[%p]: a connect to %s failed, trying %A", this, connect_name_.c_str(), &target);
  set_state(kTcpIdle);
  // The same connect goes on: what the socket queued at its start (an
  // opening handshake) stays queued, once.
  connect_attempt(target, connect_local_port_, false);
  return true;
}

void TcpSocket::fail_connect(int32_t code, bool from_system) {
  if (connect_next_address()) return;
  on_error(code, from_system);
}

void TcpSocket::connect_addr(const SockAddr& address, uint16_t local_port) {
  connect_attempt(address, local_port, true);
}

void TcpSocket::connect_attempt(const SockAddr& address, uint16_t local_port, bool first) {
  qv_assert(network_lock_held());
  int32_t error = kErrNetUnreach;
  if (!address.is_unspecified() && address.port != 0) {
    if (family_disabled(address)) {
      log_error(
          "Connection to %A has been aborted. Used network protocol is disabled in advanced "
          "settings.",
          &address);
      error = kErrConnAborted;
    } else {
      if (first) on_connect_start();
      qv_assert(state_ == kTcpIdle);
      options_ |= kTcpOutgoing;
      const int32_t kind = transport_kind();
      if (kind == kTransportTcp) {
        connect_tcp(address, local_port);
        return;
      }
      // Another transport carries the connection once its layer has
      // registered how; until then such a socket has no transport.
      if (connect_carried(kind, address)) return;
    }
  }
  fail_connect(error, false);
}

bool TcpSocket::connect_carried(int32_t kind, const SockAddr& address) {
  remote_addr_ = address;
  connect_time_ = get_tick_count();
  if (!carrier_) {
    // The transport's layer finds the carrier (a tunnel named by the id in
    // the address's scope); one that has gone makes the peer unreachable.
    auto connect = transport_calls(kind).connect;
    if (!connect || !connect(this, address) || !carrier_) return false;
  }
  // A relayed connection waits for the far end's accept as a tunnelled one
  // does, in a state of its own.
  set_state(kind == kTransportRelay ? kTcpRelayConnecting : kTcpTunnelConnecting);
  next_state_ = kTcpConnected;
  add_flags(kSockActive);
  return true;
}

bool TcpSocket::may_retry_port(uint16_t port) const {
  const NetworkConfig& c = network_config();
  uint32_t max = static_cast<uint32_t>(std::max(c.outgoing_max_port, 0));
  return port != 0 && max != 0 && port < max && port >= c.bind_address.port;
}

void TcpSocket::connect_tcp(const SockAddr& address, uint16_t local_port) {
  const NetworkConfig& c = network_config();
  SockAddr target = address.is_v4() ? address.to_v4() : address;
  for (;;) {
    close(false);
    SockAddr local = SockAddr::any();
    if (target.is_v4()) local = SockAddr::from_ip4(0, 0);
    bool configured = !c.bind_address.is_unspecified();
    if (configured) local = c.bind_address.is_v4() ? c.bind_address.to_v4() : c.bind_address;
    // A retry of the port range binds the next port (on the configured
    // address when there is one).
    local.port = local_port ? local_port : (configured ? c.bind_address.port : 0);
    int fd = -1;
    int err =
        family_disabled(target) ? kErrConnRefused : os_socket(target.is_v4() ? kOsFamilyV4 : kOsFamilyV6, true, &fd);
    if (err) {
      fail_connect(err, true);
      return;
    }
    network_count_descriptor(1);
    set_descriptor(fd);
    if (local.port != 0 || configured) {
      if ((err = os_set_reuse_addr(fd)) != 0) {
        log_error("Can't make socket %d to reuse addr - %d %s", fd, err, get_error_text(err));
        fail_connect(err, true);
        return;
      }
      struct sockaddr_storage ss;
      uint32_t len = local.to_sockaddr(&ss);
      if ((err = os_bind(fd, reinterpret_cast<sockaddr*>(&ss), len)) != 0) {
        log_error("Can't bind connecting socket %d to IP %A - %d %s", fd, &local, err, get_error_text(err));
        if (err == kErrAddrInUse && may_retry_port(local.port)) {
          local_port = static_cast<uint16_t>(local.port + 1);
          continue;
        }
        fail_connect(err, true);
        return;
      }
    }
    local_port_ = local.port;
    remote_addr_ = target;
    connect_time_ = get_tick_count();
    set_connect_pending(true);
    rate_count_sent(rate_, 64, false, true, false);
    struct sockaddr_storage ss;
    uint32_t len = target.to_sockaddr(&ss);
    err = os_connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (err == EINPROGRESS || err == EAGAIN) {
      set_state(kTcpConnecting);
      next_state_ = kTcpConnected;
      update_interest();
      return;
    }
    set_connect_pending(false);
    if (err) {
      if (err == kErrAddrInUse && may_retry_port(local_port_)) {
        local_port = static_cast<uint16_t>(local_port_ + 1);
        continue;
      }
      if (connect_next_address()) return;
      on_error(err, true);
      connect_time_ = 1;
      return;
    }
    next_state_ = kTcpConnected;
    on_connected();
    update_interest();
    return;
  }
}

void TcpSocket::on_connect_failed(int32_t code) {
  if (code == kErrAddrInUse && may_retry_port(local_port_)) {
    set_state(kTcpIdle);
    connect_addr(remote_addr_, static_cast<uint16_t>(local_port_ + 1));
    return;
  }
  fail_connect(code, true);
}
