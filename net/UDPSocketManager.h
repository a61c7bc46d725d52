// The UDP side of the listening port. One manager owns the datagram socket
// bound to the peer port; its own receive thread, with a poller of its own,
// reads datagrams into a bounded queue and wakes the network thread, which
// drains the queue every turn and offers each datagram, in arrival order,
// to the zRT2 transport, then to the core's packet handler (discovery
// packets), then to the zRT transport. The dispatcher never looks at a
// datagram itself. The transports register their takers in the transport
// table (net/Transports.h) and the core its packet handler at start-up; a
// taker not registered answers "not mine".
//
// zRT2's datagrams leave through the manager's paced thread at their send
// times. There is one manager per address family (the IPv6 one only while
// "net.disable_incoming_ipv6" is off); each datagram leaves through the
// manager of its destination's family. While a SOCKS5 proxy is configured
// the IPv4 manager sends and receives through the proxy's UDP relay.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/SockAddr.h"
#include "foundation/Thread.h"
#include "net/Socket.h"
#include "net/UdpPacedSender.h"
#include "net/UdpSocksRelay.h"

struct NetworkConfig;

// A taker of datagrams: true when the datagram was its own.
using DatagramTaker = bool (*)(const SockAddr& from, const uint8_t* bytes, size_t length);
// The core's part of the dispatch: its packet handler (discovery packets).
struct UdpDispatchHooks {
  DatagramTaker packet = nullptr;
};
// Installs the hooks (takes the network lock).
void udp_set_dispatch_hooks(const UdpDispatchHooks& hooks);
UdpDispatchHooks udp_get_dispatch_hooks();

class UDPSocketManager : public Socket, private UdpRelayState {
 public:
  // A datagram waiting for the network thread; for an unreachable report
  // the address it was sent to and its start.
  struct Datagram {
    SockAddr from;
    std::vector<uint8_t> bytes;
  };
  // Unreachable reports the queue holds at most.
  static constexpr size_t kReportLimit = 1024;
  // Datagrams the queue holds at most; newer ones are dropped meanwhile.
  static constexpr size_t kQueueLimit = 32768;
  static constexpr size_t kReadSize = 8192;
  static constexpr int kSocketBufferSize = 0x38800;

  // No socket and no thread until the first bind.
  UDPSocketManager();
  // Stops the receive thread and closes the socket.
  ~UDPSocketManager() override;

  // The network thread never watches the descriptor: the receive thread does.
  void on_event(uint32_t) override {}
  uint32_t get_event_mask() override { return 0; }

  // Binds a new socket to the address (port 0: the system chooses, and the
  // address records the port it chose) and has the receive thread watch it.
  // 0, or the error of the bind (logged); the receive thread starts with
  // the first bind.
  int bind(const SockAddr& address);
  // The address as bound.
  SockAddr bound_address() const;

  // Network thread, network lock held: offers every queued datagram.
  void dispatch_datagram();
  // The takers of a datagram in the order above, as registered now.
  struct Takers {
    DatagramTaker zrt2 = nullptr;
    DatagramTaker core = nullptr;
    DatagramTaker zrt = nullptr;
  };
  static Takers registered_takers();
  // Offers one datagram in that order: the taker that took it (kTakenByZrt2,
  // kTakenByCore, kTakenByZrt), or kTakenByNone.
  enum Taker { kTakenByNone = -1, kTakenByZrt2 = 0, kTakenByCore = 1, kTakenByZrt = 2 };
  static Taker offer(const Takers& takers, const SockAddr& from, const uint8_t* bytes, size_t length);

  // One datagram to the address. Through the SOCKS5 relay while one is
  // configured (-1 while its association is not ready); else -1 with a host
  // name (no relay resolves one) and while only proxied connections are
  // allowed. The count of payload bytes sent or -1 (the error in *error).
  int64_t send_to(const void* bytes, size_t length, const SockAddr& to, const char* host, int* error = nullptr);
  // Any thread: a datagram for the paced thread, to leave at `send_time`
  // (paced_clock_us).
  void queue_paced(const SockAddr& to, const uint8_t* bytes, size_t length, uint64_t send_time);
  UdpPacedSender& paced() { return paced_; }
  // The same; true unless it gave -1.
  bool send(const SockAddr& to, const char* host, const void* bytes, size_t length);
  // One datagram from the socket: its length, 0 for one to be skipped, or
  // -1 with the error in *error. While only proxied connections are allowed
  // (and no relay exists to carry datagrams) each datagram is read and
  // dropped: it answers 0. Through the relay, a datagram whose header is
  // refused is consumed and answers -1 (EBADMSG), which ends the read pass;
  // one from an IPv6 source, or with no payload, answers 0.
  int64_t recv_from(void* buffer, size_t size, SockAddr* from, int* error);

