// Local discovery's multicast sockets (see FileSyncBroadcastSocket.h).
#include "sync/FileSyncBroadcastSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "foundation/qvlog.h"
#include "net/LocalInterface.h"
#include "net/NetworkConfig.h"
#include "net/UDPSocketManager.h"
#include "net/network.h"
#include "platform/Multicast.h"
#include "platform/SocketOps.h"

namespace {

// The open sockets and whether they were opened; network lock.
std::vector<FileSyncBroadcastSocket*>& open_sockets() {
  // The vector is allocated once and never deleted, so it stays usable during static destruction
  // at exit.
  static auto* all = new std::vector<FileSyncBroadcastSocket*>;
  return *all;
}
// Set even when no socket could be opened, so a failed open is not tried again until
// CloseMulticastSockets or ReopenMulticastSockets resets it.
bool g_opened = false;

SockAddr group_address() { return SockAddr::from_ip4(FileSyncBroadcastSocket::kGroup, FileSyncBroadcastSocket::kPort); }

// One socket for the interface address; null (logged) at the first step
// that fails.
FileSyncBroadcastSocket* open_for(const SockAddr& at) {
  int fd = -1;
  // With IPv4 disabled in the network configuration, creation counts as a refused connection and
  // no descriptor is made.
  int err = network_config().disable_ipv4 ? kErrConnRefused : os_socket(kOsFamilyV4, false, &fd);
  if (err) {
    log_error("failed to create broadcast socket for %a: %d", &at, err);
    return nullptr;
  }
  // A non-IPv4 address gives 0, which leaves the group membership and the sending interface to the
  // system. The any address from OpenMulticastSockets is IPv4 and also gives 0.
  uint32_t ip = at.is_v4() ? at.get_ip4() : 0;
  // Every failure after creation goes through here, which logs with the interface address and
  // closes the descriptor before returning null.
  auto fail = [&](const char* line, int code) -> FileSyncBroadcastSocket* {
    log_error(line, &at, code);
    os_close_socket(fd, false);
    return nullptr;
  };
  if ((err = os_set_reuse_addr(fd))) return fail("SetReuseAddr() failed for %A: %d", err);
  // Every socket binds the any address, so that each receives the group.
  struct sockaddr_storage ss;
  SockAddr any = SockAddr::from_ip4(0, FileSyncBroadcastSocket::kPort);
  uint32_t len = any.to_sockaddr(&ss);
  // A bind failure is logged with the port rather than the interface, so it closes the descriptor
  // itself instead of going through `fail`.
  if ((err = os_bind(fd, reinterpret_cast<sockaddr*>(&ss), len))) {
    log_error("failed to bind to port %d: %d", int{FileSyncBroadcastSocket::kPort}, err);
    os_close_socket(fd, false);
    return nullptr;
  }
  if ((err = os_join_group_v4(fd, FileSyncBroadcastSocket::kGroup, ip)))
    return fail("failed to set IP_ADD_MEMBERSHIP for %A: %d", err);
  if ((err = os_set_multicast_interface_v4(fd, ip))) return fail("failed to set IP_MULTICAST_IF for %A: %d", err);
  if ((err = os_set_multicast_loop_v4(fd, true))) return fail("failed to set IP_MULTICAST_LOOP for %A: %d", err);
  if ((err = os_set_ttl_v4(fd, 255))) return fail("failed to set IP_TTL for %A: %d", err);
  // The multicast TTL of 3 limits how many router hops the group datagrams may cross. It is
  // separate from the unicast TTL set just above.
  if ((err = os_set_multicast_ttl_v4(fd, 3))) return fail("failed to set IP_MULTICAST_TTL for %A: %d", err);
  // The descriptor is counted only after every option succeeded, so failed descriptors are never
  // counted.
  network_count_descriptor(1);
  auto* s = new FileSyncBroadcastSocket(fd, at);
  log_info(0x4000, "setup socket %d for local peer discovery for %a: success", fd, &at);
  return s;
}

}  // namespace

FileSyncBroadcastSocket::FileSyncBroadcastSocket(int fd, const SockAddr& interface_address)
    : interface_(interface_address) {
  NetworkLock lock;
  set_descriptor(fd);
  // Read interest only, matching the read-only event mask.
  set_interest(true, false);
}

FileSyncBroadcastSocket::~FileSyncBroadcastSocket() = default;

void FileSyncBroadcastSocket::on_event(uint32_t) {
  // Datagrams that do not fit the buffer report EMSGSIZE and are skipped, as are connection
  // resets. Any other error ends the draining loop.
  uint8_t buffer[16384];
  UdpDispatchHooks hooks = udp_get_dispatch_hooks();
  for (;;) {
    struct sockaddr_storage from;
    int64_t n = os_recvfrom(fd(), buffer, sizeof buffer, &from);
    if (n < 0) {
      int err = static_cast<int>(-n);
      if (err == EMSGSIZE || err == kErrConnReset) continue;
      break;
    }
    SockAddr source = SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from));
    // Without a registered packet hook the datagram is read and dropped.
    if (hooks.packet) hooks.packet(source, buffer, static_cast<size_t>(n));
  }
}

void OpenMulticastSockets() {
  NetworkLock lock;
  if (g_opened) return;
  std::vector<FileSyncBroadcastSocket*>& all = open_sockets();
  all.clear();
  auto add = [&](const SockAddr& at) {
    if (FileSyncBroadcastSocket* s = open_for(at)) all.push_back(s);
  };
  // A configured bind interface gives its one address. Otherwise each LAN address of the listing
  // gets a socket. A failed or empty listing falls back to one socket on the any address.
  if (!network_config().bind_interface.empty()) {
    add(get_interface_addr(SockAddr::kFamilyV4));
  } else {
    Vector<SockAddr> local;
    if (list_local_addresses(SockAddr::kFamilyV4, &local) && local.size() > 0) {
      for (const SockAddr& a : local)
        if (a.is_lan()) add(a);
    } else {
      add(SockAddr::from_ip4(0, 0));
    }
  }
  g_opened = true;
}

void CloseMulticastSockets() {
  NetworkLock lock;
  for (FileSyncBroadcastSocket* s : open_sockets()) delete s;
  open_sockets().clear();
  g_opened = false;
}

void ReopenMulticastSockets() {
  NetworkLock lock;
  // Holding the lock across both calls keeps other holders from seeing the sockets closed in
  // between.
  CloseMulticastSockets();
  OpenMulticastSockets();
}

void SendMulticast(const void* bytes, size_t length) {
  NetworkLock lock;
  struct sockaddr_storage ss;
  // The group address is converted once for all sockets. A failed send is logged and does not stop
  // the others.
  uint32_t len = group_address().to_sockaddr(&ss);
  for (FileSyncBroadcastSocket* s : open_sockets()) {
    int64_t n = os_sendto(s->fd(), bytes, length, reinterpret_cast<sockaddr*>(&ss), len);
    if (n < 0) log_error("failed to send multicast packet: %d", static_cast<int>(-n));
  }
}

size_t MulticastSocketCount() {
  NetworkLock lock;
  return open_sockets().size();
}
