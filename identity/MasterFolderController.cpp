// The master-folder controller (see MasterFolderController.h).
#include "identity/MasterFolderController.h"

#include <cerrno>

#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/SysEnv.h"
#include "foundation/qvlog.h"
#include "identity/MasterFolderHost.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {
// Set by each constructor and cleared only by that same controller's destructor, so destroying an
// older controller leaves a newer one current.
MasterFolderController* g_current = nullptr;
}

MasterFolderController::MasterFolderController() { g_current = this; }

MasterFolderController::~MasterFolderController() {
  transfer_.reset();
  if (g_current == this) g_current = nullptr;
}

MasterFolderController* MasterFolderController::Current() { return g_current; }

// Example: a master folder with connect mode chosen, auto add on and is_aod off gives 1.
int32_t MasterFolderController::GetDefaultSyncLevel() const {
  if (!master_ || !master_->IsConnectModeInitialized()) return -1;
  if (!g_settings.md_auto_add_folders) return 0;
  return g_settings.is_aod ? 2 : 1;
}

bool MasterFolderController::IsReady() const { return master_ && master_->IsReady(); }

namespace {

constexpr uint32_t kLog = 0x2000;

}  // namespace

// A disconnected folder takes the single disconnected slot with the current time. Once both slots
// are filled, the disconnected one is deleted at once, whichever arrived first.
void MasterFolderController::SetMasterFolder(SyncMasterFolder* master) {
  if (!master) {
    log_info(kLog | kLogDefaultBit, "Master Folder Controller: Can't set NULL as Master Folder");
    return;
  }
  if (master->IsDisconnected()) {
    qv_assert(!disconnected_);
    disconnected_ = master;
    disconnect_time_ = seconds_clock();
  } else {
    if (master_)
      log_info(kLog | kLogDefaultBit, "Master Folder Controller: set master folder when master folder is not NULL");
    master_ = master;
  }
  if (master_ && disconnected_) DeleteDisconnectedFolder();
}

void MasterFolderController::ForgetFolder(const SyncFolder* folder) {
  // Compared as pointers only; each slot that holds the folder is cleared.
  if (master_ && folder == static_cast<const SyncFolder*>(master_)) master_ = nullptr;
  if (disconnected_ && folder == static_cast<const SyncFolder*>(disconnected_)) disconnected_ = nullptr;
}

int32_t MasterFolderController::SetSecret(const qstring& key_text, int64_t connect_timeout, int64_t sync_timeout) {
  log_info(kLog, "Master Folder Controller: set secret");
  if (!host_ || !host_->IsManagerReady()) {
    log_info(kLog, "Master Folder Controller: Sync Manager is not initialized");
    return SE_SM_NOT_INITIALIZED;
  }
  // Checked in this order, so a missing manager is reported before an existing master folder.
  if (master_) {
    log_info(kLog, "Master Folder Controller: master folder exists");
    return SE_MF_ALREADY_EXISTS;
  }
  if (key_text.empty() && !host_->GetIdentity()) {
    log_info(kLog, "Master Folder Controller: no identity");
    return SE_SM_NO_IDENTITY;
  }
  // Only one disconnected folder is held, so an earlier one is deleted before the new master
  // folder is made.
  DeleteDisconnectedFolder();
  CoreLock lock;
  int32_t error = 0;
  SyncMasterFolder* created = host_->AddMasterFolder(key_text.c_str(), &error);
  if (!created) {
    // A failure that reported no code still returns a nonzero one.
    if (error == 0) error = SE_UNKNOWN_ERROR;
    log_info(kLog | kLogDefaultBit, "Master Folder Controller: cannot create master folder (error: %d)", error);
    return error;
  }
  master_ = created;
  // A key text starts a join: its time-outs and the supervision stamp feed SecondsTick. Without a
  // key text, the current identity is saved into the new folder.
  if (!key_text.empty()) {
    master_->TryLoadIdentity();
    connect_timeout_ = connect_timeout;
    sync_timeout_ = sync_timeout;
    supervision_stamp_ = seconds_clock();
  } else {
    master_->SaveIdentity();
  }
  SyncMasterFolder* master = master_;
  host_->GlobalListeners().Deliver([master](SyncCoreListener* l) { l->OnMasterFolderSet(master); });
  return 0;
}

int32_t MasterFolderController::Disconnect() {
  log_info(kLog | kLogDefaultBit, "Master Folder Controller: disconnect master folder");
  CoreLock lock;
  if (!master_) {
    log_info(kLog, "Master Folder Controller: no master folder");
    return 100;
  }
  if (!master_->DisconnectFromMyDevices()) return SE_UNKNOWN_ERROR;
  // The slot is emptied first, because the current master folder moves into it and its deletion
  // clock starts now.
  DeleteDisconnectedFolder();
  disconnected_ = master_;
  disconnect_time_ = seconds_clock();
  master_ = nullptr;
  if (host_) {
    host_->SetIdentity(nullptr);
    host_->GlobalListeners().Deliver([](SyncCoreListener* l) { l->OnMasterFolderDisconnected(); });
  }
  // A join that never received its identity is deleted at once instead of after
  // kDisconnectedLifetime.
  if (disconnected_->IsWaitingIdentity()) DeleteDisconnectedFolder();
  return 0;
}

