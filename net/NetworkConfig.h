// The network module's configuration record: what the settings decide for
// sockets, outgoing connections and proxies. The settings code builds it and
// stores it whole under the network lock; the network code reads its copy.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"

// Proxy kinds of "proxy.type".
enum ProxyType : int32_t {
  kProxyNone = 0,
  kProxySocks4 = 1,
  kProxySocks5 = 2,
  kProxyHttpConnect = 3,
  kProxyHttp = 4,  // a plain HTTP proxy: only the HTTP client uses it
};

struct NetworkConfig {
  // The send granularity of rate-limited sockets, and the rate limiter's
  // minimum send and receive allowances and floor of the measured peak.
  int64_t segment_size = 1460;
  int64_t min_send_allowance = 200;
  int64_t min_receive_allowance = 200;
  int64_t peak_floor = 500;
  // Local address of outgoing TCP connections (the "bind_interface"
  // address or the any address) with "net.outgoing_port" as its port.
  SockAddr bind_address;
  // "net.outgoing_max_port", or 0 when it is below "net.outgoing_port".
  int32_t outgoing_max_port = 0;
  int32_t diffserv_codepoint = -1;
  // The proxy settings; the password never reaches a log line.
  qstring proxy_host;
  int32_t proxy_type = kProxyNone;
  int32_t proxy_port = 8080;
  bool proxy_auth = false;
  bool proxy_p2p = false;
  bool proxy_resolve = false;
  qstring proxy_username;
  qstring proxy_password;
  bool low_cpu = false;
  bool count_overhead = false;
  // Settings the socket layer reads beside the record proper.
  bool disable_ipv4 = false;
  bool disable_ipv6 = false;
  // Host names must go through the proxy ("no_local_dns" with a proxy).
  bool no_local_dns = false;
  // "lan_encrypt_data": off lets peers on the local network agree on plain
  // data after the handshake.
  bool lan_encrypt_data = true;
  // "max_packet_size": the largest framed message, in MiB.
  uint32_t max_packet_size_mb = 32;
  qstring bind_interface;
};

// Copies in and out whole; both take the network lock.
void network_set_config(const NetworkConfig& config);
NetworkConfig network_get_config();
// The live record, for code that already holds the network lock.
const NetworkConfig& network_config();
