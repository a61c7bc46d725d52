// A files controller over a real folder: new files and folders become
// entries with the right paths and hashes, a restart reloads the same tree
// without hashing again, moves are renames (or removals and new entries when
// the file changed or left) that carry the time they were made, unreadable
// files are flagged and cleared, files and folders this device may not read
// are skipped once, a file replaced with the same size and time is hashed
// again, the identity file guards the folder, lost events lead to a rescan
// that finds every change, the system's own writes change nothing, the
// versions made right before a kill survive it, and so do the pieces a
// download held but those of its last seconds, entries stay dirty until
// their rows are committed, and a reload writes back only
// the records it repaired and asks for a state save when the root moved.
#include "files/SyncFilesController.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "files/FilesControllerStrategy.h"
#include "files/SyncDb.h"
#include "files/SyncTorrentCreator.h"
#include "foundation/Clock.h"
#include "foundation/hashes.h"
#include "runtime/StateSaveRequest.h"
#include "tests/common/fs_support.h"
#include "tests/common/log_capture.h"
#include "tests/files/controller_support.h"
#include "tests/files/faulty_vfs_support.h"

using controller_test::database_as_of_now;
using controller_test::DatabaseFiles;
using controller_test::eventually;
using controller_test::Harness;
using controller_test::put_back;

namespace {

// The content hash of a file of a plain folder: SHA-1 over the pieces' SHA-1s.
std::string content_hash(const std::string& bytes) {
  size_t piece = static_cast<size_t>(SyncTorrentCreator::PieceSizeFor(static_cast<int64_t>(bytes.size())));
  std::string pieces;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    SHA1Hasher h;
    h.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    pieces.append(reinterpret_cast<const char*>(h.finish()), 20);
  }
  SHA1Hasher all;
  all.update(pieces.data(), pieces.size());
  return std::string(reinterpret_cast<const char*>(all.finish()), 20);
}

SyncFileEntry* entry_at(SyncFilesController* c, const char* path) {
  CoreLock lock;
  return c->GetEntryByPath(path);
}

}  // namespace

TEST(FilesController, IndexesAFolderAndReloadsItsTreeWithoutHashingAgain) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  const std::string big(100000, 'q');  // four pieces of 32 KiB
  write_file(h.Path("a.txt"), "alpha");
  write_file(h.Path("b.txt"), big);
  ASSERT_EQ(mkdir(h.Path("sub").c_str(), 0755), 0);
  write_file(h.Path("sub/c.txt"), "gamma");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added a.txt", "added b.txt", "added sub", "added sub/c.txt"}));

  struct Want {
    const char* path;
    int type;
    std::string content;
  } wants[] = {{"a.txt", SyncFileEntry::kFile, "alpha"},
               {"b.txt", SyncFileEntry::kFile, big},
               {"sub", SyncFileEntry::kFolder, ""},
               {"sub/c.txt", SyncFileEntry::kFile, "gamma"}};
  uint8_t tree_hash[20];
  {
    CoreLock lock;
    for (const Want& w : wants) {
      SyncFileEntry* e = c->GetEntryByPath(w.path);
      ASSERT_NE(e, nullptr) << w.path;
      EXPECT_EQ(e->GetType(), w.type) << w.path;
      EXPECT_TRUE(e->IsCreated() && e->IsDownloaded()) << w.path;
      EXPECT_EQ(std::string(e->GetPath().c_str()), h.Path(w.path));
      if (w.type == SyncFileEntry::kFile) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->GetFileHash()), 20), content_hash(w.content)) << w.path;
        EXPECT_EQ(e->GetSize(), w.content.size());
      }
    }
    memcpy(tree_hash, c->GetTree()->GetTreeHash(), 20);
  }

  // The rows in the database, read once the controller has closed it.
  BencEntity settings = h.SavedSettings(c.get());
  std::string db_path = c->GetDatabasePath().c_str();
  h.Drop(c);
  {
    SyncDb db(db_path.c_str());
    int rows = 0;
    for (SyncDb::RowIterator it = db.ForEachFile(); !it.AtEnd(); it.Next()) rows++;
    EXPECT_EQ(rows, 4);
  }

  // A restart: the same tree hash, and a full scan finds nothing to hash.
  LogCapture log;
  h.folder.Clear();
  auto again = h.Reload(settings);
  {
    CoreLock lock;
    EXPECT_EQ(memcmp(again->GetTree()->GetTreeHash(), tree_hash, 20), 0);
  }
  again->StartPeriodicScan();
  ASSERT_TRUE(eventually(h, [&] { return again->GetLastFullScanTime() != 0; }));
  EXPECT_EQ(log.Count("tf completed for"), 0);
  EXPECT_TRUE(h.folder.Calls().empty()) << h.folder.Calls().front();
  CoreLock lock;
  EXPECT_EQ(memcmp(again->GetTree()->GetTreeHash(), tree_hash, 20), 0);
}

