// A peer's have-pieces list applied to the availability table.
#include "sync/PeerHavePieces.h"

#include <memory>

#include "files/AvailabilityInfo.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncTreeIterator.h"

bool ReadPeerHavePieces(SyncFileEntryTree& tree, uint32_t peer_version, const uint8_t* list,
                        size_t length, FilesAvailability& table, int32_t peer_index,
                        qstring* bad_path) {
  const uint8_t* tree_hash = tree.GetTreeHash();
  std::unique_ptr<AvailabilityInfo> info;
  if (peer_version < SyncFileEntryTree::kAvailabilityV2Version)
    info = std::make_unique<AvailabilityInfo_v1>(tree_hash, list, length);
  else
    info = std::make_unique<AvailabilityInfo_v2>(tree_hash, list, length);
  for (SyncTreeIterator it(tree.GetRoot()); !it.Done(); it.Next()) {
    SyncNode* node = it.Get();
    AvailabilityRecord record = info->ReadNext();
    SyncFileEntry* entry = node->entry;
    if (!record.valid) {
      if (bad_path) *bad_path = entry ? entry->GetLogicalPath() : qstring();
      return false;
    }
    if (!entry || !entry->HasContent() || !entry->IsCreated()) continue;
    uint64_t pieces = entry->GetPieceCount();
    uint64_t have = record.complete ? pieces : record.have_count;
    if (have > pieces) have = pieces;
    table.SetPeerPieces(peer_index, EntryPieces::Of(*entry), static_cast<int32_t>(have), nullptr, 0);
  }
  return true;
}
