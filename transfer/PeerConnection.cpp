// The request lists every connection keeps, and the factory of outgoing
// connections (see PeerConnection.h).
#include "transfer/PeerConnection.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<PeerConnectionFactory> g_factory{nullptr};

}  // namespace

void SetPeerConnectionFactory(PeerConnectionFactory factory) { g_factory.store(factory); }
PeerConnectionFactory GetPeerConnectionFactory() { return g_factory.load(); }

bool PeerConnection::HasBlockRequest(const BlockRequest& request) const {
  for (const BlockRequest& r : outstanding_requests)
    if (r.SameBlock(request)) return true;
  for (const BlockRequest& r : given_up_requests)
    if (r.SameBlock(request)) return true;
  return false;
}

void PeerConnection::DropBlockRequest(const BlockRequest& request) {
  for (std::vector<BlockRequest>* list : {&outstanding_requests, &given_up_requests}) {
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&](const BlockRequest& r) { return r.SameBlock(request); }),
                list->end());
  }
}
