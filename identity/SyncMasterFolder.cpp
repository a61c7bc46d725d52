// The master folder object: creation and loading, the common start, the
// records built from this device's folders, the guard, the once-a-second
// reload and save cycle and this device's own record (see SyncMasterFolder.h).
// The areas are in MasterFolderFolders.cpp, MasterFolderDevices.cpp and
// MasterFolderIdentities.cpp.
#include "identity/SyncMasterFolder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/NetInterfaces.h"
#include "foundation/SyncSerializer.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/UserIdentity.h"
#include "net/LocalInterface.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {

// Category bits for this file's master-folder log messages.
constexpr uint32_t kMdLog = 0x2000;
// Index i here matches index i of the flag arrays in Load and Save, and both depend on this order.
const char* const kSavedFlags[] = {"waiting_identity", "disconnected", "alreadyConnected", "isConnectModeInitialized"};

qstring LocalAddressText() {
  // The local IPv4 address with port 0, formatted as text for the device record.
  SockAddr address = SockAddr::from_ip4(get_local_ip4(), 0);
  return string_fmt("%a", address);
}

}  // namespace

// Both constructors end in Construct, so the type and the identity save hook are set either way.
SyncMasterFolder::SyncMasterFolder(MasterFolderHost* host) : host_(host) { Construct(); }

SyncMasterFolder::SyncMasterFolder(MasterFolderHost* host, const char* path, std::shared_ptr<FolderKey> key)
    : SyncFolder(path, std::move(key), 0, 0), host_(host) {
  Construct();
}

void SyncMasterFolder::Construct() {
  folder_type_ = kSyncFolderMaster;
  is_service_folder_ = true;
  // Every change to the identity database marks the identities area for saving. SaveChanged writes
  // it on a later tick.
  identity_db_.SetOnDirty([this] { RequestSave(kMdAreaIdentities); });
}

SyncMasterFolder::~SyncMasterFolder() {
  // Listeners are removed under the core lock, from this folder, from the global registry and from
  // every other folder.
  CoreLock lock;
  RemoveListenerEntry(this);
  host_->GlobalListeners().Remove(this);
  // Every folder copied the global registration or was given one.
  for (SyncFolder* folder : host_->GetFolders())
    if (folder != this) folder->RemoveListenerEntry(this);
}

// ---------------------------------------------------------------------------
// Creation and the state file

void SyncMasterFolder::Init(const qstring& path, const qstring& requested_path, std::shared_ptr<FolderKey> key,
                            ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options) {
  log_info(kMdLog | kLogDefaultBit, "MD[init]: Master Folder: create");
  // This is set before the base Init, so a newly created master folder waits for an identity. Load
  // restores the saved value instead.
  waiting_identity_ = true;
  SyncFolder::Init(path, requested_path, std::move(key), listeners, options);
  // After a failed create, no listeners are added and no records are built.
  if (int32_t error = GetError()) {
    log_info(kMdLog | kLogDefaultBit, "MD[init]: Master Folder: failed to create %d", error);
    return;
  }
  SetSelectiveSync(false, 0);
  Init();
}

