// Tests of file entries: new entries, the changes that must reach the
// database, pieces present and their bitfield, the state an entry has through
// its parents, the selection, placeholder and ignore flags, copies, the
// checked reference, and the placeholder version information.
#include "files/SyncFileEntry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "files/SyncNode.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "tests/files/entry_support.h"

using namespace entry_test;

namespace {

const uint8_t kHash[20] = {0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

// Nodes and entries placed by hand, the way the entry tree places them.
class MiniTree {
 public:
  MiniTree() { root_.name = root_.CopyName(kRoot); }
  ~MiniTree() {
    entries_.clear();
    for (auto& n : nodes_) {
      n->FreeName(n->name);
      n->FreeName(n->name_on_disk);
    }
    root_.FreeName(root_.name);
  }
  SyncNode* root() { return &root_; }
  // Attaches the entry under `parent` with the entry's own name.
  SyncFileEntry* Add(SyncNode* parent, std::unique_ptr<SyncFileEntry> e) {
    auto node = std::make_unique<SyncNode>();
    node->parent = parent;
    node->name = node->CopyName(e->GetName().c_str());
    e->AttachToNode(node.get());
    node->entry = e.get();
    nodes_.push_back(std::move(node));
    entries_.push_back(std::move(e));
    return entries_.back().get();
  }

 private:
  SyncNode root_;
  std::vector<std::unique_ptr<SyncNode>> nodes_;
  std::vector<std::unique_ptr<SyncFileEntry>> entries_;
};

class EntryTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncFileEntry> File(std::initializer_list<const char*> path, uint64_t pieces = 10,
                                      uint64_t size = 10 << 16) {
    return std::make_unique<SyncFileEntry>(*key, path_of(path), kRoot, kHash, pieces, size, SyncFileEntry::kFile);
  }
  std::unique_ptr<SyncFileEntry> Made(std::initializer_list<const char*> path, int type) {
    if (type == SyncFileEntry::kStream)
      return std::make_unique<SyncFileEntry>(*key, path_of(path), kRoot, kHash, 1, 100, type);
    return std::make_unique<SyncFileEntry>(*key, path_of(path), kRoot, type);
  }

  ThisDevice me;
  std::shared_ptr<FolderKey> key = v2_key();
};

}  // namespace

TEST_F(EntryTest, NewEntriesStartAsSpecified) {
  SyncFileEntry plain;
  EXPECT_EQ(plain.GetState(), SyncFileEntry::kInvalid);
  EXPECT_EQ(plain.GetType(), SyncFileEntry::kUnknown);
  EXPECT_EQ(memcmp(plain.GetOwner(), me.id(), 20), 0);
  EXPECT_EQ(plain.GetFlags(), 0x000C);
  EXPECT_EQ(plain.GetPlaceholderExtension(), ".qvs");
  EXPECT_EQ(plain.GetMTime(), -1);
  EXPECT_EQ(plain.GetAvailabilityIndex(), -1);

  auto file = File({"docs", "a.txt"});
  EXPECT_EQ(file->GetState(), SyncFileEntry::kCreated);
  EXPECT_EQ(file->GetType(), SyncFileEntry::kFile);
  EXPECT_TRUE(file->IsOwnedByThisDevice());
  EXPECT_EQ(file->GetLogicalPath(), "docs/a.txt");
  // A placeholder names the kind of file that is missing.
  EXPECT_EQ(file->GetPlaceholderExtension(), ".qvsd");
  uint8_t zero[20] = {};
  EXPECT_NE(memcmp(file->GetInfoHash(), zero, 20), 0);
  EXPECT_EQ(Made({"docs"}, SyncFileEntry::kFolder)->GetPlaceholderExtension(), ".qvsc");

  // A file without content is made by the other constructor: reported, and
  // the entry is still made.
  uint64_t before = assert_failed_count();
  auto wrong = std::make_unique<SyncFileEntry>(*key, path_of({"x"}), kRoot, SyncFileEntry::kFile);
  EXPECT_EQ(assert_failed_count(), before + 1);
}

TEST_F(EntryTest, ChangesThatTheDatabaseMustKeepMakeTheEntryDirty) {
  struct Case {
    const char* name;
    void (*change)(SyncFileEntry& e, const FolderKey& key);
  } cases[] = {
      {"new path",
       [](SyncFileEntry& e, const FolderKey& key) {
         e.SetPath(key, path_of({"docs", "b.txt"}));
       }},
      {"new time", [](SyncFileEntry& e, const FolderKey&) { e.SetTime(e.GetTime() + 1); }},
      {"deleted", [](SyncFileEntry& e, const FolderKey& key) { e.MarkDeleted(key); }},
      {"name on disk", [](SyncFileEntry& e, const FolderKey&) { e.SetNameOnDisk("a.Conflict.txt"); }},
      {"invalidated", [](SyncFileEntry& e, const FolderKey&) { e.SetInvalidated(true); }},
  };
  for (const Case& c : cases) {
    auto e = File({"docs", "a.txt"});
    e->SetFlag(SyncFileEntry::kDirty, false);
    c.change(*e, *key);
    EXPECT_TRUE(e->HasFlag(SyncFileEntry::kDirty)) << c.name;
  }
}

