// The archive folder: versioned names, records of archived contents, the age
// scan at its boundary (time moved by a FakeClock), archiving off, whole
// folders, rows of the folder database, and what stands in the way of an
// archive folder.
#include "files/SyncTrashFolder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/files/entry_support.h"
#include "tests/files/faulty_vfs_support.h"

namespace {

using Hash = SyncTrashFolder::Hash;

Hash hash_of(uint8_t b) {
  Hash h;
  h.fill(b);
  return h;
}

class SyncTrashFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir((dir / ".sync").c_str(), 0755), 0);
    saved_ttl = g_settings.sync_trash_ttl;
    g_settings.sync_trash_ttl = 30;
  }
  void TearDown() override { g_settings.sync_trash_ttl = saved_ttl; }

  qstring root() const { return qstring(dir.path()); }
  std::string archive(const std::string& rel) const { return dir / (".sync/Archive/" + rel); }
  // Writes a file below the root (its folder made as needed).
  void Put(const std::string& rel, const std::string& bytes) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      mkdir((dir / rel.substr(0, slash)).c_str(), 0755);
    write_file(dir / rel, bytes);
  }
  std::vector<std::string> ArchiveNames(const std::string& rel_folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(archive(rel_folder).c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  int32_t saved_ttl = 30;
};

TEST_F(SyncTrashFolderTest, RepeatedArchivingGetsVersionedNames) {
  SyncTrashFolder trash(root(), true);
  EXPECT_TRUE(trash.IsPrepared());
  struct Case {
    const char* rel;
    std::vector<std::string> archived;  // after three archivings
  };
  const Case cases[] = {
      {"a/report.txt", {"report.1.txt", "report.2.txt", "report.txt"}},
      {"b/notes", {"notes", "notes.1", "notes.2"}},
      {"c/.profile", {".1.profile", ".2.profile", ".profile"}},
      {"d/archive.tar.gz", {"archive.tar.1.gz", "archive.tar.2.gz", "archive.tar.gz"}},
  };
  for (const Case& c : cases) {
    std::string rel = c.rel;
    for (int i = 0; i < 3; i++) {
      Put(rel, "version " + std::to_string(i));
      int64_t time = 0;
      qstring archived = trash.MoveFileToTrash(qstring(rel.c_str()), &time);
      EXPECT_FALSE(archived.empty()) << rel;
      EXPECT_FALSE(file_exists(dir / rel));
    }
    EXPECT_EQ(ArchiveNames(rel.substr(0, 1)), c.archived) << rel;
  }
  EXPECT_EQ(read_file(archive("a/report.txt")), "version 0");
  EXPECT_EQ(read_file(archive("a/report.2.txt")), "version 2");

  // A name free on disk but still recorded is not reused.
  Put("e/x.bin", "1");
  ASSERT_NE(trash.AddRecord(qstring("e/x.bin"), hash_of(1), 100, 1), nullptr);
  EXPECT_EQ(trash.MoveFileToTrash(qstring("e/x.bin"), nullptr), qstring(archive("e/x.1.bin").c_str()));

  // A missing source fails and leaves nothing behind.
  EXPECT_TRUE(trash.MoveFileToTrash(qstring("nothing/here"), nullptr).empty());
}

TEST_F(SyncTrashFolderTest, RecordsFindIntactFilesAndTheScanDropsChangedOnes) {
  FakeClock clock;
  SyncTrashFolder trash(root(), true);
  Put("docs/a.txt", "alpha");
  Put("docs/b.txt", "alpha");
  ASSERT_TRUE(trash.ArchiveReplacedFile(qstring("docs/a.txt"), hash_of(7), 5));
  std::string a = archive("docs/a.txt");
  EXPECT_EQ(trash.FindRequestedFile(hash_of(7)), qstring(a.c_str()));
  ASSERT_NE(trash.FindRecord(qstring("docs/a.txt")), nullptr);
  EXPECT_EQ(trash.FindRecord(qstring("docs/a.txt"))->time, seconds_clock());

  // The same content archived again: the newer record replaces the older,
  // both files stay.
  ASSERT_TRUE(trash.ArchiveReplacedFile(qstring("docs/b.txt"), hash_of(7), 5));
  EXPECT_EQ(trash.FindRequestedFile(hash_of(7)), qstring(archive("docs/b.txt").c_str()));
  EXPECT_EQ(trash.FindRecord(qstring("docs/a.txt")), nullptr);
  EXPECT_TRUE(file_exists(a));

  // Unknown size or a zero hash: archived without a record.
  Put("docs/c.txt", "c");
  EXPECT_FALSE(trash.ArchiveReplacedFile(qstring("docs/c.txt"), Hash{}, 1));
  EXPECT_TRUE(file_exists(archive("docs/c.txt")));
  EXPECT_EQ(trash.FindRecord(qstring("docs/c.txt")), nullptr);

  // A touched archived file is not served, and the next scan drops its record.
  write_file(archive("docs/b.txt"), "changed!");
  EXPECT_TRUE(trash.FindRequestedFile(hash_of(7)).empty());
  std::vector<Hash> dropped;
  EXPECT_TRUE(trash.Scan(&dropped));
  EXPECT_EQ(dropped, std::vector<Hash>{hash_of(7)});
  EXPECT_TRUE(trash.FindRequestedFile(hash_of(7)).empty());
  uint32_t count = 0;
  int64_t bytes = 0;
  trash.GetStats(&count, &bytes);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bytes, 5 + 8 + 1);

  // A record whose node gained children (a file later replaced by a folder of
  // that name) can be erased without touching the records below it.
  ASSERT_NE(trash.AddRecord(qstring("f"), hash_of(1), 10, 1), nullptr);
  ASSERT_NE(trash.AddRecord(qstring("f/g"), hash_of(2), 10, 1), nullptr);
  trash.EraseRecord(hash_of(1));
  EXPECT_EQ(trash.FindRecord(qstring("f")), nullptr);
  EXPECT_NE(trash.FindRecord(qstring("f/g")), nullptr);
  EXPECT_EQ(trash.AddRecord(qstring("f/g"), hash_of(3), 10, 1), nullptr);  // path in use
  EXPECT_EQ(trash.AddRecord(qstring("h"), hash_of(4), -1, 1), nullptr);
}

