// The core state file "sync.dat": one bencoded dictionary written through the
// guarded writer (so a failed save leaves the previous file in place) and
// read through the guarded loader (the file, then ".new", then ".old").
#include <cstring>

#include "EventNotifications/EventNotificationsController.h"
#include "core/ManagedClientCoreHost.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/GuardedFile.h"
#include "foundation/SyncSerializer.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderConfigCache.h"
#include "identity/ManagedFolderList.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "platform/ComputerName.h"
#include "platform/VolumeId.h"
#include "reports/ManagementClient.h"
#include "reports/Stat.h"
#include "reports/SyncLogController.h"
#include "runtime/CoreLock.h"
#include "runtime/EventCounter.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderKeyLoader.h"
#include "sync/FolderRecord.h"
#include "sync/PeerID.h"
#include "sync/StoredAccessList.h"
#include "sync/SyncFolder.h"

namespace {

bool ParseCandidate(const void* data, size_t length, void* manager) {
  return static_cast<SyncManager*>(manager)->ParseConfigFile(data, length) == SyncManager::StateParse::kParsed;
}

std::string bencoded_text(const BencEntity& value) {
  CharBuffer out;
  value.serialize_to(out);
  return out.size() > 0 ? std::string(out.begin(), static_cast<size_t>(out.size())) : std::string();
}

bool IsZeroDigest(const uint8_t digest[20]) {
  for (int i = 0; i < 20; i++)
    if (digest[i]) return false;
  return true;
}

// The volume of the storage folder ("" when unknown).
qstring storage_volume_uuid() {
  qstring storage = foundation_settings::storage_folder();
  if (storage.empty()) return qstring();
  return qstring(GetVolumeUUID(storage.c_str()));
}

}  // namespace

qstring SyncManager::GetConfigPath() { return GetStorageFilePath("sync.dat"); }

const qstring& SyncManager::CurrentVolumeId() {
  if (!volume_id_known_) {
    volume_id_ = hooks_.volume_id ? hooks_.volume_id() : storage_volume_uuid();
    volume_id_known_ = true;
  }
  return volume_id_;
}

bool SyncManager::LoadConfig() {
  {
    CoreLock lock;
    AddListener(SyncLogController::Instance(), "SyncLogController");
    Stat::SetTiming(Stat::kCoreLoadStarted, get_wall_seconds());
  }
  CurrentVolumeId();

  qstring path = GetConfigPath();
  GuardedLoadReport report;
  int code = load_file_guarded(path.c_str(), ParseCandidate, this, &report);
  if (state_backup_failed_) return false;
  if (code == GUARDED_NOT_LOADED) {
    // A first start, or everything there is damaged: then it is said, and the
    // damaged copies are moved aside before the next save.
    keep_unusable_candidates(report);
    if (report.unusable > 0)
      log_error(
          "%s: no copy could be read; starting without its folder list, device name and "
          "user identity (the damaged copies are kept as .bad files)",
          path.c_str());
    Stat::SendInstallEvent();
    StartWithEmptyConfig();
  } else if (code == GUARDED_LOADED_DAMAGED) {
    log_error("sync.dat: no intact copy, the damaged one was used");
  } else if (code == GUARDED_LOADED_BACKUP) {
    log_error("sync.dat: a backup copy was used");
  }

  CoreLock lock;
  // The loaded counter's new reservation is written before any number of it
  // is handed out: a crash from here on never hands a number out twice.
  if (EventCounter::SaveNeeded() && !SaveConfig())
    log_info(0x8000, "SyncManager::LoadConfig: failed to save the event counter's reservation");
  ready_ = true;
  Stat::SetTiming(Stat::kCoreLoaded, get_wall_seconds());
  TellBeforeFoldersLoaded();
  // A master folder that is not disconnected builds its records when it
  // hears that the configuration is loaded.
  listeners_.Deliver([](SyncCoreListener* l) { l->OnConfigLoaded(); });
  lock.Unlock();

  if (hooks_.core_up) hooks_.core_up();
  return true;
}

SyncManager::StateParse SyncManager::ParseConfigFile(const void* data, size_t length) {
  // After a failed backup no other candidate is taken over either.
  if (state_backup_failed_) return StateParse::kBackupFailed;
  BencEntity dict;
  if (!BencEntity::parse_file_callback(data, length, &dict) || !dict.is_dict()) return StateParse::kUnreadable;
  if (!BackupPreviousMajorVersion(dict)) {
    log_error("sync.dat: the backup of the previous version failed, stopping");
    state_backup_failed_ = true;
    return StateParse::kBackupFailed;
  }
  memset(save_digest_, 0, sizeof save_digest_);
  // Folders this build cannot run are written back from their stored bytes.
  stored_folder_bytes_ = StoredFolderDictionaries(data, length);
  ParseConfig(dict);
  stored_folder_bytes_.clear();
  return StateParse::kParsed;
}

