// Changes an interface's IPv4 address from a test running inside a network
// namespace of its own (tests/tools/netns_run), as the system's tools would:
// the address watcher and the daemons hear of it.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace netns_iface {

inline bool interface_ioctl(const char* name, unsigned long request, ifreq* r) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  strncpy(r->ifr_name, name, IFNAMSIZ - 1);
  const bool ok = ioctl(fd, request, r) == 0;
  close(fd);
  return ok;
}

// Sets the address (host order) and netmask of the interface ("name:N" adds
// one more); 0 removes every IPv4 address of it (or the "name:N" one).
inline bool set_address(const char* name, uint32_t ip, uint32_t netmask) {
  ifreq r;
  memset(&r, 0, sizeof r);
  auto* in = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(ip);
  if (!interface_ioctl(name, SIOCSIFADDR, &r)) return false;
  if (!ip) return true;
  in->sin_addr.s_addr = htonl(netmask);
  return interface_ioctl(name, SIOCSIFNETMASK, &r);
}

inline bool set_mtu(const char* name, int mtu) {
  ifreq r;
  memset(&r, 0, sizeof r);
  r.ifr_mtu = mtu;
  return interface_ioctl(name, SIOCSIFMTU, &r);
}

}  // namespace netns_iface
