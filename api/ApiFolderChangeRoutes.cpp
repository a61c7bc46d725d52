// Folder changes: adding a folder, changing its settings, sync level or
// path, removing it; a folder the master folder knows but this device does
// not run is connected here or removed from all devices. Every new or moved
// path passes the directory policy first; a directory removed with its
// folder is taken down without following any link inside it.
#include <cerrno>
#include <cstring>

#include "api/ApiCall.h"
#include "api/ApiFolderLookup.h"
#include "api/ApiRoutes.h"
#include "api/FolderRecords.h"
#include "core/FolderPlacement.h"
#include "core/SyncManager.h"
#include "files/SyncFilesController.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/SyncApiCommon.h"
#include "identity/MasterFolderController.h"
#include "identity/MdFolderRecords.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderState.h"
#include "sync/KnownHosts.h"
#include "sync/SyncFolder.h"

namespace {

constexpr uint32_t kApiLogMask = 0x400;

// A share link rather than a folder key.
bool IsLink(const qstring& secret) { return secret.compare(0, 4, "http") == 0 || secret.compare(0, 6, "qvsync") == 0; }

// The directory policy for a path the API is about to make a folder of
// (mode 0): 0 with the resolved path (the one to use: a relative path starts
// at the directory root, a link on the way is followed), or the core's
// refusal written into the reply (400).
int CheckPathPolicy(ApiCall& call, const qstring& path, qstring* resolved) {
  if (SyncManager::Instance()->CheckFolderPathPolicy(path.c_str(), 0, resolved) && !resolved->empty()) return 0;
  log_info(kApiLogMask, "Folder path '%s' refused by the directory policy", path.c_str());
  return call.CoreError(kFolderErrorRestricted, 400);
}

// Removes the folder from the core (from this device or from all), then,
// when asked, its directory. 0, or 400 with the error written (a failed
// deletion of the directory is dropped with `force`).
int RemoveFolder(ApiCall& call, SyncFolder* folder, bool from_all_devices, bool delete_directory, bool force) {
  const qstring path = folder->GetPath();
  log_info(kApiLogMask, "Folder being removed from %s and the files at '%s' are being %s.",
           from_all_devices ? "all devices" : "this device", path.c_str(), delete_directory ? "removed" : "preserved");
  if (!SyncManager::Instance()->RemoveFolder(folder, from_all_devices, false))
    return call.Error(3, "The folder could not be removed", 400);
  if (!delete_directory) return 0;
  int32_t pending = 0;
  bool directory = is_directory(path.c_str());
  if (!directory) pending = kFolderErrorCannotOpen;
  if (directory || force) {
    // Links inside are removed as links: nothing outside the folder goes.
    if (int32_t error = DeleteFolderTree(path)) pending = error;
  }
  if (pending == 0 || force) return 0;
  return call.CoreError(pending, 400);
}

SyncMasterFolder* MasterFolder() { return SyncManager::Instance()->GetMasterFolderController().GetMasterFolder(); }

void QueueCleanDownloaded(SyncFolder* folder) {
  const auto& controller = folder->GetFilesController();
  if (!folder->IsSelectiveSync() || !controller) return;
  log_info(kApiLogMask, "Clearing folder contents for selective sync'd folder '%s'.", folder->GetName().c_str());
  controller->QueueCleanDownloadedFiles();
}

}  // namespace

int apiv2::postFolders(ApiCall& call) {
  if (int status = call.CheckParams({"force", "path", "secret", "selectivesync"})) return status;
  qstring path;
  qstring secret;
  bool force = false;
  bool selective = false;
  int path_read = call.ReadString("path", &path);
  int secret_read = call.ReadString("secret", &secret);
  call.ReadBool("force", &force);
  call.ReadBool("selectivesync", &selective);
  if (call.status()) return call.status();
  if (path_read == kApiParamAbsent && secret_read == kApiParamAbsent)
    return call.Error(7, "command requires 'secret or path' parameter", 400);
  if (!path.empty())
    if (int status = CheckPathPolicy(call, path, &path)) return status;

  SyncManager* manager = SyncManager::Instance();
  AddFolderRequest request;
  request.path = path;
  if (secret_read == kApiParamRead) (IsLink(secret) ? request.link : request.key) = secret;
  request.selective = selective;
  request.flags = force ? 1 : 0;
  int32_t error = 0;
  SyncFolder* folder = manager->AddFolder(request, &error);
  if (error == kFolderErrorAlreadyAdded) folder = manager->FindFolderByPath(NormalizeFolderPath(path.c_str()).c_str());
  if (error != 0) call.CoreError(error, 400);
  if (folder) {
    BencEntity record = api_records::FolderToJson(*folder);
    call.reply.insert("data", record);
    return error == 0 ? call.Success(201) : 400;
  }
  if (error != 0) return 400;
  return call.Error(3, "unknown error", 500);
}

int apiv2::deleteFolder(ApiCall& call) {
  if (int status = call.CheckParams({"deletedirectory", "force", "#fid"})) return status;
  bool delete_directory = false;
  bool force = false;
  call.ReadBool("deletedirectory", &delete_directory);
  call.ReadBool("force", &force);
  if (call.status()) return call.status();
  uint64_t id = 0;
  SyncFolder* folder = SyncApiCommon::FindFolder(call.params, "#fid", nullptr, &id);
  SyncMasterFolder* master = MasterFolder();
  MdFolderInfo* record = nullptr;
  int status = 0;
  if (folder) {
    const int64_t folder_id = static_cast<int64_t>(folder->GetId());
    status = RemoveFolder(call, folder, true, delete_directory, force);
    // A removal from all devices usually marks the record through the
    // master folder's own event already; the record is told here when that
    // did not happen (a forced removal the core refused included).
    record = master ? master->FindFolderInfo(folder_id) : nullptr;
    if (!record || record->IsRemoved() || (status && !force)) return status ? status : call.Success(204);
  } else {
    record = api_folders::FindDisconnected(call.params);
    if (!record) {
      call.Folder();  // reports what "#fid" lacks
      return call.status();
    }
  }
  log_info(kApiLogMask, "Disconnected folder '%s' removed from folder list and all other devices.",
           record->name.c_str());
  master->RemoveFolderFromAllDevices(record->id);
  return status ? status : call.Success(204);
}

