// IPv4 multicast socket options (see Multicast.h).
#include "platform/Multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/SocketOps.h"

namespace {

// Turns setsockopt's failure into the network code's error number taken from errno, so each setter
// below answers 0 or that number.
int set_option(int fd, int level, int name, const void* value, socklen_t length) {
  return setsockopt(fd, level, name, value, length) == 0 ? 0 : os_error_code(errno);
}

}  // namespace

int os_join_group_v4(int fd, uint32_t group, uint32_t interface_ip) {
  struct ip_mreq m = {};
  // Group and interface arrive in host order and are stored in network order; an interface of 0
  // stays 0 and leaves the choice to the system.
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(interface_ip);
  return set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

int os_set_multicast_interface_v4(int fd, uint32_t interface_ip) {
  struct in_addr a = {};
  a.s_addr = htonl(interface_ip);
  return set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

int os_set_multicast_loop_v4(int fd, bool on) {
  // The loop and multicast time-to-live options are handed over as a single byte.
  unsigned char v = on ? 1 : 0;
  return set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v);
}

int os_set_multicast_ttl_v4(int fd, int ttl) {
  // Only the low eight bits survive the cast: a ttl of 300 is sent as 44, and 256 as 0.
  unsigned char v = static_cast<unsigned char>(ttl);
  return set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v);
}

// IP_TTL takes a whole int, so ttl goes through unchanged.
int os_set_ttl_v4(int fd, int ttl) { return set_option(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl); }
