// Runs a command in a network namespace of its own. Nothing outside the
// namespaces it makes is touched. Exits 77, with the reason on stderr, when
// no namespace can be made (not root, or namespaces switched off), so that a
// test can skip.
//
//   netns_run COMMAND [ARGS...]
//     For local discovery's multicast: the namespace's loopback is up and
//     takes multicast, and carries two more local-network addresses
//     (10.7.0.1/8 as "lo:1" and 192.168.7.1/24 as "lo:2"), so that a device
//     there has three.
//
//   netns_run --veth [--qdisc "QDISC ARGS"] COMMAND [ARGS...]
//     A device behind a router: COMMAND runs in the device's namespace, whose
//     only interface besides the loopback is "qvdev0" at 10.77.0.2/24 with
//     the default route through 10.77.0.1. The other end of the pair,
//     "qvrtr0" at 10.77.0.1/24, lives in a second namespace, the router's.
//     COMMAND gets that namespace as an open descriptor, named by the
//     environment variable QV_NETNS_ROUTER_FD: a thread enters it with
//     setns(fd, CLONE_NEWNET) (its sockets stay there), and a process runs
//     there through "netns_run --router". With --qdisc, both ends' queues get
//     "tc qdisc add dev IF root QDISC ARGS" (iproute2's tc), e.g. "netem
//     delay 20ms rate 100mbit" where the kernel has netem, or "tbf rate
//     100mbit burst 64kb latency 50ms", so that the link, not the machine,
//     limits the traffic.
//
//   netns_run --veth --link "SETTINGS" COMMAND [ARGS...]
//     The same two namespaces joined by an emulated link instead of the
//     pair: "qvdev0" and "qvrtr0" are TUN devices of link_emu
//     (tests/tools/link_emu.cpp, beside this program), which carries the
//     packets between them with the SETTINGS, e.g. "rate=100mbit delay=10ms
//     loss=1" (10 ms each way). A line of settings written to the
//     descriptor named by QV_LINK_CONTROL_FD changes them while COMMAND runs.
//
//   netns_run --router COMMAND [ARGS...]
//     Inside a --veth run: runs COMMAND in the router's namespace.
//
//   netns_run --apart COMMAND [ARGS...]
//     Two devices apart, each joined to a middle namespace that does not
//     forward: COMMAND runs in the middle one, which holds "qvmida" at
//     198.51.100.1/25 and "qvmidb" at 198.51.100.129/25 (a documentation
//     range, so that the addresses count as Internet addresses). Device A's
//     namespace has "qvdev0" at 198.51.100.2/25, device B's "qvdev0" at
//     198.51.100.130/25, each with its default route through the middle; A
//     and B reach the middle's addresses but not each other. COMMAND gets
//     the two devices' namespaces as open descriptors named by
//     QV_NETNS_A_FD and QV_NETNS_B_FD (a child enters one with setns before
//     it runs a device's program).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kCannot = 77;
constexpr const char kDeviceIf[] = "qvdev0";
constexpr const char kRouterIf[] = "qvrtr0";
constexpr const char kDeviceIp[] = "10.77.0.2";
constexpr const char kRouterIp[] = "10.77.0.1";
constexpr const char kMask[] = "255.255.255.0";
constexpr const char kRouterFdVariable[] = "QV_NETNS_ROUTER_FD";
constexpr const char kLinkControlVariable[] = "QV_LINK_CONTROL_FD";

// The namespaces of --apart: per device its variable, its address, the
// middle's address on its link, and the middle's end of the link.
struct ApartSide {
  const char* fd_variable;
  const char* device_ip;
  const char* middle_ip;
  const char* middle_if;
};
constexpr ApartSide kApartSides[2] = {
    {"QV_NETNS_A_FD", "198.51.100.2", "198.51.100.1", "qvmida"},
    {"QV_NETNS_B_FD", "198.51.100.130", "198.51.100.129", "qvmidb"},
};
constexpr const char kApartMask[] = "255.255.255.128";