TEST_F(SyncTrashFolderTest, ScanDeletesFilesOlderThanTheTimeToLive) {
  FakeClock clock;
  SyncTrashFolder trash(root(), true);
  Put("old/x.txt", "x");
  Put("y.txt", "yy");
  trash.MoveFileToTrash(qstring("old/x.txt"), nullptr);
  clock.advance_seconds(1);
  trash.MoveFileToTrash(qstring("y.txt"), nullptr);

  // Exactly 30 days after x was archived: kept.
  clock.advance_seconds(30 * 86400 - 1);
  uint32_t count = 0;
  int64_t bytes = 0;
  EXPECT_FALSE(trash.ScanFolder(trash.GetArchivePath(), nullptr, &count, &bytes));
  EXPECT_TRUE(file_exists(archive("old/x.txt")));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes, 3);

  // One second more: x and its emptied folder go, y stays.
  clock.advance_seconds(1);
  ASSERT_TRUE(trash.Scan(nullptr));
  EXPECT_FALSE(file_exists(archive("old/x.txt")));
  EXPECT_FALSE(file_exists(archive("old")));
  EXPECT_TRUE(file_exists(archive("y.txt")));
  trash.GetStats(&count, &bytes);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 2);

  // Names to keep stay whatever their age.
  clock.advance_seconds(400 * 86400);
  std::set<qstring> keep = {qstring("y.txt")};
  count = 0;
  bytes = 0;
  EXPECT_FALSE(trash.ScanFolder(trash.GetArchivePath(), &keep, &count, &bytes));
  EXPECT_TRUE(file_exists(archive("y.txt")));

  // A time to live of 0: nothing expires and the statistics stay as they were.
  g_settings.sync_trash_ttl = 0;
  SyncTrashFolder fresh(root(), true);
  ASSERT_TRUE(fresh.Scan(nullptr));
  EXPECT_TRUE(file_exists(archive("y.txt")));
  fresh.GetStats(&count, &bytes);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bytes, 0);

  // A scan asked to stop ends early and keeps the records.
  g_settings.sync_trash_ttl = 30;
  ASSERT_NE(fresh.AddRecord(qstring("gone"), hash_of(9), 1, 1), nullptr);
  fresh.RequestStop();
  std::vector<Hash> dropped;
  EXPECT_FALSE(fresh.Scan(&dropped));
  EXPECT_TRUE(dropped.empty());
  EXPECT_NE(fresh.FindRecord(qstring("gone")), nullptr);
}

