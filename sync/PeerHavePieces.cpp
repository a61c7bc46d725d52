// A peer's have-pieces list applied to the availability table.
#include "sync/PeerHavePieces.h"

#include <memory>
#include <vector>

#include "files/AvailabilityInfo.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncTreeIterator.h"

bool ReadPeerHavePieces(SyncFileEntryTree& tree, uint32_t peer_version, const uint8_t* list, size_t length,
                        FilesAvailability& table, int32_t peer_index, qstring* bad_path, uint8_t list_hash[20]) {
  const uint8_t* tree_hash = tree.GetTreeHash();
  std::unique_ptr<AvailabilityInfo> info;
  // The record format follows the peer's protocol version: peers below kAvailabilityV2Version get
  // the v1 reader, all others v2. Both readers read the same list against the local tree hash.
  if (peer_version < SyncFileEntryTree::kAvailabilityV2Version)
    info = std::make_unique<AvailabilityInfo_v1>(tree_hash, list, length);
  else
    info = std::make_unique<AvailabilityInfo_v2>(tree_hash, list, length);
  // Everything is read before anything is stored: a list that fails part
  // way says nothing reliable about the entries before the failure either.
  struct Have {
    SyncFileEntry* entry;
    uint64_t count;
  };
  std::vector<Have> found;
  // Each node in the pre-order walk takes one record, including nodes skipped below, so record n
  // always describes node n.
  for (SyncTreeIterator it(tree.GetRoot()); !it.Done(); it.Next()) {
    SyncNode* node = it.Get();
    AvailabilityRecord record = info->ReadNext();
    SyncFileEntry* entry = node->entry;
    if (!record.valid) {
      // A node without an entry reports an empty path.
      if (bad_path) *bad_path = entry ? entry->GetLogicalPath() : qstring();
      return false;
    }
    // Entries without content, or not yet created, use up their record but store nothing.
    if (!entry || !entry->HasContent() || !entry->IsCreated()) continue;
    uint64_t pieces = entry->GetPieceCount();
    // A complete record stands for every piece, and a larger count is capped: a claim of 12
    // against 10 pieces stores 10.
    uint64_t have = record.complete ? pieces : record.have_count;
    found.push_back({entry, have > pieces ? pieces : have});
  }
  for (const Have& h : found)
    table.SetPeerPieces(peer_index, EntryPieces::Of(*h.entry), static_cast<int32_t>(h.count), nullptr, 0);
  // The hash is taken only after every record has been read.
  if (list_hash) info->Hash(list_hash);
  return true;
}