int cannot(const char* what) {
  fprintf(stderr, "netns_run: %s: %s\n", what, strerror(errno));
  return kCannot;
}

void put_ip(sockaddr* to, const char* ip) {
  auto* sin = reinterpret_cast<sockaddr_in*>(to);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sin->sin_addr);
}

bool set_address(int s, const char* name, const char* ip, const char* mask) {
  struct ifreq r = {};
  strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  put_ip(&r.ifr_addr, ip);
  if (ioctl(s, SIOCSIFADDR, &r) != 0) return false;
  put_ip(&r.ifr_netmask, mask);
  return ioctl(s, SIOCSIFNETMASK, &r) == 0;
}

bool set_up(int s, const char* name, short more_flags) {
  struct ifreq r = {};
  strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &r) != 0) return false;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | more_flags);
  return ioctl(s, SIOCSIFFLAGS, &r) == 0;
}

// The default route through `gateway` (none: straight out of `name`).
bool add_default_route(int s, const char* name, const char* gateway) {
  struct rtentry route = {};
  put_ip(&route.rt_dst, "0.0.0.0");
  put_ip(&route.rt_genmask, "0.0.0.0");
  route.rt_flags = RTF_UP;
  if (gateway) {
    put_ip(&route.rt_gateway, gateway);
    route.rt_flags |= RTF_GATEWAY;
  }
  route.rt_dev = const_cast<char*>(name);
  return ioctl(s, SIOCADDRT, &route) == 0;
}

// An rtnetlink request under construction.
struct LinkRequest {
  char bytes[1024] = {};
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes); }
  rtattr* put(unsigned short type, const void* data, size_t length) {
    auto* a = reinterpret_cast<rtattr*>(bytes + NLMSG_ALIGN(header()->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    if (length) memcpy(RTA_DATA(a), data, length);
    header()->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(a->rta_len));
    return a;
  }
  void put_text(unsigned short type, const char* text) { put(type, text, strlen(text) + 1); }
  void end(rtattr* nest) {
    nest->rta_len = static_cast<unsigned short>(bytes + header()->nlmsg_len - reinterpret_cast<char*>(nest));
  }
};

