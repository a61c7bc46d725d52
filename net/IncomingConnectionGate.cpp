// Bounds on accepted connections that have shown no key yet (see
// IncomingConnectionGate.h).
#include "net/IncomingConnectionGate.h"

#include <algorithm>

#include "foundation/RefusalLog.h"
#include "foundation/qvlog.h"
#include "net/Socket.h"
#include "net/TcpSocket.h"
#include "net/network.h"
#include "platform/SocketOps.h"

namespace {

// Admits each newly accepted peer-port connection only while the network's descriptors stay within
// their share and its address has room, then keeps it in a queue, oldest first, until Forget takes
// it out. When the queue is full, the oldest waiting socket is disconnected to make room for the
// newcomer. Each of the three kinds of refusal is counted in its own log.
RefusalLog g_descriptors_short("Peer port: connection closed, descriptors are kept for the folders' files");
RefusalLog g_address_full("Peer port: connection closed, too many from one address without a key");
RefusalLog g_oldest_dropped("Peer port: oldest connection without a key closed to make room");

}  // namespace

IncomingConnectionGate& IncomingConnectionGate::Instance() {
  static IncomingConnectionGate gate;
  return gate;
}

// Example: a limit of 1,024 reserves max(64, 256) = 256 and leaves 768; a limit of 200 reserves 64
// and leaves 136; a limit under 64 leaves 0.
int64_t IncomingConnectionGate::NetworkShare(int64_t limit) {
  int64_t reserve = std::max(kMinDescriptorReserve, limit / 4);
  return std::max<int64_t>(0, limit - reserve);
}

size_t IncomingConnectionGate::unproven_from(const SockAddr& address) const {
  return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                           [&](const Waiting& w) { return w.address.compare(address) == 0; }));
}

bool IncomingConnectionGate::Admit(TcpSocket* socket, const SockAddr& remote) {
  qv_assert(network_lock_held());
  // A descriptor limit of 0 or less, the default, falls back to the process's own open-file limit.
  int64_t limit = descriptor_limit_ > 0 ? descriptor_limit_ : os_open_file_limit();
  if (network_open_descriptors() > NetworkShare(limit)) {
    g_descriptors_short.Refuse();
    return false;
  }
  if (unproven_from(remote) >= max_per_address_) {
    g_address_full.Refuse();
    return false;
  }
  // The oldest entry leaves the queue before it is disconnected, so the total stays at the bound
  // once the newcomer is added.
  if (waiting_.size() >= max_total_) {
    TcpSocket* oldest = waiting_.front().socket;
    waiting_.pop_front();
    g_oldest_dropped.Refuse();
    oldest->disconnect();
  }
  waiting_.push_back({socket, remote});
  return true;
}

// A socket that is not waiting is ignored, so Forget twice, or for a socket never admitted, has no
// effect.
void IncomingConnectionGate::Forget(TcpSocket* socket) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.socket == socket; });
  if (it != waiting_.end()) waiting_.erase(it);
}

// A count of 0 restores its default; a descriptor limit of 0 returns to the process's own limit.
void IncomingConnectionGate::SetLimitsForTest(size_t total, size_t per_address, int64_t descriptor_limit) {
  max_total_ = total ? total : kMaxUnproven;
  max_per_address_ = per_address ? per_address : kMaxUnprovenPerAddress;
  descriptor_limit_ = descriptor_limit;
}
