// Folder addition, removal and the path checks of the sync manager: every
// new folder is checked against the existing ones (same key, same path,
// nesting) before it is made, and requested paths against the directory-root
// policy (see SyncManager.h and FolderPaths.h).
#include <sys/stat.h>

#include <algorithm>

#include "EventNotifications/EventNotificationsController.h"
#include "core/CoreMasterFolderHost.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderACL.h"
#include "identity/MasterFolderController.h"
#include "identity/NewManagedFolder.h"
#include "identity/ShareLink.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "net/network.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "sync/FolderInvitations.h"
#include "sync/FolderState.h"
#include "sync/SyncFolder.h"

// Codes of the folder operations with no name of their own in the table.
namespace {
// Returned when no destination path is given or can be derived. CreateFolder lets
// kFolderAccessMode2 and kFolderAccessMode3 through without a path.
constexpr int32_t kEmptyPath = 100;
}

// Snapshots every running folder except `ignored` into ExistingFolderInfo records and lets
// CheckNewFolderPath decide. The result is 0 when the folder may be added and a refusal code
// otherwise. Duplicate-key and nesting refusals are also counted in the statistics.
int32_t SyncManager::CheckNewFolder(const char* path, const FolderKey* key, int32_t mode, const SyncFolder* ignored,
                                    bool selective, bool from_link) {
  qstring normal = NormalizeFolderPath(path);
  std::vector<ExistingFolderInfo> existing;
  existing.reserve(folders_.size());
  for (SyncFolder* folder : folders_) {
    // Passing a running folder as `ignored` keeps it from being compared with itself.
    if (folder == ignored) continue;
    ExistingFolderInfo info;
    info.path = folder->GetPath();
    info.share_id = folder->GetShareId();
    info.mode = folder->GetAccessMode();
    info.writable = folder->IsWritable();
    info.selective = folder->IsSelectiveSync();
    existing.push_back(std::move(info));
  }
  Vector<uint8_t> share_id;
  // Only a given key's share id takes part in the comparison. Null is passed rather than an empty
  // id when there is no key.
  if (key) share_id = key->GetShareId();
  FolderCheckRefusal refusal = kFolderCheckNoRefusal;
  int32_t code = CheckNewFolderPath(existing, normal, key ? &share_id : nullptr, mode, selective, from_link, &refusal);
  if (refusal == kFolderCheckDuplicateKey) Stat::CountRefusedAddition();
  if (refusal == kFolderCheckNesting) Stat::CountRefusedNesting();
  return code;
}

// First checks the request as a read-write folder. It then picks the creator in this order: an
// explicit key, a link, a managed folder, and otherwise a freshly generated secret (empty key
// text). Each creator runs CheckNewFolder again under its own lock.
SyncFolder* SyncManager::AddFolder(const AddFolderRequest& request, int32_t* error) {
  int32_t code = CheckNewFolder(request.path.c_str(), nullptr, kFolderAccessReadWrite, nullptr, request.selective,
                                !request.link.empty());
  if (code != 0) {
    if (error) *error = code;
    return nullptr;
  }
  int32_t local = 0;
  // With no caller pointer, the local receives the code, so the creators and the selective-sync
  // step can always write through `error`.
  if (!error) error = &local;
  SyncFolder* folder;
  if (!request.key.empty())
    folder = AddFolderWithSecret(request.path.c_str(), request.key.c_str(), error, request.flags, false,
                                 kSyncFolderRegular, 0, request.v3);
  else if (!request.link.empty())
    folder = AddFolderFromLink(request.link.c_str(), error, request.flags, request.path.c_str(), false);
  else if (request.managed)
    folder = TryAddFolder(request.path.c_str(), error, request.flags, false);
  else
    folder =
        AddFolderWithSecret(request.path.c_str(), "", error, request.flags, false, kSyncFolderRegular, 0, request.v3);
  // Selective sync is switched on only after the folder exists, under the core lock. Its result
  // overwrites the creation code in `*error`, while the folder is still returned.
  if (folder && request.selective) {
    CoreLock lock;
    *error = folder->SetSelectiveSync(true, 0);
  }
  return folder;
}

