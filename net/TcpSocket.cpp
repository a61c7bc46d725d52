// TcpSocket: queues, receiving and sending, processing and connection
// control (connecting is in TcpSocketConnect.cpp, the proxy client in
// ProxyClient.cpp).
#include "net/TcpSocket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "foundation/qvlog.h"
#include "net/DnsResolver.h"
#include "net/NetworkConfig.h"
#include "net/kevhandler.h"
#include "net/network.h"

namespace {

// Process-wide counts, kept atomic because the two static accessors read them without taking the
// network lock; resets are counted in on_error and remote closes in read_from_descriptor.
std::atomic<int64_t> g_resets{0};
std::atomic<int64_t> g_remote_closes{0};

// The most pieces one gathered send hands the system; gather_limit lowers it further to the
// platform's own limit.
constexpr int kMaxGather = 128;
// Seconds an incoming connection may stay silent while detection still waits for more bytes; the
// countdown is cleared again once detection decides.
constexpr uint16_t kDetectionSeconds = 30;
// Reads that go through a handler or the detector (see read_some).
constexpr int64_t kHandlerReadBlock = 65536;

// Computed once on first use: the smaller of the system's iovec maximum and kMaxGather, so that an
// iov array of kMaxGather entries is never overrun.
int gather_limit() {
  static const int limit = std::min(os_iov_max(), kMaxGather);
  return limit;
}

// The release function for buffers that came from new[], used whenever a caller hands over memory
// with no release of its own.
void delete_array(IoBuffer* b) { delete[] b->data; }

}  // namespace

int64_t TcpSocket::reset_count() { return g_resets.load(); }

int64_t TcpSocket::remote_close_count() { return g_remote_closes.load(); }

// The rate record takes its segment size from the network configuration, and the new socket is
// marked dirty so that the network thread processes it at least once.
TcpSocket::TcpSocket() {
  NetworkLock lock;
  rate_.segment_size = network_config().segment_size;
  mark_dirty();
}

// Teardown runs under the network lock. The rate channels go first, then any DNS lookup still
// naming this socket, then the descriptor and both queues. state_ is saved before close and
// written back afterwards.
TcpSocket::~TcpSocket() {
  NetworkLock lock;
  rate_.remove_all_channels();
  int32_t keep = state_;
  // Also a lookup started by a subclass outside state 1 (a framed socket's
  // connect by host text) must not reach a destroyed socket.
  dns_cancel_requests(this);
  close(false);
  recv_q_.clear();
  send_q_.clear();
  state_ = keep;
  handler_.reset();
  pending_handler_.reset();
  // A channel tells its tunnel that it is gone.
  carrier_.reset();
}

// Derived from the socket flags each time it is asked, so it follows any transport flag set by
// attach_carrier or take_over.
int32_t TcpSocket::transport_kind() const { return transport_of_socket_flags(flags()); }

const char* TcpSocket::connection_transport() const { return ::transport_name(transport_kind()); }

// Once closed, a socket may only be set closed again; any other state reports an assertion failure
// but is still stored.
void TcpSocket::set_state(int32_t s) {
  if (state_ == kTcpClosed && s != kTcpClosed) assert_failed(__FILE__, __LINE__);
  state_ = s;
}

// ---------------------------------------------------------------------------
// Holds

void TcpSocket::add_hold() {
  // Holds are counted under the network lock only. process() and may_be_destroyed() refuse to
  // delete a socket whose count is above zero.
  qv_assert(network_lock_held());
  hold_count_++;
}

void TcpSocket::release_hold() {
  qv_assert(network_lock_held());
  // An unbalanced release is reported and ignored, so the count never goes below zero.
  if (hold_count_ <= 0) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  hold_count_--;
  // Marking dirty makes the network thread process the socket again, and process() can then delete
  // a closed socket that is no longer held.
  mark_dirty();
}

// A null socket gives an empty hold; release and release_locked do nothing on it.
TcpSocketHold::TcpSocketHold(TcpSocket* socket) : socket_(socket) {
  if (!socket_) return;
  NetworkLock lock;
  socket_->add_hold();
}

void TcpSocketHold::release() {
  if (!socket_) return;
  {
    // The lock is released before network_wake runs, so the thread that wakes is not kept waiting
    // on it.
    NetworkLock lock;
    socket_->release_hold();
  }
  socket_ = nullptr;
  network_wake();
}

// Same as release, but for a caller already inside the network lock; taking the lock again here is
// avoided.
void TcpSocketHold::release_locked() {
  if (!socket_) return;
  qv_assert(network_lock_held());
  socket_->release_hold();
  socket_ = nullptr;
  network_wake();
}

// ---------------------------------------------------------------------------
// Writing

