// The folder trees' building blocks: name order of the child arrays, growth
// by 16 slots, look-ups, refused duplicates and over-long names, and removal
// of whole subtrees with their records.
#include "files/SyncNodeArray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qvlog.h"

namespace {

// A record that counts its destructions.
struct Counted {
  // Each record writes its destruction into a counter outside the tree, so the test can count
  // destructions after the tree is gone.
  explicit Counted(int* counter) : destroyed(counter) {}
  ~Counted() { (*destroyed)++; }
  int* destroyed;
};

// Built on a MemAllocator<512, 32> pool, starting from a root named "/root", whose length of 5 is
// passed explicitly.
class TestTree : public SyncTree<Counted> {
 public:
  TestTree() : SyncTree<Counted>(std::make_unique<MemAllocator<512, 32>>()) {
    SetRoot(CreateNode(nullptr, "/root", 5));
  }
  // Returns nullptr when the tree refuses the name.
  Node* Add(Node* parent, const std::string& name) { return CreateNode(parent, name.data(), name.size()); }
  Counted* Attach(Node* node, int* counter) {
    // The record is placement-constructed in the tree's own pool; the tree later destroys it on
    // removal.
    node->entry = new (GetAllocator()->Alloc(sizeof(Counted))) Counted(counter);
    return node->entry;
  }
};

// Copies each child's name by its stored length, in array order.
std::vector<std::string> names(const SyncNodeBase<Counted>* node) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < node->children.size(); i++)
    out.emplace_back(node->children[i]->name, node->children[i]->name_length);
  return out;
}

// Unsigned byte order with a prefix first: "B" (0x42) < "a" < "a b" (space 0x20) < "a.txt" ('.'
// 0x2E) < "ab" < é (0xC3 0xA9).
TEST(SyncNodeArray, ChildrenSortByUnsignedBytesShorterFirst) {
  TestTree tree;
  auto* root = tree.GetRoot();
  for (const char* n : {"ab", "a.txt", "B", "a", "\xC3\xA9", "a b"}) tree.Add(root, n);
  EXPECT_EQ(names(root), (std::vector<std::string>{"B", "a", "a b", "a.txt", "ab", "\xC3\xA9"}));

  EXPECT_EQ(root->children.Find("a.txt", 5), 3u);
  // A missing name gives the child count, 6, not an index.
  EXPECT_EQ(root->children.Find("a.tx", 4), 6u);  // absent: the count
  EXPECT_EQ(root->children.Find("A", 1), 6u);
  EXPECT_EQ(root->children.Find("zzz", 3), 6u);
  // "a.s" falls after "a b" and before "a.txt" ('s' < 't'), hence 3.
  EXPECT_EQ(root->children.LowerBound("a.s", 3), 3u);
  EXPECT_EQ(tree.FindNode(PathVector(qstring("/ab"))), root->children[4]);
  EXPECT_EQ(tree.FindNode(PathVector(qstring("ab/x"))), nullptr);
}

TEST(SyncNodeArray, GrowsBySixteenRefusesDuplicatesAndOverlongNames) {
  TestTree tree;
  auto* root = tree.GetRoot();
  // Sixteen children fill the first allocation exactly; the seventeenth grows capacity to 32.
  for (int i = 0; i < 16; i++) tree.Add(root, "n" + std::to_string(100 + i));
  EXPECT_EQ(root->children.capacity(), 16u);
  tree.Add(root, "n200");
  EXPECT_EQ(root->children.capacity(), 32u);
  EXPECT_EQ(root->children.size(), 17u);

  uint64_t asserts = assert_failed_count();
  // A duplicate returns the existing index, counts one failed assertion and leaves the size at 17.
  EXPECT_EQ(root->children.Insert(root->children[3]), 3u);
  EXPECT_EQ(assert_failed_count(), asserts + 1);
  EXPECT_EQ(root->children.size(), 17u);

  // A name the pool cannot hold is refused, without ending the process.
  EXPECT_EQ(tree.Add(root, std::string(0x100000, 'x')), nullptr);
  EXPECT_EQ(root->children.size(), 17u);
  EXPECT_NE(tree.Add(root, std::string(4096, 'y')), nullptr);
}

TEST(SyncNodeArray, RemovingANodeDestroysItsSubtreeAndRecords) {
  int destroyed = 0;
  {
    TestTree tree;
    auto* root = tree.GetRoot();
    auto* a = tree.Add(root, "a");
    auto* b = tree.Add(a, "b");
    tree.Attach(a, &destroyed);
    tree.Attach(b, &destroyed);
    tree.Attach(tree.Add(b, "c"), &destroyed);
    tree.Attach(tree.Add(root, "d"), &destroyed);
    EXPECT_EQ(b->GetPath(), "/root/a/b");
    EXPECT_EQ(b->GetRelativePath(), "a/b");

    // Removing b destroys b's and c's records: 2.
    tree.RemoveNode(b);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(a->children.size(), 0u);
    EXPECT_EQ(tree.FindNode(PathVector(qstring("a/b/c"))), nullptr);
    // Removing the root is a no-op: "a" and "d" remain.
    tree.RemoveNode(root);  // the root stays
    EXPECT_EQ(root->children.size(), 2u);
  }
  // The records of a and d are destroyed with the tree.
  EXPECT_EQ(destroyed, 4);  // the rest went with the tree
}

}  // namespace
