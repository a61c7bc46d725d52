// The peer port's listener (see PeerListenConnection.h).
#include "transfer/PeerListenConnection.h"

#include "foundation/qvlog.h"
#include "net/Transports.h"
#include "net/network.h"
#include "platform/SocketOps.h"
#include "transfer/TorrentSession.h"

namespace {

// Closes a socket that was accepted but not handed on, and lowers the network's descriptor count
// by one to match.
void close_accepted(int fd) {
  os_close_socket(fd, false);
  network_count_descriptor(-1);
}

}  // namespace

int PeerListenConnection::bind(const SockAddr& address) {
  qv_assert(network_lock_held());
  log_info(0x10, "PLC[%p] binding on %A", this, &address);
  SockAddr previous = bound_address();
  // The listener's own port would refuse the new bind: it goes first, and
  // comes back if the new one fails.
  bool same_port = fd() >= 0 && previous.port == address.port;
  if (same_port) close(false);
  int fd = -1;
  int err = open_listener(address, false, this, &fd);
  if (err) {
    // The previous address is reopened only when the old listener was closed for this bind. If
    // that reopen also fails, nothing listens. Either way the new bind's error is the answer.
    if (same_port && open_listener(previous, false, this, &fd) == 0) {
      set_descriptor(fd);
      set_flags(0);
      set_interest(true, false);
    }
    return err;
  }
  // On a different port the old listener stays open until the new one exists, and only then
  // closes.
  if (this->fd() >= 0) close(false);
  set_descriptor(fd);
  set_flags(0);
  set_interest(true, false);
  return 0;
}

SockAddr PeerListenConnection::bound_address() const {
  if (fd() < 0) return SockAddr::any();
  return get_local_addr();
}

void PeerListenConnection::on_event(uint32_t) { mark_dirty(); }

bool PeerListenConnection::process() {
  SockAddr remote;
  int fd;
  // Drains every waiting connection: the loop ends once accept answers a negative descriptor.
  while ((fd = accept(&remote)) >= 0) {
    // The TCP accept is looked up again for each connection, so a registration made or removed in
    // between takes effect at once.
    auto accept_tcp = transport_calls(kTransportTcp).accept;
    if (!accept_tcp || TorrentSession::Instance()->IsShuttingDown()) {
      close_accepted(fd);
      continue;
    }
    accept_tcp(fd, remote);
  }
  // The dirty flag clears only after the queue is drained; on_event sets it again when the next
  // connection arrives.
  clear_flags(kSockDirty);
  return false;
}
