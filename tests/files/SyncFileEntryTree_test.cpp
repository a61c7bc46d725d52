// The entry tree: the tree hash of an empty tree and of one file, name order,
// child-array growth, which hashes one change touches, placing entries
// (missing levels, replacement, copies), removal and the all-nodes list,
// both walk orders and the walk along a path, finding by info hash, the availability summaries, and
// the encrypted tree.
#include "files/SyncFileEntryTree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/SyncTreeIterator.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "tests/files/entry_support.h"

using namespace entry_test;

namespace {

const uint8_t kHash[20] = {9, 8, 7};

std::string hex20(const uint8_t* h) { return std::string(reinterpret_cast<const char*>(h), 20); }

std::string sha1(const std::string& bytes) {
  uint8_t md[20];
  CC_SHA1(bytes.data(), bytes.size(), md);
  return hex20(md);
}

std::string entry_hash(const SyncFileEntry& e) {
  uint8_t h[20];
  e.GetEntryHash(h);
  return hex20(h);
}

std::string name_of(const SyncNode* n) { return std::string(n->name, n->name_length); }

class TreeTest : public ::testing::Test {
 protected:
  // A detached file or folder entry at the path ("a/b" style).
  SyncFileEntry File(const std::string& path, uint64_t pieces = 4) {
    return SyncFileEntry(*key, PathVector(qstring(path.c_str())), kRoot, kHash, pieces, pieces << 15,
                         SyncFileEntry::kFile);
  }
  SyncFileEntry Folder(const std::string& path) {
    return SyncFileEntry(*key, PathVector(qstring(path.c_str())), kRoot, SyncFileEntry::kFolder);
  }
  SyncFileEntry* Add(SyncFileEntryTree& tree, const SyncFileEntry& e) {
    SyncFileEntry* placed = tree.AddOrUpdateEntry(e);
    EXPECT_NE(placed, nullptr) << e.GetLogicalPath();
    return placed;
  }
  // Every node's cached hashes by path, after bringing the tree up to date.
  std::map<std::string, std::string> Hashes(SyncFileEntryTree& tree) {
    tree.GetTreeHash();
    std::map<std::string, std::string> out;
    for (SyncTreeIterator it(tree.GetRoot()); !it.Done(); it.Next())
      out[std::string(it.Get()->entry->GetLogicalPath().c_str())] =
          hex20(it.Get()->entry_hash) + hex20(it.Get()->children_hash);
    out["/"] = hex20(tree.GetRoot()->children_hash);
    return out;
  }

