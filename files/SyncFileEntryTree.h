// The entry tree of one synchronised folder: every entry at its place by path
// component, found by path, walked in creation order, pre-order or
// post-order, with a hash per node so that the whole folder reduces to one
// 20-byte tree hash peers compare first. It also keeps the folder's two
// availability summaries and their hashes. The encrypted tree names its
// nodes by the encrypted path components and hashes the encrypted entry form;
// its nodes refer to the plain tree's entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "files/AvailabilityInfo.h"
#include "files/SyncNode.h"
#include "files/SyncNodeArray.h"
#include "foundation/templates.h"

class SyncFileEntry;
class SyncSecret;

class SyncFileEntryTree : public SyncTree<SyncFileEntry, SyncNode> {
 public:
  // Peers below this protocol version get the version 1 summary.
  static constexpr uint32_t kAvailabilityV2Version = 0x0104001A;

  // An empty tree whose root is named by the folder's root path.
  explicit SyncFileEntryTree(const qstring& root_path);
  ~SyncFileEntryTree() override;

  // Room for one entry from the tree's pool: the caller constructs the entry
  // there and hands it to AddEntry (or to DiscardEntry when it is not placed).
  void* AllocateEntry();
  void DiscardEntry(SyncFileEntry* entry);
  // Places an entry built in AllocateEntry's room at its path; the tree takes
  // it over and gives it the next availability index. With a parent level
  // missing nothing is placed (false, the entry stays the caller's); a node
  // that already holds an entry has it replaced.
  bool AddEntry(SyncFileEntry* entry);
  // Places a copy of the caller's entry at its path, or copies it into the
  // entry already there; the tree's entry, or null when a parent level is
  // missing.
  SyncFileEntry* AddOrUpdateEntry(const SyncFileEntry& entry);
  // Removes the node with its whole subtree (entries included).
  void RemoveNode(SyncNode* node) override;
  // Takes a node without children out of the tree. Its entry leaves the
  // tree but stays allocated, marked retired, until the tree goes: jobs and
  // lists that still hold it then see it gone instead of freed memory. False,
  // nothing changed, for the root or a node with children.
  bool RetireNode(SyncNode* node);

  // "/" is the root; otherwise the components of the text, empty ones dropped.
  SyncNode* FindNode(const char* path) const;
  using SyncTree::FindNode;
  // The entry whose info hash this is, or null. Looks in an index of the
  // info hashes; a miss builds the index anew when any info hash changed
  // since it was built, so the answer is the one a walk of the tree gives.
  SyncFileEntry* FindByInfoHash(const uint8_t info_hash[20]);
  // A new name for the root when the folder's root moves.
  bool SetRootName(const qstring& path);

  // The tree hash, brought up to date first: 20 zero bytes for an empty tree.
  // The encrypted tree hashes its entries' encrypted forms (HashSecret).
  const uint8_t* GetTreeHash();
  // Brings one node's entry hash up to date (what its entry's stored record
  // carries), the rest of the tree left stale.
  void UpdateEntryHash(SyncNode* node) const { node->UpdateEntryHash(HashSecret()); }
  // The have-pieces hash and summary for a peer of this protocol version,
  // rebuilt first when availability changed.
  const uint8_t* GetHavePiecesHash(uint32_t peer_version);
  const AvailabilityInfo& GetAvailabilityInfo(uint32_t peer_version);
  // Rebuilds both summaries when the root's availability mark is set.
  void UpdateAvailability();
  // Whether an entry's held pieces changed since the mark was cleared (the
  // files controller clears it once it has stored the changed entries).
  bool HeldPiecesChanged() const { return (GetRoot()->flags & SyncNode::kHeldPiecesUnsaved) != 0; }
  void ClearHeldPiecesChanged() { GetRoot()->flags &= static_cast<uint8_t>(~SyncNode::kHeldPiecesUnsaved); }

  // The all-nodes list, in order of creation, the root not included.
  class Iterator {
   public:
    explicit Iterator(SyncNode* node) : node_(node) {}
    SyncNode* Get() const { return node_; }
    void Next() { node_ = node_ ? node_->next : nullptr; }
    bool operator==(const Iterator& o) const { return node_ == o.node_; }
    bool operator!=(const Iterator& o) const { return node_ != o.node_; }

   private:
    SyncNode* node_;
  };
  Iterator Begin() const { return Iterator(GetRoot()->next); }
  Iterator End() const { return Iterator(nullptr); }
  // The most recently created node still in the tree (the root when empty).
  SyncNode* GetLast() const { return GetRoot()->prev; }
  // Differs between trees and changes whenever nodes leave this tree: a node
  // kept together with the stamp read with it is still in the tree while the
  // stamp is the same, so a walk can be resumed from it.
  uint64_t NodesStamp() const { return nodes_stamp_; }

  // Where a walk of the all-nodes list stopped: the last node visited and the
  // stamp it was read under.
  struct WalkPlace {
    SyncNode* after = nullptr;
    uint64_t stamp = 0;
  };
  // Visits the nodes in creation order from the one after `place` (from the
  // first when `place` is empty or out of date), on from the first past the
  // last, until `visit` answers false, nodes leave the tree during a visit,
  // or every node has been visited once; `place` is left at the last node
  // visited. True when every node was visited.
  bool WalkRound(WalkPlace& place, const std::function<bool(SyncNode*)>& visit) const;

 protected:
  // The node at the components, created at the last level when missing;
  // null when a parent level is missing or a name is refused.
  SyncNode* PlaceNode(const PathVector& components);
  // The secret the entry hashes are taken with; none for the plain tree.
  virtual const SyncSecret* HashSecret() const { return nullptr; }

 private:
  SyncFileEntry* FindIndexed(const uint8_t info_hash[20]) const;
  void BuildHashIndex();

  int32_t next_availability_index_ = 0;
  uint64_t nodes_stamp_;
  std::vector<SyncFileEntry*> retired_;
  // The info-hash index: the first eight bytes of each entry's info hash
  // with its node, sorted. Removing a node drops the index (it would point
  // at freed nodes); other changes are caught by the generation.
  std::vector<std::pair<uint64_t, SyncNode*>> hash_index_;
  uint64_t hash_index_generation_ = 0;
  bool hash_index_valid_ = false;
  uint8_t tree_hash_[20] = {};
  uint8_t have_pieces_hash_v1_[20] = {};
  uint8_t have_pieces_hash_v2_[20] = {};
  AvailabilityInfo_v1 availability_v1_;
  AvailabilityInfo_v2 availability_v2_;
};

class SyncEncryptedFileTree : public SyncFileEntryTree {
 public:
  SyncEncryptedFileTree(const qstring& root_path, std::shared_ptr<SyncSecret> secret);
  ~SyncEncryptedFileTree() override;

  // Places an entry of the plain tree at its encrypted path; the node refers
  // to it and the entry records the node. Nothing is placed when a parent
  // level is missing.
  bool AddEntry(SyncFileEntry* plain_entry);

 protected:
  const SyncSecret* HashSecret() const override { return secret_.get(); }

 private:
  std::shared_ptr<SyncSecret> secret_;
};
