// What a folder asks of its peer finding: it takes the folder's stored peer
// addresses, known-host endpoints and the addresses peers name, and opens
// request channels to found peers through their tunnels. The discovery
// layer registers a maker at start-up; without one a folder runs with no
// discovery and finds nobody (its settings and hosts are still kept).
#pragma once

#include <memory>

#include "foundation/templates.h"
#include "sync/KnownHosts.h"

class FolderKey;
class PeerID;
class SyncPeer;
class SyncTcpReq;
class SyncDiscoveryCallback;
class SyncTcpReqCallback;
struct DiscoverySettings;
struct SockAddr;

class FolderDiscovery : public KnownHostsSink {
 public:
  ~FolderDiscovery() override = default;
  // A peer's last address from the folder's stored peers, or one that
  // another device named.
  virtual void AddPeer(const PeerID& peer, const SockAddr& address) = 0;
  // A request channel to a found peer through the tunnel its address names;
  // null when none can be opened.
  virtual SyncTcpReq* CreateRequest(std::weak_ptr<SyncTcpReqCallback> /*callback*/,
                                    const std::shared_ptr<SyncPeer>& /*peer*/) {
    return nullptr;
  }
  // Forgets a peer and reports it lost.
  virtual void RemovePeer(const PeerID& /*peer*/) {}
};

// What the folder hands over when it starts: its key and its settings (read
// live; they outlive the discovery object).
struct FolderDiscoveryRequest {
  std::shared_ptr<FolderKey> key;
  const DiscoverySettings* settings = nullptr;
  uint16_t log_id = 0;
  // Where the requests that peers open for the folder go.
  std::weak_ptr<SyncTcpReqCallback> request_callback;
  // Who hears of found and lost peers (the folder).
  SyncDiscoveryCallback* owner = nullptr;
};

using FolderDiscoveryMaker = std::unique_ptr<FolderDiscovery> (*)(const FolderDiscoveryRequest& request);
// Null unregisters.
void SetFolderDiscoveryMaker(FolderDiscoveryMaker maker);
FolderDiscoveryMaker GetFolderDiscoveryMaker();
// The process's maker: the network's discovery (SyncDiscovery) with the
// folder as its owner. The core registers it at start-up.
std::unique_ptr<FolderDiscovery> MakeSyncDiscovery(const FolderDiscoveryRequest& request);
// A discovery object for a starting folder, or null without a maker.
std::unique_ptr<FolderDiscovery> MakeFolderDiscovery(const FolderDiscoveryRequest& request);