void SyncManager::ParseConfig(BencEntity& dict) {
  CoreLock lock;
  const BencEntity* version_value = dict.find("version");
  bool has_version = version_value && version_value->is_string();
  qstring version = has_version ? dict.get_string("version") : qstring();
  log_write("Loading config file version %s, current version %s", version.c_str(), kStateFileVersion);
  if (!has_version || version != kStateFileVersion) Stat::SendUpgradeEvent(version.c_str());

  if (!IsSupportedStateVersion(dict)) {
    StartWithEmptyConfig();
    Stat::LoadState(nullptr);
  } else {
    // Only two known volumes that differ tell of a move: a look-up that
    // failed (now or in the run that saved) must not change the device's
    // identity.
    const BencEntity* volume = dict.find("volume_id");
    qstring stored_volume = volume && volume->is_string() ? dict.get_string("volume_id") : qstring();
    if (!stored_volume.empty() && !CurrentVolumeId().empty() && stored_volume != CurrentVolumeId()) {
      log_info(0x8000, "Volume change detected. Generate new PeerID");
      MakeNewPeerId();
    } else if (!g_settings.peer_id.data || g_settings.peer_id.length != PeerID::kSize) {
      MakeNewPeerId();
    } else {
      // An id kept from an older version becomes one of this generation.
      PeerID stored(g_settings.peer_id.data);
      PeerID current = stored;
      current.MarkCurrent();
      if (current != stored)
        StorePeerId(current);
      else
        foundation_settings::set_peer_id(g_settings.peer_id.data);
    }
    PeerID me = GetMyPeerId();
    log_status("My PeerID", "%H", me.data());

    device_name_ = dict.get_string("device");
    EventCounter::Restore(dict.get_int64("next_event_id", 0));
    paused_ = dict.get_int("paused", 0) == 1;

    identity_.reset();
    stored_identity_.reset();
    if (const BencEntity* id = dict.find("identity"); id && id->is_dict()) {
      auto identity = std::make_shared<UserIdentity>(*id);
      if (identity->IsValid())
        identity_ = std::move(identity);
      else
        stored_identity_ = std::move(identity);
    }
    if (identity_) log_info(0x8000, "User identity: %s", identity_->GetId().c_str());
    // Managed folders' keys are restored for this identity, with their lists.
    SetFolderKeyIdentity(identity_);
    // An older file without "stat" kept the byte totals at its top level.
    Stat::LoadState(dict.find("stat"), &dict);
    ParseFolders(dict.get_list("folders"), lock);
    folder_configs_->Load(dict.find("folder_configs"));
    notifications_->LoadState(dict.find("notifications"));
    access_requests_->Load(dict.find("access_requests"));
  }

  if (has_version && version != kStateFileVersion) ApplyVersionFixups(version.c_str(), *this);

  const BencEntity* sit = dict.find("SIT");
  StartManagedClient(sit);
  if (!managed_client_ && sit && sit->is_dict()) stored_management_state_.copy_from(*sit);
}

void SyncManager::StartManagedClient(const BencEntity* sit) {
  if (managed_client_) return;
  std::shared_ptr<const ManagementServerSettings> settings = ConfiguredManagementServer(config_.get());
  if (!settings) return;
  if (!managed_host_) managed_host_ = std::make_unique<ManagedClientCoreHost>(*this);
  managed_client_ = ManagedClient::Create(settings, managed_host_.get());
  if (!managed_client_) return;
  managed_client_->LoadContext(sit);
  managed_client_->ConnectOrPing();
}

namespace {

// A folder of a managed key (its key holds certificates) that this device's
// identity cannot restore (another identity's, or none set): kept as read.
bool is_foreign_managed_folder(const BencEntity& entry) {
  const BencEntity* key = entry.find("key");
  if (!key || !key->is_dict() || (!key->find("root_cert") && !key->find("access_cert"))) return false;
  std::shared_ptr<FolderKey> loaded = LoadFolderKey(GetFolderKeyIdentity(), *key);
  return !loaded || loaded->GetKind() != FolderKey::kManaged;
}

}  // namespace

// The caller's guard is released around each folder's load, which the
// thread-safety analysis cannot follow through a guard passed in.
void SyncManager::ParseFolders(BencEntity* list, CoreLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  unloaded_folders_.clear();
  if (!list) return;
  // Raw bytes only when they match the parsed list one for one.
  bool have_bytes = stored_folder_bytes_.size() == static_cast<size_t>(list->list_size());
  for (int64_t i = 0; i < list->list_size(); i++) {
    BencEntity* entry = list->list_at(i);
    if (!entry || !entry->is_dict()) continue;
    std::string_view raw = have_bytes ? stored_folder_bytes_[static_cast<size_t>(i)] : std::string_view();
    int32_t type = entry->get_int("folder_type", kSyncFolderRegular);
    if (type == kSyncFolderRegular) TellBeforeFoldersLoaded();
    SyncFolder* folder = is_foreign_managed_folder(*entry) ? nullptr : MakeFolderObject(type);
    if (!folder) {
      // Kept as it was read, so that the next save writes it back.
      unloaded_folders_.emplace_back(raw.empty() ? bencoded_text(*entry) : std::string(raw));
      continue;
    }
    // A folder loads its files without the core lock.
    lock.Unlock();
    bool loaded = folder->Load(*entry, listeners_, raw);
    lock.Lock();
    EventCounter::NoteUsed(folder->GetHighestEventId());
    // A folder in error (its directory gone, say) stays, to recover.
    if (!loaded) {
      delete folder;
      continue;
    }
    if (FindFolderByShareId(folder->GetShareId())) {
      log_info(0x8000, "Duplicate folder in sync.dat skipped");
      delete folder;
      continue;
    }
    AddFolderToList(folder);
    if (type == kSyncFolderMaster) master_controller_->SetMasterFolder(static_cast<SyncMasterFolder*>(folder));
  }
  if (!unloaded_folders_.empty())
    log_info(0x8000, "sync.dat: %d folder entries kept without a folder object",
             static_cast<int64_t>(unloaded_folders_.size()));
}

