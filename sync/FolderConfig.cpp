// Folder configurations by domain, the registry that shares them, their
// cache in the core state file and the server picks (see FolderConfig.h).
// Fetching lives in FolderConfigFetch.cpp.
#include "sync/FolderConfig.h"

#include <map>

#include "crypto/FolderKey.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/settings.h"
#include "sync/PeerID.h"

namespace {

// Log mask for every message of this file.
constexpr uint32_t kLogMask = 1;

// The configurations of the process. Known entries are weak: a domain's
// configuration lives while a folder's discovery, the management client,
// the default slot or the pinned map holds it. Sync thread only; never
// destroyed, as folders may outlive statics at exit.
struct Registry {
  // `known` holds weak references, `pinned` strong ones. `default_config` is never entered in
  // `known`. `management_name` is an optional hook that can override the domain.
  std::map<qstring, std::weak_ptr<FolderConfig>> known;
  std::map<qstring, std::shared_ptr<FolderConfig>> pinned;
  std::shared_ptr<FolderConfig> default_config;
  FolderConfig::ManagementServerName management_name = nullptr;
};

Registry& registry() {
  // Allocated once and never freed.
  static auto* r = new Registry;
  return *r;
}

// Hashed picks spread folders over the servers; the closest-digest pick is
// for keys that carry no server of their own.
bool closest_pick(const FolderKey& key) {
  // Every kind other than unmanaged uses the closest pick. An unmanaged key does so only when its
  // secret is missing or has no host.
  if (key.GetKind() != FolderKey::kUnmanaged) return true;
  std::shared_ptr<SyncSecret> secret = key.GetSecret();
  return !secret || secret->GetHost().empty();
}

std::vector<SockAddr> with_default_port(std::vector<SockAddr> addresses) {
  // Only port 0 is replaced, so `host:1234` keeps 1234.
  for (SockAddr& a : addresses)
    if (a.port == 0) a.port = FolderConfig::kDefaultPort;
  return addresses;
}

std::vector<SockAddr> parse_texts(const std::vector<qstring>& texts) {
  std::vector<SockAddr> out;
  for (const qstring& text : texts) {
    bool ok = false;
    // Texts that do not parse are logged and left out; the rest are kept.
    SockAddr a = SockAddr::parse(text.c_str(), &ok);
    if (ok)
      out.push_back(a);
    else
      log_error("FolderConfig: \"%s\" is not a server address; skipped", text.c_str());
  }
  return with_default_port(std::move(out));
}

// Reads one cached list. An element that is not a compact address is
// skipped with its line; the others are kept (one unreadable server must not
// cost the folder the rest until the configuration server answers again).
void fill_list(ServerList& list, const BencEntity& cached, const char* key) {
  std::vector<SockAddr> addresses;
  const BencEntity* items = cached.find(key);
  if (items && items->is_list()) {
    for (int64_t i = 0; i < items->list_size(); i++) {
      const BencEntity* item = items->list_at(i);
      size_t length = 0;
      const char* bytes = item ? item->get_bytes(&length) : nullptr;
      // Only byte strings of the two compact address lengths are tried. A missing key or a
      // non-list leaves `addresses` empty, so the list below becomes empty.
      if (!bytes || (length != 6 && length != SockAddr::kCompactMax)) {
        log_info(kLogMask, "FolderConfig: Failed to read cached address from %S", key);
        continue;
      }
      SockAddr a;
      if (!a.from_compact(reinterpret_cast<const uint8_t*>(bytes), length)) {
        log_info(kLogMask, "FolderConfig: Failed to set address for one of %S", key);
        continue;
      }
      log_debug(kLogMask, "addr %i: %A", static_cast<int>(addresses.size()), a);
      addresses.push_back(a);
    }
  }
  list.SetFromAddrs(addresses);
}

}  // namespace

std::shared_ptr<FolderConfig> FolderConfig::FromAddresses(const std::vector<SockAddr>& trackers,
                                                          const std::vector<SockAddr>& relays,
                                                          const std::vector<SockAddr>& push_proxies) {
  auto c = std::make_shared<FolderConfig>();
  c->trackers_.SetFromAddrs(with_default_port(trackers));
  c->relays_.SetFromAddrs(with_default_port(relays));
  c->push_proxies_.SetFromAddrs(with_default_port(push_proxies));
  // Marked loaded, so LoadCache never overwrites it from the cache and AllLoaded does not wait for
  // it.
  c->loaded_ = true;
  c->refresh_ = 0;
  return c;
}

void FolderConfig::SetDefault(std::shared_ptr<FolderConfig> config) {
  if (config) {
    log_info(kLogMask, "FolderConfig: Setting default folder config");
    config->refresh_ = 0;
  }
  // A null config removes the default, after which the settings' configuration server gets a
  // registry entry like any other domain.
  registry().default_config = std::move(config);
}