  ThisDevice device;
  std::shared_ptr<FolderKey> key = v2_key();
};

TEST_F(TreeTest, EmptyTreeAndOneFileHashes) {
  SyncFileEntryTree tree{qstring(kRoot)};
  EXPECT_EQ(hex20(tree.GetTreeHash()), std::string(20, '\0'));

  SyncFileEntry* a = Add(tree, File("a"));
  // The root's children hash over the one child's node hash, its entry hash.
  EXPECT_EQ(hex20(tree.GetTreeHash()), sha1(entry_hash(*a)));
  EXPECT_EQ(hex20(tree.GetTreeHash()), hex20(tree.GetRoot()->children_hash));

  // A folder without children hashes to its entry hash; with children to the
  // SHA-1 of its entry hash and its children hash.
  SyncFileEntry* d = Add(tree, Folder("d"));
  std::string d_alone = entry_hash(*d);
  EXPECT_EQ(hex20(tree.GetTreeHash()), sha1(entry_hash(*a) + d_alone));
  SyncFileEntry* x = Add(tree, File("d/x"));
  std::string d_node = sha1(d_alone + sha1(entry_hash(*x)));
  EXPECT_EQ(hex20(tree.GetTreeHash()), sha1(entry_hash(*a) + d_node));

  // The same entries placed in another order give the same hash.
  SyncFileEntryTree other{qstring(kRoot)};
  Add(other, Folder("d"));
  Add(other, File("d/x"));
  Add(other, File("a"));
  EXPECT_EQ(hex20(other.GetTreeHash()), hex20(tree.GetTreeHash()));
}

TEST_F(TreeTest, NameOrderAndChildArrayGrowth) {
  SyncFileEntryTree tree{qstring(kRoot)};
  for (const char* n : {"a", "B", "a.txt", "ab"}) Add(tree, File(n));
  std::vector<std::string> order;
  for (uint32_t i = 0; i < tree.GetRoot()->children.size(); i++) order.push_back(name_of(tree.GetRoot()->children[i]));
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a.txt", "ab"}));

  Add(tree, Folder("dir"));
  for (int i = 0; i < 16; i++) Add(tree, File("dir/f" + std::to_string(10 + i)));
  SyncNode* dir = tree.FindNode("dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->children.capacity(), 16u);
  Add(tree, File("dir/f99"));  // the 17th child
  EXPECT_EQ(dir->children.capacity(), 32u);
  EXPECT_EQ(dir->children.size(), 17u);

  EXPECT_EQ(tree.FindNode("/"), tree.GetRoot());
  EXPECT_EQ(tree.FindNode("dir//f99/")->entry->GetName(), "f99");
  EXPECT_EQ(tree.FindNode("dir/f98"), nullptr);
}

TEST_F(TreeTest, OneDeepChangeRehashesExactlyItsPath) {
  SyncFileEntryTree tree{qstring(kRoot)};
  for (const char* f : {"d1", "d1/d2", "d1/d2/d3", "other", "other/o2"}) Add(tree, Folder(f));
  for (const char* f : {"d1/d2/d3/f", "d1/d2/d3/g", "d1/side", "d1/d2/s2", "other/o2/y", "top"}) Add(tree, File(f));
  auto before = Hashes(tree);
  std::string tree_before = hex20(tree.GetTreeHash());

  tree.FindNode("d1/d2/d3/f")->entry->SetTime(123456);
  // Only the path to the root is stale now.
  std::vector<std::string> stale;
  for (SyncTreeIterator it(tree.GetRoot()); !it.Done(); it.Next())
    if (it.Get()->flags & (SyncNode::kEntryHashStale | SyncNode::kChildrenHashStale))
      stale.push_back(std::string(it.Get()->entry->GetLogicalPath().c_str()));
  EXPECT_EQ(stale, (std::vector<std::string>{"d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/f"}));

  auto after = Hashes(tree);
  std::vector<std::string> changed;
  for (const auto& [path, h] : after)
    if (before[path] != h) changed.push_back(path);
  EXPECT_EQ(changed, (std::vector<std::string>{"/", "d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/f"}));
  EXPECT_NE(hex20(tree.GetTreeHash()), tree_before);

  // A stored entry hash is used as it is, without hashing the entry again.
  uint8_t stored[20];
  memset(stored, 0x5A, 20);
  tree.FindNode("top")->SetEntryHash(stored);
  Hashes(tree);
  EXPECT_EQ(hex20(tree.FindNode("top")->entry_hash), hex20(stored));
}

TEST_F(TreeTest, PlacingEntries) {
  SyncFileEntryTree tree{qstring(kRoot)};
  uint64_t asserts = assert_failed_count();
  // A missing parent level (a peer may send an entry without its folder):
  // not placed, quietly, and the entry stays the caller's.
  EXPECT_EQ(tree.AddOrUpdateEntry(File("no/such")), nullptr);
  void* room = tree.AllocateEntry();
  SyncFileEntry* orphan = new (room) SyncFileEntry(File("no/such"));
  EXPECT_FALSE(tree.AddEntry(orphan));
  tree.DiscardEntry(orphan);
  EXPECT_EQ(assert_failed_count(), asserts);
  EXPECT_EQ(tree.FindNode("no"), nullptr);

  // Entries loaded from the database get availability indices in turn.
  for (const char* p : {"a", "b"}) {
    SyncFileEntry* e = new (tree.AllocateEntry()) SyncFileEntry(File(p));
    ASSERT_TRUE(tree.AddEntry(e));
    EXPECT_EQ(e->GetNode(), tree.FindNode(p));
  }
  EXPECT_EQ(tree.FindNode("a")->entry->GetAvailabilityIndex(), 0);
  EXPECT_EQ(tree.FindNode("b")->entry->GetAvailabilityIndex(), 1);

  // An entry at a taken place is copied into the one there.
  SyncFileEntry newer = File("a", 9);
  SyncFileEntry* placed = tree.AddOrUpdateEntry(newer);
  EXPECT_EQ(placed, tree.FindNode("a")->entry);
  EXPECT_EQ(placed->GetPieceCount(), 9u);
  EXPECT_EQ(placed->GetAvailabilityIndex(), 0);

  // A name the pool cannot hold is refused, not fatal.
  EXPECT_EQ(tree.AddOrUpdateEntry(File(std::string(0x100000, 'n'))), nullptr);
  EXPECT_EQ(tree.GetRoot()->children.size(), 2u);
}

TEST_F(TreeTest, RemovalKeepsTheAllNodesListWhole) {
  SyncFileEntryTree tree{qstring(kRoot)};
  for (const char* p : {"a", "d", "d/x", "d/y", "b"}) Add(tree, std::string(p) == "d" ? Folder(p) : File(p));
  auto listed = [&] {
    std::vector<std::string> out;
    for (auto it = tree.Begin(); it != tree.End(); it.Next())
      out.push_back(std::string(it.Get()->entry->GetLogicalPath().c_str()));
    return out;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "d", "d/x", "d/y", "b"}));

