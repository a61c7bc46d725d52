// Selective folders with placeholders, read-write and read-only alike unless
// a case says otherwise: entries arrive as a peer sends them, and the files
// the folder held before it became selective were published to it first.
// New remote files become placeholders with their suffix; selecting,
// cancelling, deleting, renaming and replacing placeholders; wrong
// placeholders repaired; removal from this device keeps unscanned edits;
// and a name too long for its suffix fails alone.
#include "files/SelectiveStrategies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "files/FileEntryJob.h"
#include "files/FilesControllerStrategy.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/UsageReports.h"
#include "tests/common/log_capture.h"
#include "tests/files/published_folder.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

using controller_test::eventually;

namespace {

std::map<std::string, int> g_counts;

// The usage counters the strategies grow, counted here.
class CountedUsage {
 public:
  CountedUsage() {
    g_counts.clear();
    UsageReportHooks hooks;
    hooks.count = [](const char* key) { g_counts[key]++; };
    set_usage_report_hooks(hooks);
  }
  ~CountedUsage() { set_usage_report_hooks(UsageReportHooks()); }
};

bool is_empty_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

entry_test::PlainEntry remote_file(const std::string& rel, uint8_t hash = 0x5C) {
  return {.path = split_path(rel), .size = 70000, .pieces = 2, .hash = hash};
}
entry_test::PlainEntry remote_folder(const std::string& rel) {
  return {.path = split_path(rel), .type = SyncFileEntry::kFolder, .perm = 493};
}

// Read-write when the parameter is false.
class PlaceholderFolder : public PublishedFolder, public ::testing::WithParamInterface<bool> {
 protected:
  bool ReadOnly() const { return GetParam(); }
  void SetUp() override {
    g_settings.enable_placeholders = true;
    // Archiving on, as a folder has it unless its user turns it off.
    g_settings.use_synctrash_folder = true;
    Start(ReadOnly() ? family.ro : family.rw);
    // Two files this device held before the folder became selective.
    Publish({{"kept.txt", "a file kept here"}, {"proj/a.txt", "first"}, {"proj/b.txt", "second"}});
    c->ChangeSelectiveSyncMode(true, false);
    h.Idle(c);
    CoreLock lock;
    ASSERT_TRUE(c->GetStrategy()->UsesPlaceholders());
  }
  // Entries as a peer sends them, and the jobs they make run.
  void FromPeer(const std::vector<entry_test::PlainEntry>& entries) {
    for (const auto& e : entries) {
      std::string rel;
      for (const auto& part : e.path) rel += (rel.empty() ? "" : "/") + part;
      paths_.push_back(rel);
    }
    h.FromPeer(c, entries);
  }
  bool Flag(const std::string& rel, uint16_t flag) {
    CoreLock lock;
    SyncFileEntry* e = Entry(rel);
    return e && e->HasFlag(flag);
  }
  bool Created(const std::string& rel) {
    CoreLock lock;
    SyncFileEntry* e = Entry(rel);
    return e && e->IsCreated();
  }
  void TearDown() override { g_settings.use_synctrash_folder = archive_; }
  CountedUsage usage;

 private:
  const bool archive_ = g_settings.use_synctrash_folder;
};

}  // namespace

