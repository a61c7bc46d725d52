// The proxy client steps (see ProxyClient.h). Replies are read exactly as
// far as their protocol allows, so bytes behind a reply stay queued for the
// connection's own protocol.
#include "net/ProxyClient.h"

#include <cstdlib>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "net/NetworkConfig.h"
#include "net/TcpSocket.h"
#include "net/network.h"

namespace {

void put_u16(uint8_t* p, uint16_t v) {
  // Both helpers write big-endian, the byte order of the SOCKS fields.
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A SOCKS5 length field is one byte, so a name or a password is cut at 255.
size_t cut255(const qstring& s) { return s.size() > 255 ? 255 : s.size(); }

// The SOCKS5 request that ends the greeting: UDP ASSOCIATE for the bind
// address, else CONNECT to the host or the address.
void send_socks5_request(TcpSocket* s, const SockAddr& target, const char* host, bool udp) {
  const NetworkConfig& c = network_config();
  // Room for the largest request: the 4-byte header, a length byte, a 255-byte name and the 2-byte
  // port.
  uint8_t req[4 + 1 + 255 + 2];
  size_t n = 0;
  req[n++] = 5;
  if (udp) {
    req[n++] = 3;
    req[n++] = 0;
    req[n++] = 1;
    put_u32(req + n, c.bind_address.is_v4() ? c.bind_address.get_ip4() : 0);
    n += 4;
    put_u16(req + n, 0);
    n += 2;
    s->write(req, n);
    return;
  }
  req[n++] = 1;
  req[n++] = 0;
  // A name goes in (type 3) only when the proxy resolves; otherwise the address, as type 1 with 4
  // bytes or type 4 with 16.
  if (host && c.proxy_resolve) {
    size_t len = strlen(host);  // at most 253: checked by proxy_host_text_ok
    req[n++] = 3;
    req[n++] = static_cast<uint8_t>(len);
    memcpy(req + n, host, len);
    n += len;
  } else if (target.is_v4()) {
    req[n++] = 1;
    put_u32(req + n, target.get_ip4());
    n += 4;
  } else {
    req[n++] = 4;
    memcpy(req + n, target.addr, 16);
    n += 16;
  }
  put_u16(req + n, target.port);
  n += 2;
  s->write(req, n);
}

void write_authorization(TcpSocket* s) {
  const NetworkConfig& c = network_config();
  // Without proxy authentication no header is written.
  if (!c.proxy_auth) return;
  qstring pair = string_fmt("%s:%s", c.proxy_username.c_str(), c.proxy_password.c_str());
  char* b64 = base64_encode(pair.data(), pair.size(), nullptr, false, false);
  if (!b64) return;
  s->write_format("Proxy-Authorization: Basic %s\r\n", b64);
  // The credentials do not stay behind in freed memory.
  memset(&pair[0], 0, pair.size());
  memset(b64, 0, strlen(b64));
  free(b64);
}

// A whole reply line of an HTTP proxy: 1 with the line, 0 while it is not
// complete, -1 when it grows beyond the limit.
int http_line(TcpSocket* s, const char** line, size_t* len) {
  *line = s->read_line(len);
  // read_line gives no line until a whole one is there; once the bytes waiting exceed
  // kProxyMaxLine the reply is refused.
  if (*line) return 1;
  return s->received_size() > kProxyMaxLine ? -1 : 0;
}

}  // namespace

bool proxy_host_text_ok(const char* host) {
  if (!host || !*host) return false;
  // A host-name text passes; anything else passes only when it parses as a numeric address.
  if (is_host_name_text(host, strlen(host))) return true;
  bool numeric = false;
  SockAddr::parse(host, &numeric);
  return numeric;
}

const char* get_proxy_error_text(int result) {
  static const char* const kTexts[] = {"Bad socks4 reply",
                                       "Bad socks4 reply 2",
                                       "Bad CONNECT reply",
                                       "Invalid Username/Password",
                                       "Authentication Required",
                                       "Bad protocol version",
                                       "Connection Refused",
                                       "Host Unreachable",
                                       "Network Unreachable",
                                       "Not allowed by rule set",
                                       "General Error",
                                       "Other Error",
                                       "Socks4 proxy, IPv6 destination"};
  // Results -1 to -13 index the table in order: -1 is "Bad socks4 reply", -13 "Socks4 proxy, IPv6
  // destination".
  if (result <= -1 && result >= -13) return kTexts[-result - 1];
  // Anything else must be an HTTP status shifted down by kProxyHttpStatusBase; a 407 reply prints
  // "Error code: HTTP 407".
  if (result >= 0 || result > -kProxyHttpStatusBase + 999 || result < -kProxyHttpStatusBase)
    assert_failed(__FILE__, __LINE__);
  return format_tls("Error code: HTTP %d", result + kProxyHttpStatusBase);
}

int TcpSocket::proxy_handshake(int step, const SockAddr& target, const char* host, bool udp_associate) {
  qv_assert(network_lock_held());
  const NetworkConfig& c = network_config();
  // A host text that could change the request is not sent at all.
  if (host && !proxy_host_text_ok(host)) host = nullptr;
  switch (step) {
    case 0: {
      // A SOCKS4 request has room only for an IPv4 address.
      if (!target.is_v4()) return kProxySocks4Ipv6;
      bool socks4a = host && c.proxy_resolve;
      // Version 4, command 1 (connect); the six bytes after them start at zero and get the port
      // and the address.
      uint8_t req[8] = {4, 1};
      put_u16(req + 2, target.port);
      put_u32(req + 4, socks4a ? 1 : target.get_ip4());
      write(req, sizeof req);
      if (c.proxy_auth) write(c.proxy_username.data(), c.proxy_username.size());
      // The NUL that ends the user id, which is empty without authentication.
      write("", 1);
      if (socks4a) write(host, strlen(host) + 1);
      // Step 3 waits for the 8-byte reply.
      return 3;
    }
    case 1: {
      // The greeting offers "no authentication" (0), plus username and password (2) when
      // configured.
      static const uint8_t kWithAuth[] = {5, 2, 0, 2};
      static const uint8_t kNoAuth[] = {5, 1, 0};
      if (c.proxy_auth)
        write(kWithAuth, sizeof kWithAuth);
      else
        write(kNoAuth, sizeof kNoAuth);
      return 4;
    }
    case 2:
      // CONNECT names the host only when the proxy resolves; otherwise the target address is
      // formatted with its port.
      if (host && c.proxy_resolve)
        write_format("CONNECT %s:%d HTTP/1.0\r\n", host, target.port);
      else
        write_format("CONNECT %A HTTP/1.0\r\n", &target);
      write_authorization(this);
      write_text("\r\n");
      return 7;
    case 3: {
      // Returning its own step makes the caller try again when more bytes have come.
      if (consumable() < 8) return 3;
      const uint8_t* r = read_bytes(8);
      if (r[0] != 0) return kProxyBadSocks4Reply;
      // 90 is the SOCKS4 "request granted" code.
      if (r[1] != 90) return kProxyBadSocks4Reply2;
      return kProxyReady;
    }
    case 4: {
      if (consumable() < 2) return 4;
      const uint8_t* r = read_bytes(2);
      uint8_t version = r[0], method = r[1];
      if (version != 5) return kProxyBadVersion;
      // Method 0 needs no login, so the request follows at once.
      if (method == 0) {
        send_socks5_request(this, target, host, udp_associate);
        return 5;
      }
      // Method 2 is taken only when it was offered; any other choice means the proxy wants a login
      // this client cannot give.
      if (method != 2 || !c.proxy_auth) return kProxyAuthRequired;
      // The login: version 1, the name's length and bytes, then the password's length and bytes.
      uint8_t len = static_cast<uint8_t>(cut255(c.proxy_username));
      uint8_t head[2] = {1, len};
      write(head, 2);
      write(c.proxy_username.data(), len);
      uint8_t plen = static_cast<uint8_t>(cut255(c.proxy_password));
      write(&plen, 1);
      write(c.proxy_password.data(), plen);
      return 6;
    }
    case 5: {
      uint8_t r[5];
      // peek consumes nothing, so the reply stays queued until all of it can be read at once.
      if (!peek(r, 2)) return 5;
      if (r[0] != 5) return kProxyBadVersion;
      // Codes 1 to 5 become -11 to -7: 1 is "General Error", 5 "Connection Refused".
      if (r[1] >= 1 && r[1] <= 5) return r[1] - 12;
      if (r[1] != 0) return kProxyOtherError;
      if (!peek(r, 4)) return 5;
      size_t need;
      // The reply's length follows its address type: 4 + 16 + 2 = 22 for IPv6, 7 plus the name
      // length for a name, 4 + 4 + 2 = 10 for IPv4, 6 for any other.
      switch (r[3]) {
        case 4: need = 22; break;
        case 3:
          if (!peek(r, 5)) return 5;
          need = 7 + static_cast<size_t>(r[4]);
          break;
        case 1: need = 10; break;
        default: need = 6; break;
      }
      if (consumable() < need) return 5;
      const uint8_t* reply = read_bytes(need);
      // For UDP ASSOCIATE an IPv4 reply gives the relay's address (bytes 4 to 7) and port (bytes 8
      // and 9).
      if (udp_associate && r[3] == 1) {
        uint32_t ip = (uint32_t{reply[4]} << 24) | (uint32_t{reply[5]} << 16) | (uint32_t{reply[6]} << 8) | reply[7];
        uint16_t port = static_cast<uint16_t>((reply[8] << 8) | reply[9]);
        proxy_bound_addr_ = SockAddr::from_ip4(ip, port);
      }
      return kProxyReady;
    }
    case 6: {
      if (consumable() < 2) return 6;
      const uint8_t* r = read_bytes(2);
      uint8_t version = r[0], status = r[1];
      // The login reply may carry version 1 or 5; a status other than 0 means the login failed.
      if (version != 1 && version != 5) return kProxyBadVersion;
      if (status != 0) return kProxyBadCredentials;
      send_socks5_request(this, target, host, udp_associate);
      return 5;
    }
    case 7: {
      const char* line;
      size_t len = 0;
      int got = http_line(this, &line, &len);
      if (got == 0) return 7;
      // A length of at least 13 keeps the three digits after "HTTP/1.x " and the byte behind them
      // inside the line.
      if (got < 0 || len < 13 || strncmp(line, "HTTP/1", 6) != 0) return kProxyBadConnectReply;
      // Three digits and then a space or the end: anything else (a number
      // the C library would overflow on, or one that would make the result
      // positive) is not a status line.
      const char* d = line + 9;
      bool digits = d[0] >= '0' && d[0] <= '9' && d[1] >= '0' && d[1] <= '9' && d[2] >= '0' && d[2] <= '9' &&
                    (d[3] == ' ' || d[3] == 0);
      if (!digits) return kProxyBadConnectReply;
      // "HTTP/1.1 407 …" gives 407, returned as 407 - kProxyHttpStatusBase.
      int status = (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
      if (status != 200) return status - kProxyHttpStatusBase;
      // A 200 goes on to the header lines in the same call.
      [[fallthrough]];
    }
    case 8:
      // Header lines are consumed up to the empty one; a line not yet complete returns 8 so the
      // next call goes on from there.
      for (;;) {
        const char* line;
        size_t len = 0;
        int got = http_line(this, &line, &len);
        if (got == 0) return 8;
        if (got < 0) return kProxyBadConnectReply;
        if (len == 0) return kProxyReady;
      }
    // Steps other than 0 to 8 end in the assertion.
    default: assert_failed(__FILE__, __LINE__); return 0;
  }
}
