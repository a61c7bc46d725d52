// The kqueue-style poller over epoll (see Poller.h): one epoll entry per
// descriptor holding the union of its two registrations, level-triggered;
// a one-shot registration is dropped from the union when it has fired.
#include "platform/Poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SocketOps.h"

namespace {

uint32_t mask_for(uint8_t installed) {
  uint32_t m = 0;
  if (installed & 1) m |= EPOLLIN | EPOLLRDHUP;
  if (installed & 2) m |= EPOLLOUT;
  return m;
}

}  // namespace

int Poller::open() {
  close();
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  return epfd_ < 0 ? errno : 0;
}

void Poller::close() {
  if (epfd_ >= 0) ::close(epfd_);
  epfd_ = -1;
  entries_.clear();
}

int Poller::sync(int fd, Entry& e, bool force) {
  uint32_t want = mask_for(e.installed);
  if (want == e.mask && !force) return 0;
  struct epoll_event ev = {};
  ev.events = want;
  ev.data.fd = fd;
  int rc = 0;
  if (want == 0) {
    // A descriptor kept with an empty mask would still report hang-ups.
    rc = epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = 0;
  } else if (e.mask == 0) {
    rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    // The descriptor number was reused without a forget: take it over.
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  } else {
    // Also when forced: a number closed and reused meanwhile is no longer in
    // the system queue, and is added again.
    rc = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }
  if (rc != 0) {
    int err = errno;
    e.installed = 0;
    e.mask = 0;
    return err;
  }
  e.mask = want;
  return 0;
}

int Poller::add(int fd, int filter, void* udata, bool oneshot) {
  if (epfd_ < 0) return EBADF;
  if (fd < 0 || (filter != kPollRead && filter != kPollWrite)) return EINVAL;
  if (static_cast<size_t>(fd) >= entries_.size()) entries_.resize(static_cast<size_t>(fd) + 1);
  Entry& e = entries_[static_cast<size_t>(fd)];
  uint8_t bit = static_cast<uint8_t>(1u << filter);
  e.udata[filter] = udata;
  e.installed |= bit;
  if (oneshot)
    e.oneshot |= bit;
  else
    e.oneshot &= static_cast<uint8_t>(~bit);
  // Always told to the system: the descriptor number may have been closed
  // and reused since (the system queue then forgot it by itself).
  return sync(fd, e, true);
}

int Poller::remove(int fd, int filter) {
  if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) return ENOENT;
  if (filter != kPollRead && filter != kPollWrite) return EINVAL;
  Entry& e = entries_[static_cast<size_t>(fd)];
  uint8_t bit = static_cast<uint8_t>(1u << filter);
  if (!(e.installed & bit)) return ENOENT;
  e.installed &= static_cast<uint8_t>(~bit);
  e.udata[filter] = nullptr;
  return epfd_ < 0 ? 0 : sync(fd, e, false);
}

void Poller::forget(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) return;
  Entry& e = entries_[static_cast<size_t>(fd)];
  e.installed = 0;
  e.udata[0] = e.udata[1] = nullptr;
  if (epfd_ >= 0) sync(fd, e, false);
  e = Entry();
}

bool Poller::is_installed(int fd, int filter) const {
  if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) return false;
  return (entries_[static_cast<size_t>(fd)].installed >> filter) & 1;
}

int Poller::wait(PollEvent* out, int max, int timeout_ms) {
  int n = wait_system(max, timeout_ms);
  return n <= 0 ? n : collect(out, max);
}

int Poller::wait_system(int max, int timeout_ms) {
  raw_count_ = 0;
  if (epfd_ < 0) return -EBADF;
  if (max < 2) return -EINVAL;
  int room = max / 2;
  raw_.resize(sizeof(struct epoll_event) * static_cast<size_t>(room));
  auto* evs = reinterpret_cast<struct epoll_event*>(raw_.data());
  int n = epoll_wait(epfd_, evs, room, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -errno;
  raw_count_ = n;
  return n;
}

int Poller::collect(PollEvent* out, int max) {
  // Registrations may have changed since the wait returned: each record is
  // read against the registrations as they are now.
  int n = raw_count_;
  raw_count_ = 0;
  if (n > max / 2) n = max / 2;
  const auto* evs = reinterpret_cast<const struct epoll_event*>(raw_.data());
  int count = 0;
  for (int i = 0; i < n; i++) {
    int fd = evs[i].data.fd;
    uint32_t bits = evs[i].events;
    if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) continue;
    Entry& e = entries_[static_cast<size_t>(fd)];
    bool hangup = bits & EPOLLHUP;
    bool failed = bits & EPOLLERR;
    int error = failed ? os_socket_error(fd) : 0;
    bool fire_read = (e.installed & 1) && (bits & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR));
    bool fire_write = (e.installed & 2) && (bits & (EPOLLOUT | EPOLLHUP | EPOLLERR));
    if (fire_read) {
      PollEvent& ev = out[count++];
      ev = PollEvent();
      ev.fd = fd;
      ev.filter = kPollRead;
      ev.eof = hangup || failed || (bits & EPOLLRDHUP);
      ev.error = error;
      ev.pending = ev.eof ? os_bytes_readable(fd) : -1;
      ev.udata = e.udata[kPollRead];
    }
    if (fire_write) {
      PollEvent& ev = out[count++];
      ev = PollEvent();
      ev.fd = fd;
      ev.filter = kPollWrite;
      ev.eof = hangup || failed;
      ev.error = error;
      ev.udata = e.udata[kPollWrite];
    }
    uint8_t fired = static_cast<uint8_t>((fire_read ? 1 : 0) | (fire_write ? 2 : 0));
    if (fired & e.oneshot) {
      e.installed &= static_cast<uint8_t>(~(fired & e.oneshot));
      sync(fd, e, false);
    }
  }
  return count;
}
