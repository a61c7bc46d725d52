// The folder object's core-facing state (see SyncFolder.h).
#include "sync/SyncFolder.h"

#include "crypto/FolderKey.h"
#include "foundation/SyncSerializer.h"
#include "sync/PeerID.h"

SyncFolder::SyncFolder(const char* path, std::shared_ptr<FolderKey> key, int32_t access_mode, uint64_t id)
    : path_(path), key_(std::move(key)), access_mode_(access_mode), id_(id) {}

SyncFolder::~SyncFolder() = default;

Vector<uint8_t> SyncFolder::GetShareId() const { return key_ ? key_->GetShareId() : Vector<uint8_t>(); }

bool SyncFolder::IsWritable() const { return key_ && key_->CanWrite(); }

void SyncFolder::Pause(bool) {
  if (paused_) return;
  paused_ = true;
  listeners_.Deliver([this](SyncCoreListener* l) { l->OnSyncFolderPaused(this); });
}

void SyncFolder::Unpause(bool) {
  if (!paused_) return;
  paused_ = false;
  listeners_.Deliver([this](SyncCoreListener* l) { l->OnSyncFolderResumed(this); });
}

void SyncFolder::Start() { stopped_ = false; }

void SyncFolder::Stop() { stopped_ = true; }

void SyncFolder::SecondsTick() {}

bool SyncFolder::Load(BencEntity&, ListenerRegistry<SyncCoreListener>&) {
  // Stored folders are restored by the folder's synchronisation layer.
  error_ = 204;
  return false;
}

bool SyncFolder::WriteState(SyncSerializer& out) const {
  out.WriteRaw("d");
  out.WriteString("folder_type");
  out.WriteInt(GetFolderType());
  out.WriteString("path");
  out.WriteBytes(path_.data(), path_.size());
  out.WriteRaw("e");
  return true;
}

bool SyncFolder::AddListenerEntry(SyncCoreListener* listener, const char* name) {
  return listeners_.Add(listener, name);
}

bool SyncFolder::RemoveListenerEntry(SyncCoreListener* listener) { return listeners_.Remove(listener); }

void SyncFolder::Remove(bool from_all_devices, bool) {
  listeners_.Deliver([this, from_all_devices](SyncCoreListener* l) { l->OnSyncFolderRemoved(this, from_all_devices); });
}

void SyncFolder::GetTransferStatus(int64_t out[6]) const {
  for (int i = 0; i < 6; i++) out[i] = 0;
}

std::shared_ptr<SyncPeer> SyncFolder::FindPeer(const PeerID&) const { return nullptr; }
