// A loopback port that nobody listens on: bound once to check it is free,
// then released (another process could take it meanwhile, which a
// test of a refused connect then skips or reports). And a look at whether
// the far side of a test's own connection has closed it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

// Whether a socket of this type can bind 127.0.0.1 at the address's port.
inline bool loopback_port_bindable(sockaddr_in a, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The 127.0.0.1 address with such a port, free for both TCP and UDP (a
// daemon binds both), or a zeroed address when no socket could be made.
// The port comes from below the kernel's ephemeral range (32768 and up by
// default): a number the kernel handed out there can be taken between this
// look and the test's bind by any outgoing connection on the machine, which
// under a parallel test run left a daemon without its TCP listener.
inline sockaddr_in unused_loopback_port() {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static uint32_t state = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(time(nullptr));
  for (int attempt = 0; attempt < 500; attempt++) {
    state = state * 1664525u + 1013904223u;
    a.sin_port = htons(static_cast<uint16_t>(20000 + (state >> 8) % 12000));
    if (loopback_port_bindable(a, SOCK_STREAM) && loopback_port_bindable(a, SOCK_DGRAM)) return a;
  }
  // Every try taken: fall back to a number the kernel picks.
  a.sin_port = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return sockaddr_in{};
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    a = sockaddr_in{};
  close(fd);
  return a;
}

// The far side closed (or reset) the connection; a look that reads at most
// one byte and never waits.
inline bool closed_by_peer(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}
