// Tests of the binary record of file entries: every kind reads back as it
// was written, the exact field order, and damaged records (cut, unknown tags,
// values of the wrong width) that lose fields but are never read past.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "files/BinaryRecord.h"
#include "files/SyncFileEntry.h"
#include "files/SyncNode.h"
#include "foundation/qvlog.h"
#include "tests/common/log_capture.h"
#include "tests/files/entry_support.h"

using namespace entry_test;

namespace {

std::vector<uint8_t> record_of(const SyncFileEntry& e) {
  Vector<uint8_t> out;
  e.WriteBinary(out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Reads the record from a heap block of exactly its size, so that a read
// past its end is caught.
bool construct(SyncFileEntry& e, const std::vector<uint8_t>& bytes, const FolderKey& key) {
  auto block = std::make_unique<uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
  if (!bytes.empty()) memcpy(block.get(), bytes.data(), bytes.size());
  uint8_t plain[20], enc[20];
  bool has_plain, has_enc;
  return SyncFileEntry::Construct(e, block.get(), bytes.size(), key, true, plain, &has_plain, enc, &has_enc);
}

// (code, tag) of each field of a record, in order.
std::vector<std::pair<int, int>> fields_of(const std::vector<uint8_t>& rec) {
  std::vector<std::pair<int, int>> out;
  BinarySerializer r(rec.data() + 5, rec.size() - 5);
  uint8_t tag;
  while (r.ParseNext(&tag)) out.emplace_back(r.code(), tag);
  return out;
}

std::vector<int> tags_of(const std::vector<uint8_t>& rec) {
  std::vector<int> out;
  for (auto& f : fields_of(rec)) out.push_back(f.second);
  return out;
}

}  // namespace

TEST(EntryBinaryForm, EveryKindReadsBackAsWritten) {
  ThisDevice me;
  auto key = v2_key();
  for (const PlainEntry& kind : entry_kinds()) {
    BencEntity dict = kind.Dict();
    // Local state and rarer fields the record must keep too.
    dict.set_string("sig", std::string(64, 'S').data(), 64);
    dict.set_int("have", 1);
    dict.set_string("pieces", "\x01\0\0\0", 4);
    dict.set_int("selected_for_download", 1);
    dict.set_int("ignored", 1);
    dict.set_string("conflict_name", "renamed");
    dict.find("main")->set_string("user", std::string(32, 'U').data(), 32);
    dict.find("main")->set_int("future_key", 12);
    auto e = read_entry(*key, dict);
    std::string name =
        std::string(SyncFileEntry::StateName(e->GetState())) + " " + SyncFileEntry::TypeName(e->GetType());
    ASSERT_NE(e->GetState(), SyncFileEntry::kInvalid) << name;
    e->SetPlaceholderExtension(".qvsd");
    FileId id;
    id.high = 0x1122334455667788ULL;
    id.low = 99;
    e->SetFileId(id);

    std::vector<uint8_t> rec = record_of(*e);
    SyncFileEntry back;
    ASSERT_TRUE(construct(back, rec, *key)) << name;
    EXPECT_EQ(record_of(back), rec) << name;
    EXPECT_FALSE(back.HasFlag(SyncFileEntry::kDirty)) << name;
    EXPECT_EQ(back.GetState(), e->GetState()) << name;
    EXPECT_EQ(back.GetType(), e->GetType()) << name;
    EXPECT_EQ(back.GetMTime(), e->GetMTime()) << name;
    EXPECT_EQ(back.GetLogicalPath(), e->GetLogicalPath()) << name;
    EXPECT_STREQ(back.GetStoredNameOnDisk(), "renamed") << name;
    EXPECT_EQ(back.GetFileId(), id) << name;
    EXPECT_EQ(back.GetPlaceholderExtension(), ".qvsd") << name;
    EXPECT_TRUE(back.HasFlag(SyncFileEntry::kIgnored)) << name;
    EXPECT_EQ(memcmp(back.GetSignature(), e->GetSignature(), 64), 0) << name;
    ASSERT_NE(back.GetExtraFields(), nullptr) << name;
    // The info hash is not stored: the loader computes it once the entry is
    // placed.
    back.CalcInfoHash(*key);
    EXPECT_EQ(memcmp(back.GetInfoHash(), e->GetInfoHash(), 20), 0) << name;
  }
}

TEST(EntryBinaryForm, ADeletedTopLevelFolderWritesTheseFieldsInThisOrder) {
  ThisDevice me;
  auto key = v2_key();
  SyncNode root, node;
  root.name = root.CopyName(kRoot);
  node.parent = &root;
  node.name = node.CopyName("a");
  SyncFileEntry folder(*key, path_of({"a"}), kRoot, SyncFileEntry::kFolder);
  folder.MarkDeleted(*key);
  folder.AttachToNode(&node);
  node.entry = &folder;

  // With the default extension: state, type, time, perm, owner, the four
  // placeholder-version fields, the mtime of other types, six flags, the
  // node's entry hash, the path.
  folder.SetPlaceholderExtension(".qvs");
  std::vector<uint8_t> rec = record_of(folder);
  EXPECT_EQ(tags_of(rec), (std::vector<int>{2, 4, 3, 10, 11, 16, 17, 18, 19, 21, 23, 24, 25, 26, 28, 33, 29, 32}));
  EXPECT_EQ(fields_of(rec)[0], std::make_pair(2, 2));
  EXPECT_EQ(rec[6], SyncFileEntry::kDeleted);
  // The folder suffix is written ahead of the node hash.
  folder.SetPlaceholderExtension(".qvsc");
  EXPECT_EQ(tags_of(record_of(folder)),
            (std::vector<int>{2, 4, 3, 10, 11, 16, 17, 18, 19, 21, 23, 24, 25, 26, 28, 33, 36, 29, 32}));

  SyncFileEntry back;
  ASSERT_TRUE(construct(back, rec, *key));
  EXPECT_EQ(back.GetPlaceholderInfo().type, 0);
  EXPECT_EQ(back.GetPlaceholderInfo().time, -1);
  EXPECT_EQ(back.GetLogicalPath(), "a");
  node.entry = nullptr;
  for (SyncNode* n : {&root, &node}) n->FreeName(n->name);

  // Which size fields each kind writes.
  uint8_t h[20] = {1};
  SyncFileEntry empty(*key, path_of({"e"}), kRoot, SyncFileEntry::kEmpty);
  std::vector<int> t = tags_of(record_of(empty));
  EXPECT_EQ(std::count(t.begin(), t.end(), 5) + std::count(t.begin(), t.end(), 6), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), 7) + std::count(t.begin(), t.end(), 8), 0);
  SyncFileEntry stream(*key, path_of({"f", "s"}), kRoot, h, 1, 3, SyncFileEntry::kStream);
  t = tags_of(record_of(stream));
  EXPECT_EQ(std::count(t.begin(), t.end(), 5) + std::count(t.begin(), t.end(), 10), 0);
  EXPECT_EQ(std::count(t.begin(), t.end(), 21), 1);
}