// A process killed right after it indexed a file (before its batch of
// changes was due) comes back with that file's version as it was made: the
// start-up scan finds the file unchanged, and the version keeps its owner
// time. A new owner time would make the same file a new version for every
// peer, and a peer's download of it start again.
TEST(FilesController, AFileIndexedRightBeforeAKillKeepsItsOwnerTime) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  // The first change is written at once and starts the batches' clock; the
  // next one comes within the seconds a batch would wait.
  write_file(h.Path("first.txt"), "first");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added first.txt"}));
  h.Idle(c.get());
  write_file(h.Path("big.bin"), std::string(100000, 'b'));
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added big.bin"}));
  h.Idle(c.get());

  DatabaseFiles left;
  int64_t otime = 0;
  {
    CoreLock lock;
    SyncFileEntry* e = c->GetEntryByPath("big.bin");
    ASSERT_NE(e, nullptr);
    otime = e->GetOTime();
    left = database_as_of_now(c.get());
  }
  BencEntity settings = h.SavedSettings(c.get());
  h.Drop(c);
  put_back(left);

  LogCapture log;
  auto again = h.Reload(settings);
  again->StartPeriodicScan();
  ASSERT_TRUE(eventually(h, [&] { return again->GetLastFullScanTime() != 0; }));
  EXPECT_EQ(log.Count("tf completed for \"" + h.Path("big.bin") + "\""), 0);
  CoreLock lock;
  SyncFileEntry* e = again->GetEntryByPath("big.bin");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetOTime(), otime);
}