TEST_F(EntryTest, HavePiecesKeepABitfieldOnlyWhileSomeAreMissing) {
  struct Case {
    uint64_t pieces, have;
    int64_t bitfield_bytes;
  } cases[] = {{10, 10, 0}, {10, 3, 4}, {40, 3, 8}, {40, 39, 8}};
  for (const Case& c : cases) {
    auto e = File({"a"}, c.pieces, c.pieces * 65536);
    e->UpdateHavePieces(1, std::vector<uint8_t>(8, 0xFF).data(), 8);
    std::vector<uint8_t> bits(static_cast<size_t>((c.pieces + 31) / 32 * 4), 0x81);
    EXPECT_EQ(e->UpdateHavePieces(c.have, bits.data(), bits.size()), c.have != 1);
    EXPECT_EQ(e->GetHaveCount(), c.have);
    EXPECT_EQ(e->GetHaveBitfield().size(), c.bitfield_bytes) << c.pieces << "/" << c.have;
  }

  // A sender's bitfield is read only as far as it goes: one byte given for
  // 40 pieces, the rest of the eight bytes is zero.
  auto e = File({"a"}, 40, 40 * 65536);
  auto one = std::make_unique<uint8_t[]>(1);
  one[0] = 0xA5;
  ASSERT_TRUE(e->UpdateHavePieces(3, one.get(), 1));
  const Vector<uint8_t>& bits = e->GetHaveBitfield();
  ASSERT_EQ(bits.size(), 8);
  EXPECT_EQ(bits[0], 0xA5);
  for (int i = 1; i < 8; i++) EXPECT_EQ(bits[i], 0) << i;

  // A deleted or deselected entry refuses pieces, but never a count of 0.
  e->SetSelectedForDownload(false);
  EXPECT_FALSE(e->UpdateHavePieces(5, nullptr, 0));
  EXPECT_EQ(e->GetHaveCount(), 3u);
  EXPECT_TRUE(e->UpdateHavePieces(0, nullptr, 0));
  EXPECT_TRUE(e->GetHaveBitfield().empty());
  auto gone = File({"b"});
  gone->MarkDeleted(*key);
  EXPECT_FALSE(gone->UpdateHavePieces(5, nullptr, 0));
}

TEST_F(EntryTest, EffectiveStateAndSelectionFollowTheParents) {
  MiniTree tree;
  SyncFileEntry* dir = tree.Add(tree.root(), Made({"d"}, SyncFileEntry::kFolder));
  SyncFileEntry* file = tree.Add(dir->GetNode(), File({"d", "f"}));
  SyncFileEntry* stream = tree.Add(file->GetNode(), Made({"d", "f", "s"}, SyncFileEntry::kStream));
  SyncFileEntry* under_file = tree.Add(file->GetNode(), Made({"d", "f", "x"}, SyncFileEntry::kFolder));

  EXPECT_EQ(file->GetEffectiveState(), SyncFileEntry::kCreated);
  EXPECT_EQ(stream->GetEffectiveState(), SyncFileEntry::kCreated);
  // Only streams live under a file.
  EXPECT_EQ(under_file->GetEffectiveState(), SyncFileEntry::kDeleted);
  EXPECT_EQ(dir->GetLogicalPath(), "d");
  EXPECT_EQ(stream->GetLogicalPath(), "d/f/s");

  // A stream answers selection with its file's flag, but wanting a download
  // looks at its own.
  stream->SetSelectedForDownload(false);
  EXPECT_TRUE(stream->IsSelectedForDownload());
  EXPECT_FALSE(stream->IsWantedForDownload());
  file->SetSelectedForDownload(false);
  EXPECT_FALSE(stream->IsSelectedForDownload());

  dir->MarkDeleted(*key);
  EXPECT_EQ(file->GetEffectiveState(), SyncFileEntry::kDeleted);
  EXPECT_EQ(stream->GetEffectiveState(), SyncFileEntry::kDeleted);
  EXPECT_FALSE(file->IsCreated());
}

