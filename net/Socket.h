// Socket: the base of every object the network thread services (listening
// sockets, the wake-up socket, connections). It owns a descriptor and its two
// event registrations, sits in the global socket table, and carries the
// flags and the idle countdown the loop works with. Everything here runs on
// the network thread or under the network lock.
#pragma once

#include <cstdint>

#include "foundation/SockAddr.h"

class Socket;
struct RateSocket;

// Socket flags (shared with every protocol that tests them).
enum SocketFlags : uint16_t {
  kSockReadable = 0x01,
  kSockWritable = 0x02,
  kSockReceiveBlocked = 0x08,
  kSockDirty = 0x10,
  kSockActive = 0x20,
  kSockZrt = 0x80,
  kSockRelayed = 0x100,
  kSockTunnelled = 0x200,
  kSockZrt2 = 0x400,
};

// Event bits handed to on_event and used in event masks.
enum SocketEvents : uint32_t {
  kEvRead = 0x1,
  kEvWrite = 0x2,
  kEvEof = 0x4,
  kEvConnect = 0x800,
};

// One of the two registrations of a descriptor with the poller.
struct SocketRegistration {
  int fd = -1;
  int filter = 0;
  Socket* socket = nullptr;
  bool suspended = false;  // it fired and is not re-armed yet
  bool wanted = false;
  bool installed = false;
};

class Socket {
 public:
  // Appends the socket to the socket table (takes the network lock).
  Socket();
  // Removes both registrations, closes the descriptor, clears the owner cell
  // and leaves the table (takes the network lock).
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Readiness (kEv* bits) for this socket.
  virtual void on_event(uint32_t events) = 0;
  // The events the socket may want.
  virtual uint32_t get_event_mask() = 0;
  virtual void on_error(int32_t code, bool from_system, const char* message);
  // Runs for a dirty socket each turn; true when the socket destroyed itself.
  virtual bool process();
  // The idle countdown reached 0.
  virtual void on_timeout() {}
  // The loop's 50 ms tick: a connection sends what its allowance now permits.
  virtual void flush_tick() {}
  // The rate ticks' view of a connection; false for sockets outside the rate
  // limits (listeners, datagram and wake-up sockets). What a tick changed
  // comes back through apply_rate_view.
  virtual bool fill_rate_view(RateSocket*) { return false; }
  virtual void apply_rate_view(const RateSocket&) {}
  // A non-blocking connect ended with an error (a connection may retry).
  virtual void on_connect_failed(int32_t code) { on_error(code, true, nullptr); }

  int fd() const { return fd_; }
  uint16_t flags() const { return flags_; }
  void set_flags(uint16_t f) { flags_ = f; }
  void add_flags(uint16_t f) { flags_ |= f; }
  void clear_flags(uint16_t f) { flags_ &= static_cast<uint16_t>(~f); }
  bool has_flag(uint16_t f) const { return (flags_ & f) != 0; }
  void mark_dirty() { flags_ |= kSockDirty; }

  // Seconds until on_timeout; 0 is off.
  uint16_t idle_countdown() const { return idle_countdown_; }
  void set_idle_countdown(uint16_t seconds) { idle_countdown_ = seconds; }

  // A pointer-sized cell of the owner that the socket nulls when it is
  // destroyed or detached (a weak back-reference).
  void set_owner_cell(void** cell) { owner_cell_ = cell; }
  void clear_owner_cell();

  // Position in the socket table (-1 once removed).
  int64_t table_index() const { return table_index_; }

  // Takes a descriptor (for example one just created or accepted); both
  // registrations use it.
  void set_descriptor(int fd);
  // Closes the descriptor: an abortive close resets the connection. Both
  // registrations go and any later event of this socket in the current batch
  // is cleared.
  virtual void close(bool abortive);

  // Installs or removes the two registrations so that they match.
  void set_interest(bool want_read, bool want_write);
  // Re-installs what is wanted (after the poller was re-created).
  void reinstall_interest();
  const SocketRegistration& read_registration() const { return reg_[0]; }
  const SocketRegistration& write_registration() const { return reg_[1]; }
  uint32_t registered_mask() const { return registered_mask_; }
  void set_registered_mask(uint32_t m) { registered_mask_ = m; }

  // A non-blocking connect is under way: its next event completes it.
  bool connect_pending() const { return connect_pending_; }
  void set_connect_pending(bool on) { connect_pending_ = on; }

  // Turns the keep-alive probes on and sets their interval.
  void enable_keepalive(int seconds);
  // The socket's own address (the any address when unknown).
  SockAddr get_local_addr() const;

  // Listening: a stream socket bound to the address (on a taken port, one
  // more bind with port 0) and listening with a backlog of 10. False with
  // the error logged.
  bool listen_on(const SockAddr& address);
  // The descriptor of a new listening socket on the address (address reuse,
  // never port reuse; a taken port is tried once more with port 0 only when
  // `any_port_when_taken`) into *fd: 0, or the error, which is logged (lines
  // name `owner`).
  static int open_listener(const SockAddr& address, bool any_port_when_taken, const void* owner, int* fd);
  // The listening port, -1 when closed or unknown.
  int listening_port() const;
  // The next waiting connection's descriptor and remote address; -1 when
  // none waits (or on failure).
  int accept(SockAddr* remote);

 protected:
  friend void socket_table_add(Socket* socket);
  friend void socket_table_remove(Socket* socket);
  friend void socket_table_clear();
  friend void network_dispatch_batch();

  int fd_ = -1;
  int64_t table_index_ = -1;
  uint16_t idle_countdown_ = 0;
  uint16_t flags_ = kSockDirty;
  uint32_t registered_mask_ = 0;
  void** owner_cell_ = nullptr;
  SocketRegistration reg_[2];
  bool connect_pending_ = false;
};

// Open socket descriptors of the process (statistics).
int64_t network_open_descriptors();
void network_count_descriptor(int delta);
