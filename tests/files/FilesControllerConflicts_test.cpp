// Conflict names on disk: how they are made, which names count as taken (by
// another entry or by an object on disk, never by the entry's own versions,
// also while a kill left the entry marked with a file-system error), and how
// a rescan gives an entry its own name back once nothing holds it any more,
// or once the name holds only that same version again; entries applied
// beside each other never share a name on disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <future>
#include <string>

#include "files/FixConflictNameJob.h"
#include "files/SyncFilesController.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"

using controller_test::DiskGate;
using controller_test::eventually;
using controller_test::Harness;

namespace {

// The names in the folder that hold ".Conflict".
std::vector<std::string> conflict_names(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (strstr(e->d_name, ".Conflict")) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

}  // namespace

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

// A file whose newer version is being fetched: the object under its name is
// its own while it is the version the entry recorded there, or the new
// version already put in place by a download whose completion was lost; only
// something else (the user's edit) sends the download to a conflict name,
// and under that name nothing of the entry is recorded, so its absence there
// is no removal.
TEST(ConflictNames, AFileBeingReplacedKeepsItsNameOverItsOwnVersions) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("report.txt"), "the report as it was");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added report.txt"}));
  h.Idle(c.get());

  entry_test::PlainEntry newer;
  newer.path = {"report.txt"};
  newer.time = 1900000000;
  newer.mtime = 1650000000;
  newer.size = 5000;
  newer.pieces = 1;
  h.FromPeer(c.get(), {newer});
  SyncFileEntry* e;
  PlaceholderVersionInfo previous;
  {
    CoreLock lock;
    c->StopWatching();
    e = c->GetEntryByPath("report.txt");
    ASSERT_NE(e, nullptr);
    ASSERT_FALSE(e->IsDownloaded());
    previous = e->GetPlaceholderInfo();
    ASSERT_EQ(previous.type, SyncFileEntry::kFile);
  }
  const std::string as_it_was = read_file(h.Path("report.txt"));
  struct stat before;
  ASSERT_EQ(stat(h.Path("report.txt").c_str(), &before), 0);

  struct Case {
    const char* what;
    std::string bytes;
    time_t mtime;  // 0: as written
    const char* name_on_disk;
  } cases[] = {
      {"the version it recorded", as_it_was, before.st_mtime, "report.txt"},
      {"its new version put in place", std::string(5000, 'n'), 1650000000, "report.txt"},
      {"the user's edit", "edited here meanwhile", 0, "report.Conflict.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    write_file(h.Path("report.txt"), k.bytes);
    if (k.mtime) {
      struct timeval times[2] = {{k.mtime, 0}, {k.mtime, 0}};
      ASSERT_EQ(utimes(h.Path("report.txt").c_str(), times), 0);
    }
    CoreLock lock;
    e->ClearNameOnDisk();
    e->SetPlaceholderInfo(previous);
    c->SetConflictName(e);
    EXPECT_EQ(std::string(e->GetNameOnDisk().c_str()), k.name_on_disk);
  }

  // The conflict name holds nothing yet: looking at it records no removal.
  {
    CoreLock lock;
    EXPECT_TRUE(e->GetPlaceholderInfo().IsEmpty());
    EXPECT_TRUE(c->OnFsEvent(qstring(h.Path("report.Conflict.txt").c_str()), false));
  }
  h.Idle(c.get());
  EXPECT_EQ(h.folder.CountOf("removed report.txt"), 0);
  CoreLock lock;
  EXPECT_TRUE(e->IsCreated());
}

// The state a kill leaves behind in the middle of an entry's job: the entry
// is marked with a file-system error (so it counts as not on disk) and
// records no earlier version, while the object at its name is the one the
// job put there, or the one this device indexed. Its job, run again, finds
// its own object: no conflict name, no copy beside it.
TEST(ConflictNames, AnEntrysOwnObjectIsNoConflictWhileTheEntryIsMarkedWithAFileSystemError) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("made here, empty"), "");
  write_file(h.Path("made here.txt"), "content made here");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added made here, empty", "added made here.txt"}));
  // A peer's empty file (a file of size 0 on the wire) and link.
  std::vector<std::unique_ptr<SyncFileEntry>> in;
  for (const auto& [name, type] : {std::pair<const char*, int>{"empty from the peer", SyncFileEntry::kFile},
                                   {"link from the peer", SyncFileEntry::kSymlink}}) {
    entry_test::PlainEntry p;
    p.path = {name};
    p.type = type;
    p.size = 0;
    p.mtime = 1650000000;
    BencEntity dict = p.Dict();
    dict.set_int64("mtime", p.mtime);
    in.push_back(std::make_unique<SyncFileEntry>(*h.key, qstring(h.root.c_str()), dict, false));
  }
  {
    CoreLock lock;
    c->OnFilesFromRemote(in, 0, SockAddr());
  }
  h.Idle(c.get());

  const char* const names[] = {"empty from the peer", "link from the peer", "made here, empty", "made here.txt"};
  {
    CoreLock lock;
    for (const char* name : names) {
      SyncFileEntry* e = c->GetEntryByPath(name);
      ASSERT_TRUE(e && e->IsDownloaded()) << name;
      ASSERT_TRUE(e->GetPlaceholderInfo().IsEmpty()) << name;
      e->SetFlag(SyncFileEntry::kFsError | SyncFileEntry::kDirty, true);
    }
    c->QueueFsErrorEntries();
  }
  h.Idle(c.get());

  CoreLock lock;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    SyncFileEntry* e = c->GetEntryByPath(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->GetNameOnDisk().c_str()), name);
    EXPECT_FALSE(e->HasFlag(SyncFileEntry::kFsError));
    EXPECT_TRUE(e->IsDownloaded());
    EXPECT_EQ(h.folder.CountOf(std::string("conflict ") + name), 0);
  }
  EXPECT_EQ(conflict_names(h.root), std::vector<std::string>());
}

