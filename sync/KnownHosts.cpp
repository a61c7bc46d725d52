// Known hosts of a folder (see KnownHosts.h).
#include "sync/KnownHosts.h"

#include <cstring>

#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "net/network.h"

namespace {

// The registered resolver, read and replaced only under the network lock (here, in the destructor
// and in Tick), so it cannot change halfway through a Tick; null leaves only numeric hosts
// resolvable.
KnownHostsResolver* g_resolver = nullptr;

}  // namespace

bool TakeKnownHost(std::string_view text, qstring* host) {
  // Only a pair at both ends is taken off: "[fe80::1]" keeps "fe80::1", while "[a" or "a]b" still
  // hold a bracket and are refused.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.find_first_of("[]") != std::string_view::npos) return false;
  *host = qstring(text.data(), text.size());
  return true;
}

bool SplitKnownHost(const char* text, qstring* host, uint16_t* port) {
  if (!text) return false;
  // The last colon, so "[fe80::1]:443" splits into "[fe80::1]" and "443", and the host keeps its
  // inner colons.
  const char* colon = strrchr(text, ':');
  if (!colon) return false;
  // The host goes to a local first, so every false return leaves *host and *port untouched.
  qstring h;
  if (!TakeKnownHost(std::string_view(text, static_cast<size_t>(colon - text)), &h)) return false;
  int64_t value = 0;
  if (parse_int64(colon + 1, &value) != kParseOk || value < 1 || value > 65535) return false;
  // Digits only: no sign, no spaces.
  for (const char* p = colon + 1; *p; p++)
    if (*p < '0' || *p > '9') return false;
  *host = h;
  *port = static_cast<uint16_t>(value);
  return true;
}

void SetKnownHostsResolver(KnownHostsResolver* resolver) {
  NetworkLock lock;
  g_resolver = resolver;
}

KnownHosts::~KnownHosts() {
  NetworkLock lock;
  // After this returns, no late OnResolved can reach this list once it is freed.
  if (g_resolver) g_resolver->CancelRequests(this);
}

KnownHosts::Saved KnownHosts::ReadSaved(const BencEntity& folder) {
  Saved saved;
  const BencEntity* use = folder.find("use_known_hosts");
  // Only a nonzero integer turns the switch on; a missing key or any other type reads as off.
  saved.enabled = use && use->is_int() && use->as_int64() != 0;
  const BencEntity* list = folder.find("known_hosts");
  const BencList* items = list ? list->list_items() : nullptr;
  if (!items) return saved;
  for (const BencEntity& item : *items) {
    if (!item.is_dict()) continue;
    qstring host;
    const BencEntity* h = item.find("host");
    if (!h || !TakeKnownHost(h->get_string_decoded(), &host)) continue;
    // A missing or non-integer port reads as 0.
    saved.hosts.emplace_back(std::move(host), item.get_int("port", 0));
  }
  return saved;
}

void KnownHosts::WriteSaved(SyncSerializer& out, const Saved& saved) {
  out.WriteString("use_known_hosts");
  out.WriteInt(saved.enabled ? 1 : 0);
  out.WriteString("known_hosts");
  // Raw "l", "d" and "e" open a bencoded list, open a dictionary and end either; each host writes
  // "host" before "port".
  out.WriteRaw("l");
  for (const auto& [host, port] : saved.hosts) {
    out.WriteRaw("d");
    out.WriteString("host");
    out.WriteStringUtf8(host.c_str());
    out.WriteString("port");
    out.WriteInt(port);
    out.WriteRaw("e");
  }
  out.WriteRaw("e");
}

// Only host and port are copied: resolved addresses and lookup times are never saved.
KnownHosts::Saved KnownHosts::GetSaved() const {
  NetworkLock lock;
  Saved saved;
  saved.enabled = enabled_;
  for (const Host& h : hosts_) saved.hosts.emplace_back(h.host, h.port);
  return saved;
}