void FolderConfig::SetManagementServerName(ManagementServerName hook) { registry().management_name = hook; }

FolderConfig::Domain FolderConfig::DomainFor(const FolderKey& key) {
  Domain d;
  Registry& r = registry();
  // The management server's name wins only when a configuration is already known under it.
  // Otherwise the key's own host is used, then the settings' configuration server.
  if (r.management_name) {
    qstring name = r.management_name();
    if (!name.empty() && r.known.count(name)) {
      d.text = name;
      return d;
    }
  }
  if (key.GetKind() == FolderKey::kUnmanaged) {
    std::shared_ptr<SyncSecret> secret = key.GetSecret();
    if (secret && !secret->GetHost().empty()) {
      d.from_key = true;
      d.host = secret->GetHost();
      d.port = secret->GetPort();
      // Host "h" with port 0 gives the domain "h"; with port 8080 it gives "h:8080".
      d.text = d.port == 0 ? d.host : string_fmt("%s:%d", d.host.c_str(), int{d.port});
      return d;
    }
  }
  d.text = g_settings.config_server;
  return d;
}

std::shared_ptr<FolderConfig> FolderConfig::GetOrCreate(const qstring& domain) {
  auto& known = registry().known;
  auto it = known.find(domain);
  if (it != known.end()) {
    // An expired entry is replaced by a fresh configuration whose refresh interval comes from the
    // settings.
    if (std::shared_ptr<FolderConfig> live = it->second.lock()) return live;
    known.erase(it);
  }
  auto made = std::make_shared<FolderConfig>();
  made->refresh_ = g_settings.config_refresh_interval;
  known[domain] = made;
  return made;
}

std::shared_ptr<FolderConfig> FolderConfig::GetForFolder(const FolderKey& key) {
  qstring domain = DomainFor(key).text;
  Registry& r = registry();
  // The default config is handed out only for the settings' configuration server domain.
  if (r.default_config && domain == g_settings.config_server) return r.default_config;
  return GetOrCreate(domain);
}

std::shared_ptr<FolderConfig> FolderConfig::GetForDiscovery(const FolderKey& key) {
  std::shared_ptr<FolderConfig> config = GetForFolder(key);
  // Drops the strong reference LoadCache or PinAll left, so from now on the discovery's hold keeps
  // the configuration alive.
  registry().pinned.erase(DomainFor(key).text);
  return config;
}

std::shared_ptr<FolderConfig> FolderConfig::AddConfig(const qstring& domain, const std::vector<qstring>& trackers,
                                                      const std::vector<qstring>& relays,
                                                      const std::vector<qstring>& push_proxies) {
  // All three lists are replaced, even by empty vectors, and `loaded_` is left as it was.
  std::shared_ptr<FolderConfig> config = GetOrCreate(domain);
  config->trackers_.SetFromAddrs(parse_texts(trackers));
  config->relays_.SetFromAddrs(parse_texts(relays));
  config->push_proxies_.SetFromAddrs(parse_texts(push_proxies));
  log_debug(kLogMask, "Added folder config, config host: %s", domain.c_str());
  return config;
}

void FolderConfig::PinAll() {
  Registry& r = registry();
  // Turns every live configuration into a pinned one, which then survives the folders that held
  // it.
  for (auto& [domain, weak] : r.known)
    if (std::shared_ptr<FolderConfig> live = weak.lock()) r.pinned[domain] = live;
}

bool FolderConfig::AllLoaded() {
  for (auto& [domain, weak] : registry().known) {
    std::shared_ptr<FolderConfig> live = weak.lock();
    // Only a live configuration that was requested but has not loaded blocks. One never requested
    // does not.
    if (live && !live->loaded_ && live->last_request_ != 0) return false;
  }
  return true;
}

void FolderConfig::ClearAll() {
  Registry& r = registry();
  r.known.clear();
  r.pinned.clear();
  r.default_config.reset();
  ResetFetchLog();
}

// ---------------------------------------------------------------------------
// The cache in the core state file

void FolderConfig::SaveToCache(SyncSerializer& out) const {
  out.WriteRaw("d");
  out.WriteString("trackers");
  trackers_.Save(out);
  out.WriteString("relays");
  relays_.Save(out);
  out.WriteString("mobile_push_proxies");
  push_proxies_.Save(out);
  out.WriteString("refresh");
  out.WriteInt(refresh_);
  out.WriteRaw("e");
}