TEST_F(EntryTest, DownloadedAndWanted) {
  MiniTree tree;
  SyncFileEntry* dir = tree.Add(tree.root(), Made({"d"}, SyncFileEntry::kFolder));
  SyncFileEntry* file = tree.Add(dir->GetNode(), File({"d", "f"}, 2, 100000));
  EXPECT_TRUE(dir->IsDownloaded());    // no content: there once created
  EXPECT_FALSE(file->IsDownloaded());  // no piece yet
  EXPECT_TRUE(file->IsWantedForDownload());
  file->MarkDownloadFinished();
  EXPECT_TRUE(file->IsDownloaded());

  // A folder that failed on disk stops its children's downloads; an
  // invalidated or ignored file is not wanted itself.
  auto other = tree.Add(dir->GetNode(), File({"d", "g"}));
  dir->SetFlag(SyncFileEntry::kFsError, true);
  EXPECT_FALSE(other->IsWantedForDownload());
  dir->SetFlag(SyncFileEntry::kFsError, false);
  EXPECT_TRUE(other->IsWantedForDownload());
  other->SetInvalidated(true);
  EXPECT_FALSE(other->IsWantedForDownload());

  // A placeholder stands for the object without its content.
  auto empty = tree.Add(dir->GetNode(), Made({"d", "e"}, SyncFileEntry::kEmpty));
  empty->SetSelectedForDownload(false);
  empty->SetPlaceholder(true);
  EXPECT_FALSE(empty->IsDownloaded());
}

TEST_F(EntryTest, SelectionPlaceholderAndIgnoreFlags) {
  auto e = File({"a"});
  e->SetSelectedForDownload(false);
  e->SetPlaceholder(true);
  EXPECT_TRUE(e->HasFlag(SyncFileEntry::kPlaceholder));
  e->SetSelectedForDownload(true);
  EXPECT_FALSE(e->HasFlag(SyncFileEntry::kPlaceholder));

  // Made a placeholder while selected: reported, and deselected.
  uint64_t before = assert_failed_count();
  e->SetPlaceholder(true);
  EXPECT_EQ(assert_failed_count(), before + 1);
  EXPECT_FALSE(e->HasFlag(SyncFileEntry::kSelectedForDl));

  // An ignored object that is no longer ignored must be made again on disk,
  // unless its content comes by download anyway.
  auto dir = Made({"d"}, SyncFileEntry::kFolder);
  dir->SetIgnored(true);
  dir->SetIgnored(false);
  EXPECT_TRUE(dir->HasFlag(SyncFileEntry::kFsError));
  auto file = File({"b"});
  file->SetIgnored(true);
  file->SetIgnored(false);
  EXPECT_FALSE(file->HasFlag(SyncFileEntry::kFsError));

  // Selecting again forgives an error met while deselected.
  file->SetSelectedForDownload(false);
  file->SetFlag(SyncFileEntry::kFsError, true);
  file->SetSelectedForDownload(true);
  EXPECT_FALSE(file->HasFlag(SyncFileEntry::kFsError));
}

TEST_F(EntryTest, CopiesTakeTheVersionAndLocalStateTakesOnlyTheLocalFlags) {
  MiniTree tree;
  SyncFileEntry* dir = tree.Add(tree.root(), Made({"d"}, SyncFileEntry::kFolder));
  SyncFileEntry* file = tree.Add(dir->GetNode(), File({"d", "f"}));
  file->SetNameOnDisk("f (1)");
  file->UpdateHavePieces(3, std::vector<uint8_t>(4, 7).data(), 4);

  // A detached copy finds its way to the same object on disk.
  SyncFileEntry copy(*file);
  EXPECT_EQ(copy.GetNode(), nullptr);
  EXPECT_EQ(copy.GetLogicalPath(), "d/f");
  EXPECT_EQ(copy.GetPath(), "/data/f/d/f (1)");
  EXPECT_EQ(copy.GetRootPath(), kRoot);
  EXPECT_EQ(copy.GetHaveCount(), 3u);
  EXPECT_EQ(memcmp(copy.GetInfoHash(), file->GetInfoHash(), 20), 0);
  Vector<uint8_t> a, b;
  file->WriteBinary(a);
  copy.WriteBinary(b);
  // The same record but for the node's entry hash, kept only when attached.
  EXPECT_EQ(a.size(), b.size() + 26);

  // Local state: flags 0, 1, 3 to 8, placeholder and pieces; not the version.
  auto target = File({"d", "g"}, 5, 5 << 16);
  int64_t time = target->GetTime();
  file->SetFlag(SyncFileEntry::kLocked | SyncFileEntry::kChangedOnDisk, true);
  target->CopyLocalStateFrom(*file);
  EXPECT_TRUE(target->HasFlag(SyncFileEntry::kLocked));
  EXPECT_TRUE(target->HasFlag(SyncFileEntry::kChangedOnDisk));
  EXPECT_EQ(target->GetHaveCount(), 3u);
  EXPECT_STREQ(target->GetStoredNameOnDisk(), "f (1)");
  EXPECT_EQ(target->GetPieceCount(), 5u);
  EXPECT_EQ(target->GetTime(), time);
}