void MasterFolderController::DeleteDisconnectedFolder() {
  CoreLock lock;
  if (!disconnected_) return;
  log_info(kLog, "Master Folder Controller: delete disconnected folder");
  SyncMasterFolder* folder = disconnected_;
  // The slot is emptied before shutdown and removal; a failed removal is logged and the folder is
  // not held again.
  disconnected_ = nullptr;
  folder->Shutdown();
  if (!host_ || !host_->RemoveMasterFolder(folder))
    log_info(kLog | kLogDefaultBit, "Master Folder Controller: Can't remove master folder from Sync");
}

void MasterFolderController::SecondsTick() {
  if (transfer_) {
    transfer_->SecondsTick();
    // A finished hand-over is dropped in the same tick.
    if (transfer_->Finished()) transfer_.reset();
  }
  const int64_t now = seconds_clock();
  if (disconnected_ && now - disconnect_time_ >= kDisconnectedLifetime) DeleteDisconnectedFolder();
  if (!master_ || !master_->IsWaitingIdentity()) return;
  // Only a join waiting for its identity is supervised. While connecting, it times out
  // connect_timeout_ seconds after the stamp, or turns to syncing once a peer appears, restarting
  // the stamp. While syncing, each change in synced size restarts the stamp; with sync_timeout_ 60
  // and a size stuck since second 100, the join stops at second 160.
  switch (master_->GetConnectState()) {
    case kConnecting:
      if (now >= supervision_stamp_ + connect_timeout_) {
        master_->Stop();
        master_->SetConnectState(kConnectTimeout);
        if (host_) host_->GlobalListeners().Deliver([](SyncCoreListener* l) { l->OnMasterFolderConnectTimeout(); });
      } else if (!master_->GetPeers().empty()) {
        master_->SetConnectState(kSyncing);
        supervision_stamp_ = now;
      }
      break;
    case kSyncing: {
      int64_t count = 0, size = 0;
      master_->RuzOzuredFilesStat(&count, &size);
      if (size != last_synced_size_) {
        supervision_stamp_ = now;
        last_synced_size_ = size;
      } else if (now >= supervision_stamp_ + sync_timeout_) {
        master_->Stop();
        master_->SetConnectState(kSyncTimeout);
        if (host_) host_->GlobalListeners().Deliver([](SyncCoreListener* l) { l->OnMasterFolderSyncTimeout(); });
      }
      break;
    }
    default: break;
  }
}

void MasterFolderController::StopTransfer() {
  CoreLock lock;
  transfer_.reset();
  // An unfinished join goes to Disconnect, which deletes it at once when it still waits for its
  // identity.
  if (master_ && master_->IsWaitingIdentity()) Disconnect();
}

void MasterFolderController::Shutdown() {
  CoreLock lock;
  transfer_.reset();
  // Both folders are shut down and forgotten, not removed from the host.
  if (master_) master_->Shutdown();
  if (disconnected_) disconnected_->Shutdown();
  master_ = nullptr;
  disconnected_ = nullptr;
}

qstring MasterFolderController::GetFoldersStoragePath() {
  qstring path = g_settings.folders_storage_path;
  if (path.empty()) {
    path = get_env("HOME");
    path += "/Corvenloft Sync";
  }
  // One trailing "/" goes; the root itself stays "/".
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void MasterFolderController::SetFoldersStoragePath(const qstring& path) {
  // The path is stored and saved before directories are made, so a failed creation still leaves
  // the new setting.
  if (path.empty() || path == g_settings.folders_storage_path) return;
  g_settings.folders_storage_path = path;
  Settings::Save();
  // Directories are made from the path with a "/" appended; a failure logs errno.
  qstring dirs = path;
  dirs += "/";
  if (!create_directories(dirs.c_str()))
    log_write("Master Folder Controller: MasterFolderController: failed to create folder \"%s\" - %d", dirs.c_str(),
              errno);
}

const char* MasterFolderController::DescribeSyncLevel(int32_t level) {
  switch (level) {
    case -1: return "none";
    case 0: return "disconnected";
    case 1: return "connected - selective sync";
    case 2: return "connected - sync all";
    default: return "";
  }
}

void MasterFolderController::SetAod(bool on) {
  // Unchanged values return before the lock is taken; a change also reaches the master folder.
  if (g_settings.is_aod == on) return;
  CoreLock lock;
  g_settings.is_aod = on;
  if (master_) {
    master_->SetAOD(on);
  }
}

bool MasterFolderController::SetDefaultSyncLevel(int32_t level) {
  // The range first: -1 read back without a master folder is no level to set.
  if (level < 0 || level > 2) return false;
  // Without a master folder, or before the mode is chosen, the current level reads -1, which no
  // valid level equals, so the settings are always written then.
  if (level == GetDefaultSyncLevel()) return true;
  const bool automatic = level != 0;
  // SetAod runs before this lock is taken; it takes the lock itself when anything changes.
  SetAod(level == 2);
  CoreLock lock;
  // The master folder's default mode is updated only when automatic adding flips; a change between
  // 1 and 2 touches only is_aod.
  if (g_settings.md_auto_add_folders != automatic) {
    g_settings.md_auto_add_folders = automatic;
    if (master_) master_->UpdateDefaultMode();
  }
  // Marking the mode chosen updates the device's default mode again and
  // applies the records' folders to this device by the level.
  if (master_) master_->SetConnectModeInitialized(true);
  return true;
}
