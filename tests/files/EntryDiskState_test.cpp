// Tests of file entries against the disk: attributes taken from a snapshot,
// the comparison that tells a user's change from this system's own writes,
// times and permissions written back, and handles on the entry's object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "files/SyncFileEntry.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/files/entry_support.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/SyncHandle.h"

using namespace entry_test;

namespace {

class DiskTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncFileEntry> Entry(const char* name, int type, uint64_t size = 0) {
    uint8_t hash[20] = {7};
    if (type == SyncFileEntry::kFile || type == SyncFileEntry::kStream)
      return std::make_unique<SyncFileEntry>(*key, path_of({name}), dir.path().c_str(), hash, 1, size, type);
    return std::make_unique<SyncFileEntry>(*key, path_of({name}), dir.path().c_str(), type);
  }
  SyncFileInfo Info(const char* name) {
    SyncFileInfo info(dir.file(name).c_str());
    info.Load();
    return info;
  }

  TempDir dir;
  ThisDevice me;
  std::shared_ptr<FolderKey> key = v2_key();
};

}  // namespace

TEST_F(DiskTest, AttributesComeFromTheSnapshot) {
  write_file(dir.file("run.sh"), "#!/bin/sh\n");
  chmod(dir.file("run.sh").c_str(), 0750);
  write_file(dir.file("doc.txt"), "text");
  mkdir(dir.file("sub").c_str(), 0700);
  ASSERT_EQ(symlink("doc.txt", dir.file("link").c_str()), 0);

  struct Case {
    const char* name;
    int type;
    uint32_t perm;
  } cases[] = {
      {"run.sh", SyncFileEntry::kFile, 0755},
      {"doc.txt", SyncFileEntry::kFile, 0644},
      {"sub", SyncFileEntry::kFolder, 0755},
      {"link", SyncFileEntry::kSymlink, 0644},
  };
  for (const Case& c : cases) {
    auto e = Entry(c.name, c.type, 4);
    SyncFileInfo info = Info(c.name);
    e->UpdateFromFileInfo(info);
    EXPECT_EQ(e->GetPerm(), c.perm) << c.name;
    EXPECT_EQ(e->GetMTime(), info.GetModificationTime()) << c.name;
    EXPECT_EQ(e->GetFileId(), info.GetFileId()) << c.name;
  }
  // A link entry made from the disk reads its target; one whose target
  // cannot be read is no usable entry.
  EXPECT_EQ(Entry("link", SyncFileEntry::kSymlink)->GetLinkContent(), "doc.txt");
  LogCapture log;
  EXPECT_EQ(Entry("nothing", SyncFileEntry::kSymlink)->GetState(), SyncFileEntry::kInvalid);
  EXPECT_EQ(log.Count("Unable to readlink"), 1);
}

TEST_F(DiskTest, ModifiedOnDiskComparesWithWhatWasWritten) {
  write_file(dir.file("f"), "12345");
  auto e = Entry("f", SyncFileEntry::kFile, 5);
  e->UpdateFromFileInfo(Info("f"));
  e->MarkDownloadFinished();
  EXPECT_FALSE(e->IsModifiedOnDisk(Info("f")));

  LogCapture log;
  write_file(dir.file("f"), "123456");
  EXPECT_TRUE(e->IsModifiedOnDisk(Info("f")));
  EXPECT_EQ(log.Count("Entry \"" + dir.file("f") + "\" was updated, current state: pvi[type:1 s:6"), 1);

  // The mark says so whatever the disk shows; an invalidated file with
  // content is never a user's change.
  write_file(dir.file("f"), "12345");
  e->SetFlag(SyncFileEntry::kChangedOnDisk, true);
  EXPECT_TRUE(e->IsModifiedOnDisk(Info("f")));
  e->SetFlag(SyncFileEntry::kChangedOnDisk, false);
  e->SetInvalidated(true);
  write_file(dir.file("f"), "other content");
  EXPECT_FALSE(e->IsModifiedOnDisk(Info("f")));

  // A placeholder counts as changed once its placeholder file is gone.
  auto p = Entry("g", SyncFileEntry::kFile, 5);
  p->SetSelectedForDownload(false);
  p->SetPlaceholder(true);
  write_file(dir.file("g.qvs"), "");
  EXPECT_FALSE(p->IsModifiedOnDisk(Info("g.qvs")));
  unlink(dir.file("g.qvs").c_str());
  EXPECT_TRUE(p->IsModifiedOnDisk(Info("g.qvs")));
  EXPECT_TRUE(p->IsMissingOnDisk());
}

TEST_F(DiskTest, TimesAndPermissionsAreWrittenBack) {
  write_file(dir.file("f"), "x");
  ASSERT_EQ(symlink("f", dir.file("l").c_str()), 0);
  auto f =
      read_entry(*key, PlainEntry{.path = {"f"}, .mtime = 1500000000, .size = 1, .pieces = 1, .perm = 0755}.Dict());
  SyncFileEntry file(*f);
  ASSERT_TRUE(file.WriteAttributesToDisk(dir.file("f").c_str(), true));
  struct stat st;
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_NE(st.st_mode & 0100, 0u);

  auto l = read_entry(*key, PlainEntry{.path = {"l"}, .type = SyncFileEntry::kSymlink}.Dict());
  // A link's own times change, not those of its target.
  SyncFileEntry link(*l);
  ASSERT_TRUE(link.WriteAttributesToDisk(dir.file("l").c_str(), true));
  ASSERT_EQ(lstat(dir.file("l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, link.GetMTime());
  ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);

  EXPECT_FALSE(file.WriteAttributesToDisk(dir.file("missing").c_str(), true));
}

TEST_F(DiskTest, HandlesOfTheEntrysKind) {
  ASSERT_EQ(symlink("target", dir.file("l").c_str()), 0);
  auto link = Entry("l", SyncFileEntry::kSymlink);
  std::shared_ptr<SyncHandle> h = link->CreateHandle();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->GetType(), HANDLE_SYMLINK);
  EXPECT_EQ(static_cast<SymlinkHandle*>(h.get())->GetTarget(), "target");
  EXPECT_EQ(Entry("d", SyncFileEntry::kFolder)->CreateHandle()->GetType(), HANDLE_FOLDER);
  EXPECT_EQ(SyncFileEntry().CreateHandle(), nullptr);
}