TEST_P(PlaceholderFolder, NewRemoteFilesBecomePlaceholdersWhatNeedsNoDownloadIsReal) {
  FromPeer({remote_folder("docs"),
            remote_file("docs/report.pdf"),
            remote_file("notes"),
            remote_file("Clip.MOV"),
            {.path = {"empty"}, .size = 0},
            {.path = {"link"}, .type = SyncFileEntry::kSymlink, .link = "empty"}});
  EXPECT_TRUE(is_folder(h.Path("docs")));
  EXPECT_TRUE(is_empty_file(h.Path("docs/report.pdf.qvsf")));
  EXPECT_TRUE(is_empty_file(h.Path("notes.qvs")));
  EXPECT_TRUE(is_empty_file(h.Path("Clip.MOV.qvsv")));
  for (const char* real : {"docs/report.pdf", "notes", "Clip.MOV"}) EXPECT_FALSE(file_exists(h.Path(real))) << real;
  EXPECT_TRUE(Flag("docs/report.pdf", SyncFileEntry::kPlaceholder));
  EXPECT_FALSE(Flag("docs/report.pdf", SyncFileEntry::kSelectedForDl));
  EXPECT_TRUE(is_empty_file(h.Path("empty")));
  struct stat st;
  EXPECT_EQ(lstat(h.Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // What the folder held before stays as it was.
  EXPECT_EQ(read_file(h.Path("kept.txt")), "a file kept here");
  EXPECT_FALSE(file_exists(h.Path("kept.txt.qvsd")));
}

TEST_P(PlaceholderFolder, SelectingAndCancellingAFile) {
  FromPeer({remote_file("movie.mkv")});
  {
    CoreLock lock;
    EXPECT_TRUE(c->GetStrategy()->SelectForDownload(Entry("movie.mkv")));
    EXPECT_FALSE(c->GetStrategy()->SelectForDownload(nullptr));
  }
  h.Idle(c);
  {
    CoreLock lock;
    EXPECT_TRUE(Entry("movie.mkv")->IsWantedForDownload());
  }
  EXPECT_EQ(g_counts["ssfs"], 1);
  // Cancelled before anything arrived: the placeholder is written again.
  unlink(h.Path("movie.mkv.qvsv").c_str());
  {
    CoreLock lock;
    c->GetStrategy()->CancelDownload(Entry("movie.mkv"));
    // A file that is here is no download to cancel.
    c->GetStrategy()->CancelDownload(Entry("kept.txt"));
  }
  h.Idle(c);
  EXPECT_EQ(g_counts["ssfc"], 1);
  EXPECT_TRUE(is_empty_file(h.Path("movie.mkv.qvsv")));
  EXPECT_FALSE(Flag("movie.mkv", SyncFileEntry::kSelectedForDl));
  EXPECT_TRUE(Flag("movie.mkv", SyncFileEntry::kPlaceholder));
  EXPECT_TRUE(Flag("kept.txt", SyncFileEntry::kSelectedForDl));
  EXPECT_EQ(read_file(h.Path("kept.txt")), "a file kept here");
}

TEST_P(PlaceholderFolder, RemovedFromThisDeviceAFolderComesBackWithItsFoldersOnlyWhenSelected) {
  FromPeer(
      {remote_folder("pics"), remote_folder("pics/sub"), remote_file("pics/a.jpg"), remote_file("pics/sub/b.png")});
  {
    CoreLock lock;
    c->GetStrategy()->RemoveFromDevice(Entry("pics"), false);
  }
  h.Idle(c);
  EXPECT_FALSE(file_exists(h.Path("pics")));
  EXPECT_TRUE(is_empty_file(h.Path("pics.qvsc")));
  EXPECT_TRUE(Flag("pics", SyncFileEntry::kPlaceholder));
  {
    CoreLock lock;
    c->GetStrategy()->SelectForDownload(Entry("pics"));
  }
  h.Idle(c);
  EXPECT_TRUE(is_folder(h.Path("pics/sub")));
  EXPECT_FALSE(file_exists(h.Path("pics.qvsc")));
  EXPECT_TRUE(is_empty_file(h.Path("pics/a.jpg.qvsi")));
  EXPECT_TRUE(is_empty_file(h.Path("pics/sub/b.png.qvsi")));
  EXPECT_FALSE(Flag("pics/a.jpg", SyncFileEntry::kSelectedForDl));
  EXPECT_FALSE(Flag("pics", SyncFileEntry::kPlaceholder));
  // Only files count as selected.
  EXPECT_EQ(g_counts["ssfs"], 0);
}

TEST_P(PlaceholderFolder, ADeletedFileBecomesAPlaceholderHereOnly) {
  h.folder.Clear();
  unlink(h.Path("kept.txt").c_str());
  Settle();
  EXPECT_TRUE(is_empty_file(h.Path("kept.txt.qvsd")));
  EXPECT_TRUE(Created("kept.txt"));
  EXPECT_TRUE(Flag("kept.txt", SyncFileEntry::kPlaceholder));
  EXPECT_EQ(h.folder.CountOf("removed kept.txt"), 0);
}

TEST_P(PlaceholderFolder, ADeletedPlaceholderDeletesTheFileInAReadWriteFolderAndComesBackInAReadOnlyOne) {
  FromPeer({remote_file("gone.txt")});
  h.folder.Clear();
  Watch({"gone.txt.qvsd"});
  unlink(h.Path("gone.txt.qvsd").c_str());
  Settle();
  if (ReadOnly()) {
    EXPECT_TRUE(is_empty_file(h.Path("gone.txt.qvsd")));
    EXPECT_TRUE(Created("gone.txt"));
    EXPECT_TRUE(Flag("gone.txt", SyncFileEntry::kPlaceholder));
  } else {
    // The deletion is the folder's: peers apply it (and archive their copy).
    EXPECT_FALSE(file_exists(h.Path("gone.txt.qvsd")));
    EXPECT_FALSE(Created("gone.txt"));
    EXPECT_EQ(h.folder.CountOf("removed gone.txt"), 1);
  }
}

TEST_P(PlaceholderFolder, RenamedPlaceholders) {
  FromPeer({remote_file("a.txt"), remote_file("c.txt", 0x33)});
  Watch({"a.txt.qvsd", "b.txt.qvsd", "c.txt.qvsd", "d.txt"});
  LogCapture log;
  ASSERT_EQ(rename(h.Path("a.txt.qvsd").c_str(), h.Path("b.txt.qvsd").c_str()), 0);
  ASSERT_EQ(rename(h.Path("c.txt.qvsd").c_str(), h.Path("d.txt").c_str()), 0);
  Settle();
  // A placeholder renamed to a real name is renamed back, and the rename
  // back is no new change.
  EXPECT_TRUE(is_empty_file(h.Path("c.txt.qvsd")));
  EXPECT_FALSE(file_exists(h.Path("d.txt")));
  EXPECT_TRUE(Created("c.txt"));
  EXPECT_EQ(Entry("d.txt"), nullptr);
  EXPECT_EQ(log.Count("\"NewEntryJob\""), 0) << log.Text();
  if (ReadOnly()) {
    EXPECT_TRUE(is_empty_file(h.Path("a.txt.qvsd")));
    EXPECT_FALSE(file_exists(h.Path("b.txt.qvsd")));
    EXPECT_TRUE(Created("a.txt"));
    EXPECT_EQ(Entry("b.txt"), nullptr);
  } else {
    // Renamed for every device, though the file is not here.
    EXPECT_TRUE(is_empty_file(h.Path("b.txt.qvsd")));
    EXPECT_TRUE(Created("b.txt"));
    EXPECT_TRUE(Flag("b.txt", SyncFileEntry::kPlaceholder));
    EXPECT_FALSE(Created("a.txt"));
  }
}

TEST_P(PlaceholderFolder, ARealFilePutWhereAPlaceholderWasTakesItsPlace) {
  FromPeer({remote_file("c.txt")});
  Watch({"c.txt"});
  h.folder.Clear();
  write_file(h.Path("c.txt"), "the user's own c");
  Settle();
  EXPECT_FALSE(file_exists(h.Path("c.txt.qvsd")));
  EXPECT_FALSE(Flag("c.txt", SyncFileEntry::kPlaceholder));
  if (!ReadOnly()) {
    EXPECT_EQ(h.folder.CountOf("changed c.txt"), 1);
    EXPECT_EQ(read_file(h.Path("c.txt")), "the user's own c");
  }
}

TEST_P(PlaceholderFolder, WrongPlaceholdersAreRepaired) {
  FromPeer({remote_file("deleted.txt")});
  FromPeer({{.path = {"deleted.txt"}, .state = SyncFileEntry::kDeleted, .time = 1700000100}});
  ASSERT_FALSE(Created("deleted.txt"));
  struct Row {
    const char* placeholder;
    const char* entry;  // null: none
    const char* stays;  // the real object beside it, unchanged
    const char* content = "";
  } rows[] = {
      {"ghost.txt.qvsd", nullptr, nullptr},            // no such entry
      {"deleted.txt.qvsd", "deleted.txt", nullptr},    // a deleted entry
      {"kept.txt.qvsd", "kept.txt", "kept.txt"},       // a file fully here
      {"proj.qvsc", "proj", "proj/a.txt"},             // a folder that is real
      {"proj/b.txt.qvs", "proj/b.txt", "proj/b.txt"},  // another suffix than the file's own
      // Content of the user's at a placeholder's name is kept in the archive.
      {"proj/a.txt.qvsd", "proj/a.txt", "proj/a.txt", "the user's notes"},
  };
  for (const Row& row : rows) {
    write_file(h.Path(row.placeholder), row.content);
    SyncFileInfo info(h.Path(row.placeholder).c_str());
    ASSERT_TRUE(info.Load());
    CoreLock lock;
    SyncFileEntry* e = row.entry ? Entry(row.entry) : nullptr;
    ASSERT_TRUE(!row.entry || e) << row.placeholder;
    EXPECT_FALSE(c->GetStrategy()->IsLocalUpdateNeeded(info, e)) << row.placeholder;
  }
  h.Idle(c);
  for (const Row& row : rows) {
    EXPECT_FALSE(file_exists(h.Path(row.placeholder))) << row.placeholder;
    if (row.stays) {
      EXPECT_TRUE(file_exists(h.Path(row.stays))) << row.placeholder;
    }
    if (*row.content) {
      EXPECT_EQ(read_file(h.Path(std::string(".sync/Archive/") + row.placeholder)), row.content) << row.placeholder;
    }
  }
  EXPECT_EQ(read_file(h.Path("kept.txt")), "a file kept here");
}

TEST_P(PlaceholderFolder, RemovalFromTheDeviceKeepsAnEditNotYetLookedAt) {
  for (bool from_all : {false, true}) {
    SCOPED_TRACE(from_all ? "from all devices" : "from this device");
    write_file(h.Path("proj/a.txt"), from_all ? "edited again, unscanned" : "edited, not yet scanned");
    {
      CoreLock lock;
      c->GetStrategy()->RemoveFromDevice(Entry("proj"), from_all);
    }
    h.Idle(c);
    EXPECT_EQ(read_file(h.Path("proj/a.txt")), from_all ? "edited again, unscanned" : "edited, not yet scanned");
    EXPECT_FALSE(file_exists(h.Path("proj/b.txt")));
  }
}

TEST_P(PlaceholderFolder, APlaceholderReplacesOnlyTheVersionItWasRecordedFor) {
  write_file(h.Path("kept.txt"), "edited here, not yet looked at");
  {
    CoreLock lock;
    auto* placeholders = dynamic_cast<SelectiveStrategyBase*>(c->GetStrategy().get());
    ASSERT_NE(placeholders, nullptr);
    placeholders->CreatePlaceholder(Entry("kept.txt"));
    placeholders->CreatePlaceholder(Entry("proj/b.txt"));
  }
  h.Idle(c);
  EXPECT_EQ(read_file(h.Path("kept.txt")), "edited here, not yet looked at");
  EXPECT_FALSE(file_exists(h.Path("kept.txt.qvsd")));
  // The unchanged file goes to the archive and its placeholder takes its place.
  EXPECT_FALSE(file_exists(h.Path("proj/b.txt")));
  EXPECT_TRUE(is_empty_file(h.Path("proj/b.txt.qvsd")));
  EXPECT_TRUE(Flag("proj/b.txt", SyncFileEntry::kPlaceholder));
}

// The file went to the archive and its placeholder cannot be written (the
// disk is full): the entry waits in error with nothing recorded on disk, and
// the placeholder is written once it can be. Still recording the file, the
// first look at the path took its absence for the user's change: the entry
// left its error and no placeholder was ever written.
TEST_P(PlaceholderFolder, APlaceholderWrittenLaterStillStandsForTheFile) {
  static int fault;
  fault = ENOSPC;
  SetFileEntryJobStepForTest([](const char* step, const qstring&) { return strcmp(step, "make") == 0 ? fault : 0; });
  // The path looked at once a run is over, as the scanner does when the
  // watcher tells of the run's own changes or a rescan is asked for.
  auto look = [&] {
    h.Idle(c);
    {
      CoreLock lock;
      c->OnFsEvent(qstring(h.Path("proj/b.txt").c_str()), true);
    }
    h.Idle(c);
  };
  auto retry = [&] {
    {
      CoreLock lock;
      c->QueueFsErrorEntries();
    }
    look();
  };
  {
    CoreLock lock;
    dynamic_cast<SelectiveStrategyBase*>(c->GetStrategy().get())->CreatePlaceholder(Entry("proj/b.txt"));
  }
  look();
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "the first run" : "the retry");
    if (run == 1) retry();
    EXPECT_FALSE(file_exists(h.Path("proj/b.txt")));
    EXPECT_FALSE(file_exists(h.Path("proj/b.txt.qvsd")));
    EXPECT_TRUE(Created("proj/b.txt"));
    EXPECT_TRUE(Flag("proj/b.txt", SyncFileEntry::kFsError));
    EXPECT_EQ(h.folder.CountOf("removed proj/b.txt"), 0);
  }
  fault = 0;
  retry();
  SetFileEntryJobStepForTest(nullptr);
  EXPECT_TRUE(is_empty_file(h.Path("proj/b.txt.qvsd")));
  EXPECT_TRUE(Created("proj/b.txt"));
  EXPECT_TRUE(Flag("proj/b.txt", SyncFileEntry::kPlaceholder));
  EXPECT_FALSE(Flag("proj/b.txt", SyncFileEntry::kFsError));
  EXPECT_EQ(h.folder.CountOf("removed proj/b.txt"), 0);
}