// Renames and removals made right before a kill (before their batch of
// changes was due) come back as they were made: peers may have heard of
// each of those versions. A rename the start forgot would leave the renamed
// file unknown here, and a file moved into a renamed folder and then removed
// would come back from peers as this device's own version. The start-up
// scan then finds nothing to change.
TEST(FilesController, RenamesAndRemovalsRightBeforeAKillAreKeptAsMade) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  ASSERT_EQ(mkdir(h.Path("d").c_str(), 0755), 0);
  write_file(h.Path("d/a"), "content of a");
  write_file(h.Path("f"), "content of f");
  write_file(h.Path("g"), "content of g");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added d", "added d/a", "added f", "added g"}));
  h.Idle(c.get());

  using Version = std::pair<int, int64_t>;  // state, owner time
  const std::vector<std::string> paths = {"d", "d/a", "e", "e/a", "f", "e/f", "g"};
  auto versions = [&](SyncFilesController* of) {
    CoreLock lock;
    std::map<std::string, Version> out;
    for (const std::string& path : paths)
      if (SyncFileEntry* e = of->GetEntryByPath(path.c_str())) out[path] = {e->GetState(), e->GetOTime()};
    return out;
  };
  std::map<std::string, Version> made;
  DatabaseFiles left;
  {
    // Everything so far is stored, and the clock moves only the second the
    // watcher's changes take each to fall due: no batch of changes falls
    // due before the kill.
    {
      CoreLock lock;
      c->SaveChangedEntries(true);
    }
    FakeClock clock;
    auto settle = [&](const std::vector<std::string>& calls) {
      h.Settle();
      for (int second = 0; second < 2 && !h.folder.WaitFor(calls, 0); second++) {
        clock.advance_seconds(1);
        h.Barrier();  // the turn that ticks with the new second
        h.Idle(c.get());
      }
      ASSERT_TRUE(h.folder.WaitFor(calls, 0));
    };
    ASSERT_EQ(rename(h.Path("d").c_str(), h.Path("e").c_str()), 0);
    ASSERT_EQ(rename(h.Path("f").c_str(), h.Path("e/f").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(settle({"renamed e <- d", "renamed e/a <- d/a", "renamed e/f <- f"}));
    ASSERT_EQ(unlink(h.Path("e/f").c_str()), 0);
    ASSERT_EQ(unlink(h.Path("g").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(settle({"removed e/f", "removed g"}));
    made = versions(c.get());
    ASSERT_EQ(made.size(), paths.size());
    for (const char* path : {"d", "d/a", "f", "e/f", "g"}) EXPECT_EQ(made[path].first, SyncFileEntry::kDeleted) << path;
    for (const char* path : {"e", "e/a"}) EXPECT_EQ(made[path].first, SyncFileEntry::kCreated) << path;

    CoreLock lock;
    left = database_as_of_now(c.get());
  }
  BencEntity settings = h.SavedSettings(c.get());
  h.Drop(c);
  put_back(left);

  h.folder.Clear();
  auto again = h.Reload(settings);
  EXPECT_EQ(versions(again.get()), made);
  again->StartPeriodicScan();
  ASSERT_TRUE(eventually(h, [&] { return again->GetLastFullScanTime() != 0; }));
  h.Idle(again.get());
  EXPECT_EQ(versions(again.get()), made);
  EXPECT_TRUE(h.folder.Calls().empty()) << h.folder.Calls().front();
}

// The pieces a download holds are stored within seconds, with no other
// change to carry them: a process killed in the middle of a download comes
// back with all it held but the pieces of its last seconds, and the
// start-up scan leaves them and the download's partial file as they were.
// Otherwise the download would trust the older record of them and fetch
// the rest again, or, for a new version of a file held here, delete its
// temporary file and begin again. The download runs as the folder's
// downloads update an entry, once a second; the clock moves only with it.
TEST(FilesController, PiecesHeldRightBeforeAKillAreKeptButThoseOfTheLastSeconds) {
  constexpr int kPieces = 64;  // of 32 KiB
  constexpr int kPerSecond = 2;
  constexpr int kSeconds = 23;  // of download before the kill
  struct Row {
    const char* name;
    bool older_version_here;
  } rows[] = {{"a file new here", false}, {"a new version of a file held here", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    entry_test::ThisDevice device;
    Harness h;
    h.Start();
    auto c = h.MakeNew();
    if (row.older_version_here) {
      write_file(h.Path("big.bin"), "the version this device had");
      h.Flush();
      ASSERT_TRUE(h.folder.WaitFor({"added big.bin"}));
      h.Idle(c.get());
    }
    entry_test::PlainEntry p;
    p.path = {"big.bin"};
    p.time = 1900000000;
    p.size = int64_t{kPieces} * 32768;
    p.pieces = kPieces;
    h.FromPeer(c.get(), {p});

    // Where the download writes: the suffix file, or the temporary file
    // beside the older version.
    std::string partial;
    {
      CoreLock lock;
      SyncFileEntry* e = c->GetEntryByPath("big.bin");
      ASSERT_NE(e, nullptr);
      ASSERT_FALSE(e->IsDownloaded());
      partial = (row.older_version_here ? e->GetTempPath() : e->GetPlaceholderFilePath()).c_str();
      c->SaveChangedEntries(true);
    }
    write_file(partial, "pieces of the download");

    std::vector<uint64_t> held_after(kSeconds + 1, 0);  // by second
    DatabaseFiles left;
    {
      FakeClock clock;
      std::vector<uint8_t> bits(kPieces / 8, 0);
      for (int second = 1; second <= kSeconds; second++) {
        const uint64_t held = static_cast<uint64_t>(second * kPerSecond);
        for (uint64_t i = 0; i < held; i++) bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        {
          CoreLock lock;
          SyncFileEntry* e = c->GetEntryByPath("big.bin");
          ASSERT_NE(e, nullptr);
          ASSERT_TRUE(e->UpdateHavePieces(held, bits.data(), bits.size()));
        }
        held_after[second] = held;
        clock.advance_seconds(1);
        h.Barrier();  // the turn that ticks with the new second
      }
      CoreLock lock;
      left = database_as_of_now(c.get());
    }
    BencEntity settings = h.SavedSettings(c.get());
    h.Drop(c);
    put_back(left);

    // Stored: at least what was held 1 + the floor between saves before the
    // kill, and nothing that was not held.
    const uint64_t at_least = held_after[kSeconds - 1 - SyncFilesController::kSaveIntervalSeconds];
    auto recorded = [&](SyncFilesController* of) {
      CoreLock lock;
      SyncFileEntry* e = of->GetEntryByPath("big.bin");
      if (!e) return std::string("no entry");
      const Vector<uint8_t>& bits = e->GetHaveBitfield();
      uint64_t set = 0, first = 0;
      for (int64_t i = 0; i < bits.size(); i++)
        for (int b = 0; b < 8; b++) set += (bits[i] >> b) & 1;
      while (first < set && (bits[static_cast<int64_t>(first / 8)] & (0x80 >> (first % 8)))) first++;
      if (e->GetHaveCount() < at_least || e->GetHaveCount() > held_after[kSeconds] || set != e->GetHaveCount() ||
          first != set)
        return "recorded " + std::to_string(e->GetHaveCount()) + " pieces (" + std::to_string(set) + " bits, " +
               std::to_string(first) + " from the first) of " + std::to_string(held_after[kSeconds]) + " held";
      return std::string("kept");
    };
    auto again = h.Reload(settings);
    EXPECT_EQ(recorded(again.get()), "kept");
    again->StartPeriodicScan();
    ASSERT_TRUE(eventually(h, [&] { return again->GetLastFullScanTime() != 0; }));
    h.Idle(again.get());
    EXPECT_EQ(recorded(again.get()), "kept") << "after the start-up scan";
    EXPECT_EQ(read_file(partial, "<none>"), "pieces of the download");
    if (row.older_version_here) {
      EXPECT_EQ(read_file(h.Path("big.bin"), "<none>"), "the version this device had");
    }
  }
}

TEST(FilesController, MovesBecomeRenamesUnlessTheFileChangedOrLeft) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  ASSERT_EQ(mkdir((h.dir / "outside").c_str(), 0755), 0);
  for (const char* name : {"a", "c", "e"}) write_file(h.Path(name), std::string("content of ") + name);
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added a", "added c", "added e"}));
  FileId a_id = entry_at(c.get(), "a")->GetFileId();
  ASSERT_TRUE(a_id.IsValid());

  LogCapture log;
  ASSERT_EQ(rename(h.Path("a").c_str(), h.Path("b").c_str()), 0);
  write_file(h.Path("c"), "edited before it was looked at");
  ASSERT_EQ(rename(h.Path("c").c_str(), h.Path("d").c_str()), 0);
  ASSERT_EQ(rename(h.Path("e").c_str(), (h.dir / "outside/e").c_str()), 0);
  h.Settle();
  ASSERT_TRUE(h.folder.WaitFor({"renamed b <- a", "removed c", "added d", "removed e"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));

  CoreLock lock;
  SyncFileEntry* b = c->GetEntryByPath("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetFileId(), a_id);
  EXPECT_EQ(c->FindFileIdHolder(a_id), b);
  EXPECT_EQ(c->GetEntryByPath("a")->GetState(), SyncFileEntry::kDeleted);
  EXPECT_EQ(h.folder.CountOf("renamed b <- a"), 1);
  EXPECT_EQ(h.folder.CountOf("added b"), 0);
  EXPECT_EQ(log.Count("looks like entry \"" + h.Path("c") + "\" was renamed to \"" + h.Path("d") +
                      "\", but has been changed since last known state, considering as remove and update"),
            1);
  EXPECT_EQ(c->GetEntryByPath("e")->GetState(), SyncFileEntry::kDeleted);
}

// A rename found long after it was made, as a start finds one the database
// lost to a kill, carries the time it was made, on the new path and on the
// removal of the old one: a change a peer made meanwhile is newer and wins.
TEST(FilesController, ARenameFoundLateCarriesTheTimeItWasMade) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("a"), "content of a");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added a"}));
  const int64_t made = seconds_clock();
  ASSERT_EQ(rename(h.Path("a").c_str(), h.Path("b").c_str()), 0);
  FakeClock clock;
  clock.advance_seconds(600);
  h.Settle();
  // The scanner hands pending paths over at a seconds tick. With the clock
  // frozen, the tick of the jump may have run before the events were
  // pending, and no other comes by itself: one second more, and a turn of
  // the sync thread that sees it, give the tick after them.
  clock.advance_seconds(1);
  h.Barrier();
  ASSERT_TRUE(h.folder.WaitFor({"renamed b <- a"}));

  CoreLock lock;
  for (const char* path : {"a", "b"}) {
    SyncFileEntry* e = c->GetEntryByPath(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_GE(e->GetTime(), made) << path;
    EXPECT_LT(e->GetTime(), made + 60) << path;
  }
  EXPECT_EQ(c->GetEntryByPath("a")->GetState(), SyncFileEntry::kDeleted);
}

TEST(FilesController, AnUnreadableFileIsFlaggedOnceAndClearedOnce) {
  // Permissions do not stop root: the scenario runs in a child that gave
  // up its privileges (all threads of this process are stopped here).
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    {
      entry_test::ThisDevice device;
      Harness h;
      h.Start();
      auto c = h.MakeNew();
      ASSERT_EQ(mkdir(h.Path("d").c_str(), 0755), 0);
      write_file(h.Path("d/f"), "readable");
      h.Flush();
      EXPECT_TRUE(h.folder.WaitFor({"added d", "added d/f"}));
      write_file(h.Path("d/f"), "changed, then its folder closed");
      chmod(h.Path("d").c_str(), 0600);
      h.Flush();
      EXPECT_TRUE(h.folder.WaitFor({"locked d/f 1"}));
      chmod(h.Path("d").c_str(), 0755);
      write_file(h.Path("d/f"), "readable again");
      h.Flush();
      EXPECT_TRUE(h.folder.WaitFor({"locked d/f 0", "changed d/f"}));
      EXPECT_EQ(h.folder.CountOf("locked d/f 1"), 1);
      EXPECT_EQ(h.folder.CountOf("locked d/f 0"), 1);
      CoreLock lock;
      EXPECT_EQ(c->GetLockedCount(), 0);
    }
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged scenario failed (see its output above)";
}

// A file this device may not read and a folder it may not list are skipped,
// each said once: no entry (a folder would reach peers empty), no retry of
// its own. A later look changes nothing; a change of their permissions
// brings them in.
TEST(FilesController, UnreadableObjectsAreSkippedOnceAndTakenWhenTheyChange) {
  // Permissions do not stop root: the scenario runs in a child that gave
  // up its privileges (no thread of this process runs yet).
  fflush(nullptr);
  const int code = RunUnprivileged([] {
    {
      entry_test::ThisDevice device;
      Harness h;
      h.Start();
      auto c = h.MakeNew();
      LogCapture log;
      write_file(h.Path("ok.txt"), "readable");
      write_file(h.Path("secret.txt"), "closed");
      chmod(h.Path("secret.txt").c_str(), 0);
      mkdir(h.Path("private").c_str(), 0755);
      write_file(h.Path("private/inner.txt"), "inside");
      chmod(h.Path("private").c_str(), 0);
      h.Flush();
      const std::string skipped_file = "skipping \"" + h.Path("secret.txt") + "\"";
      const std::string skipped_folder = "skipping \"" + h.Path("private") + "\"";
      EXPECT_TRUE(h.folder.WaitFor({"added ok.txt"}));
      EXPECT_TRUE(eventually(h, [&] { return log.Count(skipped_file) == 1 && log.Count(skipped_folder) == 1; }))
          << log.Text();
      h.Idle(c.get());
      // Looked at again (as a scan does): nothing new is said or made. (The
      // watcher may or may not have reported the file inside the folder
      // before the folder was closed; that report alone asks for its parent.)
      const int reposts = log.Count("repost fs event");
      for (const char* name : {"secret.txt", "private"}) {
        CoreLock lock;
        c->OnFsEvent(qstring(h.Path(name).c_str()), false);
      }
      h.Idle(c.get());
      EXPECT_EQ(log.Count(skipped_file), 1);
      EXPECT_EQ(log.Count(skipped_folder), 1);
      EXPECT_EQ(log.Count("repost fs event"), reposts) << log.Text();
      EXPECT_EQ(h.folder.CountOf("added secret.txt"), 0);
      EXPECT_EQ(h.folder.CountOf("added private"), 0);

      chmod(h.Path("secret.txt").c_str(), 0644);
      chmod(h.Path("private").c_str(), 0755);
      h.Flush();
      EXPECT_TRUE(h.folder.WaitFor({"added secret.txt", "added private", "added private/inner.txt"}));
    }
    fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(code, 0) << "the unprivileged scenario failed (see its output above)";
}

TEST(FilesController, TheIdentityFileStopsAndResumesWatchingWithOneReportEach) {
  entry_test::ThisDevice device;
  FakeClock clock;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  std::string id_path = h.Path(".sync/ID");
  std::string id = read_file(id_path);
  ASSERT_FALSE(id.empty());
  SyncFolderNotify& watcher = SyncFolderScanner::ExistingInstance()->GetWatcher();
  ASSERT_EQ(watcher.GetPaths().size(), 1u);

  auto seconds = [&](int n) {
    clock.advance_seconds(n);
    h.Barrier();
  };
  ASSERT_EQ(unlink(id_path.c_str()), 0);
  seconds(7);
  seconds(7);
  EXPECT_EQ(h.folder.CountOf("error 103"), 1);
  EXPECT_TRUE(watcher.GetPaths().empty());
  {
    CoreLock lock;
    EXPECT_EQ(c->GetErrorCode(), 103);
    EXPECT_FALSE(c->OnFsEvent(h.Path("x").c_str(), true));
  }
  write_file(id_path, id);
  seconds(7);
  seconds(7);
  EXPECT_EQ(h.folder.CountOf("error 0"), 1);
  EXPECT_EQ(h.folder.CountOf("error 103"), 1);
  EXPECT_EQ(watcher.GetPaths().size(), 1u);
  CoreLock lock;
  EXPECT_EQ(c->GetErrorCode(), 0);
}

TEST(FilesController, LostEventsLeadToARescanThatFindsEveryChange) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("kept"), "kept");
  write_file(h.Path("edited"), "first");
  write_file(h.Path("deleted"), "soon gone");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added kept", "added edited", "added deleted"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  h.folder.Clear();

  FsEventStream* stream = SyncFolderScanner::ExistingInstance()->GetWatcher().stream();
  stream->SetPausedForTest(true);
  write_file(h.Path("new"), "new");
  write_file(h.Path("edited"), "second, longer");
  ASSERT_EQ(unlink(h.Path("deleted").c_str()), 0);
  stream->ForceOverflowForTest();
  stream->SetPausedForTest(false);
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added new", "changed edited", "removed deleted"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetLastFullScanTime() != 0; }));
  EXPECT_EQ(h.folder.CountOf("changed kept"), 0);
}

TEST(FilesController, TheSystemsOwnWritesAreFoundUnchanged) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("f"), "content");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added f"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));

  // What a finished download does to the file it wrote: times and modes
  // from the entry; the event comes back like the user's own.
  LogCapture log;
  h.folder.Clear();
  {
    CoreLock lock;
    SyncFileEntry* e = c->GetEntryByPath("f");
    ASSERT_TRUE(e->WriteAttributesToDisk(e->GetPath().c_str(), true));
  }
  h.Flush();
  SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance();
  ASSERT_TRUE(eventually(h, [&] {
    SyncFolderScanner::PendingRecord r;
    return scanner->GetRecord(h.Path("f").c_str(), &r) && r.dispatched_at != 0 && c->GetRunningScanJobs() == 0;
  }));
  EXPECT_TRUE(h.folder.Calls().empty());
  EXPECT_EQ(log.Count("tf completed for"), 0);
}

// A file replaced by another of the same size within the same second (or
// copied in with its time kept) matches the entry's size and time; its new
// file id is what tells it apart, and its content is hashed again.
TEST(FilesController, AFileReplacedWithTheSameSizeAndTimeIsHashedAgain) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  ASSERT_EQ(mkdir((h.dir / "outside").c_str(), 0755), 0);
  write_file(h.Path("f"), "version 1");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added f"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  struct stat was;
  ASSERT_EQ(stat(h.Path("f").c_str(), &was), 0);

  h.folder.Clear();
  const std::string staged = h.dir / "outside/f";
  write_file(staged, "version 2");
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
  ASSERT_EQ(rename(staged.c_str(), h.Path("f").c_str()), 0);
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"changed f"}));
  CoreLock lock;
  SyncFileEntry* e = c->GetEntryByPath("f");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->GetFileHash()), 20), content_hash("version 2"));
}

