// Framed message sockets (see SyncSocket.h).
#include "net/SyncSocket.h"

#include <cstdlib>

#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "net/DnsResolver.h"
#include "net/NetworkConfig.h"
#include "net/ProxyClient.h"
#include "net/network.h"
#include "runtime/SyncMessageThread.h"

namespace {

// When set, this replaces SyncMessageThread as the destination of every posted socket event.
ObservableSocket::Poster g_poster = nullptr;

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// ---------------------------------------------------------------------------
// SyncBaseSocket

SyncBaseSocket::SyncBaseSocket() {
  // The socket starts in the normal step; Connect may switch it to a proxy step.
  set_protocol_step(kSyncStepNormal);
  set_error_step(kSyncErrorStep);
  rate().send_weight = 100;
  rate().receive_weight = 100;
}

void SyncBaseSocket::Connect(const SockAddr& address, int32_t type) {
  qv_assert(address != SockAddr::any());
  NetworkLock lock;
  target_ = address;
  const uint16_t flag = transport_socket_flag(type);
  add_flags(flag);
  // A connection carried inside another one never goes through a proxy.
  if (flag & (kSockRelayed | kSockTunnelled)) {
    connect(address);
    return;
  }
  const NetworkConfig& c = network_config();
  // A plain HTTP proxy speaks no tunnel protocol: framed connections go
  // direct with it, as with no proxy at all.
  if (c.proxy_type == kProxyNone || c.proxy_type == kProxyHttp || address.is_lan()) {
    connect(address);
    return;
  }
  // Only TCP can go through a SOCKS-style proxy; other types fail at once with an error.
  if (type != kTransportTcp) {
    on_error(kErrConnAborted, false, "proxy not supported for non-TCP requests");
    return;
  }
  // The handler is parked while the proxy handshake runs; on_data installs it once the proxy
  // reports ready. The step is 14 + proxy_type, so proxy_type 2 gives step 16, which on_data
  // passes to proxy_handshake as step 1.
  park_handler();
  set_error_step(kSyncProxyErrorStep);
  set_protocol_step(static_cast<uint16_t>(14 + c.proxy_type));
  if (!connect_host(c.proxy_host.c_str(), static_cast<uint16_t>(c.proxy_port)))
    log_error("SyncSocket[%p]: invalid proxy host", this);
}

// A numeric text connects at once with the caller's port. A name is resolved asynchronously and
// always connects by TCP, whatever `type` was.
bool SyncBaseSocket::ConnectToHost(const char* text, uint16_t port, int32_t type) {
  bool numeric = false;
  SockAddr address = SockAddr::parse(text, &numeric);
  if (numeric) {
    address.port = port;
    Connect(address, type);
    return true;
  }
  if (!proxy_host_text_ok(text)) {
    log_error("SyncSocket[%p]: invalid host %s", this, text ? "(not a host name)" : "(none)");
    return false;
  }
  NetworkLock lock;
  // The hold keeps the socket alive until on_host_resolved releases it, whether the lookup
  // succeeded or failed.
  add_hold();
  dns_resolve_async(text, port, 0, this, 0, &SyncBaseSocket::on_host_resolved);
  return true;
}

void SyncBaseSocket::on_host_resolved(void* owner, uint64_t, int32_t error, const char* name, const SockAddr& address,
                                      uint32_t) {
  auto* s = static_cast<SyncBaseSocket*>(owner);
  NetworkLock lock;
  if (error) {
    s->on_error(kErrNameNotResolved);
  } else {
    log_debug(0x1, "SyncSocket: Resolved DNS name %S: %A", name, &address);
    // The socket connects only if it is still idle; a socket that was closed or connected
    // meanwhile is left alone.
    if (s->state() == kTcpIdle) s->Connect(address, kTransportTcp);
  }
  s->release_hold();
}

// Bytes are written only while there is no error. The socket is marked dirty either way, so the
// loop processes it.
void SyncBaseSocket::send_now(const uint8_t* bytes, size_t len) {
  if (error() == 0) {
    last_send_ = seconds_clock();
    write(bytes, len);
  }
  mark_dirty();
}

void SyncBaseSocket::SendBuffer(const uint8_t* bytes, size_t len) {
  NetworkLock lock;
  // A direct send needs a connection past any proxy step and an empty queue; otherwise new bytes
  // could overtake queued ones.
  if (state() == kTcpConnected && protocol_step() == kSyncStepNormal && pending_send_.empty()) {
    send_now(bytes, len);
    network_wake(false);
    return;
  }
  pending_send_.append(bytes, static_cast<int64_t>(len));
  mark_dirty();
  network_wake(false);
}

void SyncBaseSocket::Close() {
  NetworkLock lock;
  if (state() != kTcpClosed) disconnect();
}

bool SyncBaseSocket::on_data() {
  uint16_t step = protocol_step();
  // Steps 15 to 23 are proxy handshake steps. A negative result is a refusal; any other result
  // besides kProxyReady is the next step index, stored as r + 15.
  if (step >= kSyncStepProxyBase && step <= kSyncStepProxyLast) {
    // The proxy's last answer may come together with its close.
    if (state() != kTcpConnected && state() != kTcpRemoteClosed) return ProcessData();
    int r = proxy_handshake(step - kSyncStepProxyBase, target_, nullptr, false);
    if (r < 0) {
      proxy_result_ = r;
      log_error("SyncSocket[%p]: proxy refused the connection to %A - %s", this, &target_, get_proxy_error_text(r));
      on_error(kErrConnRefused);
      return ProcessData();
    }
    if (r != kProxyReady) {
      set_protocol_step(static_cast<uint16_t>(r + kSyncStepProxyBase));
      return false;
    }
    install_pending_handler();
    set_protocol_step(kSyncStepNormal);
    // The handler's opening bytes were queued before the proxy was reached.
    if (EncryptHandler* h = encryption_handler()) h->Encrypt(nullptr, 0, this, false);
  }
  // Bytes queued before the connection was up go out in one write. They are moved out first, so
  // the queue is empty afterwards.
  if (!pending_send_.empty() && state() == kTcpConnected) {
    Vector<uint8_t> bytes = std::move(pending_send_);
    send_now(bytes.begin(), static_cast<size_t>(bytes.size()));
  }
  return ProcessData();
}

// ---------------------------------------------------------------------------
// SyncMessageSocket

SyncMessageSocket::~SyncMessageSocket() { free(message_); }

// On the direct path the handler queues its opening bytes here; they wait in pending_send_ until
// the connection is up.
void SyncMessageSocket::on_connect_start() {
  NetworkLock lock;
  // Lets a handler queue its opening handshake before the connection exists
  // (not while a proxy handshake comes first: the handler waits for it).
  if (EncryptHandler* h = encryption_handler()) h->Encrypt(nullptr, 0, this, false);
}

// The length goes out as 4 big-endian bytes, so 300 becomes 00 00 01 2C. A zero length sends only
// the header, which the receiver skips as a keep-alive.
void SyncMessageSocket::SendMessage(const void* body, size_t len) {
  uint8_t head[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                     static_cast<uint8_t>(len)};
  NetworkLock lock;
  Send(head, 4);
  if (len) Send(body, len);
}

// Marking the socket dirty and waking the loop makes ProcessData run again, so messages already
// received are delivered when reading is enabled.
void SyncMessageSocket::SetReadingEnabled(bool on) {
  NetworkLock lock;
  reading_enabled_ = on;
  mark_dirty();
  network_wake(false);
}

// The caller must hold the network lock, and a repeated value does nothing. Ending the hold marks
// the socket dirty, so queued bytes are processed on the next turn.
void SyncMessageSocket::HoldReading(bool on) {
  qv_assert(network_lock_held());
  if (reading_held_ == on) return;
  reading_held_ = on;
  pause_receiving(on);
  if (!on) mark_dirty();
}

// The limit is the configured megabytes shifted by 20; 4 gives 4194304 bytes.
uint64_t SyncMessageSocket::FrameLimit() const { return uint64_t{network_config().max_packet_size_mb} << 20; }

void SyncMessageSocket::OnFrameRefused(uint64_t length) {
  log_error("SyncSocket[%p]: ERROR: packet size is too big, size = %Lu", this, length);
}

bool SyncMessageSocket::ProcessData() {
  // An error reports, closes and tells the loop the socket is finished before any byte is read.
  if (error()) {
    log_debug(0x1, "SyncSocket[%p]: an error has occurred - code: %d, message: \"%s\"", this, error(),
              get_error_text(error()));
    OnError();
    Close();
    return true;
  }
  while (reading_enabled_ && !reading_held_) {
    uint64_t available = consumable();
    // A nonzero expected_ means a body is partly read. With expected 1000, received 600 and 1500
    // available, only 400 bytes are taken and the next header stays queued.
    if (expected_) {
      uint64_t take = std::min(available, expected_ - received_);
      if (take) {
        read_into(message_ + received_, static_cast<size_t>(take));
        received_ += take;
      }
      if (received_ < expected_) break;
      uint64_t n = expected_;
      expected_ = 0;
      received_ = 0;
      OnMessage(message_, static_cast<size_t>(n));
      // OnMessage may close the socket, and then nothing more is read from it.
      if (state() == kTcpClosed) return true;
      continue;
    }
    if (available < 4) break;
    uint8_t head[4];
    read_into(head, 4);
    uint32_t length = read_be32(head);
    // An empty frame is a keep-alive: nothing is delivered.
    if (length == 0) continue;
    if (length > FrameLimit()) {
      // Refused before anything is allocated for it.
      OnFrameRefused(length);
      OnError();
      Close();
      return true;
    }
    // The buffer is kept from one message to the next and grows only for a
    // longer one.
    if (length > message_capacity_) {
      free(message_);
      message_ = nullptr;
      message_capacity_ = 0;
      uint8_t* room = static_cast<uint8_t*>(malloc(length));
      if (!room) {
        log_error("SyncSocket[%p]: ERROR: Unable to allocate memory for a new buffer, new size = %Lu", this,
                  uint64_t{length});
        OnError();
        Close();
        return true;
      }
      message_ = room;
      message_capacity_ = length;
    }
    expected_ = length;
    received_ = 0;
  }
  // Messages the peer sent before it closed are still delivered once the
  // hold ends.
  if (state() == kTcpRemoteClosed && !(reading_held_ && consumable() > 0)) {
    OnError();
    close_when_sent();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// ObservableSocket

void ObservableSocket::set_poster(Poster poster) { g_poster = poster; }

ObservableSocket::SocketEventMessage::SocketEventMessage(ObservableSocket* socket, int32_t kind, const uint8_t* data,
                                                         size_t len)
    : socket_(socket), hold_(socket), kind_(kind) {
  // The caller must hold the network lock. The payload is copied, and the hold keeps the socket
  // alive until the message is gone.
  qv_assert(network_lock_held());
  if (len) data_.append(data, static_cast<int64_t>(len));
}

// The listener and the error code are read under the lock when the message runs, not when it was
// posted. The lock is released before the callbacks.
void ObservableSocket::SocketEventMessage::Execute() {
  EventsListener* l;
  int32_t code;
  {
    NetworkLock lock;
    l = socket_->listener();
    code = socket_->error();
  }
  if (!l) return;
  // OnSocketEvent runs for every kind. Connecting, other and closed events get no second callback.
  l->OnSocketEvent(socket_, kind_);
  switch (kind_) {
    case kConnected: l->OnSocketConnected(socket_); break;
    case kError: l->OnSocketError(socket_, code); break;
    case kMessage: l->OnSocketMessage(socket_, data_); break;
    default: break;
  }
}

void ObservableSocket::post(int32_t kind, const uint8_t* data, size_t len) {
  // Nothing is built when no listener is set at posting time.
  if (!listener_) return;
  auto* m = new SocketEventMessage(this, kind, data, len);
  if (g_poster)
    g_poster(m);
  else
    SyncMessageThread::PostMessage(m);
}

void ObservableSocket::on_connect_start() {
  SyncMessageSocket::on_connect_start();
  NetworkLock lock;
  post(kConnecting);
}

void ObservableSocket::on_connect() { post(kConnected); }

void ObservableSocket::Close() {
  // kClosed is posted even if the socket was already closed and the base did nothing.
  SyncBaseSocket::Close();
  NetworkLock lock;
  post(kClosed);
}

void ObservableSocket::OnMessage(const uint8_t* body, size_t len) { post(kMessage, body, len); }

void ObservableSocket::OnError() { post(kError); }

void ObservableSocket::OnOtherEvent() {
  NetworkLock lock;
  post(kOther);
}