// Makes the pair in the current namespace ("qvdev0" and `router_if`) and
// moves its router end into the namespace open as `router_ns`.
bool make_veth_pair(int router_ns, const char* router_if = kRouterIf) {
  LinkRequest q;
  q.header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  q.header()->nlmsg_type = RTM_NEWLINK;
  q.header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  q.put_text(IFLA_IFNAME, kDeviceIf);
  rtattr* info = q.put(IFLA_LINKINFO, nullptr, 0);
  q.put_text(IFLA_INFO_KIND, "veth");
  rtattr* data = q.put(IFLA_INFO_DATA, nullptr, 0);
  rtattr* peer = q.put(VETH_INFO_PEER, nullptr, 0);
  ifinfomsg peer_info = {};
  // The peer's interface record precedes its attributes inside the nest.
  memcpy(q.bytes + q.header()->nlmsg_len, &peer_info, sizeof peer_info);
  q.header()->nlmsg_len += NLMSG_ALIGN(sizeof peer_info);
  q.put_text(IFLA_IFNAME, router_if);
  uint32_t ns = static_cast<uint32_t>(router_ns);
  q.put(IFLA_NET_NS_FD, &ns, sizeof ns);
  q.end(peer);
  q.end(data);
  q.end(info);

  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return false;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(s, q.bytes, q.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(q.header()->nlmsg_len);
  char answer[4096];
  ssize_t n = ok ? recv(s, answer, sizeof answer, 0) : -1;
  close(s);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
  auto* h = reinterpret_cast<nlmsghdr*>(answer);
  if (h->nlmsg_type != NLMSG_ERROR) return false;
  int error = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  errno = -error;
  return error == 0;
}

// Appends the space-separated words of `text`.
void add_words(std::vector<std::string>* words, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) words->push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

// Runs "tc qdisc add dev IF root ARGS" in the namespace open as
// `ns_fd` (-1: this one); false when it cannot run or fails.
bool add_qdisc(int ns_fd, const char* interface, const std::string& args) {
  std::vector<std::string> words = {"tc", "qdisc", "add", "dev", interface, "root"};
  add_words(&words, args);
  pid_t pid = fork();
  if (pid == 0) {
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp("tc", argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts link_emu (beside this program) with the TUN devices "qvdev0" in
// `device_ns` and `router_if` in `router_ns`, and waits until they exist;
// the write end of its settings pipe goes to QV_LINK_CONTROL_FD.
bool start_link(int device_ns, int router_ns, const std::string& settings) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  std::string program(self, static_cast<size_t>(n));
  program = program.substr(0, program.rfind('/') + 1) + "link_emu";
  int control[2], ready[2];
  if (pipe(control) != 0 || pipe2(ready, O_CLOEXEC) != 0) return false;
  std::vector<std::string> words = {program, std::to_string(device_ns), kDeviceIf, std::to_string(router_ns),
                                    kRouterIf};
  add_words(&words, settings);
  pid_t pid = fork();
  if (pid == 0) {
    fcntl(device_ns, F_SETFD, 0);
    fcntl(router_ns, F_SETFD, 0);
    dup2(control[0], 0);
    dup2(ready[1], 1);
    close(control[0]);
    close(control[1]);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(control[0]);
  close(ready[1]);
  char line[16] = {};
  ssize_t got = pid > 0 ? read(ready[0], line, sizeof line - 1) : -1;
  close(ready[0]);
  if (got < 5 || strncmp(line, "ready", 5) != 0) return false;
  setenv(kLinkControlVariable, std::to_string(control[1]).c_str(), 1);
  return true;
}

int run(char** argv) {
  execvp(argv[0], argv);
  fprintf(stderr, "netns_run: cannot run %s: %s\n", argv[0], strerror(errno));
  return 127;
}

int loopback_only(char** command) {
  if (unshare(CLONE_NEWNET) != 0) return cannot("cannot make a network namespace");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || !set_up(s, "lo", IFF_MULTICAST)) return cannot("cannot set the namespace's loopback up");
  if (!set_address(s, "lo:1", "10.7.0.1", "255.0.0.0") || !set_address(s, "lo:2", "192.168.7.1", "255.255.255.0"))
    return cannot("cannot set the namespace's loopback up");
  close(s);
  return run(command);
}

int device_behind_router(char** command, const char* qdisc, const char* link) {
  // The router's namespace first, then the device's, where the command runs.
  if (unshare(CLONE_NEWNET) != 0) return cannot("cannot make a network namespace");
  int router_ns = open("/proc/self/ns/net", O_RDONLY);  // handed on to the command
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (router_ns < 0 || s < 0 || !set_up(s, "lo", 0)) return cannot("cannot set the router's namespace up");
  close(s);
  if (unshare(CLONE_NEWNET) != 0) return cannot("cannot make a second network namespace");
  if (link) {
    int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (here < 0 || !start_link(here, router_ns, link)) {
      fprintf(stderr, "netns_run: the emulated link (link_emu %s) did not come up\n", link);
      return kCannot;
    }
    close(here);
  } else if (!make_veth_pair(router_ns)) {
    return cannot("cannot make the veth pair");
  }
  s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || !set_up(s, "lo", IFF_MULTICAST) || !set_address(s, kDeviceIf, kDeviceIp, kMask) ||
      !set_up(s, kDeviceIf, IFF_MULTICAST) || !add_default_route(s, kDeviceIf, kRouterIp))
    return cannot("cannot set the device's end up");
  close(s);
  int device_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (device_ns < 0 || setns(router_ns, CLONE_NEWNET) != 0) return cannot("cannot enter the router's namespace");
  s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || !set_address(s, kRouterIf, kRouterIp, kMask) || !set_up(s, kRouterIf, IFF_MULTICAST) ||
      !add_default_route(s, kRouterIf, nullptr))
    return cannot("cannot set the router's end up");
  close(s);
  if (setns(device_ns, CLONE_NEWNET) != 0) return cannot("cannot return to the device's namespace");
  close(device_ns);
  if (qdisc && (!add_qdisc(-1, kDeviceIf, qdisc) || !add_qdisc(router_ns, kRouterIf, qdisc))) {
    fprintf(stderr,
            "netns_run: \"tc qdisc add dev %s root %s\" failed: it needs iproute2's tc and that "
            "queue discipline in the kernel\n",
            kDeviceIf, qdisc);
    return kCannot;
  }
  setenv(kRouterFdVariable, std::to_string(router_ns).c_str(), 1);
  return run(command);
}

int devices_apart(char** command) {
  // The middle namespace first; each device's is made from it, joined to it
  // by a pair, and set up before the middle's ends are.
  if (unshare(CLONE_NEWNET) != 0) return cannot("cannot make a network namespace");
  int middle_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (middle_ns < 0 || s < 0 || !set_up(s, "lo", 0)) return cannot("cannot set the middle namespace up");
  close(s);
  for (const ApartSide& side : kApartSides) {
    if (unshare(CLONE_NEWNET) != 0) return cannot("cannot make a device's namespace");
    if (!make_veth_pair(middle_ns, side.middle_if)) return cannot("cannot make the veth pair");
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || !set_up(s, "lo", 0) || !set_address(s, kDeviceIf, side.device_ip, kApartMask) ||
        !set_up(s, kDeviceIf, 0) || !add_default_route(s, kDeviceIf, side.middle_ip))
      return cannot("cannot set a device's end up");
    close(s);
    int device_ns = open("/proc/self/ns/net", O_RDONLY);  // handed on to the command
    if (device_ns < 0 || setns(middle_ns, CLONE_NEWNET) != 0) return cannot("cannot enter the middle namespace");
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || !set_address(s, side.middle_if, side.middle_ip, kApartMask) || !set_up(s, side.middle_if, 0))
      return cannot("cannot set the middle's end up");
    close(s);
    setenv(side.fd_variable, std::to_string(device_ns).c_str(), 1);
  }
  close(middle_ns);
  return run(command);
}