TEST_F(SyncTrashFolderTest, FoldersAndArchivingOff) {
  SyncTrashFolder trash(root(), true);
  // Content at a placeholder's name before anything was archived: the
  // archive is made for it.
  Put("first.txt.qvsd", "the user's");
  EXPECT_TRUE(trash.MovePathToTrash(qstring((dir / "first.txt.qvsd").c_str())));
  EXPECT_EQ(read_file(archive("first.txt.qvsd")), "the user's");
  Put("tree/a.txt", "a");
  Put("tree/sub/b.txt", "b");
  ASSERT_EQ(symlink("a.txt", (dir / "tree/link").c_str()), 0);
  EXPECT_TRUE(trash.MoveFolderToTrash(qstring("tree")));
  EXPECT_FALSE(file_exists(dir / "tree"));
  EXPECT_EQ(read_file(archive("tree/sub/b.txt")), "b");
  struct stat st;
  EXPECT_EQ(lstat(archive("tree/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Placeholder files: a non-empty one is archived, an empty one deleted.
  Put("p.txt.qvsd", "x");
  Put("q.txt.qvsd", "");
  trash.MovePathToTrash(qstring((dir / "p.txt.qvsd").c_str()));
  trash.MovePathToTrash(qstring((dir / "q.txt.qvsd").c_str()));
  EXPECT_TRUE(file_exists(archive("p.txt.qvsd")));
  EXPECT_FALSE(file_exists(dir / "q.txt.qvsd"));
  EXPECT_FALSE(file_exists(archive("q.txt.qvsd")));

  // Archiving off: replaced files and folders are deleted.
  SyncTrashFolder off(root(), false);
  EXPECT_FALSE(off.IsPrepared());
  Put("r.txt", "r");
  EXPECT_TRUE(off.ArchiveReplacedFile(qstring("r.txt"), hash_of(1), 1));
  EXPECT_FALSE(file_exists(dir / "r.txt"));
  EXPECT_FALSE(file_exists(archive("r.txt")));
  Put("t/u/v.txt", "v");
  EXPECT_TRUE(off.MoveFolderToTrash(qstring("t")));
  EXPECT_FALSE(file_exists(dir / "t"));
  // Content at a placeholder's name is not the folder's: kept all the same.
  Put("w.txt.qvsd", "the user's");
  EXPECT_TRUE(off.MovePathToTrash(qstring((dir / "w.txt.qvsd").c_str())));
  EXPECT_EQ(read_file(archive("w.txt.qvsd")), "the user's");
}

TEST_F(SyncTrashFolderTest, WhateverStandsWhereAnArchiveFolderIsNeededMovesAside) {
  SyncTrashFolder trash(root(), true);
  // A file archived as "a", then a file inside a folder "a".
  Put("a", "file a");
  trash.MoveFileToTrash(qstring("a"), nullptr);
  Put("a/b", "b");
  EXPECT_FALSE(trash.MoveFileToTrash(qstring("a/b"), nullptr).empty());
  EXPECT_EQ(read_file(archive("a.1")), "file a");
  EXPECT_EQ(read_file(archive("a/b")), "b");

  // A link in the archive is moved aside, never followed.
  TempDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), archive("c").c_str()), 0);
  Put("c/d", "d");
  EXPECT_FALSE(trash.MoveFileToTrash(qstring("c/d"), nullptr).empty());
  EXPECT_TRUE(outside.names().empty());
  EXPECT_EQ(read_file(archive("c/d")), "d");

  // The archive of older versions is taken over.
  TempDir legacy;
  ASSERT_EQ(mkdir((legacy / ".sync").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((legacy / ".SyncTrash").c_str(), 0755), 0);
  write_file(legacy / ".SyncTrash/kept.txt", "k");
  SyncTrashFolder upgraded(qstring(legacy.path()), true);
  EXPECT_TRUE(upgraded.IsPrepared());
  EXPECT_EQ(read_file(legacy / ".sync/Archive/kept.txt"), "k");
}

TEST_F(SyncTrashFolderTest, DatabaseRowsInTheirCurrentAndOlderForms) {
  SyncTrashFolder trash(root(), true);
  std::string archive_path = trash.GetArchivePath().c_str();
  struct Case {
    const char* name;
    std::string data;
    const char* path;  // the record made, or null when the row is refused
  };
  auto row = [](const std::string& key, const std::string& path) {
    return "d" + std::to_string(key.size()) + ":" + key + std::to_string(path.size()) + ":" + path +
           "5:mtimei100e4:sizei7ee";
  };
  const Case cases[] = {
      {"relative path", row("lpath", "a/b.txt"), "a/b.txt"},
      {"full path in this archive", row("path", archive_path + "/c.txt"), "c.txt"},
      {"another folder's archive", row("path", "/elsewhere/.sync/Archive/d/e.txt"), "d/e.txt"},
      {"foreign path", row("path", "/elsewhere/f.txt"), nullptr},
      {"empty path", row("lpath", ""), nullptr},
      {"no path", "d5:mtimei100e4:sizei7ee", nullptr},
      {"no time", "d5:lpath1:g4:sizei7ee", nullptr},
      {"not a dictionary", "li1ee", nullptr},
      {"not bencode", "garbage", nullptr},
  };
  uint8_t h = 1;
  for (const Case& c : cases) {
    Hash hash = hash_of(h++);
    bool ok = trash.LoadRecord(hash.data(), hash.size(), c.data.data(), c.data.size());
    EXPECT_EQ(ok, c.path != nullptr) << c.name;
    if (!c.path) continue;
    SyncTrashFolder::DeletedFile* record = trash.FindRecord(qstring(c.path));
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(record->time, 100);
    EXPECT_EQ(record->size, 7);
    EXPECT_FALSE(record->changed);
  }
  // A short hash or empty data is passed over.
  EXPECT_TRUE(trash.LoadRecord(hash_of(0).data(), 19, "x", 1));
}

// The records in the folder database: saved in hash order once committed,
// read back by a new archive, unreadable rows deleted; a failed commit keeps
// the records changed for the next save.
TEST_F(SyncTrashFolderTest, RecordsInTheFolderDatabase) {
  std::string db_path = dir / "folder.db";
  {
    SyncDb db(db_path.c_str());
    ASSERT_EQ(db.GetError(), 0);
    SyncTrashFolder trash(root(), true);
    trash.AddRecord(qstring("z/new.txt"), hash_of(0xF0), 5, 6);
    trash.AddRecord(qstring("y.txt"), hash_of(0xE0), 7, 8);
    ASSERT_TRUE(trash.SaveChangedRecords(db));
    EXPECT_FALSE(trash.FindRecord(qstring("y.txt"))->changed);
    std::vector<std::string> rows;
    for (auto it = db.ForEachDeletedFile(); it != SyncDb::RowIterator::End(); it.Next()) {
      const uint8_t* data;
      size_t n;
      it.GetBlob(1, &data, &n);
      rows.emplace_back(reinterpret_cast<const char*>(data), n);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"d5:lpath5:y.txt5:mtimei7e4:sizei8ee",
                                              "d5:lpath9:z/new.txt5:mtimei5e4:sizei6ee"}));
    EXPECT_TRUE(trash.SaveChangedRecords(db));  // nothing changed: nothing to do

    // Rows of an older form and rows that make no record.
    BencEntity old_form, list;
    old_form.init_dict();
    old_form.set_string("path", "/elsewhere/.sync/Archive/old.txt");
    old_form.set_int64("mtime", 1);
    old_form.set_int64("size", 2);
    list.init_list();
    ASSERT_TRUE(db.SaveDeletedFile(hash_of(1).data(), old_form));
    ASSERT_TRUE(db.SaveDeletedFile(hash_of(2).data(), list));
  }
  SyncTrashFolder loaded(root(), true);
  {
    SyncDb db(db_path.c_str());
    loaded.LoadRecords(db);
    for (const char* path : {"y.txt", "z/new.txt", "old.txt"}) {
      ASSERT_NE(loaded.FindRecord(qstring(path)), nullptr) << path;
      EXPECT_FALSE(loaded.FindRecord(qstring(path))->changed);
    }
    int rows = 0;
    for (auto it = db.ForEachDeletedFile(); it != SyncDb::RowIterator::End(); it.Next()) rows++;
    EXPECT_EQ(rows, 3);  // the list row is gone
  }

  FaultyVfs vfs;
  SyncDb failing(db_path.c_str());
  loaded.AddRecord(qstring("w.txt"), hash_of(0x33), 1, 1);
  vfs.FailWrites(SQLITE_IOERR_WRITE);
  EXPECT_FALSE(loaded.SaveChangedRecords(failing));
  EXPECT_TRUE(loaded.FindRecord(qstring("w.txt"))->changed);
  vfs.FailWrites(0);
  EXPECT_TRUE(loaded.SaveChangedRecords(failing));
  EXPECT_FALSE(loaded.FindRecord(qstring("w.txt"))->changed);
}

