// A loopback TCP port that nobody listens on: bound once to learn a free
// number, then released (another process could take it meanwhile, which a
// test of a refused connect then skips or reports). And a look at whether
// the far side of a test's own connection has closed it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// The 127.0.0.1 address with such a port, or a zeroed address when no
// socket could be made.
inline sockaddr_in unused_loopback_port() {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
