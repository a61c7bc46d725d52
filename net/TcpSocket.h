// TcpSocket: the base of every byte-stream connection, whatever carries it.
// It owns the receive and send queues, the encryption handler that protocol
// bytes pass through, the connection state, the idle countdown and the rate
// record; subclasses supply the protocol through the virtual operations.
// Everything runs on the network thread or under the network lock.
//
// Code on another thread that posts a message referring to a connection
// takes a hold (TcpSocketHold): the network thread does not destroy a
// closed socket while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/EncryptHandler.h"
#include "foundation/strfmt.h"
#include "foundation/templates.h"
#include "net/IoQueue.h"
#include "net/RateLimit.h"
#include "net/Socket.h"
#include "net/Transports.h"
#include "net/VirtualSocket.h"
#include "platform/SocketOps.h"

struct iovec;

// Connection states.
enum TcpState : int32_t {
  kTcpIdle = 0,
  kTcpResolving = 1,
  kTcpConnecting = 2,
  kTcpZrtConnecting = 3,
  kTcpRelayConnecting = 4,
  kTcpTunnelConnecting = 5,
  kTcpClosed = 6,  // destroyed once nothing holds it and its queue is sent
  kTcpConnected = 7,
  kTcpRemoteClosed = 8,  // the peer closed; what is queued may still be read
};

// Socket error codes beside the system's (platform/SocketOps.h has the six
// BSD numbers the code names).
constexpr int32_t kErrNameNotResolved = 1;
constexpr int32_t kErrFileTooLarge = 223;
constexpr int32_t kErrNetworkOther = 0x70000001;

// Option bits.
enum TcpOptions : uint8_t {
  kTcpRateLimited = 0x1,  // counts against the rate limits
  kTcpOutgoing = 0x2,     // connected out; never runs protocol detection
  kTcpSmallWrites = 0x4,  // one TCP send takes 80 to 119 bytes at a time
};

class TcpSocket : public Socket, public EncryptSocket {
 public:
  // What one processing of a socket reads at most before the other sockets
  // run. A stream the peer keeps full never drains: a tunnel carrying a
  // fast transfer was read whole (tens of MiB, a tenth of a second and more)
  // before any other socket ran, the connections it carries included.
  static constexpr int64_t kReadBudget = int64_t{4} << 20;

  TcpSocket();
  ~TcpSocket() override;

  // EncryptSocket: what the encryption handler does to its connection.
  void write_raw(const uint8_t* bytes, size_t length) override { write(bytes, length, true); }
  void write_raw_buffer(uint8_t* bytes, size_t length) override;
  void raise_error(int code, const char* text) override { on_error(code, false, text); }
  void mark_dirty() override { Socket::mark_dirty(); }
  SockAddr connection_address() const override { return remote_addr_; }
  const char* connection_transport() const override;

  // Socket.
  void on_event(uint32_t events) override;
  uint32_t get_event_mask() override { return kEvRead | kEvWrite | kEvEof | kEvConnect; }
  void on_error(int32_t code, bool from_system = false, const char* message = nullptr) override;
  bool process() override;
  void on_timeout() override;
  void on_connect_failed(int32_t code) override;
  void close(bool abortive) override;
  bool fill_rate_view(RateSocket* view) override;
  void apply_rate_view(const RateSocket& view) override;
  void flush_tick() override {
    if (has_flag(kSockActive)) flush_if_ready();
  }

  // n bytes have left the send queue.
  virtual void on_sent(uint64_t n);
  virtual void on_encryption_status(int32_t) {}
  // Queues bytes: through the encryption handler unless `raw`; by reference
  // the caller's memory is queued without a copy and given back with
  // `release` (null: delete[]). Wakes the network thread.
  virtual void write(const void* bytes, size_t len, bool raw = false, bool by_reference = false,
                     IoBufferRelease release = nullptr);
  // The protocol consumes the receive queue; false when it made no progress.
  // A connection without a protocol of its own reads nothing.
  virtual bool on_data() { return false; }
  virtual void on_send_ready() {}
  virtual bool counts_in_rate_average() { return true; }
  virtual void on_send_activity() {}
  virtual void on_receive_activity() {}
  virtual void on_connect() {}
  // Before a connect begins, so that a handler may queue its opening bytes.
  virtual void on_connect_start() {}

