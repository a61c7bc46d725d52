// A folder's configuration: the tracker, relay and mobile push-proxy servers
// it uses, shared by every folder of one configuration domain. In this form
// the only source is the configuration file ("folder_config" of sync.conf),
// which becomes the default configuration and is never fetched; a folder
// whose key names a host of its own gets that domain's configuration, empty
// until something fills it. Sync thread only, core lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "sync/ServerList.h"
#include "sync/SyncDiscovery.h"

class FolderKey;
class PeerID;

class FolderConfig {
 public:
  // A server address without a port takes this one.
  static constexpr uint16_t kDefaultPort = 3000;

  // The lists from addresses (a port of 0 becoming kDefaultPort), loaded
  // and never fetched.
  static std::shared_ptr<FolderConfig> FromAddresses(const std::vector<SockAddr>& trackers,
                                                     const std::vector<SockAddr>& relays,
                                                     const std::vector<SockAddr>& push_proxies);
  // Makes `config` the configuration of the default domain (null forgets
  // it); it is never fetched.
  static void SetDefault(std::shared_ptr<FolderConfig> config);
  // The configuration of the key's domain (made when none is live).
  static std::shared_ptr<FolderConfig> GetForFolder(const FolderKey& key);
  // The same, for a discovery that keeps it alive from now on.
  static std::shared_ptr<FolderConfig> GetForDiscovery(const FolderKey& key);

  // The tracker for the folder, or the any address when there is none.
  SockAddr GetTracker(const FolderKey& key) const;
  // The relay for this device and `remote`, or the any address.
  SockAddr GetRelay(const FolderKey& key, const PeerID& remote) const;
  // Same address bytes as a push proxy, whatever the port.
  bool IsPushProxy(const SockAddr& address) const { return push_proxies_.Contains(address); }

  const ServerList& trackers() const { return trackers_; }
  const ServerList& relays() const { return relays_; }
  const ServerList& push_proxies() const { return push_proxies_; }
  bool loaded() const { return loaded_; }
  // Seconds between fetches; 0 or less: never fetched.
  int32_t refresh() const { return refresh_; }

 private:
  ServerList trackers_;
  ServerList relays_;
  ServerList push_proxies_;
  bool loaded_ = false;
  int32_t refresh_ = 0;
};

// What a discovery asks of its folder's configuration.
class FolderDiscoveryConfig : public DiscoveryConfig {
 public:
  explicit FolderDiscoveryConfig(std::shared_ptr<FolderKey> key);
  SockAddr ChooseTracker() override;
  // The pair is always this device and `remote`.
  SockAddr ChooseRelay(const PeerID& own, const PeerID& remote) override;

 private:
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<FolderConfig> config_;
};
