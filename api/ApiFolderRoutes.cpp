// Folder records and lists: every folder, one folder, their activity.
#include "DesktopUI/SyncUIListenerController.h"
#include "api/ApiCall.h"
#include "api/ApiFolderLookup.h"
#include "api/ApiRoutes.h"
#include "api/FolderRecords.h"
#include "core/SyncManager.h"
#include "foundation/bencoding.h"
#include "http/SyncApiCommon.h"
#include "identity/MasterFolderController.h"
#include "identity/MdFolderRecords.h"
#include "identity/SyncMasterFolder.h"
#include "sync/SyncFolder.h"

namespace {

// Without activity this is the plain folder record; with it, the record is joined with the
// folder's progress figures from the UI listener controller.
BencEntity ConnectedRecord(SyncFolder& folder, bool activity) {
  if (!activity) return api_records::FolderToJson(folder);
  FolderProgress progress = SyncUIListenerController::GetInstance()->GetFolderProgress(&folder);
  return api_records::FolderActivityToJson(folder, progress);
}

// "folders" (every running folder but the master folder) and
// "disconnectedfolders" (the master folder's records of folders not running
// here).
int ListFolders(ApiCall& call, bool activity) {
  // A nonzero status from the parameter check ends the call before any data is written.
  if (int status = call.CheckParams({})) return status;
  SyncManager* manager = SyncManager::Instance();
  SyncMasterFolder* master = manager->GetMasterFolderController().GetMasterFolder();
  BencEntity& data = call.Data();
  BencEntity* folders = data.set_list("folders");
  for (SyncFolder* folder : manager->GetFolders()) {
    // The master folder is itself a running folder, so it is skipped here; its records feed the
    // second list instead.
    if (folder == master) continue;
    BencEntity record = ConnectedRecord(*folder, activity);
    folders->list_append(record);
  }
  BencEntity* disconnected = data.set_list("disconnectedfolders");
  if (master) {
    for (const MdFolderInfo& info : master->GetFolders()) {
      // A record whose folder also runs here would appear in both lists, so it is kept only when
      // FindFolderById finds no running folder with that id; removed records are dropped as well.
      if (info.IsRemoved() || manager->FindFolderById(static_cast<uint64_t>(info.id))) continue;
      BencEntity record = api_records::FolderInfoToJson(info);
      disconnected->list_append(record);
    }
  }
  // Only the activity routes add the "speed" dictionary.
  if (activity) {
    // The manager's totals of its last tick, as the client route gives them.
    const int64_t* rates = manager->GetTransferStatus();
    BencEntity* speed = data.set_dict("speed");
    speed->set_int64("upspeed", rates[kTransferUploadRate]);
    speed->set_int64("downspeed", rates[kTransferDownloadRate]);
  }
  return call.Success();
}

// A running folder is tried first, then the master's record of a disconnected one; call.Folder()
// runs only when both fail, and only to write the error.
int OneFolder(ApiCall& call, bool activity) {
  if (int status = call.CheckParams({"#fid"})) return status;
  uint64_t id = 0;
  if (SyncFolder* folder = SyncApiCommon::FindFolder(call.params, "#fid", nullptr, &id)) {
    BencEntity record = ConnectedRecord(*folder, activity);
    call.reply.insert("data", record);
    return call.Success();
  }
  if (const MdFolderInfo* info = api_folders::FindDisconnected(call.params)) {
    BencEntity record = api_records::FolderInfoToJson(*info);
    call.reply.insert("data", record);
    return call.Success();
  }
  call.Folder();  // reports what "#fid" lacks
  return call.status();
}

}  // namespace

// Each route is one of the two shared bodies, with activity off or on.
int apiv2::GetFolders(ApiCall& call) { return ListFolders(call, false); }
int apiv2::GetFoldersActivity(ApiCall& call) { return ListFolders(call, true); }
int apiv2::getFolder(ApiCall& call) { return OneFolder(call, false); }
int apiv2::getFolderActivity(ApiCall& call) { return OneFolder(call, true); }