  // Holds, under the network lock. Releasing marks the socket dirty so that
  // the network thread looks at it (a closed socket can then be destroyed).
  void add_hold();
  void release_hold();
  int32_t hold_count() const { return hold_count_; }
  bool is_dirty() const { return has_flag(kSockDirty); }

  // Writing. A buffer from new[] goes through the handler or is queued as it
  // is, at the insertion point or, with `append_last`, behind everything.
  void write_buffer(uint8_t* data, size_t len, bool append_last);
  void write_text(const char* text);
  template <typename... A>
  void write_format(const char* fmt, const A&... args) {
    qstring s = string_fmt(fmt, args...);
    write(s.data(), s.size());
  }

  // Reading (asking for more than is queued is reported and refused).
  const char* read_line(size_t* len = nullptr) { return recv_q_.read_line(len); }
  const uint8_t* read_bytes(size_t n);
  bool read_into(void* out, size_t n);
  bool peek(void* out, size_t n) const { return recv_q_.peek(out, n); }
  bool starts_with(const char* text) const { return recv_q_.starts_with_nocase(text); }
  uint64_t received_size() const { return recv_q_.size(); }
  // What the protocol may consume: the queue without the receive backlog.
  uint64_t consumable() const { return recv_q_.size() - receive_backlog_; }
  uint64_t send_queued() const { return send_q_.size(); }

  // Bytes from the network (or from a carrier): detection, decryption, then
  // the receive queue.
  void on_received(const uint8_t* bytes, size_t len, bool from_network);
  // The same for carried connections; marks the socket dirty when it grew.
  // Under a receive limit the part beyond the allowance is held back (the
  // receive backlog) until the receive ticks free it.
  void push_received(const uint8_t* bytes, size_t len, bool from_network);
  // The same for bytes a carrier gathered, unencrypted, into a pool buffer
  // that the queue takes over as it is (no detection, no handler).
  void push_received_buffer(IoBuffer* buffer);

  // Sends when something is queued and the socket is writable and active
  // (or the peer closed).
  void flush_if_ready();
  // Bytes were queued: the socket is processed (and sends) in the next
  // pass, which starts without waiting, rather than at the next 50 ms tick.
  void flush_soon();

  // Back-pressure: while paused the descriptor is not read, so the peer's
  // bytes wait in the system's buffers and then in the peer's; resuming
  // marks the socket dirty (a carried socket tells its carrier). What is
  // queued already stays for the protocol.
  void pause_receiving(bool on);
  bool receiving_paused() const { return receive_paused_; }
  // A protocol that takes bytes as they come (a framed socket copies each
  // message out) sets how much it lets queue before the descriptor waits
  // for it to take them; 0, the default, reads whatever the system holds
  // (protocols that wait for a whole message in the queue).
  void set_read_ahead_limit(uint64_t bytes) { read_ahead_limit_ = bytes; }

  // Carried connections (a tunnel's channels): the carrier stands in for
  // the descriptor and the socket owns it.
  VirtualSocket* carrier() const { return carrier_.get(); }
  // A channel the far end opened: connected at once, with the transport flag
  // (kSockTunnelled) beside active, dirty and writable. State 0 only.
  void attach_carrier(std::unique_ptr<VirtualSocket> carrier, uint16_t transport_flag);
  // The connect path's channel, waiting for the far end's accept.
  void set_connecting_carrier(std::unique_ptr<VirtualSocket> carrier);
  // What the carrier reports: 0 connected (for a connection still waiting
  // for its accept; ignored otherwise), 1 closed.
  void on_carrier_event(int event);
  // Moves up to `most` queued bytes into `out` for the carrier, no more than
  // the send allowance lets go; they count as sent. Returns the count.
  size_t copy_send_queue(uint8_t* out, size_t most);
  // The same in two steps, for a carrier that may take less than it saw:
  // copies without taking, then takes n bytes as sent.
  size_t peek_send_queue(uint8_t* out, size_t most) const;
  // The same in place: up to `most_pieces` pieces of the queued bytes
  // (their count in *pieces), no more than the send allowance lets go.
  size_t peek_send_pieces(struct iovec* out, size_t most_pieces, size_t* pieces) const;
  void consume_sent(size_t n);
  // Brings the two registrations in line with what the socket waits for.
  void update_interest();

