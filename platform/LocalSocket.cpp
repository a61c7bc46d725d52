// Unix-domain stream sockets of one user (see LocalSocket.h).
#include "platform/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool make_address(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path must leave room for the terminating zero byte, which the memset already provides; an
  // empty path is rejected too.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Waits until the descriptor is ready for `events`; 0, ETIMEDOUT or an error.
int wait_for(int fd, short events, int wait_ms) {
  pollfd p = {fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, wait_ms);
    // Any event counts as ready, including hangup or error, so the caller's following recv or send
    // reports what happened.
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    // An interrupted poll is retried with the same wait_ms.
    if (errno != EINTR) return errno;
  }
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// What is left of the time until the deadline (0 once it has passed).
int left_ms(int64_t deadline) {
  int64_t left = deadline - now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

uint32_t local_user_id() { return static_cast<uint32_t>(geteuid()); }

std::string local_socket_folder(const std::string& storage_folder) {
  auto trimmed = [](std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only when absolute; trailing slashes are trimmed, so "/tmp/x//"
  // gives "/tmp/x/qvsync".
  if (runtime && runtime[0] == '/') return trimmed(runtime) + "/qvsync";
  return trimmed(storage_folder) + "/run";
}

int local_private_folder(const std::string& path) {
  // An existing folder is accepted, then checked with lstat so a symlink fails S_ISDIR; it must
  // belong to the effective user and grant nothing to group or others, otherwise EPERM.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EPERM;
  return 0;
}

int local_listen(const std::string& path, int* fd) {
  *fd = -1;
  sockaddr_un addr;
  if (!make_address(path, &addr)) return ENAMETOOLONG;
  struct stat st;
  // A leftover socket file at the path is removed so bind can succeed; any other kind of file is
  // left in place and EEXIST returned.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;
    if (unlink(path.c_str()) != 0) return errno;
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  // The folder is private already; the socket's own mode is a second
  // fence (the process umask is left alone: other threads create files).
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(s, 8) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  *fd = s;
  return 0;
}

int local_accept(int listen_fd, int stop_fd, int* out, uint32_t* peer_uid) {
  *out = -1;
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // With no stop descriptor only the listener is polled, and the wait has no timeout.
    int r = poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A wake wins over a pending connection; the stop byte is never read, so every later call also
    // returns ECANCELED.
    if (stop_fd >= 0 && p[1].revents) return ECANCELED;
    if (!p[0].revents) continue;
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // These errors concern one connection attempt or a spurious wake, so the loop waits again.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return errno;
    }
    // The peer's user id comes from the kernel's credentials; if it cannot be read the connection
    // is closed rather than returned unidentified.
    int e = local_peer_uid(c, peer_uid);
    if (e != 0) {
      close(c);
      return e;
    }
    *out = c;
    return 0;
  }
}

int local_wait_readable(const int* fds, int count, int wait_ms, bool* ready) {
  pollfd p[64];
  // At most 64 descriptors fit the fixed array; on timeout ready holds all false and ETIMEDOUT is
  // returned.
  if (count < 0 || count > 64) return EINVAL;
  for (int i = 0; i < count; i++) p[i] = {fds[i], POLLIN, 0};
  for (;;) {
    int r = poll(p, static_cast<nfds_t>(count), wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    for (int i = 0; i < count; i++) ready[i] = p[i].revents != 0;
    return r == 0 ? ETIMEDOUT : 0;
  }
}

int local_accept_now(int listen_fd, int* out, uint32_t* peer_uid) {
  *out = -1;
  // The listener is not waited on: with nothing pending accept4 fails and its errno, such as
  // EAGAIN, is returned.
  int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return errno;
  int e = local_peer_uid(c, peer_uid);
  if (e != 0) {
    close(c);
    return e;
  }
  *out = c;
  return 0;
}

int64_t local_read_some(int fd, void* buffer, size_t size) {
  for (;;) {
    // The result is the byte count, 0 at end of stream, or a negative errno such as -EAGAIN when
    // nothing is waiting.
    ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int local_connect(const std::string& path, int* fd) {
  *fd = -1;
  sockaddr_un addr;
  if (!make_address(path, &addr)) return ENAMETOOLONG;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  *fd = s;
  return 0;
}

int local_peer_uid(int fd, uint32_t* uid) {
  ucred cred;
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return errno;
  *uid = static_cast<uint32_t>(cred.uid);
  return 0;
}

int local_read_all(int fd, size_t max, int wait_ms, std::string* out) {
  out->clear();
  char buffer[4096];
  // One deadline covers the whole read; each wait gets only the time left, and once it has passed
  // a poll of 0 ms yields ETIMEDOUT unless data is already there.
  const int64_t deadline = now_ms() + wait_ms;
  for (;;) {
    if (int e = wait_for(fd, POLLIN, left_ms(deadline))) return e;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    // Success comes only when the peer ends its writing; out then holds everything received.
    if (n == 0) return 0;
    // With max 10, 8 bytes held and 4 arriving, EMSGSIZE is returned and out keeps the 8.
    if (out->size() + static_cast<size_t>(n) > max) return EMSGSIZE;
    out->append(buffer, static_cast<size_t>(n));
  }
}

int local_write_all(int fd, const void* bytes, size_t length, int wait_ms) {
  const char* p = static_cast<const char*>(bytes);
  const int64_t deadline = now_ms() + wait_ms;
  while (length > 0) {
    if (int e = wait_for(fd, POLLOUT, left_ms(deadline))) return e;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE signal.
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Closing only the write half lets the peer's local_read_all see end of stream while this side can
// still read the reply.
void local_end_writing(int fd) { shutdown(fd, SHUT_WR); }

void local_shut_down(int fd) { shutdown(fd, SHUT_RDWR); }

void local_close(int fd) {
  if (fd >= 0) close(fd);
}

int local_listener_open(LocalListener* listener, const std::string& folder, const std::string& path) {
  if (int e = local_private_folder(folder)) return e;
  if (int e = local_listen(path, &listener->fd)) return e;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    close(listener->fd);
    listener->fd = -1;
    return e;
  }
  listener->stop_read = fds[0];
  listener->stop_write = fds[1];
  listener->path = path;
  return 0;
}

// The byte makes the stop descriptor readable, ending a waiting local_accept with ECANCELED.
void local_listener_wake(const LocalListener& listener) {
  char b = 1;
  ssize_t n = write(listener.stop_write, &b, 1);
  (void)n;
}

void local_listener_close(LocalListener* listener) {
  for (int* fd : {&listener->fd, &listener->stop_read, &listener->stop_write}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // Every descriptor is reset to -1 and the path cleared, so closing the listener twice is
  // harmless.
  if (!listener->path.empty()) unlink(listener->path.c_str());
  listener->path.clear();
}