TEST(EntryBinaryForm, ACutRecordKeepsWhatWasReadAndNeverReadsPast) {
  ThisDevice me;
  auto key = v2_key();
  auto e = read_entry(*key, PlainEntry{}.Dict());
  std::vector<uint8_t> rec = record_of(*e);
  LogCapture log;
  for (size_t cut = 6; cut < rec.size(); cut++) {
    std::vector<uint8_t> part(rec.begin(), rec.begin() + static_cast<long>(cut));
    SyncFileEntry back;
    bool read = construct(back, part, *key);
    // Only the path field can fail the record, and it is the last one.
    EXPECT_TRUE(read) << cut;
    if (cut >= 9) {
      EXPECT_EQ(back.GetState(), SyncFileEntry::kCreated) << cut;
    }
  }
  EXPECT_GT(log.Count("unable to read int value"), 0);

  // The header alone is no record (and no bencoding either); one byte more is.
  SyncFileEntry back;
  EXPECT_FALSE(construct(back, std::vector<uint8_t>(rec.begin(), rec.begin() + 5), *key));
  EXPECT_TRUE(construct(back, std::vector<uint8_t>(rec.begin(), rec.begin() + 6), *key));
}

TEST(EntryBinaryForm, DamagedFieldsAreSkippedWithTheirLogLine) {
  ThisDevice me;
  auto key = v2_key();
  auto record = [](auto&& fill) {
    Vector<uint8_t> out;
    BinaryRecordWriter w(out);
    w.WriteHeader();
    fill(w);
    return std::vector<uint8_t>(out.begin(), out.end());
  };
  LogCapture log;

  // An unknown tag is skipped, and what follows it is read.
  SyncFileEntry a;
  ASSERT_TRUE(construct(a, record([](BinaryRecordWriter& w) {
                          w.WriteU8(2, 1);
                          w.WriteBytes(77, "???", 3);
                          w.WriteU8(4, 2);
                        }),
                        *key));
  EXPECT_EQ(a.GetType(), SyncFileEntry::kFolder);
  EXPECT_EQ(log.Count("SyncFileEntry::Construct() unexpected key 77"), 1);

  // An extension longer than the field holds is dropped (it used to stop
  // the process at every start); an empty one leaves the default.
  SyncFileEntry b;
  ASSERT_TRUE(construct(b, record([](BinaryRecordWriter& w) {
                          w.WriteBytes(36, ".toolong", 8);
                          w.WriteU8(4, 1);
                        }),
                        *key));
  EXPECT_EQ(b.GetPlaceholderExtension(), ".qvs");
  EXPECT_EQ(b.GetType(), SyncFileEntry::kFile);
  EXPECT_EQ(log.Count("unexpected key 36"), 1);
  SyncFileEntry b2;
  ASSERT_TRUE(construct(b2, record([](BinaryRecordWriter& w) { w.WriteBytes(36, "", 0); }), *key));
  EXPECT_EQ(b2.GetPlaceholderExtension(), ".qvs");

  // Values narrower than their field, or hashes of another length, are not
  // read at all; a wider integer code is read from its first bytes.
  SyncFileEntry c;
  uint64_t before = assert_failed_count();
  ASSERT_TRUE(construct(c, record([](BinaryRecordWriter& w) {
                          w.WriteU8(3, 7);                  // time in one byte
                          w.WriteBytes(11, "short", 5);     // owner of 5 bytes
                          w.WriteU64(10, 0x1ED);            // perm in eight bytes
                          w.WriteBytes(34, "12345678", 8);  // file id of 8 bytes
                        }),
                        *key));
  EXPECT_NE(c.GetTime(), 7);
  uint8_t nobody[20] = {};
  EXPECT_EQ(memcmp(c.GetOwner(), nobody, 20), 0);
  EXPECT_EQ(c.GetPerm(), 0x1EDu);
  EXPECT_FALSE(c.GetFileId().IsValid());
  EXPECT_GT(assert_failed_count(), before);

  // A code this reader does not know ends the record; what came before stays.
  SyncFileEntry d;
  std::vector<uint8_t> rec = record([](BinaryRecordWriter& w) { w.WriteU8(4, 3); });
  rec.push_back(9);
  rec.push_back(2);
  rec.push_back(0);
  ASSERT_TRUE(construct(d, rec, *key));
  EXPECT_EQ(d.GetType(), SyncFileEntry::kSymlink);

  // The mtime of other types applies when it comes before the type.
  SyncFileEntry f;
  ASSERT_TRUE(construct(f, record([](BinaryRecordWriter& w) {
                          w.WriteU64(21, 1234);
                          w.WriteU8(4, 1);
                        }),
                        *key));
  EXPECT_EQ(f.GetMTime(), 1234);

  // An incomplete placeholder version is emptied and the entry marked to be
  // written back.
  SyncFileEntry g;
  ASSERT_TRUE(construct(g, record([](BinaryRecordWriter& w) {
                          w.WriteU8(16, 1);
                          w.WriteU64(17, static_cast<uint64_t>(-1));
                          w.WriteU64(18, 10);
                        }),
                        *key));
  EXPECT_EQ(g.GetPlaceholderInfo().type, 0);
  EXPECT_TRUE(g.HasFlag(SyncFileEntry::kDirty));

  // A path record with another tag fails the whole record.
  Vector<uint8_t> bad_path;
  BinaryRecordWriter pw(bad_path);
  pw.WriteHeader();
  pw.WriteBytes(2, "x", 1);
  SyncFileEntry h;
  EXPECT_FALSE(construct(h, record([&](BinaryRecordWriter& w) {
                           w.WriteBytes(32, bad_path.begin(), static_cast<size_t>(bad_path.size()));
                         }),
                         *key));
}

TEST(EntryBinaryForm, OlderRowsHoldTheBencodedForm) {
  ThisDevice me;
  auto key = v2_key();
  std::string row = bencoded(PlainEntry{}.Dict());
  SyncFileEntry e;
  ASSERT_TRUE(construct(e, std::vector<uint8_t>(row.begin(), row.end()), *key));
  EXPECT_EQ(e.GetState(), SyncFileEntry::kCreated);
  EXPECT_EQ(e.GetLogicalPath(), "docs/a.txt");
  SyncFileEntry none;
  EXPECT_FALSE(construct(none, {'l', 'e'}, *key));
}
