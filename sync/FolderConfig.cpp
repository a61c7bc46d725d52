// Folder configurations by domain and the server picks (see FolderConfig.h).
#include "sync/FolderConfig.h"

#include <map>

#include "crypto/FolderKey.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "sync/PeerID.h"

namespace {

// The configurations of the process, by domain; the default domain (no
// configuration server is built in) is the empty text. Sync thread only;
// never destroyed, as folders may outlive statics at exit.
struct Registry {
  std::map<qstring, std::weak_ptr<FolderConfig>> known;
  std::shared_ptr<FolderConfig> default_config;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// A key that names a host of its own belongs to that host's domain.
qstring domain_of(const FolderKey& key) {
  if (key.GetKind() != FolderKey::kUnmanaged) return qstring();
  std::shared_ptr<SyncSecret> secret = key.GetSecret();
  if (!secret || secret->GetHost().empty()) return qstring();
  if (secret->GetPort() == 0) return secret->GetHost();
  return string_fmt("%s:%d", secret->GetHost().c_str(), int{secret->GetPort()});
}

std::shared_ptr<FolderConfig> get_or_create(const qstring& domain) {
  auto& known = registry().known;
  auto it = known.find(domain);
  if (it != known.end()) {
    if (std::shared_ptr<FolderConfig> live = it->second.lock()) return live;
    known.erase(it);
  }
  auto made = std::make_shared<FolderConfig>();
  known[domain] = made;
  return made;
}

// Hashed picks spread folders over the servers; the closest-digest pick is
// for keys that carry no server of their own.
bool closest_pick(const FolderKey& key) {
  if (key.GetKind() != FolderKey::kUnmanaged) return true;
  std::shared_ptr<SyncSecret> secret = key.GetSecret();
  return !secret || secret->GetHost().empty();
}

std::vector<SockAddr> with_default_port(std::vector<SockAddr> addresses) {
  for (SockAddr& a : addresses)
    if (a.port == 0) a.port = FolderConfig::kDefaultPort;
  return addresses;
}

}  // namespace

std::shared_ptr<FolderConfig> FolderConfig::FromAddresses(const std::vector<SockAddr>& trackers,
                                                         const std::vector<SockAddr>& relays,
                                                         const std::vector<SockAddr>& push_proxies) {
  auto c = std::make_shared<FolderConfig>();
  c->trackers_.SetFromAddrs(with_default_port(trackers));
  c->relays_.SetFromAddrs(with_default_port(relays));
  c->push_proxies_.SetFromAddrs(with_default_port(push_proxies));
  c->loaded_ = true;
  c->refresh_ = 0;
  return c;
}

void FolderConfig::SetDefault(std::shared_ptr<FolderConfig> config) {
  if (config) {
    log_info(1, "FolderConfig: Setting default folder config");
    config->refresh_ = 0;
  }
  registry().default_config = std::move(config);
}

std::shared_ptr<FolderConfig> FolderConfig::GetForFolder(const FolderKey& key) {
  qstring domain = domain_of(key);
  if (domain.empty() && registry().default_config) return registry().default_config;
  return get_or_create(domain);
}

std::shared_ptr<FolderConfig> FolderConfig::GetForDiscovery(const FolderKey& key) {
  // Nothing is pinned while no configuration is fetched: the discovery's
  // hold is the only one.
  return GetForFolder(key);
}

SockAddr FolderConfig::GetTracker(const FolderKey& key) const {
  Vector<uint8_t> share = key.GetShareId();
  return trackers_.Pick(share.begin(), static_cast<size_t>(share.size()), closest_pick(key));
}

SockAddr FolderConfig::GetRelay(const FolderKey& key, const PeerID& remote) const {
  // Newer devices spread their pairs over the relays by hash.
  bool closest = remote.data()[0] > 15 ? false : closest_pick(key);
  return relays_.PickForPair(PeerID::Own().data(), remote.data(), PeerID::kSize, closest);
}

FolderDiscoveryConfig::FolderDiscoveryConfig(std::shared_ptr<FolderKey> key) : key_(std::move(key)) {
  if (key_) config_ = FolderConfig::GetForDiscovery(*key_);
}

SockAddr FolderDiscoveryConfig::ChooseTracker() {
  return config_ ? config_->GetTracker(*key_) : SockAddr::any();
}

SockAddr FolderDiscoveryConfig::ChooseRelay(const PeerID& /*own*/, const PeerID& remote) {
  return config_ ? config_->GetRelay(*key_, remote) : SockAddr::any();
}
