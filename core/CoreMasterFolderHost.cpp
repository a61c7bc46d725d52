// The sync manager answering the master folder (see CoreMasterFolderHost.h).
#include "core/CoreMasterFolderHost.h"

#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "reports/Stat.h"
#include "runtime/FolderPaths.h"
#include "runtime/SyncMessageThread.h"
#include "sync/SyncFolder.h"

// Most calls forward to the sync manager held by reference. The host keeps no state of its own.
bool CoreMasterFolderHost::IsManagerReady() const { return manager_.IsReady(); }

PeerID CoreMasterFolderHost::GetMyPeerId() const { return SyncManager::GetMyPeerId(); }

qstring CoreMasterFolderHost::GetDeviceName() const { return manager_.GetDeviceName(); }

void CoreMasterFolderHost::SetDeviceName(const char* name) { manager_.SetDeviceName(name); }

std::shared_ptr<UserIdentity> CoreMasterFolderHost::GetIdentity() const { return manager_.GetIdentity(); }

int32_t CoreMasterFolderHost::SetIdentity(std::shared_ptr<UserIdentity> identity) {
  return manager_.SetIdentity(std::move(identity));
}

const std::vector<SyncFolder*>& CoreMasterFolderHost::GetFolders() const { return manager_.GetFolders(); }

ListenerRegistry<SyncCoreListener>& CoreMasterFolderHost::GlobalListeners() { return manager_.listeners(); }

// Sums the size that RuzOzuredFilesStat reports over each folder, skipping service folders. The
// file count it also reports is dropped.
int64_t CoreMasterFolderHost::GetUsedBySync() {
  int64_t total = 0;
  for (SyncFolder* folder : manager_.GetFolders()) {
    if (folder->IsServiceFolder()) continue;
    int64_t count = 0, size = 0;
    folder->RuzOzuredFilesStat(&count, &size);
    total += size;
  }
  return total;
}

qstring CoreMasterFolderHost::GetFoldersStoragePath() const {
  return manager_.GetMasterFolderController().GetFoldersStoragePath();
}

int32_t CoreMasterFolderHost::GetDefaultSyncLevel() const {
  return manager_.GetMasterFolderController().GetDefaultSyncLevel();
}

void CoreMasterFolderHost::SendStatEvent(const char* category, const char* action) {
  Stat::SendEvent(category, action);
}

void CoreMasterFolderHost::PostToSyncThread(SyncThreadMessage* message) { SyncMessageThread::PostMessage(message); }

SyncFolder* CoreMasterFolderHost::CreateFolder(const char* path, const std::shared_ptr<FolderKey>& key, uint32_t flags,
                                               uint64_t folder_id, int32_t* error) {
  // A key that cannot write makes a read-only folder, as for a key text.
  int32_t mode = key && key->CanWrite() ? kFolderAccessReadWrite : kFolderAccessReadOnly;
  return manager_.CreateFolder(path, key, error, flags, mode, kSyncFolderRegular, folder_id, false);
}

bool CoreMasterFolderHost::RemoveFolderById(uint64_t folder_id, bool from_all_devices) {
  // An unknown id gives false without asking the manager to remove anything.
  if (!manager_.FindFolderById(folder_id)) return false;
  return manager_.RemoveFolderById(folder_id, from_all_devices, false);
}

SyncMasterFolder* CoreMasterFolderHost::AddMasterFolder(const char* key_text, int32_t* error) {
  // A captureless lambda converts to a plain function pointer. The manager therefore travels as
  // the context pointer instead of as a capture.
  auto add = [](void* context, const char* path, const char* key, int32_t* code) -> SyncFolder* {
    auto* manager = static_cast<SyncManager*>(context);
    // The key text is added as a master folder, with every other argument fixed at zero or false.
    return manager->AddFolderWithSecret(path, key, code, 0, false, kSyncFolderMaster, 0, false);
  };
  return CreateMasterFolder(key_text, error, add, &manager_);
}

bool CoreMasterFolderHost::RemoveMasterFolder(SyncMasterFolder* master) {
  // The master is removed only if it is one of the manager's current folders, compared as a
  // SyncFolder pointer. Otherwise nothing is removed.
  for (SyncFolder* folder : manager_.GetFolders())
    if (folder == static_cast<SyncFolder*>(master)) return manager_.RemoveFolder(folder, true, false);
  return false;
}
