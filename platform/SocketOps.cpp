// Socket system calls over the Linux socket API (see SocketOps.h).
#include "platform/SocketOps.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// One translation between the code's own error number and the host errno it stands for. The two
// lookups below each search one column of kErrorPairs.
struct ErrorPair {
  int code;
  int native;
};

// Only these six numbers are translated. A number that is not in the column being searched comes
// back unchanged.
constexpr ErrorPair kErrorPairs[] = {
    {kErrAddrInUse, EADDRINUSE}, {kErrNetUnreach, ENETUNREACH}, {kErrConnAborted, ECONNABORTED},
    {kErrConnReset, ECONNRESET}, {kErrTimedOut, ETIMEDOUT},     {kErrConnRefused, ECONNREFUSED},
};

// Must run right after the failing call, before anything else can overwrite errno.
int last_error() { return os_error_code(errno); }

// Every integer option goes through here. setsockopt takes the value by address and size, so a
// bool argument arrives as 0 or 1. Returns 0 or the translated error.
int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : last_error();
}

}  // namespace

// A linear search of the six pairs. For example, ECONNREFUSED becomes 61, while EAGAIN, which is
// not in the table, comes back as the host's own value.
int os_error_code(int native_errno) {
  for (const ErrorPair& p : kErrorPairs)
    if (p.native == native_errno) return p.code;
  return native_errno;
}

// The inverse of os_error_code. A code that is not in the table is taken to be a host errno
// already.
int os_native_errno(int code) {
  for (const ErrorPair& p : kErrorPairs)
    if (p.code == code) return p.native;
  return code;
}

// *fd is set to -1 first, so a failure never leaves a stale descriptor with the caller.
int os_socket(int family, bool stream, int* fd) {
  *fd = -1;
  // The code's family numbers are mapped to AF_INET and AF_INET6 explicitly rather than passed
  // through. Any other number leaves domain at -1.
  int domain = family == kOsFamilyV4 ? AF_INET : family == kOsFamilyV6 ? AF_INET6 : -1;
  if (domain < 0) return EAFNOSUPPORT;
  // The non-blocking and close-on-exec flags are set in the same call that creates the socket,
  // with no separate fcntl step.
  int s = socket(domain, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return last_error();
  // If the IPv6-only option cannot be set, the new socket is closed. The caller therefore owns a
  // descriptor only when 0 is returned.
  if (domain == AF_INET6) {
    int err = set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (err) {
      close(s);
      return err;
    }
  }
  *fd = s;
  return 0;
}

int os_socketpair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return last_error();
  return 0;
}

// On these non-blocking sockets this usually answers EINPROGRESS. The outcome is read later
// through os_socket_error.
int os_connect(int fd, const struct sockaddr* addr, uint32_t len) {
  return connect(fd, addr, len) == 0 ? 0 : last_error();
}

int os_bind(int fd, const struct sockaddr* addr, uint32_t len) { return bind(fd, addr, len) == 0 ? 0 : last_error(); }

int os_listen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : last_error(); }

int os_listen_backlog() { return SOMAXCONN; }

bool os_out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Read-only on /dev/null, only to hold a descriptor slot. O_CLOEXEC keeps it out of child
// processes.
int os_open_spare_descriptor() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// len starts at the full storage size. On failure accept4 returns -1, and that value is what lands
// in *out.
int os_accept(int fd, struct sockaddr_storage* peer, int* out) {
  socklen_t len = sizeof *peer;
  int s = accept4(fd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  *out = s;
  return s < 0 ? last_error() : 0;
}

// Errors come back negated, so callers tell byte counts from errors by the sign.
int64_t os_recv(int fd, void* buffer, size_t size) {
  ssize_t n = recv(fd, buffer, size, 0);
  return n < 0 ? -int64_t{last_error()} : n;
}

int64_t os_recvv(int fd, const struct iovec* iov, int count) {
  struct msghdr msg = {};
  // msghdr's iov field is not const. recvmsg fills the buffers the iovecs point to, not the iovec
  // array itself.
  msg.msg_iov = const_cast<struct iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = recvmsg(fd, &msg, 0);
  return n < 0 ? -int64_t{last_error()} : n;
}

int64_t os_sendv(int fd, const struct iovec* iov, int count) {
  struct msghdr msg = {};
  msg.msg_iov = const_cast<struct iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  return n < 0 ? -int64_t{last_error()} : n;
}

int64_t os_send(int fd, const void* buffer, size_t size) {
  ssize_t n = send(fd, buffer, size, MSG_NOSIGNAL);
  return n < 0 ? -int64_t{last_error()} : n;
}

int64_t os_recvfrom(int fd, void* buffer, size_t size, struct sockaddr_storage* from) {
  socklen_t len = sizeof *from;
  // With MSG_TRUNC, recvfrom returns the datagram's full length even when the buffer is shorter.
  // The datagram is consumed either way.
  ssize_t n = recvfrom(fd, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &len);
  if (n < 0) return -int64_t{last_error()};
  // For example, a 1500-byte datagram read into a 1024-byte buffer returns 1500 here and becomes
  // -EMSGSIZE. A cut datagram is never passed on as a whole one.
  return static_cast<size_t>(n) > size ? -int64_t{EMSGSIZE} : n;
}

int64_t os_sendto(int fd, const void* buffer, size_t size, const struct sockaddr* to, uint32_t len) {
  ssize_t n = sendto(fd, buffer, size, MSG_NOSIGNAL, to, len);
  return n < 0 ? -int64_t{last_error()} : n;
}

int os_iov_max() {
  long n = sysconf(_SC_IOV_MAX);
  // sysconf answers -1 when no limit is known, so 16 is then used as the fallback.
  return n > 0 && n < INT_MAX ? static_cast<int>(n) : 16;
}

int os_socket_error(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  // A failure of getsockopt itself is reported as its own errno. Reading SO_ERROR clears it, so a
  // second call returns 0.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return last_error();
  return os_error_code(value);
}

void os_close_socket(int fd, bool abortive) {
  // A negative descriptor (an unset -1) makes this a no-op.
  if (fd < 0) return;
  if (abortive) {
    // Linger on with a zero time makes close discard unsent data and send a reset. The setsockopt
    // result is ignored because close follows anyway.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
}

int os_set_reuse_addr(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int os_set_nodelay(int fd, bool on) { return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on); }

int os_set_keepalive(int fd, bool on) { return set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, on); }

int os_set_keepalive_interval(int fd, int seconds) {
  // One value serves as both the idle time before the first probe and the gap between probes. If
  // the first option fails, the second is not tried.
  if (int err = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, seconds)) return err;
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, seconds);
}

