// Folder modes: how the folders of the user's records become local folders
// on this device (added, removed or switched by this device's folder modes,
// else by its default sync level), how a local folder enters the records,
// how a folder is added to a device on request, and how two records of one
// folder are joined.
#include <string.h>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "foundation/strfmt.h"
#include "identity/FolderACL.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/LinkValue.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"

namespace {

// A folder the user's records list: not a service folder, and one with a
// key of its own (a folder still waiting on an invitation has none yet).
bool IsRecordedFolder(const SyncFolder* folder) {
  // The folder-added and request-approved handlers use this to decide whether a local folder
  // enters the records.
  return folder && !folder->IsServiceFolder() && folder->GetKey() && !folder->GetKey()->IsInvitation();
}

// Written through AddFolderToCurrentDevice's error pointer: 3 for a record that is invalid,
// removed, or has no usable name or verified list; 200 when a local folder already has the id.
constexpr int32_t kErrorInvalidFolder = 3;
constexpr int32_t kErrorAlreadyAdded = 200;

// Empty ids never match, not even each other, so a key without a share id never joins or finds
// another folder.
bool SameBytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return !a.empty() && a.size() == b.size() && memcmp(a.begin(), b.begin(), static_cast<size_t>(a.size())) == 0;
}

// The key text behind an unmanaged key, else null.
const SyncSecret* TextSecret(const std::shared_ptr<FolderKey>& key) {
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return nullptr;
  return key->GetSecret().get();
}

// True for a v3 secret of read-write or read-only type; KeepsFirst uses it to rank two keys that
// both cannot sign.
bool HasReadOnlyKeyMaterial(const SyncSecret& secret) {
  return secret.IsV3() && (secret.GetType() == kSecretReadWrite || secret.GetType() == kSecretReadOnly);
}

// A copy of the record's access list whose every entry passed the check
// against the key's root; null when one failed. The record's own list is
// left as it came, so a later attempt checks it whole again.
std::shared_ptr<FolderACL> VerifiedList(const ManagedFolderKey& key, const FolderACL& list) {
  // The list goes through its saved form into a fresh object, so verification touches only the
  // copy; a list that cannot be saved counts as failed.
  BencEntity saved;
  if (!list.Save(saved)) return nullptr;
  auto copy = std::make_shared<FolderACL>(key.GetRootCertificate(), saved, nullptr);
  if (!copy->Verify(nullptr)) return nullptr;
  return copy;
}

}  // namespace

// Only the two adding modes give a flag; any other value is logged and read as sync all (false).
bool SyncMasterFolder::GetSelectiveSyncFlag(int32_t mode) const {
  if (mode == kMdModeSelective) return true;
  if (mode == kMdModeSyncAll) return false;
  log_info(kMasterFolderLogMask | kLogDefaultBit,
           "MD[%04X]: Trying to get selective sync flag from unconvertable value %d", GetLogId(), mode);
  return false;
}

SyncFolder* SyncMasterFolder::FindLocalFolder(int64_t folder_id) const {
  // Skips the master folder itself, so a record whose id equals the master folder's id finds no
  // local folder.
  for (SyncFolder* folder : host_->GetFolders())
    if (folder != this && static_cast<int64_t>(folder->GetId()) == folder_id) return folder;
  return nullptr;
}

SyncFolder* SyncMasterFolder::FindLocalFolderByShareId(const Vector<uint8_t>& share_id) const {
  // Also skips service folders; the first match in the host's order wins.
  for (SyncFolder* folder : host_->GetFolders())
    if (folder != this && !folder->IsServiceFolder() && SameBytes(folder->GetShareId(), share_id)) return folder;
  return nullptr;
}

SyncMasterFolder::FolderInfo* SyncMasterFolder::FindFolderInfoByShareId(const Vector<uint8_t>& share_id) {
  // Records with status 1 and records without a key are never found.
  for (FolderInfo& f : folders_)
    if (f.status != 1 && f.key && SameBytes(f.key->GetShareId(), share_id)) return &f;
  return nullptr;
}

