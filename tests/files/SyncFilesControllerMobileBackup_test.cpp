// A mobile backup folder (not watched: scans find its files) answers a
// peer's newer version of a known file by making the local entry this
// device's version again (saved with the next write of the database) and
// leaves the disk alone; an unknown file is only journalled.
#include "files/SyncFilesControllerMobileBackup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/SyncDb.h"
#include "foundation/SockAddr.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"

using controller_test::eventually;
using controller_test::Harness;

TEST(MobileBackupController, RemoteVersionsMakeTheLocalEntryThisDevicesAgainAndFetchNothing) {
  entry_test::ThisDevice first(0xD1);
  Harness h;
  h.Start();
  auto c = h.MakeNew(SyncFilesController::kMobileBackupController);
  EXPECT_TRUE(c->IsMobileBackup());
  EXPECT_EQ(c->GetErrorCode(), 0);
  EXPECT_EQ(h.SavedSettings(c.get()).get_int("fc_type", -1), 4);
  // A backup is not watched: its scans find the files.
  write_file(h.Path("photo.jpg"), "taken here");
  c->StartPeriodicScan();
  ASSERT_TRUE(h.folder.WaitFor({"added photo.jpg"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() != 0; }));

  // The device's id changed since (a new install): the entry is another's.
  entry_test::ThisDevice second(0xD2);
  std::vector<std::unique_ptr<SyncFileEntry>> remote;
  for (const char* name : {"photo.jpg", "elsewhere.jpg"}) {
    entry_test::PlainEntry newer;
    newer.path = {name};
    newer.time = 4000000000;
    BencEntity dict = newer.Dict();
    remote.push_back(std::make_unique<SyncFileEntry>(*h.key, qstring(h.root.c_str()), dict, false));
    ASSERT_EQ(remote.back()->GetState(), SyncFileEntry::kCreated);
  }
  uint8_t hash[20];
  int64_t otime = 0;
  LogCapture log;
  {
    CoreLock lock;
    SyncFileEntry* local = c->GetEntryByPath("photo.jpg");
    memcpy(hash, local->GetFileHash(), 20);
    otime = local->GetOTime();
    EXPECT_EQ(local->GetOwner()[0], 0xD1);
    c->OnFilesFromRemote(remote, 0, SockAddr());
    EXPECT_EQ(local->GetOwner()[0], 0xD2);
    EXPECT_GT(local->GetOTime(), otime);
    EXPECT_EQ(memcmp(local->GetFileHash(), hash, 20), 0);
    EXPECT_EQ(c->GetEntryByPath("elsewhere.jpg"), nullptr);
    EXPECT_EQ(c->GetCurrentJob(), nullptr);
    EXPECT_EQ(c->QueuedJobs(1), 0u);
  }
  EXPECT_EQ(log.Count("got newer file \"" + h.Path("photo.jpg") +
                      "\" from remote peer for mobile backup, updating local time"),
            1);
  EXPECT_EQ(
      log.Count("got unknown file \"" + h.Path("elsewhere.jpg") + "\" from remote peer for mobile backup, ignoring"),
      1);
  EXPECT_EQ(log.Count("got 2 files from remote"), 0);

  // The database holds the local version as this device's.
  std::string db_path = c->GetDatabasePath().c_str();
  h.Drop(c);
  h.Barrier();
  EXPECT_EQ(read_file(h.Path("photo.jpg")), "taken here");
  EXPECT_EQ(ModeOf(h.Path("elsewhere.jpg")), -1);
  SyncDb db(db_path.c_str());
  int rows = 0;
  for (SyncDb::RowIterator it = db.ForEachFile(); !it.AtEnd(); it.Next()) {
    const uint8_t* bytes;
    size_t length;
    ASSERT_TRUE(it.GetBlob(0, &bytes, &length));
    SyncFileEntry e;
    uint8_t h1[20], h2[20];
    bool b1, b2;
    ASSERT_TRUE(SyncFileEntry::Construct(e, bytes, length, *h.key, false, h1, &b1, h2, &b2));
    EXPECT_EQ(std::string(e.GetLogicalPath().c_str()), "photo.jpg");
    EXPECT_EQ(e.GetOwner()[0], 0xD2);
    rows++;
  }
  EXPECT_EQ(rows, 1);
}
