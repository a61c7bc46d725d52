// Fetching a domain's configuration document: when a refresh is due, the
// request to "http://<domain>/sync.conf", the answer handed to the sync
// thread as a message, and the document applied to the lists.
//
// A host named by a folder key's address suffix is chosen by whoever made
// the key, so a key alone could make every device that adds it probe its
// local network. Such a host is not asked when it is, or resolves to, a
// loopback, private or link-local address, unless "config_allow_local_hosts"
// is on.
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "crypto/FolderKey.h"
#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "net/DnsResolver.h"
#include "net/URLRequest.h"
#include "runtime/NetworkLock.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "sync/FolderConfig.h"

namespace {

constexpr uint32_t kLogMask = 1;
constexpr size_t kParseErrorMax = 1024;

// A fetched document (or the failure of a fetch) on its way to the sync
// thread.
class SyncFolderConfigResponseMessage : public SyncThreadMessage {
 public:
  SyncFolderConfigResponseMessage(qstring domain, const uint8_t* body, size_t length)
      : domain_(std::move(domain)), has_body_(body != nullptr) {
    if (body) body_.assign(reinterpret_cast<const char*>(body), length);
  }
  void Execute() override { FolderConfig::OnFetched(domain_, has_body_ ? body_.data() : nullptr, body_.size()); }

 private:
  qstring domain_;
  bool has_body_;
  std::string body_;
};

std::atomic<FolderConfig::MessagePoster> g_poster{nullptr};

void post_outcome(const qstring& domain, const uint8_t* body, size_t length) {
  auto* message = new SyncFolderConfigResponseMessage(domain, body, length);
  if (FolderConfig::MessagePoster poster = g_poster.load())
    poster(message);
  else
    SyncMessageThread::PostMessage(message);
}

bool is_local_destination(const SockAddr& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_lan()) return true;
  if (a.is_v4()) return (a.get_ip4() >> 24) == 0;  // "this network"
  return (a.addr[0] & 0xFE) == 0xFC;               // unique local fc00::/7
}

// The HTTP client's outcome (network thread): `user` is the domain.
void on_response(void* user, const char* error, uint8_t* body, size_t length, int32_t /*code*/,
                 const HTTPResponseInfo& /*info*/) {
  std::unique_ptr<qstring> domain(static_cast<qstring*>(user));
  if (error || !body) {
    log_info(kLogMask, "Folder config request to %s failed: %s", domain->c_str(), error ? error : "no answer");
    post_outcome(*domain, nullptr, 0);
  } else if (length > FolderConfig::kMaxDocumentBytes) {
    log_info(kLogMask, "Folder config from %s is larger than %d bytes; ignored", domain->c_str(),
             static_cast<int>(FolderConfig::kMaxDocumentBytes));
    post_outcome(*domain, nullptr, 0);
  } else {
    post_outcome(*domain, body, length);
  }
  free(body);
}

// Network lock held.
void start_fetch(const qstring& domain) {
  qstring url = string_fmt("http://%s/sync.conf", domain.c_str());
  auto* user = new qstring(domain);
  if (!open_url_connection(url.c_str(), user, on_response, nullptr, true, false, false)) {
    delete user;
    post_outcome(domain, nullptr, 0);
  }
}

// Name lookups of key-named hosts, by lookup number, and what has been
// logged once: the domains whose refusal was logged, the missing
// configuration server. Network lock held.
struct Lookups {
  std::map<uint64_t, qstring> pending;
  std::set<qstring> refused;
  bool no_server_logged = false;
  uint64_t next = 1;
};

Lookups& lookups() {
  static auto* l = new Lookups;
  return *l;
}

void refuse(const qstring& domain) {
  if (lookups().refused.insert(domain).second)
    log_info(kLogMask,
             "Folder config host %s is a local address; not fetched (see "
             "\"config_allow_local_hosts\")",
             domain.c_str());
}

// The lookup of a key-named host has come (network lock held). The HTTP
// client asks the same resolver, whose cache then gives it this address.
void on_resolved(void* /*owner*/, uint64_t user, int32_t error, const char* /*name*/, const SockAddr& address,
                 uint32_t /*ms*/) {
  Lookups& l = lookups();
  auto it = l.pending.find(user);
  if (it == l.pending.end()) return;
  qstring domain = std::move(it->second);
  l.pending.erase(it);
  if (error) {
    log_info(kLogMask, "Folder config host %s could not be resolved (%d)", domain.c_str(), error);
    post_outcome(domain, nullptr, 0);
  } else if (is_local_destination(address)) {
    refuse(domain);
    post_outcome(domain, nullptr, 0);
  } else {
    start_fetch(domain);
  }
}