SyncMasterFolder::FolderInfo* SyncMasterFolder::FindFolderInfoByKey(const FolderKey* key) {
  // An absent or invalid key yields null before its share id is read.
  if (!key || !key->IsValid()) return nullptr;
  return FindFolderInfoByShareId(key->GetShareId());
}

// True while this device's mode file for the folder, "devices/<own peer id in
// base32>/folders/<id>", is created but not yet downloaded, so ApplyFoldersChanges waits instead
// of giving the default mode.
bool SyncMasterFolder::IsWaitingForFolderModeFile(int64_t folder_id) const {
  if (!controller_) return false;
  qstring rel = string_fmt("devices/%s/folders/%Ld", host_->GetMyPeerId().ToBase32().c_str(), folder_id);
  SyncFileEntry* entry = controller_->FindEntry(rel);
  return entry && entry->IsCreated() && !entry->IsDownloaded();
}

// Ranks two records of one folder. Both unmanaged, a signs and b does not: a is kept. Neither
// signs and only b has v3 read-only material: b is kept. Managed keys or a tie fall to the higher
// id, so ids 5 and 9 keep 9.
bool SyncMasterFolder::KeepsFirst(const FolderInfo& a, const FolderInfo& b) {
  const SyncSecret* sa = TextSecret(a.key);
  const SyncSecret* sb = TextSecret(b.key);
  if (sa && sb) {
    if (sa->CanSign() != sb->CanSign()) return sa->CanSign();
    if (!sa->CanSign() && HasReadOnlyKeyMaterial(*sa) != HasReadOnlyKeyMaterial(*sb))
      return HasReadOnlyKeyMaterial(*sa);
  }
  return a.id > b.id;
}

// Each record is compared with every later one; when both share a share id, the loser's id is
// moved onto the winner by ChangeInternalFolderId and the loser is erased. Afterwards each
// non-empty share id belongs to at most one keyed record without status 1.
void SyncMasterFolder::JoinDuplicateRecords() {
  for (size_t i = 0; i + 1 < folders_.size(); i++) {
    Log("[apply] Processing folder \"%s\" (%Ld)", folders_[i].name.c_str(), folders_[i].id);
    for (size_t j = i + 1; j < folders_.size();) {
      // Taken afresh on each pass because an erase invalidates references into folders_.
      FolderInfo& a = folders_[i];
      FolderInfo& b = folders_[j];
      if (a.status == 1 || b.status == 1 || !a.key || !b.key || !SameBytes(a.key->GetShareId(), b.key->GetShareId())) {
        j++;
        continue;
      }
      if (KeepsFirst(a, b)) {
        // j stays put: the erase moved the next record into slot j.
        ChangeInternalFolderId(b.id, a.id);
        folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ChangeInternalFolderId(a.id, b.id);
        // Example: [A id 3, B id 7, C], where A and B share a share id and B wins. Id 3 moves to
        // 7, A is erased, and B now sits at i and is compared with C from j = i + 1.
        folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(i));
        // The record that moved into place i is looked at from its start.
        j = i + 1;
        if (i >= folders_.size()) break;
      }
    }
  }
}

