// The master-folder controller (see MasterFolderController.h).
#include "identity/MasterFolderController.h"

#include <cerrno>

#include "foundation/FileUtil.h"
#include "foundation/SysEnv.h"
#include "foundation/qvlog.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {
MasterFolderController* g_current = nullptr;
}

MasterFolderController::MasterFolderController() { g_current = this; }

MasterFolderController::~MasterFolderController() {
  if (g_current == this) g_current = nullptr;
}

MasterFolderController* MasterFolderController::Current() { return g_current; }

int32_t MasterFolderController::GetDefaultSyncLevel() const {
  if (!master_ || !master_->IsConnectModeInitialized()) return -1;
  if (!g_settings.md_auto_add_folders) return 0;
  return g_settings.is_aod ? 2 : 1;
}

bool MasterFolderController::IsReady() const { return master_ && master_->IsReady(); }

int32_t MasterFolderController::Disconnect() {
  master_ = nullptr;
  return 0;
}

qstring MasterFolderController::GetFoldersStoragePath() const {
  qstring path = g_settings.folders_storage_path;
  if (path.empty()) {
    path = get_env("HOME");
    path += "/Corvenloft Sync";
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void MasterFolderController::SetFoldersStoragePath(const qstring& path) {
  if (path.empty() || path == g_settings.folders_storage_path) return;
  g_settings.folders_storage_path = path;
  Settings::Save();
  qstring dirs = path;
  dirs += "/";
  if (!create_directories(dirs.c_str()))
    log_write("Master Folder Controller: MasterFolderController: failed to create folder \"%s\" - %d",
              dirs.c_str(), errno);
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
  if (g_settings.is_aod == on) return;
  CoreLock lock;
  g_settings.is_aod = on;
  if (master_) {
    log_info(kMasterFolderLogMask, "MD[%04X]: Set AOD %d", master_->GetLogId(), on ? 1 : 0);
    master_->UpdateDefaultMode();
  }
}

bool MasterFolderController::SetDefaultSyncLevel(int32_t level) {
  // The range first: -1 read back without a master folder is no level to set.
  if (level < 0 || level > 2) return false;
  if (level == GetDefaultSyncLevel()) return true;
  const bool automatic = level != 0;
  SetAod(level == 2);
  CoreLock lock;
  if (g_settings.md_auto_add_folders != automatic) {
    g_settings.md_auto_add_folders = automatic;
    if (master_) master_->UpdateDefaultMode();
  }
  if (master_ && !master_->IsConnectModeInitialized()) {
    // Marking the mode chosen updates the device's default mode again. The
    // folders of the master folder are applied to this device by the
    // master folder's own folder changes, once they exist.
    master_->SetConnectModeInitialized(true);
  }
  return true;
}