// Blank or null key text makes a new secret, V3 or V2 according to `v3`. Every refusal returns
// null with SE_SM_INVALID_SECRET and counts a refused addition.
SyncFolder* SyncManager::AddFolderWithSecret(const char* path, const char* key_text, int32_t* error, uint32_t flags,
                                             bool read_only, int32_t folder_type, uint64_t folder_id, bool v3) {
  int32_t local = 0;
  if (!error) error = &local;
  auto refuse = [error]() -> SyncFolder* {
    Stat::CountRefusedAddition();
    *error = SE_SM_INVALID_SECRET;
    return nullptr;
  };
  qstring text = string_trim(qstring(key_text ? key_text : ""));
  bool generated = text.empty();
  if (generated) text = v3 ? SyncSecret::GenerateV3() : SyncSecret::GenerateV2();
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(text.c_str());
  if (!secret || !secret->IsValid()) return refuse();
  // The master folder takes the master key only, and the master key makes
  // only the master folder.
  bool master_key = secret->GetType() == kSecretReadWrite && text.size() == 33 && text[0] == 'M';
  // The master key is recognised as a read-write secret of exactly 33 characters beginning with
  // 'M'. A mismatch in either direction is refused, for example that key with kSyncFolderRegular,
  // or any other key with kSyncFolderMaster.
  if (master_key != (folder_type == kSyncFolderMaster)) return refuse();
  // A caller's read-only request is kept. Read-only and encrypted secrets force read-only access
  // even when read-write was asked for.
  if (!read_only) read_only = secret->GetType() == kSecretReadOnly || secret->GetType() == kSecretEncrypted;
  std::shared_ptr<FolderKey> key = CreateUnmanagedFolderKey(text.c_str());
  if (!key) return refuse();
  return CreateFolder(path, key, error, flags, read_only ? kFolderAccessReadOnly : kFolderAccessReadWrite, folder_type,
                      folder_id, generated);
}

// Needs a valid identity. The link is validated and its invite key derived; the folder then either
// comes from the master folder's records or is created as an invited folder at the given or
// default path.
SyncFolder* SyncManager::AddFolderFromLink(const char* link, int32_t* error, uint32_t flags, const char* path, bool) {
  int32_t local = 0;
  if (!error) error = &local;
  if (!identity_ || !identity_->IsValid()) {
    *error = SE_SM_NO_IDENTITY;
    return nullptr;
  }
  // The link is outside input and carries a secret: it is read whole before
  // anything is made from it, and never logged.
  ShareLink parsed(qstring(link ? link : ""));
  if (!parsed.IsValid()) {
    *error = parsed.error() ? parsed.error() : SE_SL_INVALID_LINK;
    return nullptr;
  }
  // An expired link could only make a folder whose request expires at once.
  if (parsed.IsExpired()) {
    *error = SE_SL_INVALID_LINK;
    return nullptr;
  }
  std::shared_ptr<FolderKey> invite_key = CreateUnmanagedFolderKey(parsed.invite_key().c_str());
  if (!invite_key || !invite_key->IsValid()) {
    *error = SE_SL_INVALID_LINK;
    return nullptr;
  }
  CoreLock lock;
  // A folder of the user's that another device has already: it comes with
  // its own key through the user's records.
  SyncMasterFolder* master = master_controller_->GetMasterFolder();
  // Only an invitation key consults the user's records. Whatever the master folder's AddFolder
  // returns, null included, is returned as is.
  if (master && invite_key->IsInvitation()) {
    if (uint64_t id = master->FindRecordFolderId(parsed.folder_id()))
      return master->AddFolder(static_cast<int64_t>(id), false, error, qstring(path ? path : ""), flags);
  }
  // A null or empty `path` falls back to the link's default path, and if that is empty too,
  // kEmptyPath is returned.
  qstring target = path && *path ? qstring(path) : parsed.default_path();
  if (target.empty()) {
    *error = kEmptyPath;
    return nullptr;
  }
  // Only an existing directory is normalised. The flag also decides that, on init failure, the
  // directory is removed only when it was not there before.
  bool existed = is_directory(target.c_str());
  qstring normal = existed ? NormalizeFolderPath(target.c_str()) : target;
  // The folder counts as already added if either the link's folder id or the invite key's share id
  // matches a running folder.
  if (FindFolderByShareId(parsed.folder_id()) || FindFolderByShareId(invite_key->GetShareId())) {
    *error = kFolderErrorAlreadyAdded;
    return nullptr;
  }
  if (int32_t code = CheckNewFolder(normal.c_str(), nullptr, kFolderAccessReadWrite, nullptr, false, true)) {
    *error = code;
    return nullptr;
  }
  InvitedFolderParams params;
  params.invite_key = parsed.invite_key();
  params.share = parsed.folder_id();
  params.valid_till = parsed.ttl();
  params.master_peer = parsed.peer_id();
  const Version& version = parsed.version();
  // Packs the low byte of each of the first three version parts into bits 24–31, 16–23 and 0–7.
  // For example, version 2.7.5 gives 0x02000000 | 0x00070000 | 0x05 = 0x02070005.
  params.master_version = static_cast<uint32_t>(version.part[0] & 0xff) << 24 |
                          static_cast<uint32_t>(version.part[1] & 0xff) << 16 |
                          static_cast<uint32_t>(version.part[2] & 0xff);
  // The push proxy is asked only while its address is set.
  params.use_mobile_proxy = true;
  params.identity = identity_;
  auto* folder = new SyncFolder();
  folder->InitInvited(normal, target, params, listeners_, (flags & 1) != 0);
  // A failed init never reached the list, so the object is deleted here and the error is returned.
  if (int32_t code = folder->GetError()) {
    *error = code;
    delete folder;
    if (!existed) remove_directory(normal.c_str());
    return nullptr;
  }
  *error = 0;
  // The folder is listed and the configuration saved before the disk check, so a low-space notice
  // never keeps the folder from being added.
  AddFolderToList(folder);
  ForceConfigSave();
  int64_t free_space = get_free_disk_space_for_path(folder->GetPath().c_str());
  // This is only a notice. It is sent when the link states a size and the free space is known but
  // smaller. For example, a 10 GB share with 4 GB free notifies listeners, while a size of 0 or a
  // free space of -1 sends nothing.
  if (parsed.size() > 0 && free_space >= 0 && parsed.size() > static_cast<uint64_t>(free_space))
    listeners_.Deliver([folder](SyncCoreListener* l) { l->OnLowDiskSpace(folder); });
  return folder;
}

