// The socket base: table membership, descriptor, registrations, listening
// (see Socket.h).
#include "net/Socket.h"

#include <sys/socket.h>

#include <atomic>

#include "foundation/RefusalLog.h"
#include "foundation/qvlog.h"
#include "net/kevhandler.h"
#include "net/network.h"
#include "platform/Poller.h"
#include "platform/SocketOps.h"

namespace {

// Counts descriptors opened through this file: socket creation and accept add one, and each close
// subtracts one. It is atomic, so network_open_descriptors() reads it without the lock.
std::atomic<int64_t> g_open_descriptors{0};

// One descriptor kept for listeners that run out (network lock).
int g_spare_descriptor = -1;
RefusalLog g_no_descriptor("Listener: a connection closed at once, the process has no descriptor left");

// Out of descriptors, a listener stays readable with the connection it
// cannot take: the spare makes room to take it and close it, so the
// connection ends and the network thread does not spin on the listener.
void shed_one_connection(int listener) {
  // Without a spare there is no free slot, and the pending connection stays queued on the
  // listener.
  if (g_spare_descriptor < 0) return;
  // Closing the spare frees exactly one slot, which the accept below uses. That connection is
  // closed at once (abortive), and the spare is then opened again.
  os_close_socket(g_spare_descriptor, false);
  struct sockaddr_storage ss;
  int fd = -1;
  if (os_accept(listener, &ss, &fd) == 0) os_close_socket(fd, true);
  g_spare_descriptor = os_open_spare_descriptor();
  g_no_descriptor.Refuse();
}

}  // namespace

int64_t network_open_descriptors() { return g_open_descriptors.load(); }

void network_count_descriptor(int delta) { g_open_descriptors += delta; }

// reg_[0] is always the read registration and reg_[1] the write one; set_interest() pairs want[i]
// with reg_[i] by that order.
Socket::Socket() {
  NetworkLock lock;
  reg_[0].filter = kPollRead;
  reg_[1].filter = kPollWrite;
  reg_[0].socket = reg_[1].socket = this;
  socket_table_add(this);
}

Socket::~Socket() {
  NetworkLock lock;
  // Registrations go before the descriptor is closed, and the socket leaves the table last.
  for (SocketRegistration& r : reg_) kev_remove(r);
  kev_forget_socket_events(this);
  if (fd_ >= 0) {
    kev_forget(fd_);
    os_close_socket(fd_, false);
    network_count_descriptor(-1);
    fd_ = -1;
  }
  // Nulls the pointer the owner keeps to this socket, so it does not go on pointing at a destroyed
  // object.
  clear_owner_cell();
  socket_table_remove(this);
}

void Socket::on_error(int32_t, bool, const char*) {}

bool Socket::process() {
  clear_flags(kSockDirty);
  return false;
}

void Socket::clear_owner_cell() {
  if (owner_cell_) *owner_cell_ = nullptr;
  owner_cell_ = nullptr;
}

// Does not close a previous descriptor. Every registration starts out uninstalled, so interest
// must be set again afterwards.
void Socket::set_descriptor(int fd) {
  fd_ = fd;
  for (SocketRegistration& r : reg_) {
    r.fd = fd;
    r.installed = r.suspended = r.wanted = false;
  }
  registered_mask_ = 0;
}

// Unlike the destructor, the socket stays in the table, marked inactive. A second call finds fd_
// at -1 and only clears the registrations again.
void Socket::close(bool abortive) {
  for (SocketRegistration& r : reg_) {
    kev_remove(r);
    r.wanted = r.suspended = false;
  }
  registered_mask_ = 0;
  kev_forget_socket_events(this);
  if (fd_ >= 0) {
    kev_forget(fd_);
    os_close_socket(fd_, abortive);
    network_count_descriptor(-1);
  }
  fd_ = -1;
  for (SocketRegistration& r : reg_) r.fd = -1;
  clear_flags(kSockActive);
}

// The wanted state is kept even without a descriptor, so reinstall_interest() can install it
// later.
void Socket::set_interest(bool want_read, bool want_write) {
  const bool want[2] = {want_read, want_write};
  for (int i = 0; i < 2; i++) {
    SocketRegistration& r = reg_[i];
    r.wanted = want[i];
    if (r.fd < 0) continue;
    if (want[i] && !r.installed)
      kev_install(r);
    else if (!want[i] && r.installed)
      kev_remove(r);
  }
}