void log_no_server_once() {
  NetworkLock lock;
  if (lookups().no_server_logged) return;
  lookups().no_server_logged = true;
  log_info(kLogMask,
           "No configuration server is set (\"config_server\"): folder configurations "
           "of the default domain are not fetched");
}

// Replaces `list` from the "addr" texts of an array; false when the key does
// not hold an array (the list is then kept).
bool apply_list(ServerList& list, const BencEntity& root, const char* key) {
  const BencEntity* items = root.find(key);
  if (!items || !items->is_list()) return false;
  std::vector<SockAddr> addresses;
  for (int64_t i = 0; i < items->list_size(); i++) {
    const BencEntity* item = items->list_at(i);
    const BencEntity* addr = item && item->is_dict() ? item->find("addr") : nullptr;
    size_t length = 0;
    const char* text = addr && addr->is_string() ? addr->get_bytes(&length) : nullptr;
    bool ok = false;
    SockAddr a;
    if (text && strlen(text) == length) a = SockAddr::parse(text, &ok);
    // An entry without a usable address (none, or the unspecified one) would
    // be picked like a server and leave its folders without one: it is left
    // out.
    if (!ok || a.is_unspecified()) {
      log_debug(kLogMask, "FolderConfig: entry %d of %S has no address; skipped", static_cast<int>(i), key);
      continue;
    }
    if (a.port == 0) a.port = FolderConfig::kDefaultPort;
    addresses.push_back(a);
  }
  list.SetFromAddrs(addresses);
  return true;
}

}  // namespace

void FolderConfig::ResetFetchLog() {
  NetworkLock lock;
  lookups().refused.clear();
  lookups().no_server_logged = false;
}

void FolderConfig::SetMessagePoster(MessagePoster poster) { g_poster.store(poster); }

bool FolderConfig::Refresh(const std::shared_ptr<FolderConfig>& config, const FolderKey& key) {
  if (!config || config->refresh_ <= 0) return false;
  const int64_t now = seconds_clock();
  const int64_t wait = config->loaded_ ? config->refresh_ : kRetrySeconds;
  if (now - config->last_request_ < wait) return false;
  Domain domain = DomainFor(key);
  if (domain.text.empty()) {
    log_no_server_once();
    return false;
  }
  const bool checked = domain.from_key && !g_settings.config_allow_local_hosts;
  bool numeric = false;
  SockAddr address = checked ? SockAddr::parse(domain.host.c_str(), &numeric) : SockAddr::any();
  NetworkLock lock;
  if (numeric && is_local_destination(address)) {
    refuse(domain.text);
    return false;
  }
  log_debug(kLogMask, "Requesting folder config from %s", domain.text.c_str());
  config->last_request_ = now;
  if (checked && !numeric) {
    Lookups& l = lookups();
    uint64_t id = l.next++;
    l.pending[id] = domain.text;
    dns_resolve_async(domain.host.c_str(), domain.port ? domain.port : 80, 0, &l, id, on_resolved);
  } else {
    start_fetch(domain.text);
  }
  return true;
}

void FolderConfig::OnFetched(const qstring& domain, const char* body, size_t length) {
  std::shared_ptr<FolderConfig> config = GetOrCreate(domain);
  if (!body || !ParseJson(*config, body, length)) {
    // Without servers to use, the configuration is asked again soon.
    if (config->trackers_.empty() && config->relays_.empty()) config->loaded_ = false;
  }
}

bool FolderConfig::ParseJson(FolderConfig& config, const char* body, size_t length) {
  BencJson doc(body ? body : "", body ? static_cast<int64_t>(length) : 0);
  BencEntity& result = doc.result();
  const BencEntity* root = result.is_list() && result.list_size() > 0 ? result.list_at(0) : nullptr;
  if (doc.last_status() != JsonParser::kOk || doc.too_deep() || !root || !root->is_dict()) {
    qstring error = doc.error_text();
    if (error.empty()) error = doc.too_deep() ? "nested too deeply" : "not a JSON object";
    if (error.size() >= kParseErrorMax) error = qstring(error.c_str(), kParseErrorMax - 1);
    log_info(kLogMask, "Failed to parse folder config. Error: %S", error.c_str());
    return false;
  }
  if (!apply_list(config.trackers_, *root, "trackers")) log_info(kLogMask, "Failed to get trackers from folder config");
  if (!apply_list(config.relays_, *root, "relays")) log_info(kLogMask, "Failed to get relays from folder config");
  if (!apply_list(config.push_proxies_, *root, "mobile_push_proxies"))
    log_info(kLogMask, "Failed to get push proxies from folder config");
  const BencEntity* refresh = root->find("refresh");
  if (refresh && refresh->is_int()) {
    int64_t v = refresh->as_int64();
    config.refresh_ = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
  } else {
    config.refresh_ = g_settings.config_refresh_interval;
  }
  config.loaded_ = true;
  return true;
}
