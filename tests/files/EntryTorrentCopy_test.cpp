// The entry copy a transfer keeps: it answers from the copy (paths, pieces,
// hashes, name on disk), compares the disk with the version the entry
// recorded, and reaches the live entry only while its version is unchanged
// and the transfer was not removed.
#include "files/EntryTorrentCopy.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "files/EntryStoragePaths.h"
#include "files/PlaceholderVersionInfo.h"
#include "runtime/CoreLock.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/files/entry_support.h"
#include "transfer/SyncFileInfo.h"

using namespace entry_test;

namespace {

class TorrentCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    uint8_t hash[20];
    memset(hash, 0x3C, sizeof hash);
    entry_ = std::make_unique<SyncFileEntry>(*key_, path_of({"docs", "a.txt"}), dir_.path().c_str(), hash, 3, 70000,
                                             SyncFileEntry::kFile);
    uint8_t bits = 0x05;  // pieces 0 and 2
    entry_->UpdateHavePieces(2, &bits, 1);
  }
  ThisDevice me_;
  std::shared_ptr<FolderKey> key_ = v2_key();
  TempDir dir_;
  std::unique_ptr<SyncFileEntry> entry_;
  CoreLock lock_;
};

TEST_F(TorrentCopy, AnswersFromTheCopyTakenWhenTheTransferWasMade) {
  entry_->SetNameOnDisk("A.TXT");
  EntryTorrentCopy copy(entry_.get());
  entry_->SetNameOnDisk("changed later");

  std::unique_ptr<TorrentEntry> clone = copy.Clone();
  const TorrentEntry* both[] = {&copy, clone.get()};
  for (const TorrentEntry* e : both) {
    EXPECT_EQ(e->GetPath(), dir_.path() + "/docs/A.TXT");
    EXPECT_EQ(e->GetLogicalPath(), "docs/a.txt");
    EXPECT_EQ(e->GetNameOnDisk(), "A.TXT");
    EXPECT_EQ(e->GetType(), ENTRY_FILE);
    EXPECT_EQ(e->GetSize(), 70000u);
    EXPECT_EQ(e->GetPieceCount(), 3u);
    EXPECT_EQ(e->GetHaveCount(), 2u);
    size_t length = 0;
    const uint8_t* bits = e->GetHaveBitfield(&length);
    ASSERT_TRUE(bits && length >= 1);
    EXPECT_EQ(bits[0], 0x05);
    EXPECT_FALSE(e->IsDownloaded());
    EXPECT_EQ(memcmp(e->GetFileHash(), entry_->GetFileHash(), 20), 0);
    EXPECT_EQ(memcmp(e->GetInfoHash(), entry_->GetInfoHash(), 20), 0);
    StoragePaths paths = e->GetStoragePaths();
    EXPECT_EQ(paths.entry, dir_.path() + "/docs/A.TXT");
    EXPECT_EQ(paths.part, entry_->GetPartPath());
  }
}

TEST_F(TorrentCopy, ComparesTheDiskWithTheRecordedVersion) {
  const std::string path = dir_.path() + "/docs";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  write_file(path + "/a.txt", std::string(500, 'x'));
  SyncFileInfo before((path + "/a.txt").c_str());
  entry_->SetPlaceholderInfo(PlaceholderVersionInfo::FromFileInfo(before));
  EntryTorrentCopy copy(entry_.get());
  EXPECT_FALSE(copy.IsModifiedOnDisk(before));
  EXPECT_EQ(copy.DescribeVersion(), copy.DescribeVersion(before));

  struct timeval tv[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimes((path + "/a.txt").c_str(), tv), 0);
  SyncFileInfo after((path + "/a.txt").c_str());
  EXPECT_TRUE(copy.IsModifiedOnDisk(after));
  EXPECT_NE(copy.DescribeVersion(), copy.DescribeVersion(after));
}

TEST_F(TorrentCopy, ReachesTheLiveEntryOnlyWhileItHoldsTheSameVersion) {
  EntryTorrentCopy copy(entry_.get());
  std::unique_ptr<TorrentEntry> message_copy = copy.Clone();
  EXPECT_EQ(copy.GetLiveEntry(), entry_.get());
  EXPECT_EQ(static_cast<EntryTorrentCopy&>(*message_copy).GetLiveEntry(), entry_.get());

  // The transfer was removed: its own copy no longer reaches the entry; a
  // message made before still does.
  copy.DetachLiveEntry();
  EXPECT_EQ(copy.GetLiveEntry(), nullptr);
  EXPECT_EQ(static_cast<EntryTorrentCopy&>(*message_copy).GetLiveEntry(), entry_.get());

  // A new version of the entry: nothing made for the old one reaches it.
  entry_->SetTime(entry_->GetTime() + 10);
  EXPECT_EQ(static_cast<EntryTorrentCopy&>(*message_copy).GetLiveEntry(), nullptr);
}

}  // namespace