void TcpSocket::write(const void* bytes, size_t len, bool raw, bool by_reference, IoBufferRelease release) {
  // Zero-length writes return at once, before the lock assertion, and queue nothing.
  if (len == 0) return;
  qv_assert(network_lock_held());
  // Protocol bytes pass through the handler, which hands its output back through write_raw or
  // write_raw_buffer. Raw bytes, or a socket with no handler, go straight to the send queue.
  if (!raw && handler_) {
    if (handler_->GetStatus() != kEncryptOk) return;
    handler_->Encrypt(static_cast<const uint8_t*>(bytes), len, this, false);
    // With a handler, Encrypt is told not to take the memory (last argument false). A by-reference
    // buffer is therefore given back right after encryption, through `release` or else delete[].
    if (by_reference) {
      IoBuffer tmp;
      tmp.data = static_cast<uint8_t*>(const_cast<void*>(bytes));
      if (release)
        release(&tmp);
      else
        delete[] tmp.data;
    }
    return;
  }
  // By reference, the caller's memory becomes a queue buffer without a copy, freed later by
  // `release` or delete_array. Otherwise the bytes are copied into the queue.
  if (by_reference) {
    IoBuffer* b = iobuf_wrap(static_cast<uint8_t*>(const_cast<void*>(bytes)), static_cast<uint32_t>(len),
                             release ? release : delete_array, nullptr);
    send_q_.append_buffer(b, false);
  } else {
    send_q_.append(bytes, len);
  }
  flush_soon();
}

// Takes ownership of a new[] buffer on every path: it is freed at once when empty, handed to the
// handler, deleted when the handler is not in a good state, or queued.
void TcpSocket::write_buffer(uint8_t* data, size_t len, bool append_last) {
  qv_assert(network_lock_held());
  if (!data) return;
  if (len == 0) {
    delete[] data;
    return;
  }
  if (handler_) {
    // The handler takes the buffer over (it encrypts in place).
    if (handler_->GetStatus() == kEncryptOk)
      handler_->Encrypt(data, len, this, true);
    else
      delete[] data;
    return;
  }
  // With `append_last` the buffer goes behind everything queued rather than at the queue's
  // insertion point.
  send_q_.append_buffer(iobuf_wrap(data, static_cast<uint32_t>(len), delete_array, nullptr), append_last);
  flush_soon();
}

// Called by the encryption handler with its output: no second pass through the handler, and the
// buffer always goes behind what is queued.
void TcpSocket::write_raw_buffer(uint8_t* bytes, size_t length) {
  if (!bytes) return;
  if (length == 0) {
    delete[] bytes;
    return;
  }
  send_q_.append_buffer(iobuf_wrap(bytes, static_cast<uint32_t>(length), delete_array, nullptr), false);
  flush_soon();
}

// The socket is marked dirty and another network pass is requested, so the queued bytes go out on
// the next pass rather than at the next tick.
void TcpSocket::flush_soon() {
  mark_dirty();
  network_request_turn();
  network_wake(false);
}

void TcpSocket::write_text(const char* text) {
  if (text) write(text, strlen(text));
}

// ---------------------------------------------------------------------------
// Reading

