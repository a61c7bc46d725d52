// Conflict names on disk: how they are made, which names count as taken (by
// another entry or by an object on disk), and how a rescan gives an entry its
// own name back once nothing holds it any more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "files/FixConflictNameJob.h"
#include "files/SyncFilesController.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"

using controller_test::eventually;
using controller_test::Harness;

TEST(ConflictNames, StemThenConflictAndNumberThenExtension) {
  auto c = SyncFilesController::Create(0);
  const std::string long_stem(300, 'n');
  struct Case {
    std::string name;
    int n;
    std::string want;
  } cases[] = {
      {"report.txt", 0, "report.Conflict.txt"},
      {"report.txt", 1, "report.Conflict1.txt"},
      {"README", 0, "README.Conflict"},
      {"README", 1, "README.Conflict1"},
      {".profile", 0, ".Conflict.profile"},
      {"a.tar.gz", 2, "a.tar.Conflict2.gz"},
      {long_stem + ".txt", 2, std::string(245 - 14, 'n') + ".Conflict2.txt"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(std::string(c->MakeConflictName(qstring(k.name.c_str()), k.n, true).c_str()), k.want) << k.name;
}

TEST(ConflictNames, ANameTakenByAnEntryOrAnObjectOnDiskGivesTheNextConflictName) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("report.txt"), "local report");
  write_file(h.Path("README"), "local readme");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added report.txt", "added README"}));

  // Versions of the same names from a peer, not yet in the tree.
  auto arriving = [&](const char* name) {
    entry_test::PlainEntry e;
    e.path = {name};
    BencEntity dict = e.Dict();
    return std::make_unique<SyncFileEntry>(*h.key, qstring(h.root.c_str()), dict, false);
  };
  auto report = arriving("report.txt");
  auto readme = arriving("README");
  CoreLock lock;
  c->SetConflictName(report.get());
  EXPECT_EQ(std::string(report->GetNameOnDisk().c_str()), "report.Conflict.txt");
  c->SetConflictName(readme.get());
  EXPECT_EQ(std::string(readme->GetNameOnDisk().c_str()), "README.Conflict");

  // An object nobody indexed holds the first conflict name too.
  write_file(h.Path("report.Conflict.txt"), "someone's");
  c->SetConflictName(report.get());
  EXPECT_EQ(std::string(report->GetNameOnDisk().c_str()), "report.Conflict1.txt");
}

TEST(ConflictNames, ARescanGivesAnEntryItsOwnNameBackOnceNothingHoldsIt) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("a.txt"), "content");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added a.txt"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));

  // The entry is shown under its conflict name; the clash has gone since.
  SyncFileEntry* e;
  {
    CoreLock lock;
    c->StopWatching();
    e = c->GetEntryByPath("a.txt");
    ASSERT_EQ(rename(h.Path("a.txt").c_str(), h.Path("a.Conflict.txt").c_str()), 0);
    e->SetNameOnDisk("a.Conflict.txt");
  }
  LogCapture log;
  c->StartPeriodicScan();
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() != 0 && !e->GetStoredNameOnDisk(); }));
  EXPECT_EQ(read_file(h.Path("a.txt")), "content");
  EXPECT_EQ(ModeOf(h.Path("a.Conflict.txt")), -1);
  EXPECT_EQ(log.Count("Will try to fix conflict name for entry \"" + h.Path("a.Conflict.txt") + "\""), 1);
  EXPECT_EQ(log.Count("Conflict name for entry \"a.txt\" has been fixed"), 1);
  EXPECT_EQ(h.folder.CountOf("removed a.txt"), 0);

  // A second job for the same entry finds nothing to do.
  {
    CoreLock lock;
    c->QueueJob(new FixConflictNameJob(e));
  }
  h.Barrier();
  EXPECT_EQ(log.Count("cancel fix conflict name for entry \"a.txt\" - was fixed already"), 1);
}