// Needs the core lock. Returns false when the master folder is not ready, this device has no info,
// or there are no records; otherwise returns true after the pass, even when nothing changed.
bool SyncMasterFolder::ApplyFoldersChanges() {
  Log("Apply folders changes");
  ASSERT_CORE_LOCKED();
  if (!CheckReady("apply folders changes")) {
    Log("Failed to apply folder changes");
    return false;
  }
  const PeerID own = host_->GetMyPeerId();
  if (!FindDeviceInfo(own)) {
    Log("[apply] can't find info about current device");
    return false;
  }
  if (folders_.empty()) {
    Log("[apply] there is no folders in array");
    return false;
  }
  const int32_t level = host_->GetDefaultSyncLevel();
  Log("[apply] settings: ConnectModeInitialized %d, defaultsynclevel %d", connect_mode_initialized_ ? 1 : 0, level);
  // Joined first so that each folder has one record id before records are matched to local folders
  // by id.
  JoinDuplicateRecords();

  bool applied = false;
  // By index and by id: creating or removing a local folder runs the
  // folder handlers at once, and they may add records or modes.
  for (size_t i = 0; i < folders_.size(); i++) {
    int64_t id = folders_[i].id;
    // Status 1 means removed from all devices: the local folder goes and nothing else is done for
    // the record.
    if (folders_[i].status == 1) {
      if (FindLocalFolder(id)) {
        Log("[apply] remove folder %Ld because it was remotely removed from all devices", id);
        host_->RemoveFolderById(static_cast<uint64_t>(id), false);
        applied = true;
      }
      continue;
    }
    const MdFolderMode* found = FindDeviceInfo(own)->FindFolderMode(id);
    // No mode for this device yet. The record counts as applied in every branch, including waiting
    // and skipping, so listeners are told.
    if (!found) {
      applied = true;
      if (IsWaitingForFolderModeFile(id)) {
        Log("[apply] waiting folder mode file for %Ld", id);
      } else if (!connect_mode_initialized_) {
        Log("[apply] skip %Ld, default mode is not initialized", id);
      } else {
        Log("[apply] add folder %Ld in default mode %d", id, level);
        // Level 1 or 2 adds the folder now. Any other level writes a not-added mode, so on the
        // next run the record has a mode with added false and is left alone.
        if (level == kMdModeSelective || level == kMdModeSyncAll) {
          AddFolderToCurrentDevice(folders_[i], GetSelectiveSyncFlag(level), nullptr, qstring(), 0);
        } else {
          MdFolderMode mode;
          mode.id = id;
          mode.mode = kMdModeNotAdded;
          mode.added = false;
          mode.MarkDirty();
          FindDeviceInfo(own)->SetFolderMode(mode);
        }
      }
      continue;
    }
    // A copy, because ChangeInternalFolderId below can rewrite the mode entries that found points
    // into.
    MdFolderMode m = *found;
    SyncFolder* local = FindLocalFolder(id);
    // No local folder has the record's id, yet one has the same share id: the same folder is known
    // here under another id.
    if (!local && folders_[i].key) {
      if (SyncFolder* same = FindLocalFolderByShareId(folders_[i].key->GetShareId())) {
        const SyncSecret* mine = TextSecret(same->GetKey());
        const SyncSecret* theirs = TextSecret(folders_[i].key);
        int64_t local_id = static_cast<int64_t>(same->GetId());
        // Example: local id 12 holds a signing key and record id 4 a read-only one. Record 4's
        // tree is deleted, the local folder is entered as record 12 when no record has that id,
        // and the next run's join keeps 12 through KeepsFirst.
        if (mine && theirs && mine->CanSign() && !theirs->CanSign()) {
          // The local folder's id stays. The record is entered under it, so
          // that the next run joins the two records; this one waits.
          ChangeInternalFolderId(id, local_id);
          AddNewFolder(same);
          continue;
        }
        // Otherwise the record's id wins: the local folder and its mode move to it, so m is read
        // again.
        ChangeInternalFolderId(local_id, id);
        local = same;
        if (const MdFolderMode* moved = FindDeviceInfo(own)->FindFolderMode(id)) m = *moved;
      }
    }
    // With added true, the folder must exist locally with the mode's selective flag: it is created
    // when absent and switched when the flag differs. With added false, a local folder is removed.
    if (m.added) {
      bool selective = GetSelectiveSyncFlag(m.mode);
      if (!local) {
        Log("[apply] add folder %Ld in custom mode: autoadd = 1 ss = %d", id, selective ? 1 : 0);
        AddFolderToCurrentDevice(folders_[i], selective, nullptr, qstring(), 0);
        applied = true;
      } else if (local->IsSelectiveSync() != selective) {
        Log("[apply] change folder mode %Ld to custom mode: autoadd = 1 ss = %d", id, selective ? 1 : 0);
        applied = true;
        // A failed switch is only logged; applied stays true.
        if (int32_t error = local->SetSelectiveSync(selective, 0))
          log_info(kMasterFolderLogMask | kLogDefaultBit,
                   "MD[%04X]: [apply] change folder mode %Ld to custom mode: autoadd = 1 ss = %d failed: %d",
                   GetLogId(), id, selective ? 1 : 0, error);
      }
    } else if (local) {
      Log("[apply] remove folder %Ld because of custom mode: autoadd = 0", id);
      host_->RemoveFolderById(static_cast<uint64_t>(id), false);
      applied = true;
    }
  }

  for (DeviceInfo& d : devices_) {
    // This device is left out until its connect mode is chosen; every other device is filled in on
    // every run.
    if (!connect_mode_initialized_ && d.peer_id == own) continue;
    Log("FillDefaultModeForFolders for device '%s' mode = %d", d.peer_id.ToBase32().c_str(), d.def_mode);
    FillDefaultModeForFolders(d, folders_);
  }
  // Listeners are told only when a local folder was added, removed or switched, or when a record
  // had no mode.
  if (applied) TellGlobal([](SyncCoreListener* l) { l->OnFoldersChangesApplied(); });
  return true;
}

