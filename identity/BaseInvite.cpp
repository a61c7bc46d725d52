// What both sides of an invitation share (see BaseInvite.h).
#include "identity/BaseInvite.h"

#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/bencoding.h"
#include "runtime/CoreLock.h"
#include "sync/FolderConfig.h"
#include "sync/KnownHosts.h"

// What request channels under the invitation key hold: it goes before the
// object, so that a request outliving the invitation finds no receiver.
class BaseInvite::Holder : public SyncTcpReqCallback {
 public:
  explicit Holder(BaseInvite* owner) : owner_(owner) {}
  // Each callback forwards to the owning invite. Channels hold the holder only through the weak
  // pointer from request_target, so once the destructor resets holder_ they cannot reach owner_.
  void OnRequest(SyncTcpReq* request, BencEntity& message) override { owner_->OnRequest(request, message); }
  void OnConnected(SyncTcpReq* request) override { owner_->OnConnected(request); }
  void OnError(SyncTcpReq* request, int32_t status) override { owner_->OnError(request, status); }

 private:
  BaseInvite* owner_;
};

// A null settings pointer makes the invite use its own DiscoverySettings member.
BaseInvite::BaseInvite(const qstring& key_text, const DiscoverySettings* settings, bool use_mobile_proxy)
    : settings_(settings ? settings : &own_settings_),
      use_mobile_proxy_(use_mobile_proxy),
      holder_(std::make_shared<Holder>(this)),
      short_id_("0000") {
  SetKey(key_text);
}

BaseInvite::~BaseInvite() {
  CoreLock lock;
  // Under the core lock, the holder goes first so that request channels lose their target, and
  // then the discovery is released.
  holder_.reset();
  discovery_.reset();
}

bool BaseInvite::SetKey(const qstring& key_text) {
  // An empty text, or a key that does not report itself valid, leaves key_ null, valid_ false and
  // short_id_ "0000".
  key_ = key_text.empty() ? nullptr : CreateUnmanagedFolderKey(key_text.c_str());
  valid_ = key_ && key_->IsValid();
  if (!valid_) key_.reset();
  std::shared_ptr<SyncSecret> secret = key_ ? key_->GetSecret() : nullptr;
  short_id_ = secret ? SyncSecret::GetShortId(*secret) : qstring("0000");
  return valid_;
}

void BaseInvite::CreateDiscovery() {
  if (!valid_) return;
  CoreLock lock;
  // The earlier discovery leaves the registry before the new one enters it.
  discovery_.reset();
  // The discovery gets the holder's weak pointer rather than this object as its request receiver.
  discovery_ = std::make_unique<SyncDiscovery>(key_, this, request_target(), settings_);
}

std::weak_ptr<SyncTcpReqCallback> BaseInvite::request_target() const {
  return std::static_pointer_cast<SyncTcpReqCallback>(holder_);
}

void BaseInvite::Start() {
  // start_pending_ starts true, so the first Start creates the discovery. Further Start calls do
  // nothing until a Stop sets the flag back, and a Stop before any Start does nothing.
  if (!start_pending_) return;
  start_pending_ = false;
  CreateDiscovery();
}

void BaseInvite::Stop() {
  if (start_pending_) return;
  start_pending_ = true;
  CoreLock lock;
  discovery_.reset();
}

void BaseInvite::UpdateKnownHosts(KnownHosts& hosts) {
  if (discovery_) hosts.Tick(*discovery_);
}

qstring BaseInvite::GetKeyText() const {
  std::shared_ptr<SyncSecret> secret = key_ ? key_->GetSecret() : nullptr;
  return secret ? secret->GetText() : qstring();
}

bool BaseInvite::SameBytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  // Two empty vectors compare equal without memcmp touching their begin pointers.
  return a.size() == b.size() && (a.empty() || memcmp(a.begin(), b.begin(), size_t(a.size())) == 0);
}

bool BaseInvite::IsPushProxy(const SockAddr& address) const {
  // Without a key, or without a folder configuration for it, no address counts as a push proxy.
  if (!key_) return false;
  std::shared_ptr<FolderConfig> config = FolderConfig::GetForFolder(*key_);
  return config && config->IsPushProxy(address);
}
