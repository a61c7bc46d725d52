// The UDP socket manager (see UDPSocketManager.h): binding, the receive
// thread and its bounded queue, the network thread's dispatch, raw sends.
#include "net/UDPSocketManager.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/qvlog.h"
#include "net/NetworkConfig.h"
#include "net/Socks5UdpHeader.h"
#include "net/Transports.h"
#include "net/network.h"
#include "platform/Poller.h"
#include "platform/SocketOps.h"
#include "runtime/SettingsRecords.h"

namespace {

// Guarded by the network lock.
UdpDispatchHooks g_hooks;
UDPSocketManager* g_v4 = nullptr;
UDPSocketManager* g_v6 = nullptr;

// How long the receive thread waits for a datagram when it has no wake-up
// pair to hear a new socket or the close by (otherwise it sleeps until a
// datagram or the pair wakes it, so an idle daemon's thread stays asleep).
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
    if (!thread_.start(&UDPSocketManager::thread_main, this)) log_error("UDP: can't start the receive thread");
    if (!paced_.start()) log_error("UDP: can't start the paced send thread");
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
    int n = poller.wait(events, 2, wake_[0] >= 0 ? -1 : kWaitMs);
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
  if (relay_mode_) return relay_receive(buffer, size, from, error);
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

UDPSocketManager::Taker UDPSocketManager::offer(const Takers& takers, const SockAddr& from, const uint8_t* bytes,
                                                size_t length) {
  if (takers.zrt2 && takers.zrt2(from, bytes, length)) return kTakenByZrt2;
  if (takers.core && takers.core(from, bytes, length)) return kTakenByCore;
  if (takers.zrt && takers.zrt(from, bytes, length)) return kTakenByZrt;
  return kTakenByNone;
}

int64_t UDPSocketManager::send_to(const void* bytes, size_t length, const SockAddr& to, const char* host, int* error) {
  int ignored = 0;
  if (!error) error = &ignored;
  *error = 0;
  ScopedLock<RecursiveMutex> guard(socket_mutex_);
  if (relay_mode_) return relay_send(bytes, length, to, host, error);
  if (host || only_proxied_.load() || fd() < 0) {
    *error = EINVAL;
    return -1;
  }
  SockAddr target = to;
  if (address_.is_v4() && to.is_v4()) target = to.to_v4();
  struct sockaddr_storage ss;
  uint32_t len = target.to_sockaddr(&ss);
  int64_t n = os_sendto(fd(), bytes, length, reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) {
    *error = static_cast<int>(-n);
    return -1;
  }
  return n;
}

void UDPSocketManager::queue_paced(const SockAddr& to, const uint8_t* bytes, size_t length, uint64_t send_time) {
  paced_.queue(to, bytes, length, send_time);
}

int64_t UDPSocketManager::paced_send(void* self, const SockAddr& to, const uint8_t* bytes, size_t length, int* error) {
  return static_cast<UDPSocketManager*>(self)->send_to(bytes, length, to, nullptr, error);
}

// ---------------------------------------------------------------------------
// The SOCKS5 relay

void UDPSocketManager::set_socks_proxy(const NetworkConfig& config) {
  qv_assert(network_lock_held());
  // Every application of the settings comes here: an association to the
  // same proxy goes on.
  qstring key = config.proxy_type == kProxySocks5 ? string_fmt("%s:%d:%d:%s", config.proxy_host, config.proxy_port,
                                                               int{config.proxy_auth}, config.proxy_username)
                                                  : qstring();
  if (key == relay_key_ && (relay_client_ != nullptr) == !key.empty()) return;
  relay_key_ = key;
  relay_client_.reset();
  {
    ScopedLock<RecursiveMutex> guard(socket_mutex_);
    relay_mode_ = config.proxy_type == kProxySocks5;
    relay_ready_ = false;
  }
  if (config.proxy_type != kProxySocks5) return;
  relay_client_ = std::make_unique<UdpSocksRelay>(static_cast<UdpRelayState*>(this));
  relay_client_->start();
}

void UDPSocketManager::set_relay(bool ready, const SockAddr& relay) {
  ScopedLock<RecursiveMutex> guard(socket_mutex_);
  relay_ready_ = ready;
  relay_ = relay;
}

bool UDPSocketManager::relay_ready(SockAddr* relay) const {
  ScopedLock<RecursiveMutex> guard(socket_mutex_);
  if (relay) *relay = relay_;
  return relay_mode_ && relay_ready_;
}

int64_t UDPSocketManager::relay_send(const void* bytes, size_t length, const SockAddr& to, const char* host,
                                     int* error) {
  if (!relay_ready_ || fd() < 0) {
    *error = ENOTCONN;
    return -1;
  }
  uint8_t datagram[kSocks5UdpMaxHeader + kReadSize];
  size_t header = socks5_udp_write_header(datagram, to, host);
  if (header == 0 || length > kReadSize) {
    *error = EINVAL;
    return -1;
  }
  memcpy(datagram + header, bytes, length);
  struct sockaddr_storage ss;
  uint32_t len = relay_.to_sockaddr(&ss);
  int64_t n = os_sendto(fd(), datagram, header + length, reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) {
    *error = static_cast<int>(-n);
    return -1;
  }
  return n > static_cast<int64_t>(header) ? n - static_cast<int64_t>(header) : 0;
}

int64_t UDPSocketManager::relay_receive(void* buffer, size_t size, SockAddr* from, int* error) {
  uint8_t datagram[kSocks5UdpMaxHeader + kReadSize];
  struct sockaddr_storage ss;
  int64_t n = os_recvfrom(fd(), datagram, sizeof datagram, &ss);
  if (n < 0) {
    if (n == -EMSGSIZE) return 0;
    *error = static_cast<int>(-n);
    return -1;
  }
  // Until the association is ready nothing may come in; afterwards only
  // what the relay forwards, with its header.
  if (!relay_ready_ || !(SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss)) == relay_)) {
    dropped_++;
    return 0;
  }
  Socks5UdpHeader h;
  bool parsed = socks5_udp_read_header(datagram, static_cast<size_t>(n), &h);
  // The relay names sources by address only.
  qv_assert(!parsed || h.address_type != 3);
  if (!parsed || h.address_type == 3) {
    // A header the relay should never write: the datagram is gone and the
    // read pass ends.
    dropped_++;
    *error = EBADMSG;
    return -1;
  }
  // Only IPv4 sources reach the takers.
  if (h.address_type != 1) {
    dropped_++;
    return 0;
  }
  size_t payload = static_cast<size_t>(n) - h.length;
  if (payload == 0 || payload > size) return 0;
  memcpy(buffer, datagram + h.length, payload);
  *from = h.address;
  return static_cast<int64_t>(payload);
}