bool SyncMasterFolder::Load(BencEntity& dict, ListenerRegistry<SyncCoreListener>& listeners, std::string_view raw) {
  log_info(kMdLog | kLogDefaultBit, "MD[init]: Master Folder: load");
  if (!SyncFolder::Load(dict, listeners, raw)) return false;
  // Each flag is true only when its key is an integer other than 0. A missing key or another type
  // reads as false.
  bool* flags[] = {&waiting_identity_, &disconnected_, &already_connected_, &connect_mode_initialized_};
  for (size_t i = 0; i < 4; i++) {
    const BencEntity* value = dict.find(kSavedFlags[i]);
    *flags[i] = value && value->is_int() && value->as_int64() != 0;
  }
  // The folder writes these itself; kept copies would be stale duplicates.
  auto& others = kept_.other_keys;
  // The loop walks backwards, so erasing an item does not shift items not yet visited. Each stored
  // copy of a flag is dropped because Save writes the current values.
  for (size_t i = others.size(); i-- > 0;) {
    for (const char* name : kSavedFlags)
      if (others[i].first == name) {
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
  }
  connect_state_ = 2;
  Init();
  return true;
}

bool SyncMasterFolder::Save(SyncSerializer& out) {
  // The flags follow the base fields. The result reflects the serializer's error state after all
  // writes.
  if (!SyncFolder::Save(out)) return false;
  const bool flags[] = {waiting_identity_, disconnected_, already_connected_, connect_mode_initialized_};
  for (size_t i = 0; i < 4; i++) {
    out.WriteString(kSavedFlags[i]);
    out.WriteInt(flags[i] ? 1 : 0);
  }
  return !out.error();
}

int32_t SyncMasterFolder::GetStateNotifyInterval() const { return g_settings.state_notify_interval_mf; }

bool SyncMasterFolder::Init() {
  CoreLock lock;
  // Files removed from the master folder go without an archive copy.
  SetDeleteToTrash(false);
  // A disconnected master folder adds no listeners and builds no records.
  if (!disconnected_) {
    AddListenerEntry(this, "SyncMasterFolder::Init");
    host_->GlobalListeners().Add(this, "SyncMasterFolder::Init");
    listening_ = true;
    // If the manager is not ready yet, OnConfigLoaded builds the records later, since initialized_
    // is still false.
    if (host_->IsManagerReady()) InitWithCurrentFolders();
  }
  return true;
}

// The record is marked dirty so that the device save writes it.
SyncMasterFolder::DeviceInfo SyncMasterFolder::MakeCurrentDevice() {
  DeviceInfo d;
  d.peer_id = host_->GetMyPeerId();
  d.name = host_->GetDeviceName();
  d.disconnected = disconnected_;
  d.cur_version = kMdOwnVersion;
  d.min_version = kMdMinVersion;
  d.ip = LocalAddressText();
  d.mac = get_primary_mac();
  d.type = 2;
  d.MarkDirty();
  return d;
}

std::shared_ptr<FolderACL> SyncMasterFolder::OwnChainsList(const FolderKey& key) const {
  // The result is null for unmanaged keys, when there is no identity, or when the key's ACL is not
  // a FolderACL.
  if (key.GetKind() != FolderKey::kManaged || !host_->GetIdentity()) return nullptr;
  const auto& managed = static_cast<const ManagedFolderKey&>(key);
  auto* list = dynamic_cast<FolderACL*>(managed.GetACL().get());
  if (!list) return nullptr;
  // The user's own entries and the authorities above them, never the
  // folder's whole list: other devices of the user need no more to use the
  // key.
  std::vector<const AccessListEntry*> chain;
  // Chains are collected only for the access, write and authority entries the key actually has.
  for (const AccessListEntry* entry :
       {managed.FindAccessEntry(), managed.FindWriteEntry(), managed.FindAuthorityEntry()})
    if (entry) managed.CollectAuthorityChain(entry, chain);
  auto acl = std::make_shared<FolderACL>(managed.GetRootCertificate());
  for (const AccessListEntry* entry : chain)
    if (std::shared_ptr<BaseACLEntry> held = list->GetEntry(entry->GetId())) acl->AddEntry(held->Clone());
  return acl;
}

void SyncMasterFolder::InitWithCurrentFolders() {
  ASSERT_CORE_LOCKED();
  // folders_ and devices_ are rebuilt from scratch. ReloadAll then merges in the stored records.
  folders_.clear();
  for (SyncFolder* folder : host_->GetFolders()) {
    const std::shared_ptr<FolderKey>& key = folder->GetKey();
    // Keyless and service folders are skipped, including this master folder itself.
    if (!key || folder->IsServiceFolder()) continue;
    // The listener is added even for invitation folders, so that their approval reaches this
    // folder.
    folder->AddListenerEntry(this, "SyncMasterFolder::InitWithCurrentFolders");
    // A folder still waiting on an invitation is recorded once its key
    // arrives (OnRequestApproved, which it tells its listeners).
    if (key->IsInvitation()) continue;
    FolderInfo record;
    record.id = static_cast<int64_t>(folder->GetId());
    record.name = folder->GetName();
    record.create_time = folder->GetDateAdded();
    record.status = 0;
    record.key = key;
    record.acl = OwnChainsList(*key);
    for (const MdInviteInfo& invite : InviteRecordsOf(*folder)) record.AddInvite(invite);
    // Records built from local folders start clean instead of marked as changed.
    record.ClearDirtyWithChildren(true);
    folders_.push_back(std::move(record));
  }
  devices_.clear();
  DeviceInfo self = MakeCurrentDevice();
  for (const FolderInfo& f : folders_) {
    FolderMode mode;
    mode.id = f.id;
    mode.added = true;
    SyncFolder* local = nullptr;
    // The local folder is found by id. If none matches, the record is treated as sync-all.
    for (SyncFolder* folder : host_->GetFolders())
      if (static_cast<int64_t>(folder->GetId()) == f.id) local = folder;
    qv_assert(local);
    mode.mode = local && local->IsSelectiveSync() ? kMdModeSelective : kMdModeSyncAll;
    self.SetFolderMode(mode);
  }
  // seconds_clock is narrowed to 32 bits for the record.
  self.last_seen = static_cast<int32_t>(seconds_clock());
  self.MarkDirty();
  devices_.push_back(std::move(self));
  UpdateDeviceSpace();
  UpdateDefaultMode();
  ReloadAll();
  // initialized_ is set before listeners are told, so OnConfigLoaded does not rebuild the records.
  initialized_ = true;
  TellGlobal([this](SyncCoreListener* l) { l->OnMasterFolderInitialized(this); });
}

void SyncMasterFolder::ReloadAll() {
  // Folders and devices are loaded before the changes are applied.
  LoadFolders();
  LoadDevices();
  ApplyFoldersChanges();
}

bool SyncMasterFolder::CheckReady(const char* operation) const {
  // Checks run in this order, and only the first failing one is logged.
  if (disconnected_) {
    Log("[%s] Aborted: master folder is disconnected", operation);
    return false;
  }
  if (!host_->IsManagerReady()) {
    Log("[%s] Aborted: sync manager is not initialized", operation);
    return false;
  }
  if (waiting_identity_ || !host_->GetIdentity()) {
    Log("[%s] Aborted: no identity", operation);
    return false;
  }
  if (incompatible_) {
    Log("[%s] Aborted: incompatible device detected", operation);
    return false;
  }
  return true;
}

qstring SyncMasterFolder::GetFullPath(const qstring& relative) const { return path_join(path_, relative); }

void SyncMasterFolder::EnsureDirectory(const qstring& relative) {
  qv_assert(!relative.empty());
  qstring full = GetFullPath(relative);
  // An empty path also returns here when the assert is compiled out.
  if (relative.empty() || is_directory(full.c_str())) return;
  // The record directory is created and then reported as changed.
  MakeRecordDirectory(path_, relative);
  ReportPathChanged(full);
}

// ---------------------------------------------------------------------------
// The seconds tick

bool SyncMasterFolder::IsUpToDate() const {
  // Files the index knows from peers but that are not complete here.
  if (!controller_) return true;
  // No controller counts as up to date. Otherwise only the number of pending files matters, not
  // their size.
  int64_t count = 0, size = 0;
  controller_->GetPendingFilesStats(&count, &size);
  return count == 0;
}

void SyncMasterFolder::SecondsTick() {
  SyncFolder::SecondsTick();
  TickMaster();
}

void SyncMasterFolder::TickMaster() {
  int64_t now = seconds_clock();
  // Every md_update_interval seconds, the free and used space and last_seen in this device's
  // record are refreshed.
  if (!disconnected_ && now - last_device_refresh_ > g_settings.md_update_interval) {
    UpdateDeviceSpace();
    last_device_refresh_ = now;
    if (DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId())) {
      self->last_seen = static_cast<int32_t>(now);
      self->MarkDirty();
    }
  }
  // At 0 no reload is pending, and only the areas asked for are saved. Saves wait while a reload
  // is pending.
  if (reload_countdown_ < 1) {
    SaveChanged();
    return;
  }
  // While files are still arriving, each tick adds 1, but only up to 10. RequestReload sets 1, and
  // after ten ticks that are not up to date the countdown is 11, so the reload goes ahead anyway.
  if (reload_countdown_ <= 10 && !IsUpToDate()) {
    reload_countdown_++;
    return;
  }
  if (incompatible_) {
    // While still incompatible, the countdown is kept and the reload is retried on the next tick.
    LoadDevices();
    if (incompatible_) return;
  }
  if (areas_[kMdAreaDevices].reload || areas_[kMdAreaFolders].reload)
    host_->PostToSyncThread(new ReloadMyDevicesMessage(host_, this));
  if (areas_[kMdAreaIdentities].reload) LoadIdentityDB();
  if (areas_[kMdAreaNotifications].reload) LoadNotifications();
  if (areas_[kMdAreaLocalStorage].reload) LoadLocalStorage();
  if (areas_[kMdAreaCommands].reload) LoadCommands();
  // The countdown drops back to 0, so the next tick saves instead of reloading.
  reload_countdown_ = 0;
}