  // Connection control.
  void disconnect();
  void close_when_sent();
  // Closes the transport (abortively or not), drops both queues and enters
  // the state.
  void reset(bool abortive, int32_t new_state);
  // Takes an accepted descriptor: connected at once.
  void attach(int fd);
  // Moves the live connection of `source` (just classified) into this one.
  void take_over(TcpSocket& source);
  void set_diffserv(int32_t code_point);
  void set_nodelay(bool on);
  SockAddr get_peer_addr() const;
  const char* get_encryption_name() const;

  // The encryption handler (owned); a pending one waits out a proxy
  // handshake.
  void set_encryption_handler(std::unique_ptr<EncryptHandler> handler);
  EncryptHandler* encryption_handler() const { return handler_.get(); }
  void set_pending_handler(std::unique_ptr<EncryptHandler> handler);
  EncryptHandler* pending_handler() const { return pending_handler_.get(); }
  // Moves the handler to the pending slot, or back.
  void park_handler();
  void install_pending_handler();

  // Connecting (see TcpSocketConnect.cpp). A connect to a host name that
  // fails goes on with the name's next good address (up to 8 in all)
  // before the failure is reported.
  void connect(const SockAddr& address);
  bool connect_host(const char* host, uint16_t port);
  bool resolve_and_connect(const char* host, uint16_t port, uint16_t local_port);
  void connect_addr(const SockAddr& address, uint16_t local_port);
  // Connects to `resolved`, the address the resolver gave for `host`, at
  // `port`, with the same fallback (for a caller that looked the name up).
  void connect_resolved(const char* host, const SockAddr& resolved, uint16_t port, uint16_t local_port);
  // One step of the proxy client: the next step, 9 when the proxy tunnel is
  // ready, or a negative result (see ProxyClient.h).
  int proxy_handshake(int step, const SockAddr& target, const char* host, bool udp_associate);

  int32_t state() const { return state_; }
  int32_t next_state() const { return next_state_; }
  int32_t error() const { return error_; }
  uint16_t protocol_step() const { return protocol_step_; }
  void set_protocol_step(uint16_t s) { protocol_step_ = s; }
  uint16_t error_step() const { return error_step_; }
  void set_error_step(uint16_t s) { error_step_ = s; }
  uint8_t options() const { return options_; }
  void set_options(uint8_t o) { options_ = o; }
  bool is_outgoing() const { return options_ & kTcpOutgoing; }
  int32_t detection_mode() const { return detection_mode_; }
  void set_detection_mode(int32_t m) { detection_mode_ = m; }
  const SockAddr& remote_addr() const { return remote_addr_; }
  const SockAddr& proxy_bound_addr() const { return proxy_bound_addr_; }
  uint16_t local_port() const { return local_port_; }
  uint32_t connect_time() const { return connect_time_; }
  RateRecord& rate() { return rate_; }
  void set_send_cap(int32_t cap) { send_cap_ = cap; }
  void set_low_water(uint64_t bytes) { low_water_ = bytes; }
  int32_t transport_kind() const;

  // Process-wide counters: connection resets (ECONNRESET) and remote closes.
  static int64_t reset_count();
  static int64_t remote_close_count();

 protected:
  void set_state(int32_t s);
  // A connect under way completed.
  void on_connected();