TEST_F(EntryTest, AReferenceLosesItsEntryWhenTheVersionMoves) {
  FakeClock clock;
  CoreLock lock;
  auto e = File({"a"});
  SyncFileEntryRef ref(e.get());
  EXPECT_EQ(ref.Get(), e.get());
  clock.advance_seconds(1);
  e->MarkDeleted(*key);
  EXPECT_EQ(ref.Get(), nullptr);
  EXPECT_FALSE(ref.IsNull());

  ref.Set(e.get());
  e->UpdateOwnerTime();
  EXPECT_EQ(ref.Get(), nullptr);

  SyncFileEntryRef empty;
  EXPECT_TRUE(empty.IsNull());
  EXPECT_FALSE(empty.IsValid());
}

TEST_F(EntryTest, DescribeNamesTheFields) {
  auto e = File({"docs", "a.txt"});
  std::string text(e->Describe());
  for (const char* k : {"\"path\"", "\"info_hash\"", "\"owner\"", "\"pvi\"", "\"file_id\"", "\"total_pieces\"",
                        "\"selected_for_dl\"", "\"placeholder\""})
    EXPECT_NE(text.find(k), std::string::npos) << k << " in " << text;
  EXPECT_NE(text.find("/data/f/docs/a.txt"), std::string::npos);
}

TEST(PlaceholderVersionInfo, ValidationEmptiesWhatIsIncomplete) {
  uint8_t h[20];
  memset(h, 0x33, sizeof h);
  struct Case {
    const char* name;
    PlaceholderVersionInfo in;
    bool convert;
    bool complete;
    int32_t type_after;
  } cases[] = {
      {"file with time and size", {1, 100, 5, h}, false, true, 1},
      {"file without time", {1, -1, 5, nullptr}, true, false, 0},
      {"older stream record", {1, -1, 5, h}, true, true, 5},
      {"older stream record without size", {1, -1, -1, h}, true, false, 0},
      {"stream record, not converted", {1, -1, 5, h}, false, false, 0},
      {"folder", {2, -1, -1, nullptr}, false, true, 2},
      {"empty value", {}, false, true, 0},
  };
  for (const Case& c : cases) {
    PlaceholderVersionInfo v = c.in;
    EXPECT_EQ(PlaceholderVersionInfo::Validate(v, c.convert), c.complete) << c.name;
    EXPECT_EQ(v.type, c.type_after) << c.name;
  }

  // A record without any of the four keys reads as an incomplete file value.
  BencEntity none;
  none.init_dict();
  PlaceholderVersionInfo v = PlaceholderVersionInfo::FromDict(none);
  EXPECT_EQ(v.type, 1);
  EXPECT_FALSE(PlaceholderVersionInfo::Validate(v, true));
  EXPECT_EQ(v.ToString(), "pvi[NULL]");
}

TEST(PlaceholderVersionInfo, ComparisonLooksAtWhatEachTypeKeeps) {
  uint8_t h1[20], h2[20];
  memset(h1, 1, sizeof h1);
  memset(h2, 2, sizeof h2);
  struct Case {
    const char* name;
    PlaceholderVersionInfo a, b;
    bool equal;
  } cases[] = {
      {"folders, any times", {2, 1, 1, h1}, {2, 9, 9, h2}, true},
      {"files, same size and time", {1, 5, 7, h1}, {1, 5, 7, h2}, true},
      {"files, other time", {1, 5, 7, h1}, {1, 6, 7, h1}, false},
      {"links by hash only", {3, 1, 1, h1}, {3, 2, 2, h1}, true},
      {"links, other hash", {3, 1, 1, h1}, {3, 1, 1, h2}, false},
      {"empty files by time only", {4, 1, 1, h1}, {4, 1, 9, h2}, true},
      {"streams by size and hash", {5, 1, 3, h1}, {5, 2, 3, h1}, true},
      {"streams, other hash", {5, 1, 3, h1}, {5, 1, 3, h2}, false},
      {"different types", {1, 5, 7, h1}, {4, 5, 7, h1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;

  // A type only a damaged record can hold is unequal, never a stop.
  uint64_t before = assert_failed_count();
  EXPECT_FALSE(PlaceholderVersionInfo(9, 1, 1, h1) == PlaceholderVersionInfo(9, 1, 1, h1));
  EXPECT_EQ(assert_failed_count(), before + 1);

  EXPECT_EQ(PlaceholderVersionInfo(1, 0x100000005LL, 7, h1).ToString(),
            "pvi[type:1 s:7 mt:5 h:0101010101010101010101010101010101010101]");
}
