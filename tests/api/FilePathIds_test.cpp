// File identifiers: what the texts decode to (both alphabets, white space,
// the stop at "=", texts that do not decode, the length bound), the
// identifiers of a small tree's nodes and the way back to each node.
#include "api/FilePathIds.h"

#include <gtest/gtest.h>

#include <string>

#include "files/SyncFileEntryTree.h"
#include "tests/files/entry_support.h"

namespace {

const char kRoot[] = "/data/photos";

}  // namespace

TEST(FilePathIds, DecodedTextsTable) {
  const struct {
    const char* text;
    const char* path;
  } rows[] = {
      {"Lw", "/"},  // the root
      {"Lw==", "/"},
      {"L2EvYj8-", "/a/b?>"},  // URL-safe alphabet
      {"L2EvYj8+", "/a/b?>"},  // standard alphabet, same bytes
      {"L2Ev_w", "/a/\xff"},
      {"L2Ev/w", "/a/\xff"},
      {" L2 Ev\r\nYg\t", "/a/b"},  // white space skipped
      {"L2EvYg=garbage", "/a/b"},  // stops at the first "="
      {"L2EAYg", "/a"},            // up to the first NUL
      {"", ""},                    // nothing: the root's empty path
      {"L", ""},                   // one stray character
      {"L2E*Yg", ""},              // a foreign character
      {"=Lw", ""},
  };
  for (const auto& r : rows) {
    qstring path = "untouched";
    ASSERT_TRUE(DecodeFileId(r.text, &path)) << r.text;
    EXPECT_EQ(std::string(path), std::string(r.path)) << r.text;
  }
}

TEST(FilePathIds, IdentifiersLongerThanTheBoundAreRefusedUndecoded) {
  // "Q" decodes to bytes that are never 0: 5,462 characters give 4,096 bytes,
  // one more character 4,097.
  const std::string at_bound(kMaxFileIdPathLength / 3 * 4 + 2, 'Q');
  const std::string over(at_bound.size() + 1, 'Q');
  qstring path = "untouched";
  EXPECT_TRUE(DecodeFileId(at_bound.c_str(), &path));
  EXPECT_EQ(path.size(), kMaxFileIdPathLength);
  path = "untouched";
  EXPECT_FALSE(DecodeFileId(over.c_str(), &path));
  EXPECT_EQ(path, "untouched");
  // White space does not count; what follows "=" is never read.
  std::string spaced = at_bound;
  for (size_t i = 0; i < 2000; i++) spaced.insert(i * 2, " ");
  EXPECT_TRUE(DecodeFileId(spaced.c_str(), &path));
  EXPECT_TRUE(DecodeFileId((at_bound + "=" + std::string(100000, 'Q')).c_str(), &path));
  // A megabyte of text is refused as quickly as one character too many.
  EXPECT_FALSE(DecodeFileId(std::string(1 << 20, 'Q').c_str(), &path));
}

TEST(FilePathIds, NodesRoundTripThroughTheirIdentifiers) {
  std::shared_ptr<FolderKey> key = entry_test::v2_key();
  SyncFileEntryTree tree{qstring(kRoot)};
  const uint8_t hash[20] = {1};
  for (const char* folder : {"docs", "docs/2024"})
    ASSERT_NE(tree.AddOrUpdateEntry(SyncFileEntry(*key, PathVector(qstring(folder)), kRoot, SyncFileEntry::kFolder)),
              nullptr);
  for (const char* file : {"docs/2024/report ü.txt", "top"})
    ASSERT_NE(tree.AddOrUpdateEntry(
                  SyncFileEntry(*key, PathVector(qstring(file)), kRoot, hash, 1, 100, SyncFileEntry::kFile)),
              nullptr);

  SyncNode* root = tree.GetRoot();
  EXPECT_EQ(EncodeFileId(root), "Lw");
  EXPECT_EQ(FileTreeAbsolutePath(root), "/");
  EXPECT_EQ(FileTreePath(root), "");
  for (const char* rel : {"docs", "docs/2024", "docs/2024/report ü.txt", "top"}) {
    SyncNode* node = tree.FindNode(rel);
    ASSERT_NE(node, nullptr) << rel;
    EXPECT_EQ(FileTreePath(node), rel);
    EXPECT_EQ(FileTreeAbsolutePath(node), std::string("/") + rel);
    qstring id = EncodeFileId(node);
    EXPECT_EQ(id.find_first_of("+/="), qstring::npos) << id;
    qstring path;
    ASSERT_TRUE(DecodeFileId(id.c_str(), &path));
    EXPECT_EQ(FindFileNode(tree, path), node) << rel;
  }
  // The empty path and "/" are the root; unknown and empty-only paths none.
  EXPECT_EQ(FindFileNode(tree, ""), root);
  EXPECT_EQ(FindFileNode(tree, "/"), root);
  EXPECT_EQ(FindFileNode(tree, "/docs/2025"), nullptr);
  EXPECT_EQ(FindFileNode(tree, "//"), nullptr);
  EXPECT_EQ(FindFileNode(tree, "/top/below"), nullptr);
}
