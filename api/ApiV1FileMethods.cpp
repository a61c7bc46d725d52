// The version-1 file methods of a folder: browse its entries, select them
// for download, give placeholders their extension, remove entries from this
// device. Selecting and removing single entries is what a selective folder
// does; other folders refuse it rather than answer a success that did
// nothing.
#include <algorithm>
#include <vector>

#include "api/ApiV1Handlers.h"
#include "api/DesktopFileCalls.h"
#include "files/FilesControllerStrategy.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "foundation/paths.h"
#include "sync/SyncFolder.h"

namespace apiv1 {
namespace {

constexpr int32_t kNotAvailable = 1;
constexpr int32_t kNoFilesController = 8;
constexpr int32_t kNoSuchPath = 9;

// A node's dictionary; nothing for a node without an entry.
void FileDict(const SyncNode* node, bool with_children, BencEntity& list) {
  const SyncFileEntry* entry = node->entry;
  if (!entry) return;
  BencEntity* r = list.list_append_dict();
  r->set_string_utf8("name", entry->GetName().c_str());
  r->set_string_utf8("type", SyncFileEntry::TypeName(entry->GetType()));
  r->set_string_utf8("state", SyncFileEntry::StateName(entry->GetState()));
  r->set_int("download", entry->IsSelectedForDownload() ? 1 : 0);
  if (entry->GetType() == SyncFileEntry::kFile) {
    r->set_int64("have_pieces", static_cast<int64_t>(entry->GetHaveCount()));
    r->set_int64("total_pieces", static_cast<int64_t>(entry->GetPieceCount()));
    r->set_int64("size", static_cast<int64_t>(entry->GetSize()));
  }
  if (entry->GetType() == SyncFileEntry::kFolder && with_children) {
    BencEntity* files = r->set_list("files");
    for (uint32_t i = 0; i < node->children.size(); i++) FileDict(node->children[i], false, *files);
  }
}

// The tree node a "path" names ("" and "/" the root), or null.
SyncNode* NodeOf(const SyncFilesController& controller, const qstring& path) {
  SyncFileEntryTree* tree = controller.GetTree();
  if (!tree) return nullptr;
  if (path.empty()) return tree->GetRoot();
  return tree->FindNode(path.c_str());
}

}  // namespace

int get_files(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  const auto& controller = folder->GetFilesController();
  if (!controller) return 3;
  BencEntity list;
  list.init_list();
  SyncNode* node = NodeOf(*controller, Text(params, "path"));
  if (node && node->entry && node->entry->GetType() != SyncFileEntry::kFolder) {
    FileDict(node, false, list);
  } else if (node) {
    for (uint32_t i = 0; i < node->children.size(); i++) FileDict(node->children[i], false, list);
  }
  return Reply(list, reply);
}

int set_file_prefs(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!Has(params, "path")) return 2;
  const auto& controller = folder->GetFilesController();
  if (!controller) return 3;
  const auto& strategy = controller->GetStrategy();
  if (!strategy || !strategy->IsSelective()) return 3;
  SyncNode* node = NodeOf(*controller, Text(params, "path"));
  if (node && node->entry) {
    if (Flag(params, "download") != 0)
      strategy->SelectForDownload(node->entry);
    else
      strategy->CancelDownload(node->entry);
  }
  BencEntity list;
  list.init_list();
  return Reply(list, reply);
}

int cancel_downloading(BencEntity& params, qstring& reply) {
  if (!Has(params, "id") || !Has(params, "path")) return 3;
  SyncFolder* folder = nullptr;
  if (NamedFolder(params, &folder)) return 3;
  StopDownloadingCall stop = stop_downloading_call();
  if (!stop) return ReplyError(kNotAvailable, reply);
  // An absolute "path" is used as it is.
  qstring local = path_join_ex(folder->GetPath(), Text(params, "path"), true);
  return ReplyError(stop(local.c_str()), reply);
}

int set_stub_ext_for_file(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!Has(params, "path") || !Has(params, "ext")) return 2;
  const auto& controller = folder->GetFilesController();
  if (!controller) return 3;
  qstring ext = Text(params, "ext");
  // The extension ends a file name on disk, where the scans and the ignore
  // list know a placeholder only by one of its suffixes: any other text
  // would make a file of its own (synchronised as one), or a name that
  // leaves the folder.
  const std::vector<qstring>& suffixes = GetPlaceholderSuffixes();
  if (std::find(suffixes.begin(), suffixes.end(), ext) == suffixes.end()) return 3;
  // A path that names no entry of the folder changes nothing: an error, not
  // a success.
  SyncFileEntry* entry = controller->GetEntryByPath(Text(params, "path"));
  if (!entry) return ReplyError(kNoSuchPath, reply);
  entry->SetPlaceholderExtension(ext.c_str());
  return ReplyError(0, reply);
}

int remove_path(BencEntity& params, qstring& reply) {
  if (!Has(params, "id") || !Has(params, "path")) return 2;
  SyncFolder* folder = nullptr;
  if (NamedFolder(params, &folder) || !folder->GetFilesController()) return ReplyError(kNoFilesController, reply);
  const auto& controller = folder->GetFilesController();
  SyncNode* node = NodeOf(*controller, Text(params, "path"));
  if (!node || !node->entry) return ReplyError(kNoSuchPath, reply);
  const auto& strategy = controller->GetStrategy();
  if (!strategy || !strategy->IsSelective()) return 3;
  strategy->RemoveFromDevice(node->entry, Flag(params, "from_all") != 0);
  return ReplyError(0, reply);
}

}  // namespace apiv1