int apiv2::updateFolder(ApiCall& call) {
  if (int status = call.CheckParams({"clearfoldercontents", "deletedirectory", "deletetotrash", "force", "overwrite",
                                     "path", "paused", "relay", "searchdht", "searchlan", "stopped", "synclevel",
                                     "usehosts", "usetracker", "#fid"}))
    return status;
  uint64_t id = 0;
  SyncFolder* folder = SyncApiCommon::FindFolder(call.params, "#fid", nullptr, &id);
  MdFolderInfo* info = folder ? nullptr : api_folders::FindDisconnected(call.params);
  if (!folder && !info) {
    call.InvalidValue("#fid");
    return call.status();
  }

  uint64_t level = 0;
  bool force = false, delete_directory = false, clear = false, to_trash = false, relay = false, dht = false,
       lan = false, hosts = false, tracker = false, overwrite = false, stopped = false, paused = false;
  qstring path;
  int level_read = call.ReadUInt64("synclevel", &level);
  if (level_read == kApiParamRead && level > 2) call.InvalidValue("synclevel");
  call.ReadBool("force", &force);
  call.ReadBool("deletedirectory", &delete_directory);
  call.ReadBool("clearfoldercontents", &clear);
  int path_read = call.ReadString("path", &path);
  int trash_read = call.ReadBool("deletetotrash", &to_trash);
  int relay_read = call.ReadBool("relay", &relay);
  call.ReadBool("searchdht", &dht);  // read and checked only
  int lan_read = call.ReadBool("searchlan", &lan);
  int hosts_read = call.ReadBool("usehosts", &hosts);
  int tracker_read = call.ReadBool("usetracker", &tracker);
  int overwrite_read = call.ReadBool("overwrite", &overwrite);
  int stopped_read = call.ReadBool("stopped", &stopped);
  int paused_read = call.ReadBool("paused", &paused);
  if (call.status()) return call.status();
  // A refused path changes nothing: it is checked before any setting is.
  qstring resolved;
  if (path_read == kApiParamRead)
    if (int status = CheckPathPolicy(call, path, &resolved)) return status;

  if (level_read == kApiParamRead) {
    if (folder && level == 0) {
      if (clear) QueueCleanDownloaded(folder);
      if (int status = RemoveFolder(call, folder, false, delete_directory, force)) return status;
      folder = nullptr;
      info = api_folders::FindDisconnected(call.params);
    } else if (folder && (level == 1) != folder->IsSelectiveSync()) {
      if (int32_t error = folder->SetSelectiveSync(level == 1, 0)) return call.CoreError(error, 400);
    } else if (!folder && level != 0) {
      // The record becomes a folder of this device: at "path" when given,
      // else below the folders storage path under the record's name.
      SyncMasterFolder* master = MasterFolder();
      int32_t error = 0;
      qstring target = path_read == kApiParamRead ? NormalizeFolderPath(resolved.c_str()) : qstring();
      folder = master ? master->AddFolder(info->id, level == 1, &error, target, force ? 1 : 0) : nullptr;
      if (error != 0) return call.CoreError(error, 400);
      if (!folder) return call.Error(3, "unknown error", 500);
      info = nullptr;
    }
  }

  if (folder) {
    auto read = [](int answer) { return answer == kApiParamRead; };
    if (read(trash_read)) folder->SetDeleteToTrash(to_trash);
    DiscoverySettings& discovery = folder->GetDiscoverySettings();
    if (read(relay_read)) discovery.use_relay = relay;
    if (read(tracker_read)) discovery.use_tracker = tracker;
    if (read(lan_read)) discovery.use_lan_broadcast = lan;
    if (read(hosts_read)) folder->GetKnownHosts().SetEnabled(hosts);
    if (read(overwrite_read) && folder->GetFilesController())
      folder->GetFilesController()->ChangeOverwriteMode(overwrite);
    if (read(stopped_read)) stopped ? folder->Stop() : folder->Start();
    // A pause is the run state, not the configuration: it is not saved for
    // its own sake (the next periodic save takes it along).
    if (read(paused_read)) paused ? folder->Pause(true) : folder->Unpause(true);
    if (clear) QueueCleanDownloaded(folder);
    if (read(path_read)) {
      qstring normal = NormalizeFolderPath(resolved.c_str());
      if (normal != folder->GetPath())
        if (int32_t error = folder->SetPath(normal, force)) return call.CoreError(error, 400);
    }
    const bool configured = read(level_read) || read(trash_read) || read(relay_read) || read(tracker_read) ||
                            read(lan_read) || read(hosts_read) || read(overwrite_read) || read(stopped_read) || clear ||
                            read(path_read);
    if (configured) SyncManager::Instance()->ForceConfigSave();
    BencEntity record = api_records::FolderToJson(*folder);
    call.reply.insert("data", record);
    return call.Success();
  }
  if (info) {
    BencEntity record = api_records::FolderInfoToJson(*info);
    call.reply.insert("data", record);
    return call.Success();
  }
  return call.Error(2, "invalid request", 400);
}
