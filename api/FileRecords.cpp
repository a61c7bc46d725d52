// The records of a folder's file tree (see FileRecords.h).
#include "api/FileRecords.h"

#include <cstdint>

#include "api/FilePathIds.h"
#include "files/SyncFileEntry.h"
#include "files/SyncNode.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "sync/SyncFolder.h"

// The root node has no entry, so its name comes from the folder, its type is "folder" and its
// "path" is the node's own name. It has no state or time members.
void FileNodeToJson(const SyncFolder& folder, const SyncNode* node, FileMembers members, BencEntity& out) {
  out.init_dict();
  out.set_string("id", EncodeFileId(node));
  const SyncFileEntry* entry = node->entry;
  if (entry) {
    out.set_string("name", entry->GetName());
    out.set_string_utf8("state", SyncFileEntry::StateName(entry->GetState()));
    out.set_int("stateid", entry->GetEffectiveState());
    out.set_string_utf8("type", SyncFileEntry::TypeName(entry->GetType()));
    out.set_int("typeid", entry->GetType());
    out.set_int64("modified", entry->GetMTime());
    out.set_string("path", entry->GetPath());
  } else {
    out.set_string("name", folder.GetName());
    out.set_string_utf8("type", "folder");
    out.set_int("typeid", SyncFileEntry::kFolder);
    out.set_string("path", qstring(node->name, node->name_length));
  }
  out.set_string("relpath", FileTreePath(node));
  if (entry && entry->GetType() == SyncFileEntry::kFile) {
    // The 20-byte file hash as 40 hex characters.
    out.set_string("hash", hex_encode(entry->GetFileHash(), 20));
    out.set_int64("have_pieces", static_cast<int64_t>(entry->GetHaveCount()));
    out.set_int64("total_pieces", static_cast<int64_t>(entry->GetPieceCount()));
    out.set_int64("size", static_cast<int64_t>(entry->GetSize()));
    // "download" appears only in a selective-sync folder.
    if (folder.IsSelectiveSync()) out.set_bool("download", entry->IsSelectedForDownload());
    // A file returns here, so it never gets "members", whatever was asked.
    return;
  }
  // With kNone a folder's record has no "members" key at all.
  if (members == FileMembers::kNone) return;
  BencEntity* list = out.set_list("members");
  // With kOneLevel the children are filled with kNone, so they carry no members of their own; only
  // kSubtree goes down the whole tree.
  const FileMembers below = members == FileMembers::kSubtree ? FileMembers::kSubtree : FileMembers::kNone;
  for (uint32_t i = 0; i < node->children.size(); i++) {
    BencEntity record;
    FileNodeToJson(folder, node->children[i], below, record);
    list->list_append(record);
  }
}
