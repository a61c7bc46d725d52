// Periodic scans of one folder: one at a time, followed by the archive scan,
// which sets the last full scan time; what changed while the folder was not
// watched is found; the first-scan flag follows the rescan interval; an
// archive scan that waits for the disk I/O thread outlives a change of the
// folder's root; a move whose old parent is gone still finds the new place;
// a folder's names are looked at several at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include "files/SyncFilesController.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"
#include "transfer/diskio.h"

using controller_test::DiskGate;
using controller_test::eventually;
using controller_test::Harness;

TEST(PeriodicScans, OneAtATimeThenTheArchiveAndWhatChangedUnwatchedIsFound) {
  entry_test::ThisDevice device;
  Harness h;
  g_settings.folder_rescan_interval = 600;
  h.Start();
  auto c = h.MakeNew();
  EXPECT_TRUE(c->IsFirstPeriodicScanPending());
  write_file(h.Path("kept"), "kept");
  write_file(h.Path("gone"), "deleted while not watched");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added kept", "added gone"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  {
    CoreLock lock;
    c->StopWatching();
  }
  ASSERT_EQ(unlink(h.Path("gone").c_str()), 0);

  LogCapture log;
  {
    CoreLock lock;
    c->StartPeriodicScan();
    c->StartPeriodicScan();  // while the first runs: nothing
  }
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() != 0; }));
  EXPECT_EQ(h.folder.CountOf("removed gone"), 1);
  EXPECT_EQ(h.folder.CountOf("changed kept"), 0);
  for (const char* line :
       {"started periodic scan for", "finished periodic scan for", "started trash scan for", "finished trash scan for"})
    EXPECT_EQ(log.Count(line), 1) << line;
  EXPECT_FALSE(c->IsFirstPeriodicScanPending());
  EXPECT_FALSE(c->IsPeriodicScanRunning() || c->IsTrashScanRunning());

  // Without periodic scans no first scan is awaited.
  g_settings.folder_rescan_interval = 0;
  CoreLock lock;
  c->InitScanFlags(false);
  EXPECT_FALSE(c->IsFirstPeriodicScanPending());
}

// The archive scan is posted straight to the disk I/O thread; the root's
// change replaces the controller's archive meanwhile. The scan works on the
// archive it was given, which stays alive until it is done.
TEST(PeriodicScans, AnArchiveScanOutlivesAChangeOfTheRoot) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  mkdir(h.Path(".sync/Archive").c_str(), 0755);
  write_file(h.Path(".sync/Archive/old.txt"), "archived");

  std::promise<void> release;
  auto* gate = new DiskGate(release.get_future().share());
  std::future<void> entered = gate->entered.get_future();
  DiskIO::AddJob(gate);
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const SyncTrashFolder* before = nullptr;
  {
    CoreLock lock;
    before = c->GetArchive();
    c->StartTrashScan();
    c->ChangeRootFolder(c->GetRootPath());
  }
  ASSERT_TRUE(eventually(h, [&] { return c->GetArchive() != before; })) << "the root never changed";
  release.set_value();
  ASSERT_TRUE(eventually(h, [&] { return !c->IsTrashScanRunning(); })) << "the scan never ended";
  EXPECT_NE(c->GetLastFullScanTime(), 0);
  EXPECT_TRUE(file_exists(h.Path(".sync/Archive/old.txt")));
}

// A folder moved out of a folder that is gone when the move is looked at (as
// after a restart whose database had not yet recorded a rename): the file id
// pairs the new path with the old entry, and the check of that pair finds
// the old parent changed. The new path is looked at all the same: it becomes
// an entry, with what is below it.
TEST(PeriodicScans, AMoveWhoseOldParentIsGoneStillFindsTheNewPlace) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  for (const char* d : {"old", "old/sub", "new"}) ASSERT_EQ(mkdir(h.Path(d).c_str(), 0755), 0);
  write_file(h.Path("old/sub/g"), "a file");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added old", "added old/sub", "added old/sub/g", "added new"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  {
    CoreLock lock;
    c->StopWatching();
  }
  ASSERT_EQ(rename(h.Path("old/sub").c_str(), h.Path("new/sub").c_str()), 0);
  ASSERT_EQ(rmdir(h.Path("old").c_str()), 0);

  {
    CoreLock lock;
    c->StartWatching();
    ASSERT_TRUE(c->OnFsEvent(h.Path("new/sub").c_str(), true));
  }
  for (const char* path : {"new/sub", "new/sub/g"})
    EXPECT_TRUE(eventually(h, [&] {
      SyncFileEntry* e = c->GetEntryByPath(path);
      return e && e->IsCreated() && e->IsDownloaded();
    })) << path;
  CoreLock lock;
  for (const char* path : {"old", "old/sub", "old/sub/g"}) {
    SyncFileEntry* e = c->GetEntryByPath(path);
    EXPECT_TRUE(e && !e->IsCreated()) << path;
  }
}

// A scan hands a folder's names to their checks several at a time, and
// checks of unrelated paths run beside each other: with the disk I/O thread
// held after the listing, every name of the folder is under way at once.
// Each still becomes an entry, with what is below it.
TEST(PeriodicScans, AFoldersNamesAreLookedAtSeveralAtATime) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  {
    CoreLock lock;
    c->StopWatching();
  }
  for (const char* f : {"a", "b", "c"}) write_file(h.Path(f), f);
  ASSERT_EQ(mkdir(h.Path("d").c_str(), 0755), 0);
  write_file(h.Path("d/x"), "below");

  std::promise<void> release_first, release_second;
  auto* first = new DiskGate(release_first.get_future().share());
  std::future<void> first_entered = first->entered.get_future();
  DiskIO::AddJob(first);
  ASSERT_EQ(first_entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    CoreLock lock;
    c->StartPeriodicScan();
  }
  // The root's listing waits behind the first gate, the second behind it.
  EXPECT_TRUE(eventually(
      h, [&] { return c->GetCurrentJob() && std::string(c->GetCurrentJob()->GetName()) == "ScanFolderJob"; }));
  auto* second = new DiskGate(release_second.get_future().share());
  std::future<void> second_entered = second->entered.get_future();
  DiskIO::AddJob(second);
  release_first.set_value();
  EXPECT_EQ(second_entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(eventually(h, [&] { return c->RunningJobs() == 4; })) << "checks of a, b, c and d at once";
  release_second.set_value();
  for (const char* path : {"a", "b", "c", "d", "d/x"})
    EXPECT_TRUE(eventually(h, [&] {
      SyncFileEntry* e = c->GetEntryByPath(path);
      return e && e->IsCreated() && e->IsDownloaded();
    })) << path;
}
