// The UDP socket manager (see UDPSocketManager.h): binding, the receive
// thread and its bounded queue, the network thread's dispatch, raw sends.
#include "net/UDPSocketManager.h"

#include <sys/socket.h>

#include <cerrno>

#include "foundation/qvlog.h"
#include "net/Transports.h"
#include "net/network.h"
#include "platform/Poller.h"
#include "platform/SocketOps.h"

namespace {

// Guarded by the network lock.
UdpDispatchHooks g_hooks;
UDPSocketManager* g_v4 = nullptr;

constexpr int kWaitMs = 100;

}  // namespace

void udp_set_dispatch_hooks(const UdpDispatchHooks& hooks) {
  NetworkLock lock;
  g_hooks = hooks;
}

UdpDispatchHooks udp_get_dispatch_hooks() {
  NetworkLock lock;
  return g_hooks;
}

UDPSocketManager::UDPSocketManager() : address_(SockAddr::any()) {
  // Not a connection: the loop has nothing to do with it.
  clear_flags(kSockDirty);
}

UDPSocketManager::~UDPSocketManager() {
  set_closing();
  close_socket();
  for (int& fd : wake_) {
    if (fd >= 0) os_close_socket(fd, false);
    fd = -1;
  }
}

int UDPSocketManager::bind(const SockAddr& requested) {
  ScopedLock<RecursiveMutex> guard(socket_mutex_);
  address_ = requested.is_v4() ? requested.to_v4() : requested;
  if (fd() >= 0) {
    os_close_socket(fd(), false);
    network_count_descriptor(-1);
    set_descriptor(-1);
  }
  int fd = -1;
  int err = os_socket(address_.is_v4() ? kOsFamilyV4 : kOsFamilyV6, false, &fd);
  if (err) {
    log_error("UDP port bind failed %A: (%d) %s", &address_, err, get_error_text(err));
    return err;
  }
  network_count_descriptor(1);
  set_descriptor(fd);
  struct sockaddr_storage ss;
  uint32_t len = address_.to_sockaddr(&ss);
  err = os_bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (err) {
    log_error("UDP port bind failed %A: (%d) %s", &address_, err, get_error_text(err));
  } else if (address_.port == 0) {
    SockAddr bound = get_local_addr();
    address_.port = bound.port;
  }
  log_info(0x10, "UDP: bound listening socket %d to IP %A", fd, &address_);
  // Unreachable reports arrive on the socket's error queue, with the
  // datagram they are about and its destination.
  if (int e = os_enable_error_queue(fd, !address_.is_v4()))
    log_error("UDP: can't have unreachable reports on socket %d: %d", fd, e);
  if (int e = os_set_receive_buffer(fd, kSocketBufferSize))
    log_error("UDP setsockopt(SO_RCVBUF, %d) failed: %d", kSocketBufferSize, e);
  if (int e = os_set_send_buffer(fd, kSocketBufferSize))
    log_error("UDP setsockopt(SO_SNDBUF, %d) failed: %d", kSocketBufferSize, e);
  register_.store(true);
  if (!thread_.is_started() && !closing_.load()) {
    if (wake_[0] < 0 && os_socketpair(wake_) != 0) wake_[0] = wake_[1] = -1;
    if (!thread_.start(&UDPSocketManager::thread_main, this))
      log_error("UDP: can't start the receive thread");
  }
  wake_thread();
  return err;
}

SockAddr UDPSocketManager::bound_address() const {
  ScopedLock<RecursiveMutex> guard(socket_mutex_);
  return address_;
}

// ---------------------------------------------------------------------------
// The receive thread

void* UDPSocketManager::thread_main(void* self) {
  static_cast<UDPSocketManager*>(self)->receive_loop();
  return nullptr;
}

void UDPSocketManager::wake_thread() {
  if (wake_[1] >= 0) os_send(wake_[1], "w", 1);
}

