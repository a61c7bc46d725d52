// Runs a command in a network namespace of its own, for tests of local
// discovery's multicast: the namespace's loopback is up and takes multicast,
// and carries two more local-network addresses (10.7.0.1/8 as "lo:1" and
// 192.168.7.1/24 as "lo:2"), so that a device there has three. Nothing
// outside the namespace is touched. Exits 77 when no namespace can be made
// (not root, or namespaces switched off), so that a test can skip.
//
//   netns_run COMMAND [ARGS...]
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kCannot = 77;

bool set_address(int s, const char* name, const char* ip, const char* mask) {
  struct ifreq r = {};
  strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sin->sin_addr);
  if (ioctl(s, SIOCSIFADDR, &r) != 0) return false;
  sin = reinterpret_cast<sockaddr_in*>(&r.ifr_netmask);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, mask, &sin->sin_addr);
  return ioctl(s, SIOCSIFNETMASK, &r) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: netns_run COMMAND [ARGS...]\n");
    return 2;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "netns_run: cannot make a network namespace: %s\n", strerror(errno));
    return kCannot;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq r = {};
  strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &r) != 0) {
    fprintf(stderr, "netns_run: cannot read the loopback's flags: %s\n", strerror(errno));
    return kCannot;
  }
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_MULTICAST);
  if (ioctl(s, SIOCSIFFLAGS, &r) != 0 || !set_address(s, "lo:1", "10.7.0.1", "255.0.0.0") ||
      !set_address(s, "lo:2", "192.168.7.1", "255.255.255.0")) {
    fprintf(stderr, "netns_run: cannot set the namespace's loopback up: %s\n", strerror(errno));
    return kCannot;
  }
  close(s);
  execv(argv[1], argv + 1);
  fprintf(stderr, "netns_run: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