// Treats every registration as gone from the poller and installs again only those still wanted
// that have a descriptor.
void Socket::reinstall_interest() {
  for (SocketRegistration& r : reg_) {
    r.installed = false;
    r.suspended = false;
    if (r.wanted && r.fd >= 0) kev_install(r);
  }
}

void Socket::enable_keepalive(int seconds) {
  if (fd_ < 0) return;
  if (int err = os_set_keepalive(fd_, true)) {
    log_error("Socket::enable_keepalive() can't enable TCP keepalive: %d", err);
    return;
  }
  // The interval is tried only after keepalive itself was enabled.
  if (int err = os_set_keepalive_interval(fd_, seconds))
    log_error("Socket::enable_keepalive() can't set TCP keepalive interval: %d", err);
}

SockAddr Socket::get_local_addr() const {
  struct sockaddr_storage ss;
  // With no descriptor or a failed query, the result is any(), which listening_port() turns into
  // -1.
  if (fd_ < 0 || os_local_address(fd_, &ss) != 0) return SockAddr::any();
  return SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

// Returns 0 with the descriptor in *out, or an error code with *out at -1. The descriptor counts
// from creation, and fail() undoes the count.
int Socket::open_listener(const SockAddr& address, bool any_port_when_taken, const void* owner, int* out) {
  *out = -1;
  int fd = -1;
  int err = os_socket(address.is_v4() ? kOsFamilyV4 : kOsFamilyV6, true, &fd);
  if (err) {
    log_error("Can't create listening socket for %A - %d %s", &address, err, get_error_text(err));
    return err;
  }
  network_count_descriptor(1);
  auto fail = [&](int code) {
    kev_forget(fd);
    os_close_socket(fd, false);
    network_count_descriptor(-1);
    return code;
  };
  // A failure here is only logged; binding is still tried.
  if ((err = os_set_reuse_addr(fd)) != 0)
    log_error("Can't make socket %d to reuse addr - %d %s", fd, err, get_error_text(err));
  SockAddr at = address.is_v4() ? address.to_v4() : address;
  struct sockaddr_storage ss;
  uint32_t len = at.to_sockaddr(&ss);
  err = os_bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // With the port taken, it binds again to port 0 so the system picks one; listening_port() then
  // reports that port.
  if (err == kErrAddrInUse && any_port_when_taken) {
    at.port = 0;
    len = at.to_sockaddr(&ss);
    err = os_bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (err) {
    log_error("Can't bind listening socket %d to IP %A - %d %s", fd, &at, err, get_error_text(err));
    return fail(err);
  }
  log_debug(0x10, "Socket[%p][%d] bound listening socket %d to IP %A", owner, fd, fd, &at);
  if ((err = os_listen(fd, os_listen_backlog())) != 0) {
    log_error("Can't listen on socket %d - %d %s", fd, err, get_error_text(err));
    return fail(err);
  }
  // The spare is reserved the first time any listener opens.
  if (g_spare_descriptor < 0) g_spare_descriptor = os_open_spare_descriptor();
  *out = fd;
  return 0;
}

bool Socket::listen_on(const SockAddr& address) {
  qv_assert(network_lock_held());
  int fd = -1;
  if (open_listener(address, true, this, &fd) != 0) return false;
  // The new listener is opened before the old descriptor is closed, so a failed bind leaves the
  // old one in place.
  if (fd_ >= 0) close(false);
  set_descriptor(fd);
  // Clears every flag, including kSockActive. The listener starts with no read or write interest.
  flags_ = 0;
  set_interest(false, false);
  return true;
}

int Socket::listening_port() const {
  if (fd_ < 0) return -1;
  SockAddr a = get_local_addr();
  return a == SockAddr::any() ? -1 : a.port;
}

int Socket::accept(SockAddr* remote) {
  if (fd_ < 0) return -1;
  struct sockaddr_storage ss;
  int out = -1;
  if (int err = os_accept(fd_, &ss, &out)) {
    // Any accept error gives -1; only running out of descriptors sheds the waiting connection.
    if (os_out_of_descriptors(err)) shed_one_connection(fd_);
    return -1;
  }
  // The accepted descriptor is counted here and belongs to the caller from now on.
  network_count_descriptor(1);
  if (remote) *remote = SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  return out;
}