void UDPSocketManager::receive_loop() {
  Poller poller;
  if (int err = poller.open()) {
    log_error("UDP: can't create the receive thread's poller: %d", err);
    return;
  }
  if (wake_[0] >= 0) poller.add(wake_[0], kPollRead, nullptr, false);
  int watched = -1;
  while (!closing_.load()) {
    {
      ScopedLock<RecursiveMutex> guard(socket_mutex_);
      if (register_.exchange(false)) {
        // A replaced descriptor left the poller when it was closed.
        if (watched >= 0) poller.forget(watched);
        watched = fd();
        if (watched >= 0) poller.add(watched, kPollRead, this, false);
      }
    }
    PollEvent events[2];
    int n = poller.wait(events, 2, kWaitMs);
    bool queued = false;
    for (int i = 0; i < n; i++) {
      if (events[i].udata == this) {
        wakeups_++;
        ScopedLock<RecursiveMutex> guard(socket_mutex_);
        queued |= read_datagrams();
        // A pending report keeps the socket ready: it is drained every time.
        queued |= read_reports();
      } else {
        char drain[64];
        while (os_recv(wake_[0], drain, sizeof drain) > 0) {
        }
      }
    }
    if (queued) network_wake(false);
  }
}

bool UDPSocketManager::read_datagrams() {
  bool queued = false;
  while (!closing_.load()) {
    uint8_t buffer[kReadSize];
    SockAddr from;
    int error = 0;
    int64_t n = recv_from(buffer, sizeof buffer, &from, &error);
    if (n == 0) continue;
    if (n < 0) {
      // With the error queue on, an ICMP report also leaves its error for
      // the next read, once: the datagrams behind it are still read.
      if (error == EINTR || error == EMSGSIZE || error == kErrConnReset || error == kErrConnRefused ||
          error == kErrNetUnreach || error == EHOSTUNREACH || error == EPROTO)
        continue;
      break;
    }
    ScopedLock<RecursiveMutex> guard(queue_mutex_);
    if (queue_.size() >= queue_limit_) {
      // Dropped until the network thread has drained the queue.
      dropped_++;
      break;
    }
    queue_.push_back(Datagram{from, std::vector<uint8_t>(buffer, buffer + n)});
    received_++;
    queued = true;
  }
  return queued;
}

bool UDPSocketManager::read_reports() {
  bool queued = false;
  while (!closing_.load() && fd() >= 0) {
    uint8_t buffer[kReadSize];
    struct sockaddr_storage to;
    bool unreachable = false;
    int64_t n = os_read_error_report(fd(), buffer, sizeof buffer, &to, &unreachable);
    if (n < 0) break;
    // Only "destination unreachable" reaches the transports ("fragmentation
    // needed" does nothing).
    if (!unreachable) continue;
    ScopedLock<RecursiveMutex> guard(queue_mutex_);
    if (reports_.size() >= kReportLimit) continue;
    reports_.push_back(Datagram{SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&to)),
                                std::vector<uint8_t>(buffer, buffer + n)});
    queued = true;
  }
  return queued;
}

int64_t UDPSocketManager::recv_from(void* buffer, size_t size, SockAddr* from, int* error) {
  *error = 0;
  if (fd() < 0) {
    *error = EBADF;
    return -1;
  }
  struct sockaddr_storage ss;
  if (only_proxied_.load()) {
    // No relay carries datagrams, and none may come directly: each one is
    // read and dropped, so the socket does not stay readable for ever.
    uint8_t scratch[2000];
    int64_t n = os_recvfrom(fd(), scratch, sizeof scratch, &ss);
    if (n >= 0 || n == -EMSGSIZE) {
      dropped_++;
      return 0;
    }
    *error = static_cast<int>(-n);
    return -1;
  }
  int64_t n = os_recvfrom(fd(), buffer, size, &ss);
  if (n < 0) {
    *error = static_cast<int>(-n);
    return -1;
  }
  *from = SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  return n;
}

// ---------------------------------------------------------------------------
// The network thread's side