  // Whether only proxied connections are allowed (the proxy part of the
  // network settings).
  void set_only_proxied(bool on) { only_proxied_.store(on); }
  // The proxy part of the network settings (network lock held): with a
  // SOCKS5 proxy the datagrams go through its UDP relay; with any other
  // (or none) they go directly.
  void set_socks_proxy(const NetworkConfig& config);
  // Whether the relay's association is ready, and its address.
  bool relay_ready(SockAddr* relay = nullptr) const;

  // Shutdown: the closing flag stops the receive thread's work; closing
  // then joins the threads and closes the socket. A manager closed may be
  // bound again.
  void set_closing();
  void close_socket();
  bool receive_thread_running() const { return thread_.running.load(); }

  // Figures (any thread).
  size_t queued() const;
  uint64_t received() const { return received_.load(); }  // queued so far
  uint64_t dropped() const { return dropped_.load(); }    // read and not queued
  uint64_t wakeups() const { return wakeups_.load(); }    // poller waits that had a datagram
  // Tests: a smaller queue.
  void set_queue_limit(size_t limit);

 private:
  static void* thread_main(void* self);
  void receive_loop();
  // Reads until the socket is empty (socket mutex held); true when it
  // queued anything.
  bool read_datagrams();
  // Drains the socket's error queue into the reports (socket mutex held);
  // true when it queued any.
  bool read_reports();
  void wake_thread();
  void set_relay(bool ready, const SockAddr& relay) override;
  static int64_t paced_send(void* self, const SockAddr& to, const uint8_t* bytes, size_t length, int* error);
  // Through the relay (socket mutex held).
  int64_t relay_send(const void* bytes, size_t length, const SockAddr& to, const char* host, int* error);
  int64_t relay_receive(void* buffer, size_t size, SockAddr* from, int* error);

  SockAddr address_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> register_{false};
  std::atomic<bool> only_proxied_{false};
  // Held by the receive thread while it reads, and by bind and close.
  mutable RecursiveMutex socket_mutex_;
  mutable RecursiveMutex queue_mutex_;
  std::vector<Datagram> queue_;
  std::vector<Datagram> reports_;
  size_t queue_limit_ = kQueueLimit;
  Thread thread_;
  int wake_[2] = {-1, -1};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> wakeups_{0};
  UdpPacedSender paced_{&UDPSocketManager::paced_send, this};
  // The relay: the association (network lock) and what the threads read of
  // it (socket mutex).
  std::unique_ptr<UdpSocksRelay> relay_client_;
  qstring relay_key_;  // the proxy it was made for
  bool relay_mode_ = false;
  bool relay_ready_ = false;
  SockAddr relay_;
};

// The process's IPv4 manager, made by network_init (null before), and the
// IPv6 one (null while "net.disable_incoming_ipv6" is on).
UDPSocketManager* udp_manager_v4();
UDPSocketManager* udp_manager_v6();
// The manager a datagram to `to` leaves through: the IPv6 one for an IPv6
// destination when it exists, else the IPv4 one.
UDPSocketManager* udp_manager_for(const SockAddr& to);
// Makes the IPv4 manager, and the IPv6 one when the setting allows it.
void udp_make_managers();
// After a change of the settings: makes the IPv6 manager when
// "net.disable_incoming_ipv6" is off and none exists (bound at once on the
// IPv4 manager's port), and closes and removes it when the setting is on.
void udp_follow_ipv6_setting();
// The loop's drain: both managers' queues, IPv4 first.
void udp_dispatch_all();
// Shutdown: closing flags first, then the sockets and threads (joined).
void udp_managers_set_closing();
void udp_managers_close();