  tree.RemoveNode(tree.FindNode("b"));  // the most recently created node
  EXPECT_EQ(tree.GetLast(), tree.FindNode("d/y"));
  Add(tree, File("c"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "d", "d/x", "d/y", "c"}));

  Add(tree, File("d/z"));
  tree.RemoveNode(tree.FindNode("d"));  // a folder holding the last node
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c"}));
  Add(tree, File("e"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(tree.FindNode("d/x"), nullptr);

  // The removal made the root's children hash stale.
  std::string before = hex20(tree.GetTreeHash());
  tree.RemoveNode(tree.FindNode("e"));
  EXPECT_NE(hex20(tree.GetTreeHash()), before);
}

// A walk resumed from its place goes on after the last node it visited, on
// from the first node past the last, visits each node once per call, and
// starts over when nodes left the tree (its place may be gone) or the place
// is another tree's.
TEST_F(TreeTest, AWalkResumesAfterItsPlaceAndGoesRoundOnce) {
  SyncFileEntryTree tree{qstring(kRoot)};
  for (const char* p : {"a", "b", "c", "d", "e"}) Add(tree, File(p));
  SyncFileEntryTree::WalkPlace place;
  auto walk = [&](size_t most, bool* round) {
    std::vector<std::string> seen;
    *round = tree.WalkRound(place, [&](SyncNode* n) {
      seen.push_back(name_of(n));
      return seen.size() < most;
    });
    return seen;
  };
  using Names = std::vector<std::string>;
  bool round = false;
  EXPECT_EQ(walk(2, &round), (Names{"a", "b"}));
  EXPECT_FALSE(round);
  EXPECT_EQ(walk(2, &round), (Names{"c", "d"}));
  Add(tree, File("f"));  // placed at the end, before the walk gets there
  EXPECT_EQ(walk(3, &round), (Names{"e", "f", "a"}));
  EXPECT_EQ(walk(99, &round), (Names{"b", "c", "d", "e", "f", "a"}));
  EXPECT_TRUE(round);

  tree.RemoveNode(tree.FindNode("c"));  // the place may have gone: from the start
  EXPECT_EQ(walk(2, &round), (Names{"a", "b"}));
  // A node leaving during a visit ends the walk there.
  std::vector<std::string> seen;
  EXPECT_FALSE(tree.WalkRound(place, [&](SyncNode* n) {
    seen.push_back(name_of(n));
    if (name_of(n) == "e") tree.RemoveNode(tree.FindNode("f"));
    return true;
  }));
  EXPECT_EQ(seen, (Names{"d", "e"}));
  EXPECT_EQ(walk(99, &round), (Names{"a", "b", "d", "e"}));

  SyncFileEntryTree other{qstring(kRoot)};
  Add(other, File("x"));
  EXPECT_TRUE(other.WalkRound(place, [&](SyncNode* n) {
    EXPECT_EQ(name_of(n), "x");
    return true;
  }));
  SyncFileEntryTree empty{qstring(kRoot)};
  EXPECT_TRUE(empty.WalkRound(place, [](SyncNode*) {
    ADD_FAILURE() << "an empty tree has no node to visit";
    return true;
  }));
}

// Finding an entry by info hash answers what a walk of the tree answers,
// through every change the index must notice: an entry placed after the
// index was built, new content (a new info hash) at a place, and the
// removal of a subtree (whose nodes are freed).
TEST_F(TreeTest, FindingByInfoHashAnswersWhatAWalkAnswers) {
  SyncFileEntryTree tree{qstring(kRoot)};
  auto walk = [&](const std::string& info_hash) -> SyncFileEntry* {
    for (auto it = tree.Begin(); it != tree.End(); it.Next())
      if (it.Get()->entry && hex20(it.Get()->entry->GetInfoHash()) == info_hash) return it.Get()->entry;
    return nullptr;
  };
  std::vector<std::string> asked;
  auto check = [&] {
    for (const std::string& h : asked)
      EXPECT_EQ(tree.FindByInfoHash(reinterpret_cast<const uint8_t*>(h.data())), walk(h));
  };
  for (const char* p : {"a", "d", "d/x", "d/y", "b"}) {
    SyncFileEntry* e = Add(tree, std::string(p) == "d" ? Folder(p) : File(p));
    asked.push_back(hex20(e->GetInfoHash()));
  }
  check();
  asked.push_back(std::string(20, 'z'));  // no entry's
  check();

  SyncFileEntry* c = Add(tree, File("c"));
  asked.push_back(hex20(c->GetInfoHash()));
  check();
  EXPECT_EQ(tree.FindByInfoHash(c->GetInfoHash()), c);

  const uint8_t other[20] = {1, 2, 3};
  SyncFileEntry* a =
      Add(tree, SyncFileEntry(*key, PathVector(qstring("a")), kRoot, other, 4, 4 << 15, SyncFileEntry::kFile));
  EXPECT_EQ(tree.FindByInfoHash(reinterpret_cast<const uint8_t*>(asked[0].data())), nullptr);
  asked.push_back(hex20(a->GetInfoHash()));
  check();
  EXPECT_EQ(tree.FindByInfoHash(a->GetInfoHash()), a);

  tree.RemoveNode(tree.FindNode("d"));
  check();
  EXPECT_EQ(tree.FindByInfoHash(reinterpret_cast<const uint8_t*>(asked[2].data())), nullptr);
  EXPECT_EQ(tree.FindByInfoHash(c->GetInfoHash()), c);
}

TEST_F(TreeTest, PreOrderAndPostOrderWalks) {
  SyncFileEntryTree tree{qstring(kRoot)};
  for (const char* f : {"a", "a/b", "a/b/c", "e"}) Add(tree, Folder(f));
  for (const char* f : {"a/b/c/1", "a/b/2", "a/3", "e/4", "5"}) Add(tree, File(f));
  auto pre = [&](SyncNode* start) {
    std::vector<std::string> out;
    for (SyncTreeIterator it(start); !it.Done(); it.Next()) out.push_back(name_of(it.Get()));
    return out;
  };
  auto post = [&](SyncNode* start) {
    std::vector<std::string> out;
    for (auto it = DepthFirstIterator::Begin(start); !it.Done(); it.next()) out.push_back(name_of(it.Get()));
    return out;
  };
  EXPECT_EQ(pre(tree.GetRoot()), (std::vector<std::string>{"5", "a", "3", "b", "2", "c", "1", "e", "4"}));
  EXPECT_EQ(post(tree.GetRoot()), (std::vector<std::string>{"5", "3", "2", "1", "c", "b", "a", "4", "e"}));
  EXPECT_EQ(pre(tree.FindNode("a/b")), (std::vector<std::string>{"b", "2", "c", "1"}));
  EXPECT_EQ(post(tree.FindNode("a/b")), (std::vector<std::string>{"2", "1", "c", "b"}));
  EXPECT_EQ(pre(tree.FindNode("a/3")), std::vector<std::string>{"3"});
  EXPECT_EQ(post(tree.FindNode("a/3")), std::vector<std::string>{"3"});
  SyncFileEntryTree empty{qstring(kRoot)};
  EXPECT_TRUE(pre(empty.GetRoot()).empty());
  EXPECT_TRUE(post(empty.GetRoot()).empty());
  EXPECT_TRUE(SyncTreeIterator::End().Done());

  // A path walk: from the top down to the path's last node, or to the last
  // component that has one.
  auto along = [&](const char* path) {
    std::vector<std::string> out;
    for (PathNodeIterator it(tree.GetRoot(), PathVector(qstring(path))); !it.Done(); it.Next())
      out.push_back(name_of(it.Get()));
    return out;
  };
  EXPECT_EQ(along("a/b/c/1"), (std::vector<std::string>{"a", "b", "c", "1"}));
  EXPECT_EQ(along("5"), std::vector<std::string>{"5"});
  EXPECT_EQ(along("a/x/c"), std::vector<std::string>{"a"});
  EXPECT_EQ(along("x"), std::vector<std::string>{});
  EXPECT_EQ(along(""), std::vector<std::string>{});
  EXPECT_TRUE(PathNodeIterator::End().Done());
}

TEST_F(TreeTest, AvailabilitySummariesFollowTheHaveCounts) {
  SyncFileEntryTree tree{qstring(kRoot)};
  Add(tree, Folder("d"));
  SyncFileEntry* f = Add(tree, File("d/f", 8));
  SyncFileEntry* g = Add(tree, File("g", 100000));
  f->SetHaveCount(8);
  g->SetHaveCount(100000);

  // All complete: version 1 is 2 bits per entry, all code 3; version 2 one
  // zero byte per entry.
  const AvailabilityInfo& v1 = tree.GetAvailabilityInfo(0x01040019);
  EXPECT_EQ(v1.Version(), 1);
  EXPECT_EQ(v1.WritePosition(), 6u);
  EXPECT_EQ(v1.Stream()[0], 0x3F);
  const AvailabilityInfo& v2 = tree.GetAvailabilityInfo(0x0104001A);
  EXPECT_EQ(v2.Version(), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v2.Stream().begin()), 3), std::string(3, '\0'));
  EXPECT_EQ(hex20(v2.TreeHash()), hex20(tree.GetTreeHash()));
  std::string hash_v2 = hex20(tree.GetHavePiecesHash(0x0104001A));
  uint8_t expect[20];
  v2.Hash(expect);
  EXPECT_EQ(hash_v2, hex20(expect));

  // A have count changes the summaries and their hashes, not the tree hash.
  std::string tree_hash = hex20(tree.GetTreeHash());
  std::string hash_v1 = hex20(tree.GetHavePiecesHash(0));
  f->SetHaveCount(5);
  g->SetHaveCount(70000);
  EXPECT_NE(hex20(tree.GetHavePiecesHash(0)), hash_v1);
  EXPECT_NE(hex20(tree.GetHavePiecesHash(0x01050000)), hash_v2);
  EXPECT_EQ(hex20(tree.GetTreeHash()), tree_hash);
  // d: 3; d/f: 1 + 5; g: 2 + 4464 + 1 — read back in the tree's pre-order.
  const AvailabilityInfo& now = tree.GetAvailabilityInfo(0);
  EXPECT_EQ(now.WritePosition(), 2u + 18u + 34u);
  AvailabilityInfo_v1 peer(now.TreeHash(), now.Stream().begin(), static_cast<size_t>(now.Stream().size()));
  EXPECT_TRUE(peer.ReadNext().complete);
  EXPECT_EQ(peer.ReadNext().have_count, 5u);
  EXPECT_EQ(peer.ReadNext().have_count, 70000u);

  // Not selected: excluded in version 2 only.
  f->SetSelectedForDownload(false);
  AvailabilityInfo_v2 peer2(kHash, tree.GetAvailabilityInfo(0x0104001A).Stream().begin(),
                            static_cast<size_t>(tree.GetAvailabilityInfo(0x0104001A).Stream().size()));
  EXPECT_TRUE(peer2.ReadNext().complete);
  EXPECT_TRUE(peer2.ReadNext().excluded);
  EXPECT_EQ(tree.GetRoot()->flags & SyncNode::kAvailabilityStale, 0);
}