TEST_P(PlaceholderFolder, APlaceholderThatCannotBeWrittenFailsAloneWithAFileSystemError) {
  // Names on disk keep room for any suffix: 251 bytes are shortened there.
  const std::string long_name = std::string(247, 'n') + ".txt";
  // A folder with content stands where the placeholder would go.
  mkdir(h.Path("blocked.txt.qvsd").c_str(), 0755);
  write_file(h.Path("blocked.txt.qvsd/inside"), "the user's");
  FromPeer({remote_file("blocked.txt"), remote_file(long_name), remote_file("fine.txt")});
  EXPECT_TRUE(Flag("blocked.txt", SyncFileEntry::kFsError));
  EXPECT_FALSE(Flag("blocked.txt", SyncFileEntry::kPlaceholder));
  EXPECT_EQ(read_file(h.Path("blocked.txt.qvsd/inside")), "the user's");
  EXPECT_TRUE(is_empty_file(h.Path("fine.txt.qvsd")));
  const std::string on_disk = FileSystemName(long_name.c_str()).c_str();
  EXPECT_LT(on_disk.size() + 5, 256u);
  EXPECT_TRUE(is_empty_file(h.Path(on_disk + ".qvsd")));
  EXPECT_TRUE(Flag(long_name, SyncFileEntry::kPlaceholder));
}

