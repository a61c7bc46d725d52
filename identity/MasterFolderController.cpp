// The master-folder controller (see MasterFolderController.h).
#include "identity/MasterFolderController.h"

#include "foundation/SysEnv.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/SettingsRecords.h"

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
