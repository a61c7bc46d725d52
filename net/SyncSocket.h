// Framed message sockets. SyncBaseSocket connects by connection type, sends
// plain TCP to addresses outside the local network through the configured
// proxy, and holds bytes written before the connection is up.
// SyncMessageSocket cuts the received stream into messages framed by a
// 4-byte big-endian length. ObservableSocket carries its events to the sync
// thread as thread messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"
#include "net/TcpSocket.h"
#include "runtime/SyncThreadMessage.h"

// Protocol steps of a framed socket: 1 normal; 15 + s while proxy step s
// runs. Error steps: 37 after construction, 34 once a proxy connect began.
constexpr uint16_t kSyncStepNormal = 1;
constexpr uint16_t kSyncStepProxyBase = 15;
constexpr uint16_t kSyncStepProxyLast = 23;
constexpr uint16_t kSyncErrorStep = 37;
constexpr uint16_t kSyncProxyErrorStep = 34;

class SyncBaseSocket : public TcpSocket {
 public:
  SyncBaseSocket();

  // Connects to the address by connection type (0 relay, 1 tunnel, 2 TCP,
  // 3 zRT, 4 zRT2). Takes the network lock.
  void Connect(const SockAddr& address, int32_t type);
  // A numeric text goes to Connect; a host name is resolved first (then
  // connected by TCP). False when the lookup cannot be started.
  bool ConnectToHost(const char* text, uint16_t port, int32_t type);
  // Sends now when connected, else keeps the bytes until the connection is
  // up. Takes the network lock.
  void SendBuffer(const uint8_t* bytes, size_t len);
  void Send(const void* bytes, size_t len) { SendBuffer(static_cast<const uint8_t*>(bytes), len); }
  // Disconnects unless already closed. Takes the network lock.
  virtual void Close();

  bool on_data() override;
  // The protocol's own processing of the receive queue.
  virtual bool ProcessData() = 0;

  const SockAddr& target() const { return target_; }
  // The proxy's refusal (a negative step result; 0 when none), for its text.
  int32_t proxy_result() const { return proxy_result_; }
  int64_t last_send_time() const { return last_send_; }
  size_t pending_send_size() const { return static_cast<size_t>(pending_send_.size()); }

 private:
  void send_now(const uint8_t* bytes, size_t len);
  static void on_host_resolved(void* owner, uint64_t user, int32_t error, const char* name, const SockAddr& address,
                               uint32_t ms);

  Vector<uint8_t> pending_send_;
  SockAddr target_;
  int64_t last_send_ = 0;
  int32_t proxy_result_ = 0;
};

class SyncMessageSocket : public SyncBaseSocket {
 public:
  // Received bytes not yet cut into messages beyond which the connection is
  // not read: a socket that stops delivering (a hold, a hand-over) leaves
  // the rest with the system.
  static constexpr uint64_t kReadAhead = 256 * 1024;

  SyncMessageSocket() { set_read_ahead_limit(kReadAhead); }
  ~SyncMessageSocket() override;
  void on_connect_start() override;
  bool ProcessData() override;
  // One complete message body.
  virtual void OnMessage(const uint8_t* body, size_t len) = 0;
  // The connection failed or the peer closed (the socket closes after it).
  virtual void OnError() {}

  // Writes one message: its 4-byte length, then the body.
  void SendMessage(const void* body, size_t len);
  // Messages are delivered only while reading is enabled; a subclass enables
  // it when it is ready and may clear it to pause delivery.
  void SetReadingEnabled(bool on);
  bool reading_enabled() const { return reading_enabled_; }
  // Back-pressure, apart from the switch above: while held neither messages
  // are delivered nor the connection read (network lock held).
  void HoldReading(bool on);
  bool reading_held() const { return reading_held_; }

 protected:
  // The longest message body taken: "max_packet_size" megabytes unless the
  // subclass allows less. A longer one ends the connection before anything
  // is allocated for it, through OnFrameRefused (which logs it).
  virtual uint64_t FrameLimit() const;
  virtual void OnFrameRefused(uint64_t length);

 private:
  // Sized to the message being received; allocated only once its length is
  // known to be within the limit.
  uint8_t* message_ = nullptr;
  uint64_t message_capacity_ = 0;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  bool reading_enabled_ = false;
  bool reading_held_ = false;
};

class ObservableSocket : public SyncMessageSocket {
 public:
  // Event kinds of SocketEventMessage.
  enum Kind : int32_t {
    kConnecting = 0,
    kConnected = 1,
    kError = 2,
    kMessage = 3,
    kOther = 5,
    kClosed = 6,
  };

  // Called on the sync thread with the core lock held.
  class EventsListener {
   public:
    virtual ~EventsListener() = default;
    virtual void OnSocketError(ObservableSocket*, int32_t) {}
    virtual void OnSocketConnected(ObservableSocket*) {}
    virtual void OnSocketMessage(ObservableSocket*, const Vector<uint8_t>&) {}
    virtual void OnSocketEvent(ObservableSocket*, int32_t) {}
  };

  // One event on its way to the sync thread; it holds the socket until it
  // has run (or is dropped).
  class SocketEventMessage : public SyncThreadMessage {
   public:
    SocketEventMessage(ObservableSocket* socket, int32_t kind, const uint8_t* data, size_t len);
    void Execute() override;
    int32_t kind() const { return kind_; }

   private:
    ObservableSocket* socket_;
    TcpSocketHold hold_;
    Vector<uint8_t> data_;
    int32_t kind_;
  };

  void set_listener(EventsListener* listener) { listener_ = listener; }
  EventsListener* listener() const { return listener_; }

  void on_connect() override;
  void on_connect_start() override;
  void Close() override;
  void OnMessage(const uint8_t* body, size_t len) override;
  void OnError() override;
  // The subclass's own further event.
  virtual void OnOtherEvent();

  // Where events go: the sync thread unless a test takes them.
  using Poster = void (*)(SyncThreadMessage* message);
  static void set_poster(Poster poster);

 private:
  void post(int32_t kind, const uint8_t* data = nullptr, size_t len = 0);

  EventsListener* listener_ = nullptr;
};