int in_router(char** command) {
  const char* fd = getenv(kRouterFdVariable);
  if (!fd) {
    fprintf(stderr, "netns_run: --router runs only inside \"netns_run --veth\"\n");
    return 2;
  }
  if (setns(atoi(fd), CLONE_NEWNET) != 0) return cannot("cannot enter the router's namespace");
  return run(command);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: netns_run [--veth [--qdisc \"ARGS\" | --link \"SETTINGS\"] | --router | --apart] COMMAND [ARGS...]\n";
  int at = 1;
  bool veth = false;
  bool router = false;
  bool apart = false;
  const char* qdisc = nullptr;
  const char* link = nullptr;
  for (; at < argc && strncmp(argv[at], "--", 2) == 0; at++) {
    if (strcmp(argv[at], "--veth") == 0) {
      veth = true;
    } else if (strcmp(argv[at], "--router") == 0) {
      router = true;
    } else if (strcmp(argv[at], "--apart") == 0) {
      apart = true;
    } else if (strcmp(argv[at], "--qdisc") == 0 && at + 1 < argc) {
      qdisc = argv[++at];
    } else if (strcmp(argv[at], "--link") == 0 && at + 1 < argc) {
      link = argv[++at];
    } else {
      fputs(usage, stderr);
      return 2;
    }
  }
  if (at >= argc || (router && (veth || qdisc)) || (qdisc && !veth) || (link && (!veth || qdisc)) ||
      (apart && (veth || router))) {
    fputs(usage, stderr);
    return 2;
  }
  if (router) return in_router(argv + at);
  if (apart) return devices_apart(argv + at);
  if (veth) return device_behind_router(argv + at, qdisc, link);
  return loopback_only(argv + at);
}
