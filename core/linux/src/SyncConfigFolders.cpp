// What the configuration file asks of the sync manager: the directory-root
// policy for folder paths, and, once the core state is loaded, the own
// tracker, the device name and the folder list as the file gives it.
#include <cstring>

#include "core/SyncManager.h"
#include "core/linux/src/SyncConfig.h"
#include "crypto/FolderKey.h"
#include "files/SyncFilesController.h"
#include "foundation/ErrorCodes.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "sync/SyncFolder.h"

namespace {

// The folder's key text, or "" (compared byte for byte with the file's).
qstring folder_secret_text(const SyncFolder* folder) {
  const std::shared_ptr<FolderKey>& key = folder->GetKey();
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return qstring();
  std::shared_ptr<SyncSecret> secret = key->GetSecret();
  return secret ? secret->GetText() : qstring();
}

bool folder_in_file(const std::vector<ConfigSharedFolder>& entries, const SyncFolder* folder) {
  qstring text = folder_secret_text(folder);
  if (text.empty()) return false;
  for (const ConfigSharedFolder& e : entries)
    if (e.secret == text) return true;
  return false;
}

}  // namespace

void SyncConfig::ApplyDirectoryPolicy(bool first_run) {
  SyncManager* manager = SyncManager::Instance();
  if (!directory_root.empty()) {
    qstring full = qstring::adopt(get_full_path(directory_root.c_str()));
    manager->SetDirectoryRoot(full.c_str());
  } else if (first_run) {
    manager->SetDirectoryRoot("");
  }
  if (directory_root_policy >= 0)
    manager->SetDirectoryRootPolicy(directory_root_policy);
  else if (first_run)
    manager->SetDirectoryRootPolicy(0);
  if (!dir_whitelist.empty() || first_run) manager->SetDirectoryWhitelist(dir_whitelist);
}

void SyncConfig::OnConfigLoaded() {
  SyncManager* manager = SyncManager::Instance();
  if (enable_tracker) manager->EnableOwnTracker();
  if (!ConfigFilePath().empty() && !device_name.empty()) manager->SetDeviceName(device_name.c_str());
  if (!has_shared_folders) return;

  // Folders the file no longer lists go, the master folder excepted.
  std::vector<SyncFolder*> folders = manager->GetFolders();
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    SyncFolder* folder = *it;
    if (folder->GetFolderType() == kSyncFolderMaster) continue;
    if (!folder_in_file(shared_folders, folder)) manager->RemoveFolder(folder, false, false);
  }

  for (const ConfigSharedFolder& e : shared_folders) {
    int32_t error = 0;
    SyncFolder* added =
        manager->AddFolderWithSecret(e.dir.c_str(), e.secret.c_str(), &error, 0, false, kSyncFolderRegular, 0, false);
    // A destination that is not empty: confirm the addition.
    if (!added && (error == 105 || error == 106))
      added =
          manager->AddFolderWithSecret(e.dir.c_str(), e.secret.c_str(), &error, 1, false, kSyncFolderRegular, 0, false);
    if (!added) {
      qstring text;
      get_error_message(text, error);
      log_info(0x8000, "Error while adding folder %s: %s", e.dir.c_str(), text.c_str());
    }
  }

  // Every folder of the file takes the file's known hosts in place of its
  // own; the texts are split here, once, so IPv6 hosts keep their colons.
  for (SyncFolder* folder : manager->GetFolders()) {
    qstring text = folder_secret_text(folder);
    if (text.empty()) continue;
    for (const ConfigSharedFolder& e : shared_folders) {
      if (e.secret != text) continue;
      DiscoverySettings& discovery = folder->GetDiscoverySettings();
      discovery.use_lan_broadcast = e.search_lan;
      discovery.use_relay = e.use_relay_server;
      discovery.use_tracker = e.use_tracker;
      folder->SetDeleteToTrash(e.use_sync_trash);
      if (const auto& controller = folder->GetFilesController()) controller->ChangeOverwriteMode(e.overwrite_changes);
      KnownHosts& hosts = folder->GetKnownHosts();
      hosts.Clear();
      for (const qstring& entry : e.known_hosts) {
        qstring host;
        uint16_t port = 0;
        if (SplitKnownHost(entry.c_str(), &host, &port))
          hosts.AddHost(host.c_str(), port);
        else
          log_info(0x8000, "Ignoring known host \"%s\" of folder %s", entry.c_str(), e.dir.c_str());
      }
      if (hosts.Count() > 0) hosts.SetEnabled(true);
      break;
    }
  }
}
