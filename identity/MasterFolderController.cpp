// The master-folder controller (see MasterFolderController.h).
#include "identity/MasterFolderController.h"

#include "foundation/SysEnv.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/SettingsRecords.h"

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