// Moves what is keyed by from onto to: the record tree "folders/<from>" is deleted, this device's
// mode is re-keyed and its old mode file deleted, and a local folder under from takes the id to.
void SyncMasterFolder::ChangeInternalFolderId(int64_t from, int64_t to) {
  Log("ChangeInternalFolderId from %Ld to %Ld", from, to);
  DeleteRecordTree(path_, string_fmt("folders/%Ld", from));
  SyncFolder* local = FindLocalFolder(from);
  const PeerID own = host_->GetMyPeerId();
  if (DeviceInfo* self = FindDeviceInfo(own); self && self->FindFolderMode(from)) {
    MdFolderMode copy = *self->FindFolderMode(from);
    copy.id = to;
    copy.MarkDirty();
    self->RemoveFolderMode(from);
    // The re-keyed mode survives only with a local folder or as a not-added mode; an added mode
    // without a local folder is dropped.
    if (local || copy.mode == kMdModeNotAdded) self->SetFolderMode(copy);
    DeleteRecordFile(path_, string_fmt("devices/%s/folders/%Ld", own.ToBase32().c_str(), from));
  }
  if (local) local->SetId(static_cast<uint64_t>(to));
}

SyncFolder* SyncMasterFolder::AddFolderToCurrentDevice(FolderInfo& record, bool selective, int32_t* error,
                                                       const qstring& path, uint32_t flags) {
  ASSERT_CORE_LOCKED();
  const int64_t id = record.id;
  Log("Add folder (%Ld) to current device", id);
  // When error is given, every path writes it: through fail, or as code at the end (0 on success).
  auto fail = [error](int32_t code) -> SyncFolder* {
    if (error) *error = code;
    return nullptr;
  };
  if (!record.IsValid() || record.status == 1) {
    Log("Invalid folder specified");
    return fail(kErrorInvalidFolder);
  }
  if (FindLocalFolder(id)) {
    Log("Folder is already added");
    return fail(kErrorAlreadyAdded);
  }
  qstring target = path;
  // Without a path, the target is the sanitised name below the storage path, suffixed until no
  // directory has that name. With "Photos" and "Photos (1)" present, the result is "Photos (2)".
  if (target.empty()) {
    // The name comes from another device: it is only ever one component
    // below the folders storage path.
    qstring name = FolderDirectoryName(record.name);
    if (name.empty()) {
      Log("Folder (%Ld) has no name usable as a directory", id);
      return fail(kErrorInvalidFolder);
    }
    const qstring base = path_join(host_->GetFoldersStoragePath(), name);
    target = base;
    for (int n = 1; is_directory(target.c_str()); n++) target = string_fmt("%s (%d)", base.c_str(), n);
  }
  // The verified copy replaces the key's list before the folder is created; any failing entry
  // refuses the whole record.
  if (record.key->GetKind() == FolderKey::kManaged && record.acl) {
    auto& managed = static_cast<ManagedFolderKey&>(*record.key);
    std::shared_ptr<FolderACL> list = VerifiedList(managed, *record.acl);
    if (!list) {
      log_info(kMasterFolderLogMask | kLogDefaultBit,
               "MD[%04X]: Folder (%Ld) access list failed verification; the record is not used", GetLogId(), id);
      return fail(kErrorInvalidFolder);
    }
    managed.SetACL(list);
  }
  const SyncSecret* secret = TextSecret(record.key);
  // The cleared flag is what SetSelectiveSync receives below.
  if (selective && secret && secret->GetType() == kSecretEncrypted) {
    Log("Detected encrypted folder in selective sync mode. Changed to sync all.");
    selective = false;
  }
  int32_t code = 0;
  SyncFolder* folder = host_->CreateFolder(target.c_str(), record.key, flags, static_cast<uint64_t>(id), &code);
  if (folder) {
    // Error reads 0 whenever a folder is returned, whatever CreateFolder left in code.
    code = 0;
    log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: Folder (%Lu) successfully added", GetLogId(),
             static_cast<uint64_t>(id));
    if (int32_t mode_error = folder->SetSelectiveSync(selective, 0))
      log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: Folder (%Lu) change mode failed: %d", GetLogId(),
               static_cast<uint64_t>(id), mode_error);
    // The folder answers the invitations the user issued on other devices.
    for (const MdInviteInfo& invite : record.invites) {
      // An invitation that cannot be rebuilt is logged and skipped; the others are still added.
      if (std::shared_ptr<MasterInvite> live = MakeRecordInvite(*folder, invite.invite))
        folder->AddMasterInvite(live);
      else
        log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: Folder (%Lu) failed to construct MasterInvite",
                 GetLogId(), static_cast<uint64_t>(id));
    }
  } else {
    qstring text;
    get_error_message(text, code);
    log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: Folder not added. Error %d: %s", GetLogId(), code,
             text.c_str());
  }
  if (error) *error = code;
  return folder;
}

