// The request lists every connection keeps, and the maker of outgoing
// connections (see PeerConnection.h).
#include "transfer/PeerConnection.h"

#include <algorithm>
#include <atomic>

#include "runtime/NetworkLock.h"
#include "transfer/PeerWireConnection.h"

namespace {

// Null until a test installs a maker of its own; it is written and read only through atomic store
// and load.
std::atomic<PeerConnectionFactory> g_factory{nullptr};

// The default maker, which constructs the peer wire connection under the network lock.
PeerConnection* make_peer_wire_connection(int transport) {
  NetworkLock lock;
  return new PeerWireConnection(transport);
}

}  // namespace

void SetPeerConnectionFactory(PeerConnectionFactory factory) { g_factory.store(factory); }
PeerConnectionFactory GetPeerConnectionFactory() {
  PeerConnectionFactory factory = g_factory.load();
  // A null stored maker falls back to the peer wire, so SetPeerConnectionFactory(nullptr) puts the
  // default back.
  return factory ? factory : make_peer_wire_connection;
}

// Matching goes by SameBlock, which ignores the deadline, so a request with another deadline still
// counts as present.
bool PeerConnection::HasBlockRequest(const BlockRequest& request) const {
  for (const BlockRequest& r : outstanding_requests)
    if (r.SameBlock(request)) return true;
  for (const BlockRequest& r : given_up_requests)
    if (r.SameBlock(request)) return true;
  return false;
}

void PeerConnection::DropBlockRequest(const BlockRequest& request) {
  // Erase-remove on both lists takes out every match, duplicates included, and keeps the remaining
  // requests in their order.
  for (std::vector<BlockRequest>* list : {&outstanding_requests, &given_up_requests}) {
    list->erase(std::remove_if(list->begin(), list->end(), [&](const BlockRequest& r) { return r.SameBlock(request); }),
                list->end());
  }
}
