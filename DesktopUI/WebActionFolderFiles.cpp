// The folder actions on a folder's entries (see WebActionFolderFiles.h).
#include "DesktopUI/WebActionFolderFiles.h"

#include <cstring>

#include "DesktopUI/WebActions.h"
#include "core/SyncManager.h"
#include "files/FilesAvailability.h"
#include "files/FilesControllerStrategy.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTrashFolder.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// The actions use different refusal texts for a missing folder; pages may match on these texts.
const char kNoFolder[] = "can't find folder by folderid";
const char kNoSuchId[] = "No folder with such id";
const char kIdNotNumber[] = "'folderid' parameter must be a number";

// A count parameter: `fallback` when absent, false when not a positive
// number.
bool ReadCount(const char* text, int64_t fallback, int64_t* out) {
  // An absent parameter takes the fallback (50 in the callers); a given value must parse and be
  // above 0, so "0" and "-3" fail.
  if (!text) {
    *out = fallback;
    return true;
  }
  return parse_int64(text, out) == kParseOk && *out > 0;
}

// The tree node of a path of the folder ("/" or nothing is the root).
SyncNode* FindNode(const SyncFolder& folder, const char* path) {
  const auto& controller = folder.GetFilesController();
  if (!controller || !controller->GetTree()) return nullptr;
  SyncFileEntryTree* tree = controller->GetTree();
  // Null, empty and "/" all mean the root; any other path is looked up in the tree as given.
  if (!path || !*path || strcmp(path, "/") == 0) return tree->GetRoot();
  return tree->FindNode(path);
}

// The folder of "folderid" for the file list and selection: a given id must
// be a number. False with the refusal answered.
bool NamedFolder(ActionCall& call, SyncFolder** folder, uint16_t* status) {
  const char* text = call.Param("folderid");
  uint64_t id = 0;
  // A non-numeric id is refused with its own text; a missing id goes on to the lookup below, which
  // then answers that no folder has that id.
  if (text && *text && !ParseFolderId(text, &id)) {
    *status = call.Fail(kIdNotNumber);
    return false;
  }
  *folder = FindFolderParam(call);
  if (!*folder) {
    *status = call.Fail(kNoSuchId);
    return false;
  }
  return true;
}

void AddQueueItem(BencEntity& list, const char* action, const SyncFileEntry& entry) {
  BencEntity* item = list.list_append_dict();
  item->set_string("action", action);
  item->set_string_utf8("file", entry.GetLogicalPath().c_str());
  item->set_int64("size", static_cast<int64_t>(entry.GetSize()));
}

}  // namespace

uint16_t FolderQueue(ActionCall& call) {
  int64_t max = 0;
  if (!ReadCount(call.Param("max"), 50, &max)) return call.Fail("'max' must be a positive number");
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  const char* peer_text = call.Param("peer");
  PeerID id;
  if (peer_text) id.FromString(peer_text);
  // A missing "peer" parameter gives a null peer, so the action fails instead of listing for no
  // one.
  std::shared_ptr<SyncPeer> peer = peer_text ? folder->FindPeer(id) : nullptr;
  if (!peer) return call.Fail("can't find peer by peer_id");
  SyncFilesController* controller = folder->GetFilesController().get();
  if (!controller || !controller->GetTree()) return call.Fail("folder is incorrect");
  BencEntity* v = call.reply.set_dict("value");
  BencEntity* files = v->set_list("files");
  FilesAvailability& table = controller->GetAvailability();
  int32_t index = peer->GetAvailabilityIndex();
  int64_t total = 0;
  // One walk over the whole tree; each wanted entry is checked for both directions against this
  // peer's column of the availability table.
  for (auto it = controller->GetTree()->Begin(); it != controller->GetTree()->End(); it.Next()) {
    SyncFileEntry* entry = it.Get()->entry;
    if (!entry || !entry->IsWantedForDownload()) continue;
    EntryPieces mine = EntryPieces::Of(*entry);
    // The total counts every match, while only the first max matches are listed; a file needing
    // both directions counts twice, so with max 50 and 60 matches, 50 items are sent and
    // "totalfiles" is 60.
    if (table.CountPiecesToDownload(index, mine) != 0 && total++ < max) AddQueueItem(*files, "down", *entry);
    if (table.CountPiecesToUpload(index, mine) != 0 && total++ < max) AddQueueItem(*files, "up", *entry);
  }
  v->set_int64("totalfiles", total);
  return 200;
}

