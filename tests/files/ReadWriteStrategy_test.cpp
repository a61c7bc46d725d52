// The read-write strategy on a tree built in memory: which objects on disk
// need a new entry, an
// update of a known path, and a removal that becomes signed deletions,
// children before their folder.
#include "files/ReadWriteStrategy.h"

#include <gtest/gtest.h>

#include "tests/files/controller_support.h"
#include "transfer/SyncFileInfo.h"

using controller_test::Harness;

namespace {

class ReadWriteStrategyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncFolderScanner::CreateInstance(qstring(h.storage.c_str()), false);
    c = h.MakeNew();
  }
  SyncFileEntry* Add(std::initializer_list<const char*> path, int type, uint64_t size = 0) {
    PathVector p = entry_test::path_of(path);
    std::unique_ptr<SyncFileEntry> e;
    if (type == SyncFileEntry::kFile) {
      uint8_t hash[20] = {7};
      e = std::make_unique<SyncFileEntry>(*h.key, p, qstring(h.root.c_str()), hash, (size + 32767) / 32768, size, type);
    } else {
      e = std::make_unique<SyncFileEntry>(*h.key, p, qstring(h.root.c_str()), type);
    }
    return c->GetStrategy()->AddLocalEntry(e.get());
  }

  entry_test::ThisDevice device;
  Harness h;
  std::shared_ptr<SyncFilesController> c;
};

}  // namespace

TEST_F(ReadWriteStrategyTest, OnlyAFileAsRecordedNeedsNoNewEntry) {
  write_file(h.Path("f"), std::string(300000, 'x'));
  SyncFileInfo info(h.Path("f").c_str());
  ASSERT_TRUE(info.Load());
  CoreLock lock;
  SyncFileEntry* e = Add({"f"}, SyncFileEntry::kFile, 300000);
  e->UpdateFromFileInfo(info);
  ASSERT_EQ(e->GetPieceCount(), 10u);
  FilesControllerStrategy* s = c->GetStrategy().get();
  e->UpdateHavePieces(10, nullptr, 0);
  EXPECT_FALSE(s->IsLocalUpdateNeeded(info, e));
  // Flagged as changed, of another kind on disk, or unknown: needed.
  e->SetFlag(SyncFileEntry::kChangedOnDisk, true);
  EXPECT_TRUE(s->IsLocalUpdateNeeded(info, e));
  e->SetFlag(SyncFileEntry::kChangedOnDisk, false);
  EXPECT_TRUE(s->IsLocalUpdateNeeded(info, Add({"f2"}, SyncFileEntry::kFolder)));
  EXPECT_TRUE(s->IsLocalUpdateNeeded(info, nullptr));
  // An incomplete entry without a recorded version never matches the disk:
  // the file is hashed again (its pieces are not taken on trust).
  e->UpdateHavePieces(3, nullptr, 0);
  EXPECT_TRUE(s->IsLocalUpdateNeeded(info, e));
  EXPECT_EQ(e->GetHaveCount(), 3u);
}

TEST_F(ReadWriteStrategyTest, AKnownPathIsUpdatedInPlaceAndTheFolderIsToldOfAChange) {
  CoreLock lock;
  SyncFileEntry* first = Add({"doc"}, SyncFileEntry::kFile, 100);
  SyncNode* node = first->GetNode();
  h.folder.Clear();
  SyncFileEntry* second = Add({"doc"}, SyncFileEntry::kFile, 200);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->GetNode(), node);
  EXPECT_EQ(second->GetSize(), 200u);
  EXPECT_EQ(h.folder.Calls(), std::vector<std::string>{"changed doc"});
}

TEST_F(ReadWriteStrategyTest, RemovingAFolderDeletesItsFilesFirstEachSigned) {
  CoreLock lock;
  SyncFileEntry* d = Add({"d"}, SyncFileEntry::kFolder);
  Add({"d", "x"}, SyncFileEntry::kFile, 10);
  Add({"d", "y"}, SyncFileEntry::kFile, 10);
  h.folder.Clear();
  c->GetStrategy()->OnLocalRemove(h.Path("d").c_str(), d);
  EXPECT_EQ(h.folder.Calls(), (std::vector<std::string>{"removed d/x", "removed d/y", "removed d"}));
  for (const char* p : {"d", "d/x", "d/y"}) {
    SyncFileEntry* e = c->GetEntryByPath(p);
    EXPECT_EQ(e->GetState(), SyncFileEntry::kDeleted) << p;
    EXPECT_TRUE(h.key->VerifyEntry(*e)) << p;
  }
}
