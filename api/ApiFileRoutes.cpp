// A folder's files: its file tree, one file, the download selection, the
// files locked on disk.
#include <strings.h>

#include <string>

#include "api/ApiCall.h"
#include "api/ApiFolderLookup.h"
#include "api/ApiRoutes.h"
#include "api/FilePathIds.h"
#include "api/FileRecords.h"
#include "files/FilesControllerStrategy.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "foundation/bencoding.h"
#include "sync/SyncFolder.h"

namespace {

// The folder of "#fid" with a files controller; null with the answer
// reported and *status its HTTP status: a folder of the user's that is not
// on this device "is disconnected.", one without a controller "is not
// ready.", anything else is not found.
SyncFilesController* ReadyController(ApiCall& call, SyncFolder** folder_out, int* status) {
  auto refuse = [&](const char* why) {
    std::string message = "Folder ID " + call.params.get_string("#fid") + " " + why;
    *status = call.Error(2, message.c_str(), 400);
    return nullptr;
  };
  if (!call.FindFolder() && api_folders::FindDisconnected(call.params)) return refuse("is disconnected.");
  SyncFolder* folder = call.Folder();
  *status = call.status();
  if (!folder) return nullptr;
  SyncFilesController* controller = folder->GetFilesController().get();
  if (!controller || !controller->GetTree()) return refuse("is not ready.");
  *folder_out = folder;
  return controller;
}

// The node "#fileid" names; null with the not-found answer reported and
// *status 404. An identifier too long to be a path is refused before it is
// decoded.
SyncNode* FileNode(ApiCall& call, const SyncFilesController& controller, int* status) {
  const qstring text = call.params.get_string("#fileid");
  qstring path;
  SyncNode* node = DecodeFileId(text.c_str(), &path) ? FindFileNode(*controller.GetTree(), path) : nullptr;
  if (!node) {
    std::string message = "Can't find file with id '" + text + "'";
    *status = call.Error(9, message.c_str(), 404);
  }
  return node;
}

// ReadyController, then FileNode: the node "#fileid" names in the folder;
// null with the answer reported and *status its HTTP status.
SyncNode* NamedFileNode(ApiCall& call, SyncFolder** folder, SyncFilesController** controller, int* status) {
  *controller = ReadyController(call, folder, status);
  return *controller ? FileNode(call, **controller, status) : nullptr;
}

}  // namespace

int apiv2::getFolderFiles(ApiCall& call) {
  if (int status = call.CheckParams({"path", "subfolders", "#fid"})) return status;
  qstring path;
  bool subfolders = true;
  call.ReadString("path", &path);
  call.ReadBool("subfolders", &subfolders);
  if (call.status()) return call.status();
  SyncFolder* folder = nullptr;
  int status = 0;
  SyncFilesController* controller = ReadyController(call, &folder, &status);
  if (!controller) return status;
  SyncNode* node = FindFileNode(*controller->GetTree(), path);
  if (!node) {
    call.InvalidValue("path");
    return call.status();
  }
  FileNodeToJson(*folder, node, subfolders ? FileMembers::kSubtree : FileMembers::kOneLevel, call.Data());
  return call.Success();
}

int apiv2::getFolderFile(ApiCall& call) {
  if (int status = call.CheckParams({"#fileid", "#fid", "subfolders"})) return status;
  bool subfolders = true;
  call.ReadBool("subfolders", &subfolders);
  if (call.status()) return call.status();
  SyncFolder* folder = nullptr;
  SyncFilesController* controller = nullptr;
  int status = 0;
  SyncNode* node = NamedFileNode(call, &folder, &controller, &status);
  if (!node) return status;
  FileNodeToJson(*folder, node, subfolders ? FileMembers::kSubtree : FileMembers::kOneLevel, call.Data());
  return call.Success();
}

int apiv2::updateFolderFile(ApiCall& call) {
  if (int status = call.CheckParams({"#fileid", "#fid", "download"})) return status;
  const bool put = strcasecmp(call.params.get_string("##METHOD").c_str(), "PUT") == 0;
  bool download = false;
  const bool has_download = call.ReadBool("download", &download, put) == 0;
  if (call.status()) return call.status();
  SyncFolder* folder = nullptr;
  SyncFilesController* controller = nullptr;
  int status = 0;
  SyncNode* node = NamedFileNode(call, &folder, &controller, &status);
  if (!node) return status;
  if (has_download) {
    FilesControllerStrategy* strategy = controller->GetStrategy().get();
    if (!download) {
      // Only a selective strategy has a download to cancel; the others keep
      // every file and do nothing, which is no error.
      if (node->entry && strategy) strategy->CancelDownload(node->entry);
    } else if (!node->entry || !strategy || !strategy->IsSelective() || !strategy->SelectForDownload(node->entry)) {
      // The root has no entry to select; a folder that is not selective
      // cannot choose what it downloads.
      call.InvalidValue("download");
      return call.status();
    }
  }
  FileNodeToJson(*folder, node, FileMembers::kNone, call.Data());
  return call.Success();
}

int apiv2::getFolderLockedfiles(ApiCall& call) {
  if (int status = call.CheckParams({"limit", "#fid"})) return status;
  uint64_t limit = 50;
  call.ReadUInt64("limit", &limit);
  if (call.status()) return call.status();
  SyncFolder* folder = call.FindFolder();
  if (!folder) {
    call.InvalidValue("id");
    return call.status();
  }
  SyncFilesController* controller = folder->GetFilesController().get();
  if (!controller || !controller->GetTree()) return call.Error(9, "can't get locked files", 500);
  BencEntity& data = call.Data();
  data.set_int("count", controller->GetLockedCount());
  BencEntity* list = data.set_list("locked_files");
  uint64_t listed = 0;
  const SyncFileEntryTree& tree = *controller->GetTree();
  for (auto it = tree.Begin(); it != tree.End() && listed < limit; it.Next()) {
    const SyncFileEntry* entry = it.Get()->entry;
    if (!entry || !entry->HasFlag(SyncFileEntry::kLocked)) continue;
    list->list_append_string(entry->GetLogicalPath().c_str());
    listed++;
  }
  return call.Success();
}