const uint8_t* TcpSocket::read_bytes(size_t n) {
  // A request beyond consumable(), which leaves out the held-back receive backlog, is reported and
  // returns null without consuming anything.
  if (n > consumable()) {
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  // reserved_ shrinks by what is read and stops at zero. Afterwards a carrier learns that the
  // protocol took bytes, which can let it take in more.
  reserved_ -= std::min<uint64_t>(reserved_, n);
  const uint8_t* p = recv_q_.read_bytes(n);
  if (carrier_) carrier_->Consumed();
  return p;
}

bool TcpSocket::read_into(void* out, size_t n) {
  if (n > consumable()) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // Copies into `out` before consuming. Otherwise this does the same bookkeeping as read_bytes.
  recv_q_.peek(out, n);
  recv_q_.consume(n);
  reserved_ -= std::min<uint64_t>(reserved_, n);
  if (carrier_) carrier_->Consumed();
  return true;
}

// ---------------------------------------------------------------------------
// Receiving

void TcpSocket::on_received(const uint8_t* bytes, size_t len, bool from_network) {
  // Every arrival counts against the receive rate before any detection or decryption.
  rate_count_received(rate_, static_cast<int64_t>(len), options_ & kTcpRateLimited, false,
                      has_flag(kSockRelayed | kSockTunnelled));
  // Only an incoming connection fed from the network, not yet classified and with no handler, runs
  // detection. Bytes gather in detect_buf_ across calls until DetectIncoming decides.
  if (!is_outgoing() && from_network && detection_mode_ == DETECT_NEED_MORE && !handler_) {
    detect_buf_.append(bytes, static_cast<int64_t>(len));
    set_idle_countdown(kDetectionSeconds);
    int mode = DETECT_NEED_MORE;
    // Plain application data only where this device's own settings allow it
    // with a peer on the local network.
    bool allow_plain = !network_config().lan_encrypt_data && get_peer_addr().is_lan();
    handler_ = EncryptHandler::DetectIncoming(detect_buf_.begin(), static_cast<size_t>(detect_buf_.size()), &mode,
                                              allow_plain);
    // Once a handler is found, detection is over and the handler path below decrypts everything
    // gathered so far.
    if (handler_) mode = DETECT_HANDLER;
    detection_mode_ = mode;
    // A missing handler leaves three cases. Still undecided: wait for more bytes. DETECT_UNKNOWN:
    // the gathered bytes go on as plain data. Any other verdict closes the connection.
    if (!handler_) {
      if (mode == DETECT_NEED_MORE) return;
      if (mode != DETECT_UNKNOWN) {
        // An unencrypted classic peer connection is never accepted.
        detect_buf_.free();
        disconnect();
        return;
      }
    }
    // The detection countdown ends, and the whole gathered buffer stands in for this call's bytes.
    set_idle_countdown(0);
    bytes = detect_buf_.begin();
    len = static_cast<size_t>(detect_buf_.size());
  }
  on_receive_activity();
  if (from_network && handler_) {
    // While the handler reports an error status, received bytes are dropped.
    if (handler_->GetStatus() != kEncryptOk) {
      detect_buf_.clear();
      return;
    }
    // A long run of an established stream is decrypted straight into a
    // buffer of its own that joins the queue: no second copy. Asked first,
    // so that other handlers and plain data take no buffer in vain.
    if (len > kIoLargeWrite && handler_->DecryptsInto()) {
      // If DecryptInto fails, the pool buffer is returned and the bytes fall through to the
      // ordinary Decrypt path.
      IoBuffer* b = iobuf_take(static_cast<uint32_t>(len));
      if (handler_->DecryptInto(bytes, len, b->data)) {
        b->len = static_cast<uint32_t>(len);
        recv_q_.append_buffer(b, false);
        detect_buf_.clear();
        return;
      }
      iobuf_give(b);
    }
    size_t n = len;
    // Decrypt may shrink the count through &n. A null result or zero bytes queues nothing, either
    // because more input is needed or because of a failure that the status shows.
    const uint8_t* plain = handler_->Decrypt(bytes, &n, this);
    if (!plain || n == 0) {
      detect_buf_.clear();
      int32_t status = handler_ ? handler_->GetStatus() : kEncryptOk;
      if (status != kEncryptOk) {
        on_encryption_status(status);
        // Statuses from kEncryptCertRefused through kEncryptBadHello end the connection as a
        // remote close, so what is queued can still be read. Any other failure status becomes a
        // connection-aborted error.
        if (status >= kEncryptCertRefused && status <= kEncryptBadHello) {
          if (state_ != kTcpClosed) set_state(kTcpRemoteClosed);
          mark_dirty();
        } else {
          on_error(kErrConnAborted);
        }
      }
      return;
    }
    bytes = plain;
    len = n;
  }
  recv_q_.append(bytes, len);
  detect_buf_.clear();
}

// The receive queue size before and after tells after_carried how much this call added.
void TcpSocket::push_received(const uint8_t* bytes, size_t len, bool from_network) {
  uint64_t before = recv_q_.size();
  on_received(bytes, len, from_network);
  after_carried(before);
}

void TcpSocket::push_received_buffer(IoBuffer* buffer) {
  uint64_t before = recv_q_.size();
  // A carrier's buffer is counted and queued as it is; detection and the handler are skipped.
  rate_count_received(rate_, static_cast<int64_t>(buffer->unread()), options_ & kTcpRateLimited, false,
                      has_flag(kSockRelayed | kSockTunnelled));
  on_receive_activity();
  recv_q_.append_buffer(buffer, false);
  after_carried(before);
}

void TcpSocket::after_carried(uint64_t before) {
  // The backlog applies only to carried sockets while the receive rate is throttled. Otherwise any
  // backlog is dropped and the readable flags are cleared, since a carrier has no descriptor to
  // read.
  if (has_flag(kSockRelayed | kSockTunnelled) && (rate_.flags & kRateReceiveThrottled)) {
    hold_beyond_allowance(recv_q_.size() - before);
  } else {
    receive_backlog_ = 0;
    clear_flags(kSockReadable | kSockReceiveBlocked);
  }
  if (recv_q_.size() != before) mark_dirty();
}

void TcpSocket::hold_beyond_allowance(uint64_t added) {
  // A carrier cannot leave bytes waiting in a descriptor: what came beyond
  // the receive allowance waits at the end of the queue, out of the
  // protocol's reach and not yet counted, until the receive ticks let it go.
  // Behind bytes held already everything new waits too.
  RateRecord& r = rate_;
  // Example: allowance 1000, 1200 counted this second after 500 arrive, no backlog yet. Then
  // beyond = min(500, 200) = 200, the backlog grows by 200 and the second's count falls back to
  // 1000. With a backlog already present, all 500 would be held.
  const int64_t beyond = receive_backlog_ > 0 ? static_cast<int64_t>(added)
                                              : std::min<int64_t>(static_cast<int64_t>(added),
                                                                  r.received_this_second - r.receive_allowance);
  if (beyond <= 0) return;
  receive_backlog_ += static_cast<uint64_t>(beyond);
  r.received_this_second -= std::min(beyond, r.received_this_second);
  add_flags(kSockReadable | kSockReceiveBlocked);
}

// Bytes that need no detection and no handler are read straight into pooled
// buffers that join the receive queue as they are: one buffer at a time
// while the connection trickles, up to 64 (about 96 KiB) in one call while
// it streams. Others go through on_received one block at a time.
bool TcpSocket::reads_in_place() const { return !handler_ && (is_outgoing() || detection_mode_ != DETECT_NEED_MORE); }

// Returns the byte count, 0 at end of stream, or a negative errno, which read_from_descriptor
// interprets.
int64_t TcpSocket::read_some(int64_t limit) {
  if (!reads_in_place()) {
    // One process-wide block: every read happens on the network thread. It
    // is large so that a decrypting handler sees whole runs of the stream,
    // not one system call per 1500 bytes.
    static uint8_t block[kHandlerReadBlock];
    // Anything that needs detection or a handler is read into the shared block and passed through
    // on_received. A non-positive result comes back unchanged.
    int64_t n = os_recv(fd(), block, static_cast<size_t>(std::min<int64_t>(limit, kHandlerReadBlock)));
    if (n > 0) on_received(block, static_cast<size_t>(n), true);
    return n;
  }
  constexpr int kMaxBurst = 64;
  // A zero limit reads nothing and reports EAGAIN, so the caller stops as if nothing were waiting.
  if (limit <= 0) return -EAGAIN;
  IoBuffer* bufs[kMaxBurst];
  struct iovec iov[kMaxBurst] = {};
  int count = 0;
  int64_t room = 0;
  // Takes up to read_burst_ pool buffers until their room reaches `limit`; the last one is trimmed
  // so that the total never exceeds the limit.
  while (count < read_burst_ && room < limit) {
    IoBuffer* b = iobuf_take(kIoChunk);
    bufs[count] = b;
    iov[count].iov_base = b->data;
    iov[count].iov_len = static_cast<size_t>(std::min<int64_t>(b->capacity, limit - room));
    room += static_cast<int64_t>(iov[count].iov_len);
    count++;
  }
  int64_t n = os_recvv(fd(), iov, count);
  // The bytes read fill the buffers in order; buffers left empty go back to the pool. On an error
  // every buffer goes back.
  int64_t left = n > 0 ? n : 0;
  for (int i = 0; i < count; i++) {
    int64_t k = std::min<int64_t>(left, static_cast<int64_t>(iov[i].iov_len));
    if (k == 0) {
      iobuf_give(bufs[i]);
      continue;
    }
    bufs[i]->len = static_cast<uint32_t>(k);
    left -= k;
    recv_q_.append_buffer(bufs[i], false);
  }
  // The next burst follows the stream: larger when this one was filled.
  if (n == room && room > 0)
    read_burst_ = std::min(read_burst_ * 2, kMaxBurst);
  else if (n >= 0 && n < room / 2)
    read_burst_ = std::max(read_burst_ / 2, 1);
  // Only the in-place path counts the receive rate here; on_received counted the handler path.
  if (n > 0) {
    rate_count_received(rate_, n, options_ & kTcpRateLimited, false, false);
    on_receive_activity();
  }
  return n;
}

bool TcpSocket::may_read_descriptor() const {
  // The descriptor is read only when it is known readable, not rate-blocked, not a kSockZrt or
  // kSockZrt2 socket, open, not paused, and below its read-ahead limit.
  return has_flag(kSockReadable) && !has_flag(kSockReceiveBlocked) && !has_flag(kSockZrt | kSockZrt2) && fd() >= 0 &&
         !receive_paused_ && !read_ahead_reached();
}

void TcpSocket::read_from_descriptor() {
  for (;;) {
    // The per-processing budget (kReadBudget, set in process) lets other sockets run.
    // read_budget_spent_ makes process() request another turn while the socket stays readable.
    if (read_budget_ <= 0) {
      // Still readable: the socket is processed again on the next turn.
      read_budget_spent_ = true;
      return;
    }
    if (read_ahead_reached()) {
      // Readable still: process reads on once the protocol has taken some.
      update_interest();
      return;
    }
    // The socket keeps its readable flag but is marked receive-blocked, so update_interest asks
    // for no read events until the rate layer clears the block.
    if (rate_receive_exhausted(rate_)) {
      // Data is still waiting: the socket stays readable, so that the next
      // receive tick counts its demand and unblocks it.
      add_flags(kSockReceiveBlocked);
      update_interest();
      return;
    }
    // Each read asks for no more than the rate layer's current receive room.
    int64_t n = read_some(rate_receive_room(rate_));
    if (n < 0) {
      int err = static_cast<int>(-n);
      // EINTR retries at once. EAGAIN and EINPROGRESS just end the loop. Any other error goes to
      // on_error as a system error.
      if (err == EINTR) continue;
      clear_flags(kSockReadable);
      if (err != EAGAIN && err != EINPROGRESS) on_error(err, true);
      break;
    }
    read_budget_ -= std::max<int64_t>(n, 0);
    // End of stream: the state becomes remote-closed, both allowances are raised to at least
    // 65536, and the socket is marked writable so the queued reply can be flushed straight away.
    if (n == 0) {
      g_remote_closes++;
      if (state_ != kTcpClosed) set_state(kTcpRemoteClosed);
      rate_.receive_allowance = std::max<int64_t>(rate_.receive_allowance, 65536);
      rate_.send_allowance = std::max<int64_t>(rate_.send_allowance, 65536);
      add_flags(kSockWritable);
      flush_if_ready();
      break;
    }
    // With a byte limit set, a connection whose total received passes the limit is aborted.
    if ((rate_.flags & kRateByteLimit) && rate_.total_received > rate_.byte_limit) {
      on_error(kErrConnAborted, false, "Too many bytes received on socket");
      break;
    }
    if (error_ || fd() < 0 || state_ == kTcpClosed) break;
  }
  // Every exit except an exhausted budget or a reached read-ahead limit clears the readable flag,
  // leaving the socket to wait for the next read event.
  clear_flags(kSockReadable);
  update_interest();
}

// ---------------------------------------------------------------------------
// Sending

void TcpSocket::flush_if_ready() {
  // Nothing to send, or no descriptor and no carrier, returns. A remote-closed socket sends even
  // without the writable and active flags.
  if (send_q_.empty() || (fd() < 0 && !carrier_)) return;
  if (state_ == kTcpRemoteClosed || (has_flag(kSockWritable) && has_flag(kSockActive))) send_now();
}

void TcpSocket::send_now() {
  // A carried socket never writes itself: its carrier pulls bytes through copy_send_queue or the
  // peek functions.
  if (carrier_ || has_flag(kSockRelayed | kSockTunnelled)) {
    if (carrier_) carrier_->SendPending();  // the carrier pulls
    return;
  }
  while (true) {
    // An emptied queue tells the protocol it may write more.
    if (send_q_.empty()) {
      on_send_ready();
      return;
    }
    int64_t amount = static_cast<int64_t>(send_q_.size());
    // A rate-limited socket, or one with a fixed send rate, sends only what the allowance lets go;
    // with nothing allowed it waits for the next tick.
    if ((options_ & kTcpRateLimited) || rate_.fixed_send_rate) {
      amount = rate_allowed_send(rate_, amount);
      if (amount <= 0) return;
    }
    if (send_cap_ >= 0) amount = std::min<int64_t>(amount, send_cap_);
    // Example: with kTcpSmallWrites, a 500-byte amount becomes 80 plus a random 0 to 39, that is
    // 80 to 119 bytes.
    if ((options_ & kTcpSmallWrites) && amount > 80) amount = 80 + random_u32() % 40;
    struct iovec iov[kMaxGather];
    int count = 0;
    int64_t asked = 0;
    // Whole buffers are gathered until `amount` is covered, so `asked` can exceed `amount` by the
    // rest of the last buffer. Empty buffers are skipped.
    for (IoBuffer* b = send_q_.head(); b && count < gather_limit() && asked < amount; b = b->next) {
      if (b->unread() == 0) continue;
      iov[count].iov_base = b->data + b->pos;
      iov[count].iov_len = b->unread();
      asked += b->unread();
      count++;
    }
    if (!count) return;
    int64_t n;
    do {
      n = os_sendv(fd(), iov, count);
    } while (n == -EINTR);
    if (n < 0) {
      int err = static_cast<int>(-n);
      // Would-block clears writable and waits for a write event. A real error goes to on_error.
      if (err == EAGAIN || err == EINPROGRESS) {
        clear_flags(kSockWritable);
        if (has_flag(kSockReceiveBlocked)) clear_flags(kSockDirty);
        update_interest();
      } else {
        on_error(err, true);
      }
      return;
    }
    on_send_activity();
    // A short send means the system buffer is full, so writable is cleared and the loop stops
    // after on_sent.
    if (n < asked) clear_flags(kSockWritable);
    mark_dirty();
    on_sent(static_cast<uint64_t>(n));
    if (!has_flag(kSockWritable) || fd() < 0) {
      update_interest();
      return;
    }
  }
}

void TcpSocket::on_sent(uint64_t n) {
  // n is clamped to what is queued. The protocol hears it may write once the queue falls to the
  // low-water mark or below.
  n = std::min<uint64_t>(n, send_q_.size());
  send_q_.consume(n);
  rate_count_sent(rate_, static_cast<int64_t>(n), options_ & kTcpRateLimited, false,
                  has_flag(kSockRelayed | kSockTunnelled));
  if (send_q_.size() <= low_water_) on_send_ready();
}

// The rate layer works on this snapshot of the socket's counts and flags; apply_rate_view writes
// its decisions back. dirty and reregister start false so the layer can raise them.
bool TcpSocket::fill_rate_view(RateSocket* v) {
  v->rate = &rate_;
  v->queued = static_cast<int64_t>(send_q_.size());
  v->receive_backlog = static_cast<int64_t>(receive_backlog_);
  v->active = has_flag(kSockActive);
  v->connected = state_ > kTcpClosed;
  v->carried = has_flag(kSockRelayed | kSockTunnelled);
  v->writable = has_flag(kSockWritable);
  v->readable = has_flag(kSockReadable);
  v->receive_blocked = has_flag(kSockReceiveBlocked);
  v->dirty = false;
  v->reregister = false;
  v->rate_limited = (options_ & kTcpRateLimited) != 0;
  v->peer_is_lan = remote_addr_.is_lan();
  v->counts_in_rate_average = counts_in_rate_average();
  const int32_t kind = transport_of_socket_flags(flags());
  v->over_udp = transport_over_udp(kind);
  v->receive_window = transport_has_receive_window(kind);
  return true;
}

void TcpSocket::apply_rate_view(const RateSocket& v) {
  receive_backlog_ = static_cast<uint64_t>(v.receive_backlog);
  // The two receive flags are replaced by the view's values. Dirty is only ever added here, never
  // cleared.
  uint16_t f = flags() & static_cast<uint16_t>(~(kSockReadable | kSockReceiveBlocked));
  if (v.readable) f |= kSockReadable;
  if (v.receive_blocked) f |= kSockReceiveBlocked;
  if (v.dirty) f |= kSockDirty;
  set_flags(f);
  options_ = static_cast<uint8_t>(v.rate_limited ? (options_ | kTcpRateLimited) : (options_ & ~kTcpRateLimited));
  if (v.reregister) update_interest();
}

// Events the socket already knows about (readable, receive-blocked, writable) are not asked for
// again. An active socket whose peer closed also wants no more read events.
void TcpSocket::update_interest() {
  uint32_t mask = get_event_mask();
  // The connect bit matters only while a connect is under way.
  if (!connect_pending()) mask &= ~kEvConnect;
  if (has_flag(kSockReadable | kSockReceiveBlocked)) mask &= ~(kEvRead | kEvEof);
  if (has_flag(kSockWritable)) mask &= ~kEvWrite;
  bool want_read = (mask & (kEvRead | kEvEof | kEvConnect)) && !(has_flag(kSockActive) && state_ == kTcpRemoteClosed);
  bool want_write = (mask & (kEvWrite | kEvConnect)) != 0;
  set_interest(want_read, want_write);
  set_registered_mask(mask);
}

// ---------------------------------------------------------------------------
// Events and processing

void TcpSocket::on_event(uint32_t events) {
  // The connect bit completes a pending connect before the read and write bits are recorded, and
  // every event marks the socket dirty for processing.
  if (events & kEvConnect) on_connected();
  if (events & (kEvRead | kEvEof)) add_flags(kSockReadable);
  if (events & kEvWrite) add_flags(kSockWritable);
  mark_dirty();
}

void TcpSocket::on_connected() {
  // A connect that completes on a closed socket only lets process() see it and delete the socket.
  if (state_ == kTcpClosed) {
    mark_dirty();
    return;
  }
  // The connected state is next_state_ unless that is idle. connect_time_ turns from the start
  // tick into the elapsed ticks, at least 1; a connect finishing in the same tick gives 1.
  set_state(next_state_ == kTcpIdle ? kTcpConnected : next_state_);
  connect_time_ = std::max<uint32_t>(1, get_tick_count() - connect_time_);
  was_connected_ = true;
  add_flags(kSockActive | kSockDirty | kSockWritable);
  rate_count_sent(rate_, 64, false, true, false);
  rate_count_received(rate_, 64, false, true, false);
  on_connect();
}

void TcpSocket::on_error(int32_t code, bool, const char* message) {
  // An error during resolving or connecting resets the socket to next_state_, or to idle when that
  // target was connected. protocol_step_ moves to error_step_ so the protocol handles the error in
  // its next on_data.
  if (code == kErrConnReset) g_resets++;
  if (state_ >= kTcpResolving && state_ <= kTcpZrtConnecting)
    reset(false, next_state_ == kTcpConnected ? kTcpIdle : next_state_);
  if (message) log_debug(0x1, "TcpSocket[%p]: %s (%d)", this, message, code);
  mark_dirty();
  protocol_step_ = error_step_;
  error_ = code;
}

void TcpSocket::on_timeout() { on_error(kErrTimedOut); }

// Destroyable only when nothing holds the socket, and either it failed or its send queue has
// drained.
bool TcpSocket::may_be_destroyed() const { return hold_count_ <= 0 && (error_ || send_q_.empty()); }

void TcpSocket::pause_receiving(bool on) {
  qv_assert(network_lock_held());
  // Pausing only sets the flag. Resuming also marks dirty, tells a carrier, and wakes the network
  // thread so that reading starts again.
  if (receive_paused_ == on) return;
  receive_paused_ = on;
  if (on) return;
  mark_dirty();
  if (carrier_) carrier_->ReceiveResumed();
  network_wake(false);
}

bool TcpSocket::process() {
  // The read budget is renewed at the start of every processing.
  read_budget_ = kReadBudget;
  read_budget_spent_ = false;
  // A paused socket keeps its readable flag, so it wants no read events
  // until it resumes and reads.
  if (may_read_descriptor()) read_from_descriptor();
  bool first = true;
  bool aborted = false;
  for (;;) {
    // A pending error lets a socket still in a connecting state reach on_data once, on the first
    // pass only.
    bool error_pending = first && error_ > 0;
    first = false;
    if (state_ >= kTcpResolving && state_ <= kTcpZrtConnecting && !error_pending) break;
    // Returns true once the socket has deleted itself; the caller must not touch it afterwards.
    // This check is repeated after on_data, since the protocol may close the socket.
    if (state_ == kTcpClosed) {
      if (!may_be_destroyed()) break;
      delete this;
      return true;
    }
    bool progress = on_data();
    if (state_ == kTcpClosed) {
      if (!may_be_destroyed()) break;
      delete this;
      return true;
    }
    if (progress) continue;
    // A read that stopped at the read-ahead bound goes on now that the
    // protocol has taken what was queued.
    if (state_ != kTcpClosed && may_read_descriptor()) {
      uint64_t before = recv_q_.size();
      int32_t state_before = state_, error_before = error_;
      read_from_descriptor();
      if (recv_q_.size() != before || state_ != state_before || error_ != error_before) continue;
    }
    if (state_ != kTcpRemoteClosed) break;
    // A held socket, or one still sending without error, is left until it can close, except
    // kSockZrt and kSockZrt2 sockets.
    if ((hold_count_ > 0 || (!error_ && !send_q_.empty())) && !has_flag(kSockZrt | kSockZrt2)) break;
    // The peer is gone and the protocol has nothing more to do: the error
    // lets it close (once per processing, so a protocol that ignores it does
    // not spin here).
    if (aborted) break;
    aborted = true;
    on_error(kErrConnAborted);
  }
  // Leaving processing clears dirty, flushes, refreshes the event registrations and drops an
  // emptied head buffer. A budget that ran out while data is still readable requests another turn.
  clear_flags(kSockDirty);
  flush_if_ready();
  update_interest();
  recv_q_.drop_empty_head();
  if (read_budget_spent_ && has_flag(kSockReadable)) {
    mark_dirty();
    network_request_turn();
  }
  return false;
}

// ---------------------------------------------------------------------------
// Connection control

void TcpSocket::close(bool abortive) {
  // A connected descriptor that closes counts 64 bytes each way, as on_connected does when it
  // opens.
  bool had_descriptor = fd() >= 0;
  Socket::close(abortive);
  if (had_descriptor && was_connected_) {
    rate_count_sent(rate_, 64, false, true, false);
    rate_count_received(rate_, 64, false, true, false);
  }
  was_connected_ = false;
}

void TcpSocket::reset(bool abortive, int32_t new_state) {
  qv_assert(network_lock_held());
  // A lookup still under way would otherwise call back into a reset socket.
  if (state_ == kTcpResolving) dns_cancel_requests(this);
  close(abortive);
  recv_q_.clear();
  send_q_.clear();
  reserved_ = receive_backlog_ = 0;
  set_state(new_state);
  set_idle_countdown(0);
  // All flags are cleared and the rate-limited option is turned back on.
  set_flags(0);
  options_ |= kTcpRateLimited;
}

void TcpSocket::disconnect() {
  // Active and dirty are set again after the reset, so process() sees the closed state and deletes
  // the socket.
  reset(false, kTcpClosed);
  set_flags(kSockActive | kSockDirty);
}

void TcpSocket::close_when_sent() {
  clear_owner_cell();
  // With bytes still queued, the socket becomes closed but stays alive. flush_if_ready keeps
  // sending, and process() deletes it once may_be_destroyed finds the queue empty.
  if (send_q_.empty()) {
    disconnect();
    return;
  }
  set_state(kTcpClosed);
  mark_dirty();
}

// Only an idle socket may take a descriptor. It becomes connected at once and counts 128 bytes
// received and 64 sent.
void TcpSocket::attach(int fd) {
  qv_assert(network_lock_held());
  qv_assert(state_ == kTcpIdle);
  set_descriptor(fd);
  set_flags(kSockActive | kSockDirty);
  set_state(kTcpConnected);
  was_connected_ = true;
  rate_count_received(rate_, 128, false, true, false);
  rate_count_sent(rate_, 64, false, true, false);
  update_interest();
}

void TcpSocket::take_over(TcpSocket& source) {
  qv_assert(network_lock_held());
  qv_assert(!connect_pending() && !source.connect_pending());
  // The source's flags are copied first. The descriptor's event registrations are then removed
  // from the source before this socket takes the descriptor.
  set_flags(source.flags());
  int fd = source.fd();
  if (fd >= 0) {
    // The descriptor moves with its registrations, now pointing here.
    source.set_interest(false, false);
    kev_forget_socket_events(&source);
    source.set_descriptor(-1);
    set_descriptor(fd);
  }
  state_ = source.state_;
  recv_q_.take_all(source.recv_q_);
  reserved_ = source.reserved_;
  receive_backlog_ = source.receive_backlog_;
  send_q_.take_all(source.send_q_);
  // Only the rate-limited and outgoing bits come from the source; every other option bit of this
  // socket stays.
  options_ = static_cast<uint8_t>((options_ & ~(kTcpRateLimited | kTcpOutgoing)) |
                                  (source.options_ & (kTcpRateLimited | kTcpOutgoing)));
  detection_mode_ = source.detection_mode_;
  handler_ = std::move(source.handler_);
  carrier_ = std::move(source.carrier_);
  // The carrier is told its new socket, so its deliveries reach this one.
  if (carrier_) carrier_->set_socket(this);
  remote_addr_ = source.remote_addr_;
  connect_time_ = source.connect_time_;
  was_connected_ = source.was_connected_;
  // The source is left closed, empty and active with nothing to send, so that processing can
  // delete it once it is free of holds.
  source.was_connected_ = false;
  source.reserved_ = source.receive_backlog_ = 0;
  source.state_ = kTcpClosed;
  source.set_flags(kSockActive);
  mark_dirty();
  update_interest();
  if (state_ == kTcpConnected) on_connect();
}

void TcpSocket::set_diffserv(int32_t code_point) {
  if (code_point == -1 || fd() < 0) return;
  // Example: code point 0x25 becomes (0x05 | 0x30) = 0x35. -1 or a missing descriptor leaves the
  // option unset.
  os_set_tos(fd(), (code_point & 0x0F) | 0x30);
}

void TcpSocket::set_nodelay(bool on) {
  if (fd() >= 0) os_set_nodelay(fd(), on);
}

SockAddr TcpSocket::get_peer_addr() const {
  // A carried socket asks its carrier. A socket with no descriptor, or whose query fails, gets
  // SockAddr::any().
  if (carrier_) return carrier_->GetRemoteAddr();
  struct sockaddr_storage ss;
  if (fd() < 0 || os_peer_address(fd(), &ss) != 0) return SockAddr::any();
  return SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

const char* TcpSocket::get_encryption_name() const { return handler_ ? handler_->GetName() : "None"; }

void TcpSocket::set_encryption_handler(std::unique_ptr<EncryptHandler> handler) { handler_ = std::move(handler); }

void TcpSocket::set_pending_handler(std::unique_ptr<EncryptHandler> handler) { pending_handler_ = std::move(handler); }

// Each move happens only when the slot it moves from is filled; an empty slot leaves both
// untouched.
void TcpSocket::park_handler() {
  if (handler_) pending_handler_ = std::move(handler_);
}

void TcpSocket::install_pending_handler() {
  if (pending_handler_) handler_ = std::move(pending_handler_);
}

// ---------------------------------------------------------------------------
// Carriers

void TcpSocket::attach_carrier(std::unique_ptr<VirtualSocket> carrier, uint16_t transport_flag) {
  // Only an idle socket may take a carrier. It is connected at once, and the remote address comes
  // from the carrier, or is SockAddr::any() when the carrier is null.
  qv_assert(network_lock_held());
  qv_assert(state_ == kTcpIdle);
  carrier_ = std::move(carrier);
  set_flags(static_cast<uint16_t>(transport_flag | kSockActive | kSockDirty | kSockWritable));
  set_state(kTcpConnected);
  remote_addr_ = carrier_ ? carrier_->GetRemoteAddr() : SockAddr::any();
}

void TcpSocket::set_connecting_carrier(std::unique_ptr<VirtualSocket> carrier) {
  qv_assert(network_lock_held());
  carrier_ = std::move(carrier);
}

void TcpSocket::on_carrier_event(int event) {
  qv_assert(network_lock_held());
  switch (event) {
    case 0:
      // Only a connection waiting for the far end's accept connects: an
      // accept the far end repeats, or sends for a channel it opened
      // itself, changes nothing.
      if (state_ != kTcpTunnelConnecting && state_ != kTcpRelayConnecting) {
        if (state_ == kTcpClosed) mark_dirty();
        return;
      }
      set_state(kTcpConnected);
      connect_time_ = std::max<uint32_t>(1, get_tick_count() - connect_time_);
      on_connect();
      add_flags(kSockActive | kSockDirty | kSockWritable);
      break;
    case 1:
      // On a carrier close the unsent bytes are dropped. What was received can still be read in
      // the remote-closed state.
      send_q_.clear();
      mark_dirty();
      if (state_ != kTcpClosed) set_state(kTcpRemoteClosed);
      break;
    default: assert_failed(__FILE__, __LINE__); return;
  }
  // The carrier runs inside another socket's processing, which may already
  // have passed this one in the current turn.
  network_request_turn();
}

// Everything the peek let through counts as sent, so the send rate and the low-water call follow.
size_t TcpSocket::copy_send_queue(uint8_t* out, size_t most) {
  size_t n = peek_send_queue(out, most);
  if (n) consume_sent(n);
  return n;
}

size_t TcpSocket::peek_send_queue(uint8_t* out, size_t most) const {
  // Example: 4000 bytes queued, most 1500 and an allowance of 1000 give 1000 bytes. A negative
  // allowance is treated as 0.
  size_t n = static_cast<size_t>(std::min<uint64_t>(most, send_q_.size()));
  // A carrier takes only what the send allowance lets go now, as a write to
  // a descriptor would.
  if (n && ((options_ & kTcpRateLimited) || rate_.fixed_send_rate))
    n = static_cast<size_t>(std::max<int64_t>(0, rate_allowed_send(rate_, static_cast<int64_t>(n))));
  if (n) send_q_.peek(out, n);
  return n;
}

size_t TcpSocket::peek_send_pieces(struct iovec* out, size_t most_pieces, size_t* pieces) const {
  size_t n = static_cast<size_t>(send_q_.size());
  if (n && ((options_ & kTcpRateLimited) || rate_.fixed_send_rate))
    n = static_cast<size_t>(std::max<int64_t>(0, rate_allowed_send(rate_, static_cast<int64_t>(n))));
  size_t total = 0, count = 0;
  // Pieces point into the queue's own buffers, so they stay valid only until the queue is
  // consumed. The last piece is trimmed to the allowance.
  for (IoBuffer* b = send_q_.head(); b && total < n && count < most_pieces; b = b->next) {
    size_t k = std::min<size_t>(n - total, b->unread());
    if (k == 0) continue;
    out[count].iov_base = b->data + b->pos;
    out[count].iov_len = k;
    count++;
    total += k;
  }
  *pieces = count;
  return total;
}

// Counts as send activity before the queue shrinks, so one call records both the activity and the
// sent bytes.
void TcpSocket::consume_sent(size_t n) {
  on_send_activity();
  on_sent(n);
}