int os_set_tos(int fd, int tos) {
  struct sockaddr_storage local;
  socklen_t len = sizeof local;
  // The option is chosen by the socket's bound family. If getsockname fails, the IPv4 option is
  // tried.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6)
    return set_int_option(fd, IPPROTO_IPV6, IPV6_TCLASS, tos);
  return set_int_option(fd, IPPROTO_IP, IP_TOS, tos);
}

int os_set_receive_buffer(int fd, int bytes) { return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, bytes); }

int os_set_send_buffer(int fd, int bytes) { return set_int_option(fd, SOL_SOCKET, SO_SNDBUF, bytes); }

int os_local_address(int fd, struct sockaddr_storage* out) {
  socklen_t len = sizeof *out;
  return getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) == 0 ? 0 : last_error();
}

int os_peer_address(int fd, struct sockaddr_storage* out) {
  socklen_t len = sizeof *out;
  return getpeername(fd, reinterpret_cast<sockaddr*>(out), &len) == 0 ? 0 : last_error();
}

int64_t os_bytes_readable(int fd) {
  int n = 0;
  // Returns -1, not an error number, when the ioctl fails.
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int os_block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Affects only the calling thread's mask. The result is pthread_sigmask's own error number, not
  // errno and not translated.
  return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int os_open_file_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // An unlimited limit, or one beyond INT_MAX, is capped at INT_MAX so it fits an int.
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > INT_MAX) return INT_MAX;
  return static_cast<int>(rl.rlim_cur);
}

int os_enable_error_queue(int fd, bool v6) {
  int on = 1;
  // The option level follows the caller's flag, not the socket's actual family.
  int r = v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on)
             : setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return r == 0 ? 0 : os_error_code(errno);
}

int64_t os_read_error_report(int fd, void* buffer, size_t size, struct sockaddr_storage* to, bool* unreachable) {
  struct iovec iov;
  iov.iov_base = buffer;
  iov.iov_len = size;
  // Space for the ancillary data the error queue attaches, aligned as cmsghdr requires.
  alignas(struct cmsghdr) char control[512];
  struct msghdr msg = {};
  // Zeroed first, so any address bytes the kernel does not fill read as zero.
  memset(to, 0, sizeof *to);
  msg.msg_name = to;
  msg.msg_namelen = sizeof *to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // MSG_DONTWAIT is used whatever the socket's mode. Only EINTR is retried, so EAGAIN reaches the
  // caller as "queue empty".
  do n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // On failure *unreachable is not written.
  if (n < 0) return -os_error_code(errno);
  *unreachable = false;
  // Messages of any other level or type are skipped. When several ICMP reports appear, the last
  // one decides *unreachable.
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
    bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    struct sock_extended_err e;
    // Copied out rather than cast in place, because the data of a control message need not be
    // aligned for this struct.
    memcpy(&e, CMSG_DATA(c), sizeof e);
    // ICMP type 3 (code 4 is "fragmentation needed"); ICMPv6 type 1.
    if (e.ee_origin == SO_EE_ORIGIN_ICMP) *unreachable = e.ee_type == 3 && e.ee_code != 4;
    if (e.ee_origin == SO_EE_ORIGIN_ICMP6) *unreachable = e.ee_type == 1;
  }
  return n;
}
