// A relay server for tests and benchmarks, on its own thread: devices
// register their ids, and every later record names the device it is for; the
// server forwards it there with the sender's id in its place, so that both
// ends see the other's id and the channel id unchanged. A record for a device
// that is not connected is answered with close (unless it is one). A header
// whose length or version cannot be a record ends that device's connection.
// Plain POSIX sockets, so that it runs beside or apart from the product.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace relaytest {

class RelayServer {
 public:
  static constexpr size_t kHeader = 34;
  // While a device's unsent bytes exceed this, no device is read.
  static constexpr size_t kBacklog = 4 << 20;

  RelayServer() = default;
  ~RelayServer() { Stop(); }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Listens on the IPv4 address `bind` and `port` (0: any free one) and
  // starts serving; false when it cannot listen.
  bool Start(const char* bind = "127.0.0.1", uint16_t port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (listener_ < 0 || inet_pton(AF_INET, bind, &a.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0)
      return false;
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      (void)!write(wake_[1], "x", 1);
      thread_.join();
    }
    for (Device& d : devices_) close(d.fd);
    devices_.clear();
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
    listener_ = wake_[0] = wake_[1] = -1;
  }

  uint16_t port() const { return port_; }
  // Bytes of records forwarded from one device to another.
  uint64_t forwarded() const { return forwarded_; }
  // Devices that registered and are still connected.
  size_t registered() const { return registered_; }
  // Connections ended for a malformed header.
  uint64_t refused() const { return refused_; }
  // CPU seconds the server's thread has used so far.
  double cpu_seconds() const { return static_cast<double>(cpu_ns_) / 1e9; }

 private:
  struct Device {
    int fd = -1;
    uint8_t id[20] = {};
    bool registered = false;
    std::string in;
    std::string out;
    size_t out_at = 0;
    bool dead = false;
  };

  void Run() {
    std::vector<pollfd> polls;
    while (!stop_) {
      bool backlogged = false;
      for (const Device& d : devices_) backlogged = backlogged || d.out.size() - d.out_at > kBacklog;
      polls.clear();
      polls.push_back({wake_[0], POLLIN, 0});
      polls.push_back({listener_, static_cast<short>(backlogged ? 0 : POLLIN), 0});
      for (const Device& d : devices_) {
        short events = backlogged ? 0 : POLLIN;
        if (d.out_at < d.out.size()) events |= POLLOUT;
        polls.push_back({d.fd, events, 0});
      }
      if (poll(polls.data(), polls.size(), 1000) < 0) continue;
      if (polls[1].revents & POLLIN) Accept();
      const size_t n = devices_.size();
      for (size_t i = 0; i < n && i + 2 < polls.size(); i++) {
        Device& d = devices_[i];
        if (polls[i + 2].revents & POLLOUT) Flush(d);
        if (polls[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) Read(i);
      }
      for (Device& d : devices_) Flush(d);
      Reap();
      timespec cpu;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      cpu_ns_ = static_cast<uint64_t>(cpu.tv_sec) * 1000000000u + static_cast<uint64_t>(cpu.tv_nsec);
    }
  }

  void Accept() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Device d;
      d.fd = fd;
      devices_.push_back(std::move(d));
    }
  }

  void Read(size_t index) {
    char buf[65536];
    ssize_t n = recv(devices_[index].fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      devices_[index].dead = true;
      return;
    }
    if (n < 0) return;
    devices_[index].in.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    for (;;) {
      Device& d = devices_[index];
      if (d.in.size() - at < kHeader) break;
      const uint8_t* h = reinterpret_cast<const uint8_t*>(d.in.data() + at);
      size_t total = size_t{h[0]} << 8 | h[1];
      if (total < kHeader || total > 1499 || h[2] != 1) {
        refused_++;
        d.dead = true;
        return;
      }
      if (d.in.size() - at < total) break;
      Dispatch(index, at, total);
      at += total;
    }
    devices_[index].in.erase(0, at);
  }

  void Dispatch(size_t from, size_t at, size_t total) {
    Device& sender = devices_[from];
    std::string rec = sender.in.substr(at, total);
    const uint8_t type = static_cast<uint8_t>(rec[3]);
    if (type == 1) {
      for (Device& d : devices_)
        if (d.registered && memcmp(d.id, rec.data() + 10, 20) == 0) d.registered = false;
      memcpy(sender.id, rec.data() + 10, 20);
      sender.registered = true;
      Count();
      return;
    }
    if (!sender.registered) return;
    for (Device& d : devices_) {
      if (!d.registered || d.dead || memcmp(d.id, rec.data() + 10, 20) != 0) continue;
      memcpy(rec.data() + 10, sender.id, 20);
      d.out += rec;
      forwarded_ += rec.size();
      return;
    }
    if (type == 5) return;
    rec.resize(kHeader);
    rec[0] = 0;
    rec[1] = static_cast<char>(kHeader);
    rec[3] = 5;
    sender.out += rec;
  }

  void Flush(Device& d) {
    while (!d.dead && d.out_at < d.out.size()) {
      ssize_t n = send(d.fd, d.out.data() + d.out_at, d.out.size() - d.out_at, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR) d.dead = true;
        break;
      }
      d.out_at += static_cast<size_t>(n);
    }
    if (d.out_at == d.out.size()) {
      d.out.clear();
      d.out_at = 0;
    } else if (d.out_at > (1 << 20)) {
      d.out.erase(0, d.out_at);
      d.out_at = 0;
    }
  }

  void Reap() {
    for (size_t i = devices_.size(); i-- > 0;) {
      if (!devices_[i].dead) continue;
      close(devices_[i].fd);
      devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    Count();
  }

  void Count() {
    size_t n = 0;
    for (const Device& d : devices_) n += d.registered ? 1 : 0;
    registered_ = n;
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<size_t> registered_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> cpu_ns_{0};
  std::vector<Device> devices_;  // the server's thread only
};

}  // namespace relaytest