// A copy under a conflict name whose own name holds that very version again
// (an empty file of the same time, a link to the same target: what a job run
// again after the process ended left beside the object it had put there):
// the rename back finds the name taken, and the copy takes its place instead
// of staying beside it for good. A name holding anything else keeps it, and
// the copy keeps its conflict name.
TEST(ConflictNames, AConflictCopyOfTheVersionAtItsOwnNameTakesThatNameBack) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("empty"), "");
  ASSERT_EQ(symlink("target", h.Path("link").c_str()), 0);
  write_file(h.Path("taken"), "");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added empty", "added link", "added taken"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));

  struct Case {
    const char* name;
    const char* conflict;
    bool back;  // whether the copy gets its own name back
  } cases[] = {{"empty", "empty.Conflict", true}, {"link", "link.Conflict", true}, {"taken", "taken.Conflict", false}};
  {
    CoreLock lock;
    c->StopWatching();
    for (const Case& k : cases) {
      struct stat st;
      ASSERT_EQ(lstat(h.Path(k.name).c_str(), &st), 0);
      ASSERT_EQ(rename(h.Path(k.name).c_str(), h.Path(k.conflict).c_str()), 0);
      c->GetEntryByPath(k.name)->SetNameOnDisk(k.conflict);
      if (std::string(k.name) == "link") {
        ASSERT_EQ(symlink("target", h.Path(k.name).c_str()), 0);
        continue;
      }
      write_file(h.Path(k.name), k.back ? "" : "the user's");
      if (!k.back) continue;
      struct timeval times[2] = {{st.st_mtime, 0}, {st.st_mtime, 0}};
      ASSERT_EQ(utimes(h.Path(k.name).c_str(), times), 0);
    }
  }
  c->StartPeriodicScan();
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() != 0; }));
  h.Idle(c.get());

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoreLock lock;
    SyncFileEntry* e = c->GetEntryByPath(k.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->GetNameOnDisk().c_str()), k.back ? k.name : k.conflict);
    EXPECT_EQ(ModeOf(h.Path(k.conflict)) != -1, !k.back);
  }
  EXPECT_EQ(read_file(h.Path("taken")), "the user's");
  EXPECT_EQ(conflict_names(h.root), std::vector<std::string>{"taken.Conflict"});
}

// A peer's entries of one folder are applied beside each other: with the
// disk I/O thread held, every sibling's job is set up (its name on disk
// chosen) before any of them is made on disk. Two
// folders whose names are cut to the same name on disk still get two names
// (the name one job chose counts as taken before its entry holds it), and
// each is made on disk under its own.
TEST(ConflictNames, EntriesAppliedBesideEachOtherNeverShareANameOnDisk) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  h.Idle(c.get());
  const std::string stem(300, 'L');
  const std::vector<std::vector<std::string>> paths = {{stem + "1"}, {stem + "2"}, {"a"}, {"b"}};
  std::vector<std::unique_ptr<SyncFileEntry>> in;
  for (size_t i = 0; i < paths.size(); i++) {
    entry_test::PlainEntry e;
    e.path = paths[i];
    e.hash = static_cast<uint8_t>(0x10 + i);
    if (i < 2) e.type = SyncFileEntry::kFolder;
    BencEntity dict = e.Dict();
    in.push_back(std::make_unique<SyncFileEntry>(*h.key, qstring(h.root.c_str()), dict, false));
  }
  std::promise<void> release;
  auto* gate = new DiskGate(release.get_future().share());
  std::future<void> entered = gate->entered.get_future();
  DiskIO::AddJob(gate);
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    CoreLock lock;
    c->OnFilesFromRemote(in, 0, SockAddr());
  }
  EXPECT_TRUE(eventually(h, [&] { return c->RunningJobs() > 0 && c->GetWaitingRemote().Size() == 0; }))
      << "all four under way at once";
  release.set_value();
  h.Idle(c.get());

  CoreLock lock;
  std::string names[2];
  for (int i = 0; i < 2; i++) {
    SyncFileEntry* e = c->GetEntryByPath(paths[static_cast<size_t>(i)][0].c_str());
    ASSERT_TRUE(e && e->IsDownloaded()) << i;
    names[i] = e->GetNameOnDisk().c_str();
    EXPECT_LE(names[i].size(), 255u);
    struct stat st;
    EXPECT_TRUE(stat(h.Path(names[i]).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << names[i];
  }
  EXPECT_NE(names[0], names[1]);
}