SyncFolder* SyncMasterFolder::AddFolder(int64_t folder_id, bool selective, int32_t* error, const qstring& path,
                                        uint32_t flags) {
  // An unknown id returns null without writing error.
  FolderInfo* record = FindFolderInfo(folder_id);
  if (!record) {
    Log("[AddFolder] invalid folder id");
    return nullptr;
  }
  return AddFolderToCurrentDevice(*record, selective, error, path, flags);
}

bool SyncMasterFolder::AddFolderToDevice(const FolderInfo& folder, const DeviceInfo& device, int32_t mode) {
  Log("Add folder (%Ld) to device (%s)", folder.id, device.peer_id.ToBase32().c_str());
  return AddFolderToDevice(folder.id, device.peer_id, mode);
}

bool SyncMasterFolder::AddFolderToDevice(int64_t folder_id, const PeerID& peer, int32_t mode) {
  ASSERT_CORE_LOCKED();
  Log("Add folder (%Ld) to device (%s)", folder_id, peer.ToBase32().c_str());
  FolderInfo* record = FindFolderInfo(folder_id);
  if (!record) {
    Log("[AddFolderToDevice] invalid folder id");
    return false;
  }
  DeviceInfo* device = FindDeviceInfo(peer);
  if (!device) {
    Log("[AddFolderToDevice] invalid peer id");
    return false;
  }
  if (!record->IsValid() || record->status == 1) {
    Log("Invalid folder specified");
    return false;
  }
  // For another device, only its mode entry changes: added is set to mode != 0, and the entry is
  // marked dirty only when a value changes. No folder is created here.
  if (peer != host_->GetMyPeerId()) {
    if (MdFolderMode* present = device->FindFolderMode(folder_id)) {
      // Comma operator: both the assignment and MarkDirty run under the if.
      if (present->added != (mode != 0)) present->added = mode != 0, present->MarkDirty();
      if (present->mode != mode) present->mode = mode, present->MarkDirty();
    } else {
      MdFolderMode fresh;
      fresh.id = folder_id;
      fresh.mode = mode;
      fresh.added = mode != 0;
      fresh.MarkDirty();
      device->SetFolderMode(fresh);
    }
    return true;
  }
  // For this device, an unset mode takes the default level, and only selective or sync all go on.
  // The result is true once the add was attempted; its outcome is only logged.
  if (mode == kMdModeUnset) mode = host_->GetDefaultSyncLevel();
  if (mode != kMdModeSelective && mode != kMdModeSyncAll) {
    // Nothing to add here: saying so beats claiming success.
    Log("[AddFolderToDevice] mode %d adds nothing to this device", mode);
    return false;
  }
  AddFolderToCurrentDevice(*record, GetSelectiveSyncFlag(mode), nullptr, qstring(), 0);
  return true;
}

