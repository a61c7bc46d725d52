// The client side of SOCKS4, SOCKS4a, SOCKS5 and HTTP CONNECT proxies: a step
// machine that the connection's protocol drives (TcpSocket::proxy_handshake),
// its result texts, and the check of host texts before they reach a request.
//
// Steps: 0 SOCKS4 request, 1 SOCKS5 greeting, 2 HTTP CONNECT request (a
// caller starts at the proxy type minus one), 3 SOCKS4 reply, 4 SOCKS5
// method choice, 5 SOCKS5 reply, 6 SOCKS5 authentication reply, 7 HTTP
// status line, 8 HTTP headers; 9 means the proxy tunnel is ready.
#pragma once

#include <cstdint>

enum ProxyResult : int {
  kProxyReady = 9,
  kProxyBadSocks4Reply = -1,
  kProxyBadSocks4Reply2 = -2,
  kProxyBadConnectReply = -3,
  kProxyBadCredentials = -4,
  kProxyAuthRequired = -5,
  kProxyBadVersion = -6,
  kProxyRefused = -7,
  kProxyHostUnreachable = -8,
  kProxyNetUnreachable = -9,
  kProxyNotAllowed = -10,
  kProxyGeneralError = -11,
  kProxyOtherError = -12,
  kProxySocks4Ipv6 = -13,
};

// An HTTP status other than 200 comes back as the status minus this.
constexpr int kProxyHttpStatusBase = 0x20000;
// Longest reply line of an HTTP proxy that is read; a longer one is refused
// instead of being buffered without end.
constexpr uint32_t kProxyMaxLine = 8192;

// The text of a negative step result ("Error code: HTTP %d" for a status).
const char* get_proxy_error_text(int result);

// A host text that may go into a proxy request or a name lookup: a host
// name of letters, digits, "-" and "." of at most 253 bytes, or a numeric
// address. Anything else counts as no host.
bool proxy_host_text_ok(const char* host);