void UDPSocketManager::dispatch_datagram() {
  qv_assert(network_lock_held());
  std::vector<Datagram> batch, reports;
  {
    ScopedLock<RecursiveMutex> guard(queue_mutex_);
    batch.swap(queue_);
    reports.swap(reports_);
  }
  for (const Datagram& r : reports)
    for (int32_t kind = 0; kind < kTransportKinds; kind++)
      if (auto take = transport_calls(kind).unreachable)
        if (take(r.from, r.bytes.data(), r.bytes.size())) break;
  if (batch.empty()) return;
  const Takers takers = registered_takers();
  for (const Datagram& d : batch) offer(takers, d.from, d.bytes.data(), d.bytes.size());
  for (int32_t kind = 0; kind < kTransportKinds; kind++)
    if (auto after = transport_calls(kind).after_datagrams) after();
}

UDPSocketManager::Takers UDPSocketManager::registered_takers() {
  NetworkLock lock;
  Takers takers;
  takers.zrt2 = transport_calls(kTransportZrt2).datagram;
  takers.core = g_hooks.packet;
  takers.zrt = transport_calls(kTransportZrt).datagram;
  return takers;
}

UDPSocketManager::Taker UDPSocketManager::offer(const Takers& takers, const SockAddr& from,
                                                const uint8_t* bytes, size_t length) {
  if (takers.zrt2 && takers.zrt2(from, bytes, length)) return kTakenByZrt2;
  if (takers.core && takers.core(from, bytes, length)) return kTakenByCore;
  if (takers.zrt && takers.zrt(from, bytes, length)) return kTakenByZrt;
  return kTakenByNone;
}

int64_t UDPSocketManager::send_to(const void* bytes, size_t length, const SockAddr& to,
                                  const char* host) {
  if (host || only_proxied_.load()) return -1;
  ScopedLock<RecursiveMutex> guard(socket_mutex_);
  if (fd() < 0) return -1;
  SockAddr target = to;
  if (address_.is_v4() && to.is_v4()) target = to.to_v4();
  struct sockaddr_storage ss;
  uint32_t len = target.to_sockaddr(&ss);
  int64_t n = os_sendto(fd(), bytes, length, reinterpret_cast<const sockaddr*>(&ss), len);
  return n < 0 ? -1 : n;
}

bool UDPSocketManager::send(const SockAddr& to, const char* host, const void* bytes,
                            size_t length) {
  return send_to(bytes, length, to, host) != -1;
}

// ---------------------------------------------------------------------------
// Shutdown and figures

void UDPSocketManager::set_closing() {
  closing_.store(true);
  wake_thread();
}

void UDPSocketManager::close_socket() {
  set_closing();
  if (thread_.is_started()) thread_.join();
  {
    ScopedLock<RecursiveMutex> guard(socket_mutex_);
    if (fd() >= 0) {
      os_close_socket(fd(), false);
      network_count_descriptor(-1);
      set_descriptor(-1);
    }
  }
  ScopedLock<RecursiveMutex> guard(queue_mutex_);
  queue_.clear();
  reports_.clear();
}

size_t UDPSocketManager::queued() const {
  ScopedLock<RecursiveMutex> guard(queue_mutex_);
  return queue_.size();
}

void UDPSocketManager::set_queue_limit(size_t limit) {
  ScopedLock<RecursiveMutex> guard(queue_mutex_);
  queue_limit_ = limit;
}

// ---------------------------------------------------------------------------
// The process's managers

UDPSocketManager* udp_manager_v4() { return g_v4; }

void udp_make_managers() {
  NetworkLock lock;
  if (!g_v4) g_v4 = new UDPSocketManager;
}

void udp_dispatch_all() {
  if (g_v4) g_v4->dispatch_datagram();
}

void udp_managers_set_closing() {
  NetworkLock lock;
  if (g_v4) g_v4->set_closing();
}

void udp_managers_close() {
  NetworkLock lock;
  if (g_v4) g_v4->close_socket();
}
