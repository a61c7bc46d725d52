// What a folder asks of its peer finding: it takes the folder's stored peer
// addresses and known-host endpoints while the folder runs. The discovery
// layer registers a maker at start-up; without one a folder runs with no
// discovery and finds nobody (its settings and hosts are still kept).
#pragma once

#include <memory>

#include "foundation/templates.h"
#include "sync/KnownHosts.h"

class FolderKey;
class PeerID;
struct DiscoverySettings;
struct SockAddr;

class FolderDiscovery : public KnownHostsSink {
 public:
  ~FolderDiscovery() override = default;
  // A peer's last address from the folder's stored peers.
  virtual void AddPeer(const PeerID& peer, const SockAddr& address) = 0;
};

// What the folder hands over when it starts: its key and its settings (read
// live; they outlive the discovery object).
struct FolderDiscoveryRequest {
  std::shared_ptr<FolderKey> key;
  const DiscoverySettings* settings = nullptr;
  uint16_t log_id = 0;
};

using FolderDiscoveryMaker = std::unique_ptr<FolderDiscovery> (*)(const FolderDiscoveryRequest& request);
// Null unregisters.
void SetFolderDiscoveryMaker(FolderDiscoveryMaker maker);
// A discovery object for a starting folder, or null without a maker.
std::unique_ptr<FolderDiscovery> MakeFolderDiscovery(const FolderDiscoveryRequest& request);
