// What a folder does with the peers it stored: peers not seen for the
// expiration period are forgotten at load, and those seen in the last three
// days are handed to discovery at their last address so the folder reaches
// them again without waiting to be found.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class FolderDiscovery;
class SyncPeer;

// Seconds since last seen up to which a stored peer's address is tried.
constexpr int64_t kStoredPeerRetrySeconds = 3 * 86400 - 1;

// Drops the peers last seen `expiration_days` days ago or earlier and orders
// the rest by priority, highest first.
void KeepRecentPeers(std::vector<std::shared_ptr<SyncPeer>>& peers, int64_t now, int32_t expiration_days);

// Hands every peer with an address (its current one when that has a port,
// else its stored one) and seen within kStoredPeerRetrySeconds to
// `discovery`; answers how many.
int32_t HandStoredPeersToDiscovery(const std::vector<std::shared_ptr<SyncPeer>>& peers, int64_t now,
                                   FolderDiscovery& discovery);