void SyncManager::StartWithEmptyConfig() {
  MakeNewPeerId();
  device_name_ = first_start_device_name_.empty() ? qstring(GetComputerName()) : first_start_device_name_;
  EventCounter::Restore(0);
  Stat::LoadState(nullptr);
  notifications_->LoadState(nullptr);

  // The settings, with the new identifier, were saved by MakeNewPeerId.
  CoreLock lock;
  if (!SaveConfig()) {
    log_info(0x8000, "SyncManager::StartWithEmptyConfig: failed to save configuration file");
    // Run on without it, the device would be a new one at every start.
    qstring text = UnsavedStateText(GetStoragePath().c_str());
    log_error("%s", text.c_str());
    if (hooks_.stop_process) hooks_.stop_process(1, text.c_str());
  }
  StartManagedClient(nullptr);
}

qstring UnsavedStateText(const char* storage_folder) {
  return string_fmt(
      "Can't save the state files in the storage folder %s (is the disk full?); a start "
      "without them would give this device a new identity at every start",
      storage_folder);
}

bool SyncManager::SerializeConfig(SyncSerializer& out) {
  ASSERT_CORE_LOCKED();
  out.WriteString("version");
  out.WriteString(kStateFileVersion);
  out.WriteString("volume_id");
  out.WriteStringUtf8(CurrentVolumeId().c_str());
  out.WriteString("device");
  out.WriteStringUtf8(device_name_.c_str());
  out.WriteString("next_event_id");
  serialized_event_id_ = EventCounter::ValueToStore();
  out.WriteInt64(serialized_event_id_);
  out.WriteString("paused");
  out.WriteInt(paused_ ? 1 : 0);

  out.WriteString("folders");
  out.WriteRaw("l");
  for (SyncFolder* folder : folders_)
    if (!folder->SaveDictionary(out)) return false;
  for (const std::string& entry : unloaded_folders_) out.Append(entry.data(), entry.size());
  out.WriteRaw("e");

  if (identity_ || stored_identity_) {
    out.WriteString("identity");
    if (!(identity_ ? identity_ : stored_identity_)->Save(out)) return false;
  }
  out.WriteString("folder_configs");
  folder_configs_->Save(out);
  access_requests_->Save(out);
  out.WriteString("notifications");
  notifications_->Save(out);
  if (managed_client_) {
    out.WriteString("SIT");
    managed_client_->SaveContext(out);
  } else if (stored_management_state_.is_dict()) {
    out.WriteString("SIT");
    out.WriteEntity(stored_management_state_);
  }
  return !out.error();
}

bool SyncManager::SerializeBody(SyncSerializer& out, uint8_t digest[20]) {
  out.WriteRaw("d");
  if (!SerializeConfig(out)) return false;
  out.Digest(digest);
  return true;
}

bool SyncManager::WriteConfigFile(SyncSerializer& out) {
  out.WriteString("stat");
  Stat::Save(out);
  out.WriteRaw("e");
  if (!out.SaveToFile(GetConfigPath().c_str())) return false;
  EventCounter::Stored(serialized_event_id_);
  return true;
}

bool SyncManager::SaveConfig() {
  ASSERT_CORE_LOCKED();
  if (state_backup_failed_) return false;
  SyncSerializer out;
  uint8_t digest[20];
  if (!SerializeBody(out, digest)) return false;
  if (!WriteConfigFile(out)) return false;
  memcpy(save_digest_, digest, sizeof save_digest_);
  last_save_time_ = seconds_clock();
  return true;
}

bool SyncManager::SaveConfigIfChanged() {
  ASSERT_CORE_LOCKED();
  if (state_backup_failed_) return false;
  uint8_t digest[20];
  if (IsZeroDigest(save_digest_)) {
    // The baseline after loading: what was read needs no writing.
    SyncSerializer out;
    if (SerializeBody(out, digest)) memcpy(save_digest_, digest, sizeof save_digest_);
    return true;
  }
  int64_t now = seconds_clock();
  if (now - last_save_time_ < g_settings.config_save_interval) return true;
  last_save_time_ = now;

  SyncSerializer out;
  if (!SerializeBody(out, digest)) return false;
  if (memcmp(digest, save_digest_, sizeof digest) == 0) return true;
  // A failed write keeps the old digest: the save is tried again once the
  // interval has passed.
  if (!WriteConfigFile(out)) return false;
  memcpy(save_digest_, digest, sizeof save_digest_);
  return true;
}