TEST_F(TreeTest, EncryptedTreeRefersToThePlainEntries) {
  KeyFamily family = v3_family();
  key = family.rw;
  std::shared_ptr<SyncSecret> secret = key->GetSecret();
  SyncFileEntryTree plain{qstring(kRoot)};
  auto encrypted = std::make_unique<SyncEncryptedFileTree>(qstring(kRoot), secret);
  SyncFileEntry* d = Add(plain, Folder("docs"));
  SyncFileEntry* f = Add(plain, File("docs/report.txt"));
  ASSERT_TRUE(encrypted->AddEntry(d));
  ASSERT_TRUE(encrypted->AddEntry(f));

  // Nodes carry the encrypted names and refer to the plain entries.
  PathVector names = f->GetEncryptedPathVector(*secret);
  SyncNode* node = encrypted->FindNode(names);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->entry, f);
  EXPECT_EQ(f->GetEncryptedNode(), node);
  EXPECT_NE(name_of(node), "report.txt");
  EXPECT_EQ(f->GetAvailabilityIndex(), 1);  // from the plain tree only

  // The encrypted tree hashes the encrypted forms; a change reaches both.
  std::string plain_hash = hex20(plain.GetTreeHash());
  std::string encrypted_hash = hex20(encrypted->GetTreeHash());
  EXPECT_NE(plain_hash, encrypted_hash);
  uint8_t e[20];
  f->GetEncryptedEntryHash(*secret, e);
  EXPECT_EQ(hex20(node->entry_hash), hex20(e));
  f->SetTime(99);
  EXPECT_NE(hex20(plain.GetTreeHash()), plain_hash);
  EXPECT_NE(hex20(encrypted->GetTreeHash()), encrypted_hash);

  // Removing the plain node leaves the encrypted node without an entry, and
  // destroying the encrypted tree never destroys plain entries.
  encrypted->RemoveNode(encrypted->FindNode(d->GetEncryptedPathVector(*secret)));
  EXPECT_EQ(d->GetEncryptedNode(), nullptr);
  EXPECT_EQ(f->GetEncryptedNode(), nullptr);
  ASSERT_TRUE(encrypted->AddEntry(d));
  ASSERT_TRUE(encrypted->AddEntry(f));
  plain.RemoveNode(plain.FindNode("docs/report.txt"));
  EXPECT_EQ(encrypted->FindNode(names)->entry, nullptr);
  encrypted->GetTreeHash();
  encrypted.reset();
  EXPECT_EQ(d->GetEncryptedNode(), nullptr);
  EXPECT_EQ(plain.FindNode("docs")->entry, d);
}

}  // namespace

// A node is made stale; the levels above it must learn of it too, also when
// the tree's hash was taken before (an encrypted tree hashed while empty
// kept answering the empty hash to every encrypted peer).
TEST_F(TreeTest, EntriesPlacedAfterTheHashWasTakenChangeIt) {
  KeyFamily family = v3_family();
  key = family.rw;
  std::shared_ptr<SyncSecret> secret = key->GetSecret();
  SyncFileEntryTree plain{qstring(kRoot)}, other{qstring(kRoot)};
  SyncEncryptedFileTree late{qstring(kRoot), secret}, fresh{qstring(kRoot), secret};
  const std::string empty = hex20(late.GetTreeHash());
  for (auto [p, t] : {std::pair{&plain, &late}, std::pair{&other, &fresh}}) {
    ASSERT_TRUE(t->AddEntry(Add(*p, Folder("docs"))));
    ASSERT_TRUE(t->AddEntry(Add(*p, File("docs/report.txt"))));
  }
  EXPECT_NE(hex20(late.GetTreeHash()), empty);
  EXPECT_EQ(hex20(late.GetTreeHash()), hex20(fresh.GetTreeHash()));
}