uint16_t GetArchiveFilePath(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  const char* text = call.Param("hash");
  if (!text) return call.Fail("'hash' value is invalid");
  SyncTrashFolder::Hash hash{};
  uint8_t decoded[32];
  // The decoded length must equal the hash size exactly; shorter or longer input, or invalid
  // base64, is refused.
  if (base64_decode(decoded, sizeof decoded, text, strlen(text)) != static_cast<int>(hash.size()))
    return call.Fail("invalid hash is specified");
  memcpy(hash.data(), decoded, hash.size());
  const auto& controller = folder->GetFilesController();
  SyncTrashFolder* archive = controller ? controller->GetArchive() : nullptr;
  // A folder without an archive answers 200 with an empty path rather than failing.
  call.reply.set_string_utf8("value", archive ? archive->FindRequestedFile(hash).c_str() : "");
  return 200;
}

uint16_t GetLockedFiles(ActionCall& call) {
  SyncFolder* folder = FindFolderParam(call);
  if (!folder) return call.Fail(kNoFolder);
  SyncFilesController* controller = folder->GetFilesController().get();
  if (!controller) return call.Fail("can't get locked files");
  int64_t limit = 0;
  if (!ReadCount(call.Param("limit"), 50, &limit)) return call.Fail("'limit' has invalid value");
  BencEntity* v = call.reply.set_dict("value");
  // "count" is the controller's total, while the list below stops at the limit, so the two can
  // differ.
  v->set_int("count", controller->GetLockedCount());
  BencEntity* list = v->set_list("locked_files");
  // Without a tree, the answer is the count with an empty list.
  if (!controller->GetTree()) return 200;
  for (auto it = controller->GetTree()->Begin(); it != controller->GetTree()->End() && list->list_size() < limit;
       it.Next()) {
    SyncFileEntry* entry = it.Get()->entry;
    if (entry && entry->HasFlag(SyncFileEntry::kLocked))
      list->list_append(BencEntity())->set_string_utf8(entry->GetLogicalPath().c_str());
  }
  return 200;
}

uint16_t GetFilesList(ActionCall& call) {
  SyncFolder* folder = nullptr;
  uint16_t status = 0;
  if (!NamedFolder(call, &folder, &status)) return status;
  SyncNode* node = FindNode(*folder, call.Param("path"));
  if (!node) return call.Fail("Node for specified path does not exist");
  BencEntity* v = call.reply.set_dict("value");
  const char* request = call.Param("requestid");
  v->set_string_utf8("requestid", request ? request : "");
  // The total counts every child node, including the not-yet-created entries skipped below, so it
  // can exceed the number of listed files.
  v->set_int64("totalsize", node->children.size());
  BencEntity* files = v->set_list("files");
  for (uint32_t i = 0; i < node->children.size(); i++) {
    const SyncFileEntry* entry = node->children[i]->entry;
    if (!entry || !entry->IsCreated()) continue;
    BencEntity* item = files->list_append_dict();
    item->set_string_utf8("name", entry->GetName().c_str());
    item->set_int("type", entry->GetType());
    item->set_bool("selectedfordownload", entry->IsSelectedForDownload());
    item->set_int64("size", static_cast<int64_t>(entry->GetSize()));
    item->set_int("id", entry->GetAvailabilityIndex());
    bool has_pieces = entry->GetType() == SyncFileEntry::kFile || entry->GetType() == SyncFileEntry::kStream;
    // Progress is have/total pieces with two decimals, for example 3 of 4 gives "0.75"; folders,
    // empty files and entries without pieces have no "progress" key.
    if (has_pieces && entry->GetSize() > 0 && entry->GetPieceCount() > 0)
      item->set_string("progress",
                       string_fmt("%.2f", double(entry->GetHaveCount()) / double(entry->GetPieceCount())).c_str());
  }
  return 200;
}

uint16_t SetFileMode(ActionCall& call) {
  SyncFolder* folder = nullptr;
  uint16_t status = 0;
  if (!NamedFolder(call, &folder, &status)) return status;
  if (!folder->IsSelectiveSync()) return call.Fail("The folder is not in selective sync mode");
  SyncNode* node = FindNode(*folder, call.Param("path"));
  SyncFileEntry* entry = node ? node->entry : nullptr;
  const auto& controller = folder->GetFilesController();
  FilesControllerStrategy* strategy = controller ? controller->GetStrategy().get() : nullptr;
  // A missing entry or strategy still answers 200, with nothing changed.
  if (!entry || !strategy) return 200;
  bool selected = ParseBoolParam(call.Param("selected"));
  bool from_all = ParseBoolParam(call.Param("removefromall"));
  // A request matching the current selection changes nothing, unless it asks for removal from all
  // devices, which always goes on to the strategy.
  if (selected == entry->IsSelectedForDownload() && !from_all) return 200;
  if (selected)
    strategy->SelectForDownload(entry);
  else
    strategy->RemoveFromDevice(entry, from_all);
  return 200;
}
