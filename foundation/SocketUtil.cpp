// Socket options and address texts over POSIX calls.
#include "foundation/SocketUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/templates.h"

int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // When F_GETFL fails the flags are taken as zero, so F_SETFL then sets O_NONBLOCK alone.
  if (flags < 0) flags = 0;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

bool set_reuse_addr(int fd, int* error, bool /*also_port*/) {
  int on = 1;
  // errno is saved right after the failing call, before any later call can change it.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    if (error) *error = errno;
    return false;
  }
  return true;
}

uint32_t parse_ipv4(const char* text, bool* ok) {
  *ok = false;
  if (!text) {
    assert_failed(__FILE__, __LINE__);
    return 0xFFFFFFFFu;
  }
  uint32_t addr = 0;
  const char* p = text;
  for (int part = 0; part < 4; part++) {
    uint32_t v = 0;
    // A part with no digits reads as 0, so "1..2.3" parses as 1.0.2.3. The dots and the terminator
    // are the only checks of shape.
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      if (v > 255) return 0xFFFFFFFFu;
      p++;
    }
    addr = (addr << 8) | v;
    if (part < 3) {
      if (*p != '.') return 0xFFFFFFFFu;
      p++;
    }
  }
  if (*p != 0) return 0xFFFFFFFFu;
  *ok = true;
  return addr;
}

Ipv6Bytes parse_ipv6(const char* text, bool* ok) {
  Ipv6Bytes out;
  memset(&out, 0, sizeof out);
  *ok = text && inet_pton(AF_INET6, text, out.b) == 1;
  return out;
}

bool is_ipv6_installed() {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}