// Creates a managed folder whose key is made from the user's identity. A valid identity and a
// non-empty path are required.
SyncFolder* SyncManager::TryAddFolder(const char* path, int32_t* error, uint32_t flags, bool) {
  int32_t local = 0;
  if (!error) error = &local;
  if (!identity_ || !identity_->IsValid()) {
    log_info(0x8000, "Warning: TryAddFolder called without valid identity");
    *error = SE_SM_NO_IDENTITY;
    return nullptr;
  }
  if (!path || !*path) {
    *error = kEmptyPath;
    return nullptr;
  }
  CoreLock lock;
  qstring normal = NormalizeFolderPath(path);
  // The check and the addition both run under the one core lock taken above, so they see the same
  // folder list.
  int32_t code = CheckNewFolder(normal.c_str(), nullptr, kFolderAccessReadWrite, nullptr, false, false);
  if (code != 0) {
    *error = code;
    return nullptr;
  }
  std::shared_ptr<ManagedFolderKey> key = CreateManagedFolderKey(identity_);
  if (!key) {
    *error = SE_SM_INVALID_IDENTITY;
    return nullptr;
  }
  auto* folder = new SyncFolder();
  SyncFolder::InitOptions options;
  options.skip_empty_check = (flags & 1) != 0;
  folder->InitManaged(normal, qstring(path), key, listeners_, options);
  if (folder->GetError() != 0) {
    *error = folder->GetError();
    delete folder;
    return nullptr;
  }
  // Only an ACL that is a FolderACL learns the new folder's log id; any other ACL kind is left
  // alone.
  if (auto* list = dynamic_cast<FolderACL*>(key->GetACL().get())) list->SetFolderShortId(folder->GetLogId());
  *error = 0;
  AddFolderToList(folder);
  ForceConfigSave();
  Stat::SendEvent("syncMF", "create");
  return folder;
}