void FolderConfig::FillFromCache(const BencEntity& cached) {
  log_debug(kLogMask, "Cached trackers:");
  fill_list(trackers_, cached, "trackers");
  log_debug(kLogMask, "Cached relays:");
  fill_list(relays_, cached, "relays");
  log_debug(kLogMask, "Cached mobile proxies:");
  fill_list(push_proxies_, cached, "mobile_push_proxies");
  const BencEntity* refresh = cached.find("refresh");
  // A missing or non-integer refresh falls back to the settings' interval.
  refresh_ = refresh && refresh->is_int() ? refresh->as_int() : g_settings.config_refresh_interval;
  log_debug(kLogMask, "Refresh interval from cache: %d", refresh_);
}

void FolderConfig::SaveCache(SyncSerializer& out) {
  Registry& r = registry();
  auto write = [&out](const qstring& domain, const FolderConfig& config) {
    // Without a configuration server nothing of the default domain was
    // fetched, so there is nothing to keep.
    if (domain.empty()) return;
    out.WriteRaw("d");
    out.WriteString("host");
    out.WriteString(domain.c_str());
    out.WriteString("config");
    config.SaveToCache(out);
    out.WriteRaw("e");
  };
  out.WriteRaw("l");
  for (auto& [domain, weak] : r.known)
    if (std::shared_ptr<FolderConfig> live = weak.lock()) write(domain, *live);
  for (auto& [domain, config] : r.pinned) write(domain, *config);
  out.WriteRaw("e");
  // Entries whose configuration is gone are pruned only after the list is written.
  for (auto it = r.known.begin(); it != r.known.end();) it = it->second.expired() ? r.known.erase(it) : std::next(it);
}

void FolderConfig::LoadCache(const BencEntity* list) {
  if (!list || !list->is_list()) return;
  Registry& r = registry();
  for (int64_t i = 0; i < list->list_size(); i++) {
    const BencEntity* entry = list->list_at(i);
    if (!entry || !entry->is_dict()) continue;
    const BencEntity* host_value = entry->find("host");
    if (!host_value || !host_value->is_string()) continue;
    qstring host = host_value->get_string_decoded();
    // The first cache entry for a host pins it, so later entries for that host are skipped.
    if (r.pinned.count(host)) {
      log_debug(kLogMask, "Skipping duplicate cache entry");
      continue;
    }
    const BencEntity* cached = entry->find("config");
    if (!cached || !cached->is_dict()) continue;
    std::shared_ptr<FolderConfig> live;
    if (auto it = r.known.find(host); it != r.known.end()) live = it->second.lock();
    // A configuration that has already been loaded keeps its data, and the cache is ignored.
    if (live && live->loaded_) {
      log_debug(kLogMask, "Already resolved %s. Skipping cached version.", host.c_str());
      continue;
    }
    log_debug(kLogMask, "FolderConfigCache: Initializing domain %s:", host.c_str());
    // A live configuration that has not loaded is filled in place and is not pinned.
    if (live) {
      live->FillFromCache(*cached);
      continue;
    }
    // Not loaded: a cached configuration is asked again after the short
    // retry, not a whole refresh interval later.
    auto made = std::make_shared<FolderConfig>();
    made->FillFromCache(*cached);
    r.known[host] = made;
    // Pinned so the cache-only configuration lives until a discovery takes it through
    // GetForDiscovery.
    r.pinned[host] = made;
  }
}

// ---------------------------------------------------------------------------
// Server picks

SockAddr FolderConfig::GetTracker(const FolderKey& key) const {
  Vector<uint8_t> share = key.GetShareId();
  // The tracker is picked from the bytes of the key's share id.
  return trackers_.Pick(share.begin(), static_cast<size_t>(share.size()), closest_pick(key));
}

SockAddr FolderConfig::GetRelay(const FolderKey& key, const PeerID& remote) const {
  // Newer devices spread their pairs over the relays by hash.
  bool closest = remote.data()[0] > 15 ? false : closest_pick(key);
  return relays_.PickForPair(PeerID::Own().data(), remote.data(), PeerID::kSize, closest);
}

FolderDiscoveryConfig::FolderDiscoveryConfig(std::shared_ptr<FolderKey> key) : key_(std::move(key)) {
  // Without a key there is no configuration, and every pick returns the any address.
  if (key_) config_ = FolderConfig::GetForDiscovery(*key_);
}

SockAddr FolderDiscoveryConfig::ChooseTracker() { return config_ ? config_->GetTracker(*key_) : SockAddr::any(); }

SockAddr FolderDiscoveryConfig::ChooseRelay(const PeerID& /*own*/, const PeerID& remote) {
  return config_ ? config_->GetRelay(*key_, remote) : SockAddr::any();
}

void FolderDiscoveryConfig::RequestIfDue() {
  // Hands the shared configuration and the key to the refresh logic. A missing configuration does
  // nothing.
  if (config_) FolderConfig::Refresh(config_, *key_);
}
