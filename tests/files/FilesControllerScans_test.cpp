// Periodic scans of one folder: one at a time, followed by the archive scan,
// which sets the last full scan time; what changed while the folder was not
// watched is found; the first-scan flag follows the rescan interval.
#include <gtest/gtest.h>
#include <unistd.h>

#include "files/SyncFilesController.h"
#include "runtime/settings.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"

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
  for (const char* line : {"started periodic scan for", "finished periodic scan for", "started trash scan for",
                           "finished trash scan for"})
    EXPECT_EQ(log.Count(line), 1) << line;
  EXPECT_FALSE(c->IsFirstPeriodicScanPending());
  EXPECT_FALSE(c->IsPeriodicScanRunning() || c->IsTrashScanRunning());

  // Without periodic scans no first scan is awaited.
  g_settings.folder_rescan_interval = 0;
  CoreLock lock;
  c->InitScanFlags(false);
  EXPECT_FALSE(c->IsFirstPeriodicScanPending());
}