TEST(FilesController, EntriesStayDirtyUntilTheirRowsAreCommitted) {
  entry_test::ThisDevice device;
  FakeClock clock;
  FaultyVfs vfs;
  Harness h;
  SyncFolderScanner::CreateInstance(qstring(h.storage.c_str()), false);
  auto c = h.MakeNew();
  CoreLock lock;
  vfs.FailWrites(SQLITE_IOERR_WRITE);
  for (const char* name : {"x", "y"}) {
    PathVector path = entry_test::path_of({name});
    SyncFileEntry e(*h.key, path, qstring(h.root.c_str()), SyncFileEntry::kEmpty);
    ASSERT_NE(c->GetStrategy()->AddLocalEntry(&e), nullptr);
  }
  ASSERT_GT(c->GetPendingChanges(), 0u);
  auto dirty = [&] {
    int n = 0;
    for (const char* name : {"x", "y"}) n += c->GetEntryByPath(name)->HasFlag(SyncFileEntry::kDirty) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(dirty(), 2);
  c->SaveChangedEntries(true);
  EXPECT_EQ(dirty(), 2);
  EXPECT_GT(c->GetPendingChanges(), 0u);
  // Writes work again: the next unforced save (the seconds tick's) retries.
  vfs.FailWrites(0);
  clock.advance_seconds(SyncFilesController::kSaveIntervalSeconds);
  c->SaveChangedEntries(false);
  EXPECT_EQ(dirty(), 0);
  EXPECT_EQ(c->GetPendingChanges(), 0u);
  std::string db_path = c->GetDatabasePath().c_str();
  c->Shutdown();
  h.controllers.clear();
  c.reset();
  SyncDb db(db_path.c_str());
  int rows = 0;
  for (SyncDb::RowIterator it = db.ForEachFile(); !it.AtEnd(); it.Next()) rows++;
  EXPECT_EQ(rows, 2);
}

TEST(FilesController, LoadingWritesBackWhatItRepairedAndAsksToSaveTheStateOfAMovedRoot) {
  entry_test::ThisDevice device;
  Harness h;
  h.Start();
  auto c = h.MakeNew();
  write_file(h.Path("a.txt"), "alpha");
  write_file(h.Path("b.txt"), "beta");
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added a.txt", "added b.txt"}));
  ASSERT_TRUE(eventually(h, [&] { return c->GetRunningScanJobs() == 0; }));
  {
    // A record of b whose placeholder version lacks its time: the reader
    // empties it, and the row must then be written again.
    CoreLock lock;
    c->GetEntryByPath("b.txt")->SetPlaceholderInfo(PlaceholderVersionInfo(1, -1, 5, nullptr));
    c->SaveChangedEntries(true);
  }
  BencEntity settings = h.SavedSettings(c.get());
  h.Drop(c);
  TakeStateSaveRequest();

  struct Case {
    const char* name;
    bool moved_root;  // the stored root identity is not the folder's
  } cases[] = {{"same root", false}, {"root moved to another volume", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.moved_root) {
      const int64_t low = settings.get_int64("id_low", 0);
      settings.erase("id_low");
      settings.set_int64("id_low", low + 1);
    }
    auto again = h.Reload(settings);
    EXPECT_EQ(TakeStateSaveRequest(), k.moved_root);
    CoreLock lock;
    SyncFileEntry* a = again->GetEntryByPath("a.txt");
    SyncFileEntry* b = again->GetEntryByPath("b.txt");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->HasFlag(SyncFileEntry::kDirty));
    if (k.moved_root) {
      // Written back by the first run: nothing left to repair.
      EXPECT_FALSE(b->HasFlag(SyncFileEntry::kDirty));
      EXPECT_EQ(b->GetPlaceholderInfo().type, 0);
    } else {
      EXPECT_TRUE(b->HasFlag(SyncFileEntry::kDirty));
      again->SaveChangedEntries(true);
      EXPECT_FALSE(b->HasFlag(SyncFileEntry::kDirty));
    }
    lock.Unlock();
    h.Drop(again);
  }
}
