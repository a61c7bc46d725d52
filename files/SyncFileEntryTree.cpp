// Placing entries in the tree, finding and removing nodes, the tree hash and
// the availability summaries (see SyncFileEntryTree.h).
#include "files/SyncFileEntryTree.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "crypto/SyncSecret.h"
#include "files/PathSpans.h"
#include "files/SyncFileEntry.h"
#include "files/SyncTreeIterator.h"

namespace {

const uint8_t kZeroHash[20] = {};

// Stamps are drawn from one counter for every tree, so no two trees and no
// two states of one tree share one.
uint64_t next_nodes_stamp() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

SyncFileEntryTree::SyncFileEntryTree(const qstring& root_path)
    : SyncTree<SyncFileEntry, SyncNode>(std::make_unique<MemAllocator<512, 32>>()),
      availability_v1_(kZeroHash),
      availability_v2_(kZeroHash) {
  nodes_stamp_ = next_nodes_stamp();
  SyncNode* root = CreateNode(nullptr, root_path.data(), root_path.size());
  qv_assert_fatal(root != nullptr);
  root->prev = root;  // the root is also the last node
  SetRoot(root);
}

SyncFileEntryTree::~SyncFileEntryTree() {
  for (SyncFileEntry* entry : retired_) DiscardEntry(entry);
}

void* SyncFileEntryTree::AllocateEntry() { return GetAllocator()->Alloc(sizeof(SyncFileEntry)); }

void SyncFileEntryTree::DiscardEntry(SyncFileEntry* entry) {
  if (!entry) return;
  entry->~SyncFileEntry();
  GetAllocator()->Free(entry);
}

SyncNode* SyncFileEntryTree::PlaceNode(const PathVector& components) {
  PathSpans spans(components);
  if (spans.size() == 0) {
    qv_assert(!"entry without path components");
    return nullptr;
  }
  // A missing parent level is no fault of ours: a peer may send an entry
  // whose folder it did not send, or whose folder this side refused. The
  // entry is not placed, and the caller says so.
  SyncNode* parent = GetRoot();
  for (size_t i = 0; i + 1 < spans.size(); i++) {
    parent = FindChild(parent, spans[i].bytes, spans[i].length);
    if (!parent) return nullptr;
  }
  const NameSpan& last = spans[spans.size() - 1];
  if (SyncNode* node = FindChild(parent, last.bytes, last.length)) return node;
  SyncNode* node = CreateNode(parent, last.bytes, last.length);
  if (!node) return nullptr;
  // Appended to the all-nodes list as the new last node.
  SyncNode* root = GetRoot();
  node->prev = root->prev;
  root->prev->next = node;
  root->prev = node;
  return node;
}

bool SyncFileEntryTree::AddEntry(SyncFileEntry* entry) {
  SyncNode* node = PlaceNode(entry->GetPathVector());
  if (!node) return false;
  if (node->entry) {
    qv_assert(!"node already holds an entry");
    SyncFileEntry* old = node->entry;
    node->entry = nullptr;
    if (SyncNode* encrypted = old->GetEncryptedNode()) encrypted->entry = nullptr;
    DiscardEntry(old);
    node->MarkEntryChanged();
  }
  entry->AttachToNode(node);
  node->entry = entry;
  SyncFileEntry::NoteInfoHashChange();
  entry->SetAvailabilityIndex(next_availability_index_++);
  return true;
}

SyncFileEntry* SyncFileEntryTree::AddOrUpdateEntry(const SyncFileEntry& entry) {
  SyncNode* node = PlaceNode(entry.GetPathVector());
  if (!node) return nullptr;
  if (node->entry) {
    node->entry->CopyFrom(entry);
    return node->entry;
  }
  void* room = AllocateEntry();
  if (!room) return nullptr;
  SyncFileEntry* copy = new (room) SyncFileEntry(node, entry);
  node->entry = copy;
  copy->SetAvailabilityIndex(next_availability_index_++);
  SyncFileEntry::NoteInfoHashChange();
  return copy;
}

namespace {

uint64_t hash_prefix(const uint8_t* hash) {
  uint64_t prefix;
  memcpy(&prefix, hash, sizeof prefix);
  return prefix;
}

}  // namespace

SyncFileEntry* SyncFileEntryTree::FindByInfoHash(const uint8_t info_hash[20]) {
  if (SyncFileEntry* entry = FindIndexed(info_hash)) return entry;
  if (hash_index_valid_ && hash_index_generation_ == SyncFileEntry::InfoHashGeneration()) return nullptr;
  BuildHashIndex();
  return FindIndexed(info_hash);
}

SyncFileEntry* SyncFileEntryTree::FindIndexed(const uint8_t info_hash[20]) const {
  if (!hash_index_valid_) return nullptr;
  const uint64_t prefix = hash_prefix(info_hash);
  auto it =
      std::lower_bound(hash_index_.begin(), hash_index_.end(), std::make_pair(prefix, static_cast<SyncNode*>(nullptr)));
  for (; it != hash_index_.end() && it->first == prefix; ++it) {
    SyncFileEntry* entry = it->second->entry;
    // The index may be older than the entry's info hash: only a match of
    // the whole hash counts.
    if (entry && memcmp(entry->GetInfoHash(), info_hash, 20) == 0) return entry;
  }
  return nullptr;
}

void SyncFileEntryTree::BuildHashIndex() {
  // Taken first: a change during the walk leaves the index marked older.
  hash_index_generation_ = SyncFileEntry::InfoHashGeneration();
  hash_index_.clear();
  for (auto it = Begin(); it != End(); it.Next())
    if (SyncFileEntry* entry = it.Get()->entry) hash_index_.emplace_back(hash_prefix(entry->GetInfoHash()), it.Get());
  std::sort(hash_index_.begin(), hash_index_.end());
  hash_index_valid_ = true;
}

void SyncFileEntryTree::RemoveNode(SyncNode* node) {
  hash_index_.clear();
  hash_index_valid_ = false;
  nodes_stamp_ = next_nodes_stamp();
  // The all-nodes list mends itself as nodes leave it (the root keeps the
  // last node), so the last node is never one that is gone.
  SyncTree::RemoveNode(node);
}

bool SyncFileEntryTree::RetireNode(SyncNode* node) {
  if (!node || !node->parent || node->children.size() != 0) return false;
  if (SyncFileEntry* entry = node->entry) {
    node->entry = nullptr;
    entry->DetachFromNode();
    entry->SetFlag(SyncFileEntry::kRetired, true);
    SyncFileEntry::NoteInfoHashChange();
    retired_.push_back(entry);
  }
  RemoveNode(node);
  return true;
}

bool SyncFileEntryTree::WalkRound(WalkPlace& place, const std::function<bool(SyncNode*)>& visit) const {
  SyncNode* first = GetRoot()->next;
  if (!first) {
    place = WalkPlace();
    return true;
  }
  SyncNode* start = first;
  if (place.after && place.stamp == nodes_stamp_ && place.after->next) start = place.after->next;
  SyncNode* node = start;
  do {
    place.after = node;
    place.stamp = nodes_stamp_;
    if (!visit(node)) return false;
    // Nodes that left during the visit may include the next one.
    if (place.stamp != nodes_stamp_) {
      place = WalkPlace();
      return false;
    }
    node = node->next ? node->next : first;
  } while (node != start);
  return true;
}

SyncNode* SyncFileEntryTree::FindNode(const char* path) const {
  if (path && strcmp(path, "/") == 0) return GetRoot();
  PathSpans spans(path);
  if (spans.size() == 0) return nullptr;
  return SyncTree::FindNode(spans.data(), spans.size());
}

bool SyncFileEntryTree::SetRootName(const qstring& path) { return GetRoot()->SetName(path.data(), path.size()); }

const uint8_t* SyncFileEntryTree::GetTreeHash() {
  SyncNode* root = GetRoot();
  if (root->flags & SyncNode::kChildrenHashStale) {
    root->UpdateHashes(HashSecret());
    root->GetNodeHash(tree_hash_);
  }
  return tree_hash_;
}

void SyncFileEntryTree::UpdateAvailability() {
  SyncNode* root = GetRoot();
  if (!(root->flags & SyncNode::kAvailabilityStale)) return;
  const uint8_t* tree_hash = GetTreeHash();
  availability_v1_.Reset(tree_hash);
  availability_v2_.Reset(tree_hash);
  for (SyncTreeIterator it(root); !it.Done(); it.Next()) {
    SyncNode* node = it.Get();
    // Every node gives a record, so a peer walking its own tree stays in step.
    uint64_t pieces = 0, have = 0;
    bool excluded = false;
    if (const SyncFileEntry* e = node->entry) {
      pieces = e->GetPieceCount();
      have = e->GetHaveCount();
      excluded = !e->IsSelectedForDownload() || e->HasFlag(SyncFileEntry::kIgnored);
    }
    availability_v1_.WriteRecord(pieces, have, excluded);
    availability_v2_.WriteRecord(pieces, have, excluded);
    node->SetAvailabilityChanged(false);
  }
  availability_v1_.Hash(have_pieces_hash_v1_);
  availability_v2_.Hash(have_pieces_hash_v2_);
  root->SetAvailabilityChanged(false);
}

const uint8_t* SyncFileEntryTree::GetHavePiecesHash(uint32_t peer_version) {
  UpdateAvailability();
  return peer_version < kAvailabilityV2Version ? have_pieces_hash_v1_ : have_pieces_hash_v2_;
}

const AvailabilityInfo& SyncFileEntryTree::GetAvailabilityInfo(uint32_t peer_version) {
  UpdateAvailability();
  if (peer_version < kAvailabilityV2Version) return availability_v1_;
  return availability_v2_;
}

// ---------------------------------------------------------------------------
// Encrypted tree

SyncEncryptedFileTree::SyncEncryptedFileTree(const qstring& root_path, std::shared_ptr<SyncSecret> secret)
    : SyncFileEntryTree(root_path), secret_(std::move(secret)) {}

SyncEncryptedFileTree::~SyncEncryptedFileTree() = default;

bool SyncEncryptedFileTree::AddEntry(SyncFileEntry* plain_entry) {
  if (!secret_) {
    qv_assert(secret_ != nullptr);
    return false;
  }
  SyncNode* node = PlaceNode(plain_entry->GetEncryptedPathVector(*secret_));
  if (!node) return false;
  // The entry lives in the plain tree; this node and any node it named
  // before only refer to it.
  if (node->entry && node->entry != plain_entry) node->entry->SetEncryptedNode(nullptr);
  if (SyncNode* before = plain_entry->GetEncryptedNode(); before && before != node) before->entry = nullptr;
  node->entry = plain_entry;
  plain_entry->SetEncryptedNode(node);
  node->MarkEntryChanged();
  return true;
}