// Sets this device's mode for a local folder. A record is created only when none has its id, the
// mode is added with the folder's current flag, and default modes are filled for every device,
// this one included.
void SyncMasterFolder::AddNewFolder(SyncFolder* folder) {
  ASSERT_CORE_LOCKED();
  Log("Add new folder to Master Folder");
  if (!folder || !folder->GetKey()) {
    Log("Invalid folder specified");
    return;
  }
  const int64_t id = static_cast<int64_t>(folder->GetId());
  if (!FindFolderInfo(id)) {
    FolderInfo record;
    record.id = id;
    record.name = folder->GetName();
    record.create_time = folder->GetDateAdded();
    record.key = folder->GetKey();
    record.acl = OwnChainsList(*folder->GetKey());
    for (const MdInviteInfo& invite : InviteRecordsOf(*folder)) record.AddInvite(invite);
    record.MarkDirty();
    folders_.push_back(std::move(record));
  }
  folder->AddListenerEntry(this, "SyncMasterFolder::AddNewFolder");
  DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
  // Without this device's info, the record and listener stay, but no mode is written and no
  // defaults are filled.
  if (!self) return;
  const int32_t value = folder->IsSelectiveSync() ? kMdModeSelective : kMdModeSyncAll;
  if (MdFolderMode* present = self->FindFolderMode(id)) {
    if (!present->added) present->added = true, present->MarkDirty();
    if (present->mode != value) present->mode = value, present->MarkDirty();
  } else {
    MdFolderMode fresh;
    fresh.id = id;
    fresh.mode = value;
    fresh.added = true;
    fresh.MarkDirty();
    self->SetFolderMode(fresh);
  }
  for (DeviceInfo& d : devices_) {
    Log("FillDefaultModeForFolders for device '%s' mode = %d", d.peer_id.ToBase32().c_str(), d.def_mode);
    FillDefaultModeForFolders(d, folders_);
  }
}

void SyncMasterFolder::OnSyncFolderAdded(SyncFolder* folder) {
  if (HandlerRefuses("OnSyncFolderAdded")) return;
  // Folders holding only an invitation key are skipped here and recorded by OnRequestApproved once
  // approved.
  if (IsRecordedFolder(folder)) AddNewFolder(folder);
}

void SyncMasterFolder::OnServiceFolderAdded(SyncFolder* folder) {
  if (HandlerRefuses("OnServiceFolderAdded")) return;
  // Service folders never enter the records; the handler only checks the kind.
  qv_assert(folder && folder->IsServiceFolder());
}

// A folder made from a share link was skipped when it was added (it held
// only the invitation key then); now that its key arrived it is recorded,
// so the user's other devices learn of it at once.
void SyncMasterFolder::OnRequestApproved(SyncFolder* folder) {
  if (HandlerRefuses("OnRequestApproved")) return;
  if (IsRecordedFolder(folder)) AddNewFolder(folder);
}