void ReloadMyDevicesMessage::Execute() {
  if (!master_ || !host_->IsManagerReady()) return;
  // The message holds a raw pointer. It reloads only if that pointer is still a master folder of
  // the host.
  for (SyncFolder* folder : host_->GetFolders())
    if (folder == master_ && folder->GetFolderType() == kSyncFolderMaster) {
      master_->ReloadAll();
      return;
    }
}

void SyncMasterFolder::SaveChanged() {
  // Each area is saved only if its save flag is set.
  if (areas_[kMdAreaDevices].save) SaveDevices();
  if (areas_[kMdAreaFolders].save) SaveFolders();
  if (areas_[kMdAreaIdentities].save) SaveIdentityDB();
  if (areas_[kMdAreaNotifications].save) SaveNotifications();
  if (areas_[kMdAreaLocalStorage].save) SaveLocalStorage();
  if (areas_[kMdAreaCommands].save) SaveCommands();
}

void SyncMasterFolder::RequestSave(uint32_t area) {
  // An area outside kMdAreaCount is ignored.
  if (area < kMdAreaCount) areas_[area].save = true;
}

void SyncMasterFolder::RequestReload(uint32_t area) {
  if (area < kMdAreaCount) areas_[area].reload = true;
  // Only an idle countdown is started. A reload already being delayed keeps its count.
  if (reload_countdown_ == 0) reload_countdown_ = 1;
}