INSTANTIATE_TEST_SUITE_P(ReadWriteThenReadOnly, PlaceholderFolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ReadOnly" : "ReadWrite";
                         });

// Entering selective mode makes placeholders only of the folder's own
// entries that are not here: a folder whose last disk work failed stays a
// real, selected folder and the files in it stay held here, and an entry the
// device ignores gets no placeholder.
class EnteringSelectiveMode : public PublishedFolder {
 protected:
  void SetUp() override {
    g_settings.enable_placeholders = true;
    g_settings.use_synctrash_folder = true;
    Start(family.rw);
  }
  void TearDown() override { g_settings.use_synctrash_folder = archive_; }

 private:
  const bool archive_ = g_settings.use_synctrash_folder;
};

TEST_F(EnteringSelectiveMode, AFailedFolderKeepsItsFilesAndAnIgnoredEntryGetsNoPlaceholder) {
  Publish({{"proj/a.txt", "first"}, {"proj/b.txt", "second"}});
  // Ignored here by the default list, and not on this disk.
  h.FromPeer(c, {remote_file(".DS_Store")});
  {
    CoreLock lock;
    ASSERT_TRUE(Entry(".DS_Store") && Entry(".DS_Store")->HasFlag(SyncFileEntry::kIgnored));
    Entry("proj")->SetFlag(SyncFileEntry::kFsError, true);
  }
  c->ChangeSelectiveSyncMode(true, false);
  h.Idle(c);
  EXPECT_TRUE(is_folder(h.Path("proj")));
  EXPECT_EQ(read_file(h.Path("proj/a.txt")), "first");
  EXPECT_EQ(read_file(h.Path("proj/b.txt")), "second");
  EXPECT_FALSE(file_exists(h.Path("proj.qvsc")));
  EXPECT_FALSE(file_exists(h.Path(".DS_Store")));
  EXPECT_FALSE(file_exists(h.Path(".DS_Store.qvs")));
  CoreLock lock;
  EXPECT_TRUE(Entry("proj")->IsSelectedForDownload());
  EXPECT_TRUE(Entry("proj/a.txt")->IsDownloaded());
}