// Parsed before the lock is taken; the new hosts start with started 0 and resolved false, so the
// next Tick looks each of them up.
void KnownHosts::Load(const BencEntity& folder) {
  Saved saved = ReadSaved(folder);
  NetworkLock lock;
  hosts_.clear();
  enabled_ = saved.enabled;
  for (auto& [host, port] : saved.hosts) {
    Host h;
    h.host = std::move(host);
    h.port = port;
    hosts_.push_back(std::move(h));
  }
}

// GetSaved copies under the lock, so the lock is not held while the serializer writes.
void KnownHosts::Save(SyncSerializer& out) const { WriteSaved(out, GetSaved()); }

bool KnownHosts::IsEnabled() const {
  NetworkLock lock;
  return enabled_;
}

void KnownHosts::SetEnabled(bool on) {
  NetworkLock lock;
  enabled_ = on;
}

std::vector<qstring> KnownHosts::GetHostStrings() const {
  NetworkLock lock;
  std::vector<qstring> out;
  for (const Host& h : hosts_) out.push_back(string_fmt("%s:%d", h.host.c_str(), h.port));
  return out;
}

// The new host has started 0, so it is looked up at the next Tick.
void KnownHosts::AddHost(const char* host, int32_t port) {
  NetworkLock lock;
  Host h;
  h.host = host;
  h.port = port;
  hosts_.push_back(h);
}

bool KnownHosts::RemoveHost(int32_t index) {
  NetworkLock lock;
  if (index < 0 || index >= static_cast<int32_t>(hosts_.size())) return false;
  // Later hosts move down one index.
  hosts_.erase(hosts_.begin() + index);
  return true;
}

void KnownHosts::Clear() {
  NetworkLock lock;
  hosts_.clear();
}

int32_t KnownHosts::IndexOf(const char* host, int32_t port) const {
  NetworkLock lock;
  // A null host then matches only an empty host text.
  if (!host) host = "";
  for (size_t i = 0; i < hosts_.size(); i++) {
    const Host& h = hosts_[i];
    if (h.port == port && h.host.size() == strlen(host) && memcmp(h.host.data(), host, h.host.size()) == 0)
      return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t KnownHosts::Count() const {
  NetworkLock lock;
  return static_cast<int32_t>(hosts_.size());
}

KnownHosts::Host KnownHosts::GetHost(int32_t index) const {
  NetworkLock lock;
  // Outside the list: an empty host with port 0, never resolved.
  if (index < 0 || index >= static_cast<int32_t>(hosts_.size())) return Host();
  return hosts_[index];
}

void KnownHosts::Tick(KnownHostsSink& sink) {
  NetworkLock lock;
  if (!enabled_) return;
  int64_t now = seconds_clock();
  // A resolver that answers at once may run OnResolved inside the loop; it
  // changes a host in place, never the list.
  for (size_t i = 0; i < hosts_.size(); i++) {
    // The comparison is strict: a host started at 100 is due again at 161, not at 160; started 0
    // is due at once.
    if (hosts_[i].started == 0 || now - hosts_[i].started > kResolveInterval) {
      // Set before the lookup, so a lookup that fails or never answers is not retried until the
      // interval has passed again.
      hosts_[i].started = now;
      if (g_resolver) {
        g_resolver->Resolve(this, static_cast<int32_t>(i), hosts_[i].host.c_str(), hosts_[i].port);
      } else {
        bool numeric = false;
        SockAddr a = SockAddr::parse(hosts_[i].host.c_str(), &numeric);
        // Without a resolver a name never resolves; only a numeric address with a port in 0..65535
        // is taken.
        if (numeric && hosts_[i].port >= 0 && hosts_[i].port <= 65535) {
          a.port = static_cast<uint16_t>(hosts_[i].port);
          OnResolved(static_cast<int32_t>(i), a);
        }
      }
    }
    // Every resolved address goes to the sink on every Tick, not only new answers.
    if (hosts_[i].resolved) sink.AddEndpoint(hosts_[i].address);
  }
}

void KnownHosts::OnResolved(int32_t index, const SockAddr& address) {
  NetworkLock lock;
  // The list may have shrunk while the lookup ran.
  if (index < 0 || index >= static_cast<int32_t>(hosts_.size())) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  if (address == SockAddr::any()) return;
  hosts_[index].address = address;
  hosts_[index].resolved = true;
}
