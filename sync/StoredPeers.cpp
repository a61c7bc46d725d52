// A folder's stored peers at load (see StoredPeers.h).
#include "sync/StoredPeers.h"

#include <algorithm>

#include "sync/FolderDiscovery.h"
#include "sync/SyncPeer.h"

void KeepRecentPeers(std::vector<std::shared_ptr<SyncPeer>>& peers, int64_t now, int32_t expiration_days) {
  // Days become seconds: 30 days gives 2592000.
  int64_t limit = static_cast<int64_t>(expiration_days) * 86400;
  // The test is >=, so a peer last seen exactly `limit` seconds ago is dropped too; 0 days drops
  // every peer not seen in the future.
  std::erase_if(peers, [now, limit](const std::shared_ptr<SyncPeer>& p) { return now - p->GetLastSeen() >= limit; });
  // The stable sort keeps peers of equal priority in their stored order.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const std::shared_ptr<SyncPeer>& a, const std::shared_ptr<SyncPeer>& b) {
                     return a->GetPriority() > b->GetPriority();
                   });
}

int32_t HandStoredPeersToDiscovery(const std::vector<std::shared_ptr<SyncPeer>>& peers, int64_t now,
                                   FolderDiscovery& discovery) {
  int32_t handed = 0;
  for (const auto& peer : peers) {
    const SockAddr& address = peer->HasAddress() ? peer->GetAddress() : peer->GetLastAddress();
    // A port of 0 means no usable address. At 259199 seconds a peer is handed over; at 259200 it
    // is skipped.
    if (address.port == 0 || now - peer->GetLastSeen() > kStoredPeerRetrySeconds) continue;
    discovery.AddPeer(peer->GetId(), address);
    handed++;
  }
  return handed;
}
