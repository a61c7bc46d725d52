// What the fuzz targets of the web port share: a network of the process's
// own (the API can make the daemon bind ports), a client on a socket pair
// whose other end is a fresh connection of the web port, the credential's
// header, and the answers read back whole while the loop turns and the sync
// thread runs what the requests handed it.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "http/HttpConnection.h"
#include "http/ReverseHTTPConnection.h"
#include "http/WebSettings.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/settings.h"
#include "tests/fuzz/fuzz_network.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

// Moves the calling thread, and every thread it starts later, into a
// network namespace of its own with the loopback up, so that ports the
// daemon binds and datagrams it sends stay in this process. Called before
// any thread starts; false where the system does not allow it (the
// process then shares the machine's network).
inline bool private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "lo");
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return up;
}

// "Authorization: Basic ..." for these credentials, with its line end.
inline std::string basic_header(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  size_t n = 0;
  char* text = base64_encode(plain.data(), plain.size(), &n, false, false);
  std::string out = "Authorization: Basic " + std::string(text, n) + "\r\n";
  free(text);
  return out;
}

// The settings of a first start with the web port's log-in "admin" and
// `password`; the credential's header for it.
inline std::string load_web_settings(const char* password) {
  Settings::Load();
  Settings::SetWebServices(http_settings_services());
  Settings::SetFromText(Settings::FindByName("webui.username"), "admin");
  CHECK(Settings::SetWebPassword(password));
  return basic_header("admin", password);
}

struct WebAnswer {
  int status = 0;
  std::string head;  // the status line and headers, without the blank line
  std::string body;

  // A header's value ("" when absent); names compare as written.
  std::string header(const char* name) const {
    const std::string key = std::string("\r\n") + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// A client of the web port: the daemon's end of its socket pair is a new
// connection that waits for its first request, as an accepted one does.
class WebClient {
 public:
  explicit WebClient(const char* peer = "127.0.0.1:41000") {
    int fds[2];
    CHECK(os_socketpair(fds) == 0);
    fd_ = fds[1];
    NetworkLock lock;
    network_count_descriptor(1);
    (new ReverseHTTPConnection(SockAddr::parse(peer)))->attach(fds[0]);
  }
  // A client on a socket connected to a listener of the web port.
  static std::unique_ptr<WebClient> Over(int fd) {
    std::unique_ptr<WebClient> c(new WebClient(Connected{}));
    c->fd_ = fd;
    return c;
  }
  ~WebClient() { Close(); }
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  void Send(const std::string& bytes) {
    size_t at = 0;
    while (fd_ >= 0 && at < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }

  // Turns the loop (and lets the sync thread run) until an answer is whole,
  // the daemon closed, or `rounds` rounds passed; false without a whole
  // answer. `no_body`: the answer to a HEAD request.
  bool Read(WebAnswer* out, bool no_body, int rounds = 40) {
    for (int i = 0; i < rounds; i++) {
      if (Take(out, no_body)) return true;
      if (closed_) return false;
      turn();
      turn();
      barrier();
    }
    return Take(out, no_body);
  }

  // An answer that has come whole, without turning the loop.
  bool Poll(WebAnswer* out, bool no_body) { return Take(out, no_body); }

  // Whether the daemon has closed its end.
  bool closed() const { return closed_; }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  struct Connected {};
  explicit WebClient(Connected) {}

  bool Take(WebAnswer* out, bool no_body) {
    char buf[65536];
    ssize_t n;
    while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got_.append(buf, static_cast<size_t>(n));
    if (fd_ >= 0 && n == 0) closed_ = true;
    const size_t end = got_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    WebAnswer a;
    a.head = got_.substr(0, end);
    CHECK(a.head.compare(0, 9, "HTTP/1.1 ") == 0 && a.head.size() >= 12);
    a.status = atoi(a.head.c_str() + 9);
    const std::string length = a.header("Content-Length");
    size_t body = 0;
    if (no_body || a.status == 204 || a.status == 304) {
      body = 0;
    } else if (!length.empty()) {
      body = strtoull(length.c_str(), nullptr, 10);
    } else {
      // Without a length the body ends with the connection.
      if (!closed_) return false;
      body = got_.size() - end - 4;
    }
    if (got_.size() < end + 4 + body) return false;
    a.body = got_.substr(end + 4, body);
    got_.erase(0, end + 4 + body);
    *out = std::move(a);
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string got_;
};

// Turns the loop until the web port holds no connection; false if one is
// left after `rounds` rounds.
inline bool web_connections_gone(int rounds = 100) {
  for (int i = 0; i < rounds && HttpConnection::open_count() > 0; i++) {
    turn();
    barrier();
  }
  return HttpConnection::open_count() == 0;
}

}  // namespace fuzz
