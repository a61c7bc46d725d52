// Loopback helpers of the network tests: a listener that hands accepted
// connections to a factory, connections that echo or collect, and a runner
// that turns the network loop on the test's own thread until a condition
// holds (bounded in real time, so a broken test fails instead of hanging).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "net/NetworkConfig.h"
#include "net/NetworkThread.h"
#include "net/SyncSocket.h"
#include "net/TcpSocket.h"
#include "net/network.h"

namespace nettest {

// Accepts every waiting connection into a socket made by the factory.
class Listener : public Socket {
 public:
  using Factory = std::function<TcpSocket*()>;
  explicit Listener(Factory factory) : factory_(std::move(factory)) {}

  bool open(const SockAddr& at = SockAddr::from_ip4(0x7F000001, 0)) {
    NetworkLock lock;
    if (!listen_on(at)) return false;
    set_interest(true, false);
    return true;
  }
  SockAddr address() const { return SockAddr::from_ip4(0x7F000001, static_cast<uint16_t>(listening_port())); }

  void on_event(uint32_t) override { mark_dirty(); }
  uint32_t get_event_mask() override { return kEvRead; }
  bool process() override {
    SockAddr remote;
    int fd;
    while ((fd = accept(&remote)) >= 0) {
      TcpSocket* s = factory_();
      s->attach(fd);
      accepted++;
      last = s;
    }
    clear_flags(kSockDirty);
    set_interest(true, false);
    return false;
  }

  int accepted = 0;
  TcpSocket* last = nullptr;

 private:
  Factory factory_;
};

// Sends back whatever arrives; closes when the connection ends. Like the
// web server's connections it carries plain bytes without detection.
class Echo : public TcpSocket {
 public:
  Echo() { set_detection_mode(DETECT_UNKNOWN); }
  bool on_data() override {
    if (error() || state() == kTcpRemoteClosed) {
      disconnect();
      return false;
    }
    if (!consumable()) return false;
    // A buffer's worth at a time: read in place, copied once into the send
    // queue.
    while (uint64_t n = consumable()) {
      size_t k = static_cast<size_t>(n < kIoChunk ? n : kIoChunk);
      write(read_bytes(k), k);
    }
    return true;
  }
};

// A framed socket that counts and keeps the messages it is given (and may
// pause after the first one, or hold its reading after each) and counts its
// errors.
class Framed : public SyncMessageSocket {
 public:
  Framed() {
    set_detection_mode(DETECT_UNKNOWN);
    SetReadingEnabled(true);
  }
  void OnMessage(const uint8_t* body, size_t len) override {
    received++;
    if (keep_bodies) messages.emplace_back(reinterpret_cast<const char*>(body), len);
    if (pause_after_first) SetReadingEnabled(false);
    if (hold_after_each) HoldReading(true);
  }
  void OnError() override { errors++; }

  std::vector<std::string> messages;
  int64_t received = 0;
  int errors = 0;
  bool keep_bodies = true;
  bool pause_after_first = false;
  bool hold_after_each = false;
};

// Keeps what arrives; notes a connect and a destruction.
class Collect : public TcpSocket {
 public:
  explicit Collect(bool* destroyed = nullptr) : destroyed_(destroyed) { set_detection_mode(DETECT_UNKNOWN); }
  ~Collect() override {
    if (destroyed_) *destroyed_ = true;
  }
  bool on_data() override {
    uint64_t n = consumable();
    if (!n) return false;
    const uint8_t* p = read_bytes(static_cast<size_t>(n));
    got.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return true;
  }
  void on_connect() override { connected = true; }

  std::string got;
  bool connected = false;

 private:
  bool* destroyed_;
};

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1 on a port
// the system picks; that port in *port.
inline int loopback_socket(int type, uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t len = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  *port = ntohs(in.sin_port);
  return fd;
}

// Whether ::1 can be bound here (tests over IPv6 skip without it).
inline bool ipv6_loopback_usable() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  close(fd);
  return ok;
}

// Turns the loop (waits of at most 10 ms) until `done` answers true or
// `limit_ms` of real time have passed; answers `done`'s last answer.
inline bool run_until(const std::function<bool()>& done, int64_t limit_ms = 5000) {
  network_init();
  NetworkLoopClock clock;
  network_loop_clock_start(&clock);
  uint64_t start = get_milliseconds();
  for (;;) {
    {
      NetworkLock lock;
      if (done()) return true;
    }
    if (static_cast<int64_t>(get_milliseconds() - start) > limit_ms) return false;
    network_loop_turn(&clock, 10);
  }
}

// Turns the loop a few times.
inline void run_turns(int turns) {
  network_init();
  NetworkLoopClock clock;
  network_loop_clock_start(&clock);
  for (int i = 0; i < turns; i++) network_loop_turn(&clock, 0);
}

// Installs a configuration for the scope of a test and puts the previous one
// back after it.
class ConfigScope {
 public:
  explicit ConfigScope(const std::function<void(NetworkConfig&)>& change) : saved_(network_get_config()) {
    NetworkConfig c = saved_;
    change(c);
    network_set_config(c);
  }
  ~ConfigScope() { network_set_config(saved_); }

 private:
  NetworkConfig saved_;
};

}  // namespace nettest