// This is the common end of the secret-based paths. It checks the path and key against running
// folders, takes the folder id from the master folder's records when one exists, then builds the
// object for `folder_type` and initialises it.
SyncFolder* SyncManager::CreateFolder(const char* path, const std::shared_ptr<FolderKey>& key, int32_t* error,
                                      uint32_t flags, int32_t mode, int32_t folder_type, uint64_t folder_id, bool) {
  int32_t local = 0;
  if (!error) error = &local;
  *error = 0;
  // A null or empty path is refused unless the access mode is kFolderAccessMode2 or
  // kFolderAccessMode3.
  if ((!path || !*path) && mode != kFolderAccessMode2 && mode != kFolderAccessMode3) {
    *error = kEmptyPath;
    return nullptr;
  }
  CoreLock lock;
  qstring normal = NormalizeFolderPath(path);
  int32_t code = CheckNewFolder(normal.c_str(), key.get(), mode, nullptr, false, false);
  if (code != 0) {
    *error = code;
    return nullptr;
  }
  if (SyncMasterFolder* master = master_controller_->GetMasterFolder(); master && key) {
    // A record in the master folder overrides the `folder_id` passed in. A lookup result of 0
    // leaves the passed id in place.
    if (uint64_t id = master->FindRecordFolderId(key->GetShareId())) folder_id = id;
  }
  SyncFolder* folder = MakeFolderObject(folder_type);
  if (!folder) {
    *error = SE_SM_INVALID_FOLDER_TYPE;
    return nullptr;
  }
  // Flag 1 confirms a destination that already holds files: they become
  // the folder's content.
  SyncFolder::InitOptions options;
  options.skip_empty_check = (flags & 1) != 0;
  options.folder_id = folder_id;
  folder->Init(normal, qstring(path), key, listeners_, options);
  if (folder->GetError() != 0) {
    *error = folder->GetError();
    delete folder;
    return nullptr;
  }
  AddFolderToList(folder);
  ForceConfigSave();
  return folder;
}

// Returns null after asserting for any type other than regular or master. A master folder gets the
// master host and a notification source from the notifications controller.
SyncFolder* SyncManager::MakeFolderObject(int32_t folder_type) {
  switch (folder_type) {
    case kSyncFolderRegular: return new SyncFolder();
    case kSyncFolderMaster: {
      auto* master = new SyncMasterFolder(master_host_.get());
      master->SetNotificationSource(notifications_->MasterFolderSource(master));
      return master;
    }
    default: qv_assert(folder_type == kSyncFolderRegular || folder_type == kSyncFolderMaster); return nullptr;
  }
}

// Its access requests are dropped, the folder is taken off the list and the master controller
// forgets it, all before it is removed and deleted under the network lock. A folder not in the
// list asserts and returns false, untouched.
bool SyncManager::RemoveFolder(SyncFolder* folder, bool from_all_devices, bool flag) {
  CoreLock lock;
  if (!folders_.Contains(folder)) {
    qv_assert(!"the folder is not running");
    return false;
  }
  access_requests_->RemoveFolderRequests(folder);
  folders_.Remove(folder);
  master_controller_->ForgetFolder(folder);
  {
    NetworkLock network;
    folder->Remove(from_all_devices, flag);
    delete folder;
  }
  ForceConfigSave();
  return true;
}

bool SyncManager::RemoveFolderById(uint64_t id, bool from_all_devices, bool flag) {
  CoreLock lock;
  SyncFolder* folder = FindFolderById(id);
  if (!folder) {
    qv_assert(folder != nullptr);
    return false;
  }
  return RemoveFolder(folder, from_all_devices, flag);
}

// With no root configured, "/" is returned unless `force` is set, in which case the empty root
// itself comes back. ApplyFoldersStoragePath uses `force` to tell whether a root is set.
qstring SyncManager::GetDirectoryRoot(bool force) const {
  if (directory_policy_.root.empty() && !force) return qstring("/");
  return directory_policy_.root;
}

// An empty or null path clears the root. A non-empty one must be an existing directory; otherwise
// false is returned and the old root stays.
bool SyncManager::SetDirectoryRoot(const char* path) {
  qstring root = path ? path : "";
  if (!root.empty()) {
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  directory_policy_.root = root;
  return true;
}

bool SyncManager::CheckFolderPathPolicy(const char* path, int32_t mode, qstring* resolved) const {
  return ::CheckFolderPathPolicy(directory_policy_, path, mode, resolved);
}
