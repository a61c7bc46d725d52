// One HTTP exchange with a router (see UpnpFetchSocket.h).
#include "net/UpnpFetchSocket.h"

#include <sys/socket.h>

#include <cerrno>

#include "foundation/SockAddr.h"
#include "platform/SocketOps.h"

// Error code of a reply the reader refused (too large, cut short).
constexpr int32_t kErrReplyRefused = 0x70000002;

// A connect answering EINPROGRESS counts as started, and its outcome arrives through on_event. On
// any failure the caller still owns the socket.
bool UpnpFetchSocket::Start(uint32_t ip, uint16_t port, std::string request, uint16_t idle_seconds, int32_t* error) {
  request_ = std::move(request);
  int fd = -1;
  if ((*error = os_socket(kOsFamilyV4, true, &fd)) != 0) return false;
  set_descriptor(fd);
  network_count_descriptor(1);
  sockaddr_storage to;
  uint32_t length = SockAddr::from_ip4(ip, port).to_sockaddr(&to);
  int err = os_connect(fd, reinterpret_cast<sockaddr*>(&to), length);
  if (err != 0 && err != EINPROGRESS) {
    *error = err;
    return false;
  }
  // Interest is in writing only, so the first writable event settles the connect and starts the
  // send.
  connecting_ = true;
  set_idle_countdown(idle_seconds);
  set_interest(false, true);
  return true;
}

// Finishing with error 0 still closes the socket and marks it dirty. process then deletes it
// without calling the owner.
void UpnpFetchSocket::Abandon() {
  abandoned_ = true;
  Finish(0);
}

void UpnpFetchSocket::Finish(int32_t error) {
  // Only the first finish counts, so a later time-out or error cannot replace the result.
  if (finished_) return;
  finished_ = true;
  error_ = error;
  set_idle_countdown(0);
  close(false);
  mark_dirty();
}

void UpnpFetchSocket::on_timeout() { Finish(kErrTimedOut); }

void UpnpFetchSocket::SendSome() {
  // Sends until the whole request is out or the socket would block, and a partial send only
  // advances sent_. Once everything is sent, interest turns to reading.
  while (sent_ < request_.size()) {
    int64_t n = os_send(fd(), request_.data() + sent_, request_.size() - sent_);
    if (n < 0) {
      if (-n == EAGAIN || -n == EWOULDBLOCK) return;
      Finish(static_cast<int32_t>(-n));
      return;
    }
    sent_ += static_cast<size_t>(n);
  }
  set_interest(true, false);
}

void UpnpFetchSocket::ReadSome() {
  char bytes[4096];
  for (;;) {
    int64_t n = os_recv(fd(), bytes, sizeof bytes);
    if (n < 0) {
      // Would-block ends this round of reading, and any other error finishes with its code.
      if (-n != EAGAIN && -n != EWOULDBLOCK) Finish(static_cast<int32_t>(-n));
      return;
    }
    // A zero-length read means the router closed, and Closed decides whether that completes the
    // reply.
    UpnpHttpReply::State state = n == 0 ? reply_.Closed() : reply_.Take(bytes, static_cast<size_t>(n));
    if (state == UpnpHttpReply::kDone) return Finish(0);
    if (state == UpnpHttpReply::kRefused) return Finish(kErrReplyRefused);
  }
}

void UpnpFetchSocket::on_event(uint32_t events) {
  if (finished_ || fd() < 0) return;
  // While connecting, only a write, connect or end event settles the connect. Its result is then
  // read from the socket's pending error.
  if (connecting_) {
    if (!(events & (kEvWrite | kEvConnect | kEvEof))) return;
    connecting_ = false;
    if (int err = os_socket_error(fd())) return Finish(err);
  }
  // The reply is read only after the whole request has been sent.
  if (sent_ < request_.size()) return SendSome();
  if (events & (kEvRead | kEvEof)) ReadSome();
}

// Runs once mark_dirty has flagged the socket. The socket deletes itself after done_ returns, so
// the owner must not use the pointer afterwards.
bool UpnpFetchSocket::process() {
  clear_flags(kSockDirty);
  if (!finished_) return false;
  if (!abandoned_) done_(owner_, this, error_, reply_.body());
  delete this;
  return true;
}
