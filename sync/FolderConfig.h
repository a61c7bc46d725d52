// A folder's configuration: the tracker, relay and mobile push-proxy servers
// it uses, shared by every folder of one configuration domain. A domain is
// the configuration server a folder's configuration comes from: the
// management console's server, the host a folder key names, or the default
// configuration server ("config_server"). Configurations of a domain are
// fetched from "http://<domain>/sync.conf" and refreshed; the lists survive
// restarts in the core state file. Sync thread only, core lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "sync/ServerList.h"
#include "sync/SyncDiscovery.h"

class BencEntity;
class FolderKey;
class PeerID;
class SyncSerializer;
class SyncThreadMessage;

class FolderConfig {
 public:
  // A server address without a port takes this one.
  static constexpr uint16_t kDefaultPort = 3000;
  // A configuration that is not loaded is asked again after this long.
  static constexpr int64_t kRetrySeconds = 30;
  // Fetched documents above this size are refused unread.
  static constexpr size_t kMaxDocumentBytes = 64 * 1024;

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
  // The same, for a discovery that keeps it alive from now on: the domain
  // is no longer pinned.
  static std::shared_ptr<FolderConfig> GetForDiscovery(const FolderKey& key);
  // The live configuration of the domain, made (not loaded) when none is.
  static std::shared_ptr<FolderConfig> GetOrCreate(const qstring& domain);
  // The domain of a key: its text ("" while no configuration server is
  // set), and for a key that names a host, that host and port.
  struct Domain {
    qstring text;
    bool from_key = false;
    qstring host;
    uint16_t port = 0;
  };
  static Domain DomainFor(const FolderKey& key);
  // Fetches the key's domain's configuration when it is due (the request
  // is started under the network lock); true when a fetch was started.
  static bool Refresh(const std::shared_ptr<FolderConfig>& config, const FolderKey& key);
  // A fetch's outcome for the domain, on the sync thread: the body, or null
  // when the fetch failed.
  static void OnFetched(const qstring& domain, const char* body, size_t length);
  // Fetch outcomes go to the sync thread or, when set, to a test's poster
  // (null puts the sync thread back).
  using MessagePoster = void (*)(SyncThreadMessage* message);
  static void SetMessagePoster(MessagePoster poster);
  // Applies a fetched document; false when it is not a JSON object (the
  // lists are then kept).
  static bool ParseJson(FolderConfig& config, const char* body, size_t length);
  // The management console's servers for its domain (address texts, port
  // 3000 when none): set, neither loaded nor refresh changed.
  static std::shared_ptr<FolderConfig> AddConfig(const qstring& domain, const std::vector<qstring>& trackers,
                                                 const std::vector<qstring>& relays,
                                                 const std::vector<qstring>& push_proxies);
  // Keeps every live configuration alive across a network change, when the
  // discoveries holding them are stopped.
  static void PinAll();
  // No configuration that was asked for is still without its document.
  static bool AllLoaded();
  // The "folder_configs" list value of the core state file.
  static void SaveCache(SyncSerializer& out);
  // Reads a "folder_configs" list (anything else reads as empty).
  static void LoadCache(const BencEntity* list);
  // Forgets every configuration (tests, and the end of the process).
  static void ClearAll();

  // The server name of the management console this device is managed by,
  // or empty. There is no management client yet: until one registers here,
  // the console's domain never applies.
  using ManagementServerName = qstring (*)();
  static void SetManagementServerName(ManagementServerName hook);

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
  // Seconds clock of the last fetch started, 0 before the first.
  int64_t last_request() const { return last_request_; }

 private:
  // Forgets which hosts' refusals were logged (ClearAll).
  static void ResetFetchLog();
  // Fills this configuration from a cached {"trackers", "relays",
  // "mobile_push_proxies", "refresh"} dictionary.
  void FillFromCache(const BencEntity& cached);
  // The cached form of that dictionary.
  void SaveToCache(SyncSerializer& out) const;

  ServerList trackers_;
  ServerList relays_;
  ServerList push_proxies_;
  int64_t last_request_ = 0;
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
  void RequestIfDue() override;

 private:
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<FolderConfig> config_;
};
