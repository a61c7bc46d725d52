// The registry of discoveries and what it answers (see SyncDiscovery.h).
// Local discovery's packets find no taker yet.
#include "sync/SyncDiscovery.h"

#include <cstring>
#include <utility>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/FolderKeyRegistry.h"
#include "foundation/bencoding.h"
#include "net/network.h"

namespace {

// Guarded by the network lock; never destroyed, as the network thread may
// outlive statics.
std::vector<SyncDiscovery*>& registry() {
  static auto* all = new std::vector<SyncDiscovery*>;
  return *all;
}

bool same_share(const FolderKey& key, const uint8_t* id, size_t length) {
  Vector<uint8_t> share = key.GetShareId();
  return length > 0 && size_t(share.size()) == length && memcmp(share.begin(), id, length) == 0;
}

// The handshake of an accepted connection finds its folder key here.
std::shared_ptr<FolderKey> lookup_folder_key(const uint8_t* id, size_t length) {
  NetworkLock lock;
  SyncDiscovery* d = SyncDiscovery::FindByShare(id, length);
  return d ? d->folder_key() : nullptr;
}

}  // namespace

SyncDiscovery::SyncDiscovery(std::shared_ptr<FolderKey> folder_key,
                             std::weak_ptr<SyncTcpReqCallback> request_callback)
    : folder_key_(std::move(folder_key)),
      request_callback_(std::move(request_callback)),
      self_ref_(this, [](SyncTcpReqCallback*) {}) {
  folder_key_registry::SetLookup(&lookup_folder_key);
  NetworkLock lock;
  registry().push_back(this);
}

SyncDiscovery::~SyncDiscovery() {
  NetworkLock lock;
  std::erase(registry(), this);
  self_ref_.reset();
}

void SyncDiscovery::OnRequest(SyncTcpReq* request, BencEntity& message) {
  request->SetCallback(request_callback_);
  if (std::shared_ptr<SyncTcpReqCallback> owner = request_callback_.lock())
    owner->OnRequest(request, message);
}

SyncDiscovery* SyncDiscovery::FindByShare(const uint8_t* id, size_t length) {
  NetworkLock lock;
  for (SyncDiscovery* d : registry())
    if (d->folder_key_ && same_share(*d->folder_key_, id, length)) return d;
  return nullptr;
}

std::weak_ptr<SyncTcpReqCallback> SyncDiscovery::RouteByShare(const uint8_t* id, size_t length) {
  std::vector<std::pair<std::shared_ptr<FolderKey>, std::weak_ptr<SyncTcpReqCallback>>> copy;
  {
    NetworkLock lock;
    copy.reserve(registry().size());
    for (SyncDiscovery* d : registry()) copy.emplace_back(d->folder_key_, d->self_ref_);
  }
  for (const auto& [key, target] : copy)
    if (key && same_share(*key, id, length)) return target;
  return {};
}

bool SyncDiscovery::DispatchPacket(const BencEntity&, const SockAddr&) { return false; }

void SyncDiscovery::TickAll() {}

void SyncDiscovery::SetupMulticastMembership() {}