// ---------------------------------------------------------------------------
// Accessors

std::vector<SyncMasterFolder::FolderInfo>& SyncMasterFolder::GetFolders() {
  ASSERT_CORE_LOCKED();
  // The first access loads folders and devices together.
  if (!areas_[kMdAreaFolders].loaded) ReloadAll();
  return folders_;
}

std::vector<SyncMasterFolder::DeviceInfo>& SyncMasterFolder::GetDevices() {
  ASSERT_CORE_LOCKED();
  if (!areas_[kMdAreaDevices].loaded) ReloadAll();
  return devices_;
}

IdentityDB* SyncMasterFolder::GetIdentityDB() {
  ASSERT_CORE_LOCKED();
  if (!areas_[kMdAreaIdentities].loaded) LoadIdentityDB();
  return &identity_db_;
}

SyncMasterFolder::FolderInfo* SyncMasterFolder::FindFolderInfo(int64_t id) {
  for (FolderInfo& f : folders_)
    if (f.id == id) return &f;
  return nullptr;
}

SyncMasterFolder::DeviceInfo* SyncMasterFolder::FindDeviceInfo(const PeerID& id) {
  for (DeviceInfo& d : devices_)
    if (d.peer_id == id) return &d;
  return nullptr;
}

SyncMasterFolder::DeviceInfo* SyncMasterFolder::GetCurrentDevice() {
  DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
  qv_assert(self);
  return self;
}