 private:
  friend class TcpSocketConnector;
  void read_from_descriptor();
  // The descriptor has bytes this socket may read now.
  bool may_read_descriptor() const;
  bool read_ahead_reached() const { return read_ahead_limit_ && recv_q_.size() >= read_ahead_limit_; }
  bool reads_in_place() const;
  // One read of at most `limit` bytes into the receive queue: the count, 0
  // at the end of the stream, or minus an error.
  int64_t read_some(int64_t limit);
  void send_now();
  void connect_tcp(const SockAddr& address, uint16_t local_port);
  // A connection another transport carries (a tunnel's channel): false when
  // the transport's layer finds no carrier for the address.
  bool connect_carried(int32_t kind, const SockAddr& address);
  // Whether a connect from local port p that hit EADDRINUSE may try p + 1.
  bool may_retry_port(uint16_t port) const;
  // A connect failed: on to the host's next good address (true), or the
  // failure is reported.
  bool connect_next_address();
  void fail_connect(int32_t code, bool from_system);
  // connect_addr; only the first attempt of a connect tells the subclass
  // (on_connect_start).
  void connect_attempt(const SockAddr& address, uint16_t local_port, bool first);
  bool may_be_destroyed() const;
  // Of `added` bytes just queued by a carrier, holds back those beyond the
  // receive allowance.
  void hold_beyond_allowance(uint64_t added);
  // After a carrier's bytes joined the queue (it held `before` bytes): the
  // allowance, the readable flags and the next processing.
  void after_carried(uint64_t before);
  static void on_resolved(void* owner, uint64_t cookie, int32_t error, const char* name, const SockAddr& address,
                          uint32_t ms);

  int32_t state_ = kTcpIdle;
  int32_t next_state_ = kTcpIdle;
  int32_t hold_count_ = 0;
  int32_t error_ = 0;
  IoQueue recv_q_;
  uint64_t reserved_ = 0;
  uint64_t receive_backlog_ = 0;
  IoQueue send_q_;
  Vector<uint8_t> detect_buf_;
  uint16_t protocol_step_ = 0;
  uint16_t error_step_ = 0;
  RateRecord rate_;
  int32_t send_cap_ = -1;
  uint64_t low_water_ = 0;
  SockAddr remote_addr_;
  SockAddr proxy_bound_addr_;
  uint16_t local_port_ = 0;
  uint8_t options_ = kTcpRateLimited;
  uint32_t connect_time_ = 0;
  // A connect by name: the name, the address tried as the resolver gave it
  // (its cache's form, for the failed mark), the port, the local port asked
  // for and the addresses tried so far.
  std::string connect_name_;
  SockAddr connect_resolved_;
  uint16_t connect_port_ = 0;
  uint16_t connect_local_port_ = 0;
  uint8_t addresses_tried_ = 0;
  int32_t detection_mode_ = DETECT_NEED_MORE;
  std::unique_ptr<EncryptHandler> handler_;
  std::unique_ptr<EncryptHandler> pending_handler_;
  std::unique_ptr<VirtualSocket> carrier_;
  bool was_connected_ = false;
  bool receive_paused_ = false;
  uint64_t read_ahead_limit_ = 0;
  // Pooled buffers the next read fills at most (see read_some).
  int read_burst_ = 1;
  // What one processing may still read, and whether it stopped there with
  // the stream still readable (see read_from_descriptor).
  int64_t read_budget_ = 0;
  bool read_budget_spent_ = false;
};

// One hold on a socket, owned by whoever refers to the socket from another
// thread. Taking and releasing run under the network lock; every release is
// followed by a wake-up of the network thread.
class TcpSocketHold {
 public:
  TcpSocketHold() = default;
  explicit TcpSocketHold(TcpSocket* socket);
  ~TcpSocketHold() { release(); }
  TcpSocketHold(const TcpSocketHold&) = delete;
  TcpSocketHold& operator=(const TcpSocketHold&) = delete;

  TcpSocket* get() const { return socket_; }
  // Gives the hold back (nothing when none is held).
  void release();
  // The same, for a caller that already holds the network lock.
  void release_locked();

 private:
  TcpSocket* socket_ = nullptr;
};