// Entering selective mode removes the transfers of every folder, not only
// this one's: another folder's transfer is made again when it is needed and
// holds the pieces it had verified.
TEST(SelectiveModeTransfers, AnotherFoldersTransferComesBackWithItsPieces) {
  entry_test::ThisDevice device;
  controller_test::Harness h;
  g_settings.enable_placeholders = true;
  h.Start();
  SyncFilesController* other = h.MakeNew().get();
  write_file(h.Path("held.bin"), std::string(300000, 'h'));
  h.Flush();
  ASSERT_TRUE(h.folder.WaitFor({"added held.bin"}));
  h.Idle(other);
  const std::string root = h.dir / "selective";
  mkdir(root.c_str(), 0755);
  auto made = SyncFilesController::Create(SyncFilesController::kPlainController);
  {
    CoreLock lock;
    made->Init(root.c_str(), entry_test::v3_family().rw, false, false, &h.folder, h.journal);
  }
  h.controllers.push_back(made);
  TorrentSession* session = TorrentSession::Instance();
  TorrentFile* before;
  uint64_t pieces;
  {
    CoreLock lock;
    SyncFileEntry* e = other->GetEntryByPath("held.bin");
    ASSERT_TRUE(e && e->IsDownloaded());
    pieces = e->GetPieceCount();
    before = other->GetTorrent(e);
    ASSERT_NE(before, nullptr);
  }
  made->ChangeSelectiveSyncMode(true, false);
  h.Idle(made.get());
  auto gone = [&] {
    NetworkLock lock;
    DiskIO::RunCompletedJobs(0);
    return !session->Contains(before);
  };
  ASSERT_TRUE(eventually(h, gone));
  TorrentFile* again;
  {
    CoreLock lock;
    SyncFileEntry* e = other->GetEntryByPath("held.bin");
    EXPECT_TRUE(e->IsDownloaded());
    again = other->GetTorrent(e);
    ASSERT_NE(again, nullptr);
  }
  EXPECT_TRUE(eventually(h, [&] {
    NetworkLock lock;
    DiskIO::RunCompletedJobs(0);
    return again->HasFlag(TorrentFile::kHasMetadata) && again->held_count() == pieces;
  }));
  session->RemoveAllTorrentFiles();
  ASSERT_TRUE(eventually(h, [&] {
    NetworkLock lock;
    DiskIO::RunCompletedJobs(0);
    return session->torrents().empty();
  }));
}