uint64_t SyncMasterFolder::FindRecordFolderId(const Vector<uint8_t>& share_id) const {
  // An empty share id matches nothing. 0 also means "not found".
  if (share_id.empty()) return 0;
  for (const FolderInfo& f : folders_) {
    if (!f.key) continue;
    Vector<uint8_t> id = f.key->GetShareId();
    if (id.size() == share_id.size() && memcmp(id.begin(), share_id.begin(), static_cast<size_t>(id.size())) == 0)
      return static_cast<uint64_t>(f.id);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// This device's record

void SyncMasterFolder::UpdateDefaultMode() {
  ASSERT_CORE_LOCKED();
  Log("Update default mode");
  if (DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId())) self->SetDefaultMode(host_->GetDefaultSyncLevel());
}

void SyncMasterFolder::SetConnectModeInitialized(bool on) {
  ASSERT_CORE_LOCKED();
  // Setting the same value does nothing.
  if (connect_mode_initialized_ == on) return;
  connect_mode_initialized_ = on;
  UpdateDefaultMode();
  // Turning it on applies the pending folder changes at once.
  if (on) ApplyFoldersChanges();
}

int64_t RoundDiskFigure(int64_t v) {
  // Values up to 1000 are returned unchanged. For 123456, the loop stops at power 100 (1234 is not
  // more than 10009), so unit is 1000 and the result is 123000. For 10010, unit is 100 and the
  // result is 10000.
  if (v <= 1000) return v;
  int64_t power = 1;  // 10^(k-1)
  while (v / power > 10009) power *= 10;
  int64_t unit = power * 10;  // 10^k
  return v / unit * unit;
}

void SyncMasterFolder::UpdateDeviceSpace() {
  if (disconnected_) return;
  DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
  if (!self) return;
  // New folders go to the storage path for folders: its volume, measured
  // where the path (or the nearest folder above it) exists.
  qstring path = host_->GetFoldersStoragePath();
  // Without a folders storage path, the master folder's storage path is measured.
  if (path.empty()) path = GetStoragePath();
  const VolumeSpace space = get_volume_space_for_path(path.c_str());
  int64_t used = RoundDiskFigure(host_->GetUsedBySync());
  int64_t total = space.size;
  int64_t free_bytes = RoundDiskFigure(space.available);
  // The record is marked dirty only for a field that changed. Total space is not rounded.
  if (self->used_by_sync != used) self->used_by_sync = used, self->MarkDirty();
  if (self->total_space != total) self->total_space = total, self->MarkDirty();
  if (self->free_space != free_bytes) self->free_space = free_bytes, self->MarkDirty();
}

void SyncMasterFolder::UpdateDeviceAddress() {
  DeviceInfo* self = FindDeviceInfo(host_->GetMyPeerId());
  if (!self) return;
  // This device's record takes the current local address and primary MAC.
  self->SetIp(LocalAddressText());
  self->SetMac(get_primary_mac());
}

// ---------------------------------------------------------------------------
// Core listener

void SyncMasterFolder::OnConfigLoaded() {
  // Nothing happens while disconnected. Otherwise the records are built first, then the identity
  // is loaded if still waiting.
  if (disconnected_) return;
  if (!initialized_) InitWithCurrentFolders();
  if (waiting_identity_) LoadIdentity();
}

// ---------------------------------------------------------------------------
// Creation

SyncMasterFolder* CreateMasterFolder(const char* key_text, int32_t* error, AddMasterFolderCall add, void* context) {
  // The directory name is the storage path plus the current second.
  qstring path = string_fmt("%s/.SyncUser%Lu", GetStoragePath().c_str(), static_cast<uint64_t>(seconds_clock()));
  // The records hold folder keys and private keys: the directory is the
  // owner's alone.
  if (!is_directory(path.c_str()) && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = errno;
    return nullptr;
  }
  // chmod also runs when the directory already existed, so it ends up 0700 either way.
  chmod(path.c_str(), 0700);
  // A null or empty key text makes a newly generated master key.
  qstring key = key_text && *key_text ? qstring(key_text) : SyncSecret::GenerateMaster();
  *error = 0;
  SyncFolder* folder = add(context, path.c_str(), key.c_str(), error);
  // The result is null if adding failed or the folder added is not a master folder.
  return folder && folder->GetFolderType() == kSyncFolderMaster ? static_cast<SyncMasterFolder*>(folder) : nullptr;
}