bool UDPSocketManager::send(const SockAddr& to, const char* host, const void* bytes, size_t length) {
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
  paced_.stop();
  // A later bind starts both threads again.
  closing_.store(false);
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
UDPSocketManager* udp_manager_v6() { return g_v6; }

UDPSocketManager* udp_manager_for(const SockAddr& to) { return !to.is_v4() && g_v6 ? g_v6 : g_v4; }

void udp_make_managers() {
  NetworkLock lock;
  if (!g_v4) g_v4 = new UDPSocketManager;
  if (!g_v6 && !g_settings.net_disable_incoming_ipv6) g_v6 = new UDPSocketManager;
}

void udp_follow_ipv6_setting() {
  NetworkLock lock;
  if (g_settings.net_disable_incoming_ipv6) {
    if (!g_v6) return;
    // Every user of the pointer holds the network lock; the threads are
    // joined first. Datagrams to IPv6 addresses now find no manager of
    // their family and fail.
    UDPSocketManager* m = g_v6;
    g_v6 = nullptr;
    m->close_socket();
    delete m;
    log_info(0x10, "UDP: IPv6 socket closed (incoming IPv6 disabled)");
    return;
  }
  if (g_v6 || !g_v4) return;
  g_v6 = new UDPSocketManager;
  // On the IPv4 manager's port: the IPv6 loopback address when that one
  // listens on loopback, else every address (as the session binds it).
  const SockAddr v4 = g_v4->bound_address();
  if (g_v4->fd() < 0 || v4.port == 0) return;
  SockAddr v6 = v4.get_ip4() == 0x7F000001 ? SockAddr::parse("::1") : SockAddr::any();
  v6.port = v4.port;
  g_v6->bind(v6);
}

void udp_dispatch_all() {
  // Both queues every turn, in the same order of takers.
  if (g_v4) g_v4->dispatch_datagram();
  if (g_v6) g_v6->dispatch_datagram();
}

void udp_managers_set_closing() {
  NetworkLock lock;
  for (UDPSocketManager* m : {g_v4, g_v6})
    if (m) m->set_closing();
}

void udp_managers_close() {
  NetworkLock lock;
  for (UDPSocketManager* m : {g_v4, g_v6}) {
    if (!m) continue;
    m->set_socks_proxy(NetworkConfig());
    m->close_socket();
  }
}
