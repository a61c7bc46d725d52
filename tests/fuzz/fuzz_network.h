// The process around the fuzz targets that reach the daemon's sockets: the
// network loop turned on the fuzzing thread, the process's sync thread
// (request messages run there; the target waits until it has run what it
// was handed), the other device at the far end of a socket pair, and that
// device's side of the encrypted handshake with fixed secrets, connecting
// or accepting.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "crypto/SyncEncryptHandler.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "net/NetworkThread.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "net/kevhandler.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "runtime/SyncMessageThread.h"
#include "sync/SyncTcpReq.h"
#include "sync/TunnelRecord.h"
#include "tests/crypto/handshake_pair.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/runtime/sync_barrier.h"

namespace fuzz {

// The network module and the process's sync thread, started once; they run
// until the process ends. `completions`: the disk thread's jobs come back
// on the sync thread (set by the first call).
inline void start_threads(const SyncThreadCompletions* completions = nullptr) {
  static bool started = [&] {
    CHECK(network_init());
    SyncMessageThread* t = SyncMessageThread::Instance();
    if (completions) t->SetCompletions(*completions);
    static Thread* handle = new Thread;
    CHECK(t->Start(handle));
    return true;
  }();
  (void)started;
}

// Returns once the sync thread has run everything handed to it before.
inline void barrier() { CHECK(sync_thread_barrier()); }

// One turn of the network loop without waiting.
inline void turn() {
  static NetworkLoopClock clock = [] {
    NetworkLoopClock c;
    network_loop_clock_start(&c);
    return c;
  }();
  network_loop_turn(&clock, 0);
}

// Turns the loop and lets the sync thread run what the turns handed it,
// `rounds` times: what one side answers the other has read after it.
inline void settle(int rounds = 3) {
  for (int i = 0; i < rounds; i++) {
    turn();
    turn();
    barrier();
  }
}

// The connections in the socket table (listeners and datagram sockets come
// and go with the process's own set-up).
inline size_t connection_count() {
  NetworkLock lock;
  size_t n = 0;
  for (size_t i = 0; i < socket_table_size(); i++) n += dynamic_cast<TcpSocket*>(socket_table_at(i)) != nullptr;
  return n;
}

// Settles until no more than `count` connections are left; false, after
// naming those left on standard error, when more are after `rounds` rounds
// (something kept a connection alive).
inline bool settle_until_connections(size_t count, int rounds = 200) {
  for (int i = 0; i < rounds; i++) {
    if (connection_count() <= count) return true;
    settle(1);
  }
  if (connection_count() <= count) return true;
  NetworkLock lock;
  for (size_t i = 0; i < socket_table_size(); i++)
    if (auto* t = dynamic_cast<TcpSocket*>(socket_table_at(i)))
      fprintf(stderr, "left: %s state %d error %d holds %d queued %llu/%llu paused %d\n", typeid(*t).name(), t->state(),
              t->error(), t->hold_count(), static_cast<unsigned long long>(t->received_size()),
              static_cast<unsigned long long>(t->send_queued()), t->receiving_paused());
  return false;
}

// The other device's end of a socket pair; the daemon's end is `near`,
// counted among the network's descriptors as an accepted one would be.
class FarEnd {
 public:
  FarEnd() {
    int fds[2];
    CHECK(os_socketpair(fds) == 0);
    near = fds[0];
    fd_ = fds[1];
    NetworkLock lock;
    network_count_descriptor(1);
  }
  // Takes the far end of a connection the daemon made itself (a loopback
  // connection it opened to a server the target plays).
  explicit FarEnd(int fd) : fd_(fd) {}
  ~FarEnd() { Close(); }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Queues the bytes and sends what the socket takes now; the rest goes
  // with later calls or Flush, in order (a daemon that stops reading fills
  // the socket's buffer).
  void Send(const std::string& bytes) {
    if (fd_ < 0 || close_asked_) return;
    unsent_ += bytes;
    Flush();
  }
  void Flush() {
    size_t at = 0;
    while (fd_ >= 0 && at < unsent_.size()) {
      ssize_t n = send(fd_, unsent_.data() + at, unsent_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    unsent_.erase(0, at);
    if (unsent_.empty() && close_asked_ && !write_closed_) {
      shutdown(fd_, SHUT_WR);
      write_closed_ = true;
    }
  }
  bool all_sent() const { return unsent_.empty(); }
  // What the daemon wrote since the last call.
  std::string Take() {
    std::string got;
    char buf[16384];
    ssize_t n;
    while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // The daemon's end has been closed and everything it wrote was taken.
  bool PeerClosed() {
    char c;
    return fd_ >= 0 && recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
  // No more bytes from this side once what is queued has gone; the daemon
  // still may write.
  void CloseWrite() {
    close_asked_ = true;
    Flush();
  }
  bool closing() const { return close_asked_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int near = -1;

 private:
  int fd_ = -1;
  std::string unsent_;
  bool close_asked_ = false;
  bool write_closed_ = false;
};

// A value's bencoded bytes.
inline std::string bytes_of(const BencEntity& v) {
  CharBuffer out;
  v.serialize_to(out);
  return std::string(out.begin(), static_cast<size_t>(out.size()));
}

// A request frame: the body's length, then the body.
using handshake_test::frame;

// A tunnel record with its payload.
inline std::string tunnel_record_of(uint8_t type, uint32_t channel, const std::string& payload = std::string()) {
  uint8_t header[tunnel_record::kHeaderSize];
  tunnel_record::WriteHeader(header, type, channel, payload.size());
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

// Fixed exponents (short ones keep the handshake cheap) and salt, so that a
// handshake runs the same way each time.
inline Vector<uint8_t> fixed_bytes(uint8_t first, size_t n) {
  Vector<uint8_t> v;
  for (size_t i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(first + 7 * i));
  return v;
}
inline void fix_connecting(SyncEncryptHandler& h) { h.FixSecretsForTesting(fixed_bytes(0x21, 4), Vector<uint8_t>()); }
inline void fix_accepting(SyncEncryptHandler& h) {
  h.FixSecretsForTesting(fixed_bytes(0x43, 4), fixed_bytes(0x30, 16));
}

// What either side of the handshake keeps: the application bytes it read,
// and its handler's writes, sent on to the far end.
class SrpSide {
 public:
  std::string received;

 protected:
  // Hands what arrived to the handler and sends what it answers.
  void Decrypt(EncryptHandler& handler, const std::string& raw, FarEnd& far) {
    size_t n = raw.size();
    const uint8_t* out = handler.Decrypt(reinterpret_cast<const uint8_t*>(raw.data()), &n, &socket_);
    if (out && n) received.append(reinterpret_cast<const char*>(out), n);
    Flush(far);
  }
  void Flush(FarEnd& far) {
    std::string out;
    out.swap(socket_.unread);
    far.Send(out);
  }
  handshake_test::FakeSocket socket_;
};

// The other device as the connecting side of the encrypted handshake: what
// it writes goes to `far`, what arrives from there is read through it.
class SrpPeer : public SrpSide {
 public:
  SrpPeer(const std::shared_ptr<FolderKey>& key, bool plain_data)
      : handler_(std::make_unique<SyncEncryptHandler>(std::make_shared<FolderEncryptionKey>(key, kConnectionReaders),
                                                      plain_data)) {
    fix_connecting(*handler_);
  }
  // The magic and the hello.
  void Start(FarEnd& far) { Write(far, std::string()); }
  // Application bytes (kept until the handshake ends).
  void Write(FarEnd& far, const std::string& bytes) {
    handler_->Encrypt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &socket_, false);
    Flush(far);
  }
  // Reads what arrived; the application bytes join `received`.
  void Read(FarEnd& far) {
    std::string raw = far.Take();
    if (raw.empty() || handler_->failed()) return;
    Decrypt(*handler_, raw, far);
  }
  bool established() const { return handler_->IsEstablished(); }
  bool failed() const { return handler_->failed(); }

 private:
  std::unique_ptr<SyncEncryptHandler> handler_;
};

// The other device as the accepting side of the encrypted handshake: its
// handler is chosen from the first bytes that arrive, as an accepted
// connection's is, and given fixed secrets. What it writes before then
// waits for the handler.
class SrpAcceptor : public SrpSide {
 public:
  void Write(FarEnd& far, const std::string& bytes) {
    unsent_ += bytes;
    if (!handler_ || failed()) return;
    std::string out;
    out.swap(unsent_);
    handler_->Encrypt(reinterpret_cast<const uint8_t*>(out.data()), out.size(), &socket_, false);
    Flush(far);
  }
  // Reads what arrived; the application bytes join `received`.
  void Read(FarEnd& far) {
    std::string raw = far.Take();
    if (raw.empty() || failed()) return;
    if (!handler_) {
      detection_ += raw;
      int outcome = DETECT_NEED_MORE;
      handler_ = EncryptHandler::DetectIncoming(reinterpret_cast<const uint8_t*>(detection_.data()), detection_.size(),
                                                &outcome, false);
      if (!handler_) {
        detect_failed_ = outcome != DETECT_NEED_MORE;
        return;
      }
      if (auto* srp = dynamic_cast<SyncEncryptHandler*>(handler_.get())) fix_accepting(*srp);
      raw.swap(detection_);
    }
    Decrypt(*handler_, raw, far);
    if (!unsent_.empty()) Write(far, std::string());
  }
  bool established() const { return handler_ && handler_->IsEstablished(); }
  bool failed() const {
    if (detect_failed_) return true;
    if (!handler_) return false;
    auto* srp = dynamic_cast<const SyncEncryptHandler*>(handler_.get());
    return handler_->GetStatus() != 0 || (srp && srp->failed());
  }

 private:
  std::unique_ptr<EncryptHandler> handler_;
  std::string detection_;
  std::string unsent_;
  bool detect_failed_ = false;
};

// The folder's user of the request channels a carrier (a tunnel, a relay
// connection) brings: it answers every message and lets a channel go at
// its end.
class Answering : public SyncTcpReqCallback {
 public:
  void OnRequest(SyncTcpReq* request, BencEntity& message) override {
    if (message.type() == BENC_NONE) {
      request->Cancel();
      return;
    }
    BencEntity pong;
    pong.init_dict();
    pong.set_string("m", "pong");
    request->SendMessage(pong);
  }
};

// A connection this side opens through a carrier; it reads what arrives and
// ends with its connection.
class Carried : public TcpSocket {
 public:
  Carried() { set_detection_mode(DETECT_UNKNOWN); }
  bool on_data() override {
    if (error() || state() == kTcpRemoteClosed) {
      disconnect();
      return false;
    }
    uint64_t n = consumable();
    if (!n) return false;
    read_bytes(static_cast<size_t>(n));
    return true;
  }
};

}  // namespace fuzz