// Entries: a file is archived with a record of its content, other kinds are
// deleted, a placeholder's file is archived; the old version after a
// download; leftovers in ".sync".
TEST_F(SyncTrashFolderTest, EntriesAndTheirLeftovers) {
  entry_test::ThisDevice device;
  std::shared_ptr<FolderKey> key = entry_test::v2_key();
  const uint8_t content[20] = {0xC0, 0xFF, 0xEE};
  auto file_entry = [&](const char* path, int64_t size) {
    return SyncFileEntry(*key, PathVector(qstring(path)), root(), content, 1, static_cast<uint64_t>(size),
                         SyncFileEntry::kFile);
  };
  SyncTrashFolder trash(root(), true);

  Put("docs/a.txt", "12345");
  SyncFileEntry a = file_entry("docs/a.txt", 5);
  Put(".sync/" + std::string(a.GetHashName().c_str()) + ".SyncPart", "part");
  trash.MoveEntryToTrash(a);
  EXPECT_FALSE(file_exists(dir / "docs/a.txt"));
  Hash h;
  memcpy(h.data(), content, 20);
  EXPECT_EQ(trash.FindRequestedFile(h), qstring(archive("docs/a.txt").c_str()));
  EXPECT_TRUE(file_exists(a.GetPartPath()));  // archiving leaves the leftovers alone

  // Links and empty files are deleted, never archived.
  ASSERT_EQ(symlink("a.txt", (dir / "docs/link").c_str()), 0);
  SyncFileEntry link(*key, PathVector(qstring("docs/link")), root(), SyncFileEntry::kSymlink);
  Put("docs/empty", "");
  SyncFileEntry empty(*key, PathVector(qstring("docs/empty")), root(), SyncFileEntry::kEmpty);
  trash.MoveEntryToTrash(link);
  trash.MoveEntryToTrash(empty);
  EXPECT_FALSE(file_exists(dir / "docs/link") || file_exists(dir / "docs/empty"));
  EXPECT_FALSE(file_exists(archive("docs/link")) || file_exists(archive("docs/empty")));

  // A placeholder: its non-empty file goes to the archive.
  SyncFileEntry ph = file_entry("docs/p.pdf", 9);
  ph.SetPlaceholder(true);
  Put("docs/p.pdf" + std::string(ph.GetPlaceholderExtension().c_str()), "x");
  trash.MoveEntryToTrash(ph);
  EXPECT_TRUE(file_exists(archive("docs/p.pdf" + std::string(ph.GetPlaceholderExtension().c_str()))));

  // The old version kept during a download is archived, with a record when
  // it holds the version the entry had.
  SyncFileEntry b = file_entry("docs/b.txt", 3);
  Put(std::string(b.GetOldPath().c_str()).substr(dir.path().size() + 1), "old");
  const uint8_t old_hash[20] = {0x01, 0xD0};
  b.SetPlaceholderInfo(PlaceholderVersionInfo(1, 100, 3, old_hash));
  EXPECT_EQ(trash.MoveOldEntry(b), qstring(archive("docs/b.txt").c_str()));
  EXPECT_FALSE(file_exists(b.GetOldPath()));
  EXPECT_EQ(trash.MoveOldEntry(b), qstring());  // nothing left to archive
  EXPECT_EQ(read_file(archive("docs/b.txt")), "old");
  memcpy(h.data(), old_hash, 20);
  EXPECT_EQ(trash.FindRequestedFile(h), qstring(archive("docs/b.txt").c_str()));

  // Archiving off: the file and every leftover are deleted.
  SyncTrashFolder off(root(), false);
  Put("docs/c.txt", "c");
  SyncFileEntry c = file_entry("docs/c.txt", 1);
  for (const qstring& leftover : {c.GetOldPath(), c.GetPartPath(), c.GetTempPath()})
    write_file(leftover.c_str(), "left");
  off.MoveEntryToTrash(c);
  EXPECT_FALSE(file_exists(dir / "docs/c.txt"));
  for (const qstring& leftover : {c.GetOldPath(), c.GetPartPath(), c.GetTempPath()})
    EXPECT_FALSE(file_exists(leftover.c_str())) << leftover;
  EXPECT_TRUE(DeleteEntryLeftovers(c));  // nothing left to delete is success
  EXPECT_TRUE(DeleteEntryFile(c));
}

}  // namespace
