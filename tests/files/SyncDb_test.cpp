// Tests of the folder database: schema and rows, the metadata cache and its
// flushes (alone or inside a transaction of the caller's), the latch after a primary error, failed commits that keep
// the cache or drop their rows, removal with the folder, and a process killed inside a transaction.
#include "files/SyncDb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "files/SyncFileEntry.h"
#include "runtime/CoreLock.h"
#include "tests/common/temp_dir.h"
#include "tests/files/entry_support.h"
#include "tests/files/faulty_vfs_support.h"

using namespace entry_test;

namespace {

struct Hash {
  uint8_t b[20];
};
Hash hash_of(int n) {
  Hash h = {};
  h.b[0] = static_cast<uint8_t>(n >> 8);
  h.b[1] = static_cast<uint8_t>(n);
  h.b[19] = 0xEE;
  return h;
}

Vector<uint8_t> blob(size_t n, uint8_t fill) {
  Vector<uint8_t> v;
  uint8_t* p = v.append_uninit(static_cast<int64_t>(n));
  memset(p, fill, n);
  return v;
}

std::string text(const Vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::unique_ptr<SyncFileEntry> entry_at(const FolderKey& key, std::initializer_list<const char*> path) {
  return std::make_unique<SyncFileEntry>(key, path_of(path), kRoot, SyncFileEntry::kFolder);
}

std::vector<std::string> logical_paths(SyncDb& db, const FolderKey& key) {
  std::vector<std::string> out;
  for (SyncDb::RowIterator it = db.ForEachFile(); it != SyncDb::RowIterator::End(); it.Next()) {
    const uint8_t* bytes;
    size_t n;
    EXPECT_TRUE(it.GetBlob(0, &bytes, &n));
    SyncFileEntry e;
    uint8_t h1[20], h2[20];
    EXPECT_TRUE(SyncFileEntry::Construct(e, bytes, n, key, true, h1, nullptr, h2, nullptr));
    out.push_back(std::string(e.GetLogicalPath()));
  }
  return out;
}

class SyncDbTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("folder.db"); }

  TempDir dir;
  ThisDevice me;
  CoreLock lock;
  std::shared_ptr<FolderKey> key = v2_key();
};

}  // namespace

TEST_F(SyncDbTest, SchemaAndRowsInTheirOrder) {
  {
    SyncDb db(path().c_str());
    ASSERT_EQ(db.GetError(), 0);
    EXPECT_FALSE(db.ForEachFile() != SyncDb::RowIterator::End());
    ASSERT_TRUE(db.BeginTransaction());
    for (auto p : {"b", "a", "a/c", "it's \"quoted\"; DROP TABLE files"})
      ASSERT_TRUE(db.SaveFile(*entry_at(*key, {p})));
    // A second save of one path replaces its row.
    ASSERT_TRUE(db.SaveFile(*entry_at(*key, {"b"})));
    ASSERT_TRUE(db.CommitTransaction());
    EXPECT_EQ(logical_paths(db, *key),
              (std::vector<std::string>{"a", "a/c", "b", "it's \"quoted\"; DROP TABLE files"}));

    BencEntity record;
    record.init_dict();
    record.set_string("path", "x");
    for (int n : {3, 1, 2}) ASSERT_TRUE(db.SaveDeletedFile(hash_of(n).b, record));
    ASSERT_TRUE(db.RemoveDeletedFile(hash_of(2).b));
    std::vector<int> keys;
    for (SyncDb::RowIterator it = db.ForEachDeletedFile(); it != SyncDb::RowIterator::End(); it.Next()) {
      const uint8_t* h;
      const uint8_t* d;
      size_t hn, dn;
      it.GetBlob(0, &h, &hn);
      it.GetBlob(1, &d, &dn);
      ASSERT_EQ(hn, 20u);
      keys.push_back(h[1]);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), dn), "d4:path1:xe");
    }
    EXPECT_EQ(keys, (std::vector<int>{1, 3}));
  }

  // The schema as another reader of the file sees it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  std::vector<std::string> tables;
  sqlite3_exec(
      raw, "SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &tables, nullptr);
  std::string mode;
  sqlite3_exec(
      raw, "PRAGMA journal_mode",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &mode, nullptr);
  sqlite3_close(raw);
  EXPECT_EQ(tables,
            (std::vector<std::string>{"CREATE TABLE deleted_files(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)",
                                      "CREATE TABLE files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL)",
                                      "CREATE TABLE meta(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)"}));
  EXPECT_EQ(mode, "wal");
}

TEST_F(SyncDbTest, MetadataStaysCachedUpToAThousandRowsOrAMebibyte) {
  SyncDb db(path().c_str());
  for (int n = 0; n < 1000; n++) ASSERT_TRUE(db.StoreMeta(hash_of(n).b, blob(1024, uint8_t(n))));
  EXPECT_EQ(db.GetCachedMetaRows(), 1000u);
  ASSERT_TRUE(db.StoreMeta(hash_of(1000).b, blob(1024, 0xAA)));
  EXPECT_EQ(db.GetCachedMetaRows(), 0u);
  EXPECT_EQ(db.GetCachedMetaBytes(), 0u);
  // With the cache empty, each row comes from the table.
  for (int n = 0; n <= 1000; n++)
    ASSERT_EQ(text(db.LoadMeta(hash_of(n).b)), text(blob(1024, n == 1000 ? 0xAA : uint8_t(n)))) << n;

  // By size: one byte over a mebibyte flushes at once, exactly one does not.
  ASSERT_TRUE(db.StoreMeta(hash_of(2000).b, blob(1 << 20, 1)));
  EXPECT_EQ(db.GetCachedMetaRows(), 1u);
  ASSERT_TRUE(db.FlushMeta());
  ASSERT_TRUE(db.StoreMeta(hash_of(2001).b, blob((1 << 20) + 1, 2)));
  EXPECT_EQ(db.GetCachedMetaRows(), 0u);

  // The last store of a hash before a flush wins; a hash the table holds
  // keeps its stored row.
  ASSERT_TRUE(db.StoreMeta(hash_of(3000).b, blob(4, 1)));
  ASSERT_TRUE(db.StoreMeta(hash_of(3000).b, blob(4, 2)));
  ASSERT_TRUE(db.StoreMeta(hash_of(5).b, blob(4, 3)));
  EXPECT_EQ(text(db.LoadMeta(hash_of(5).b)), text(blob(4, 3)));  // from the cache
  ASSERT_TRUE(db.FlushMeta());
  EXPECT_EQ(text(db.LoadMeta(hash_of(3000).b)), text(blob(4, 2)));
  EXPECT_EQ(text(db.LoadMeta(hash_of(5).b)), text(blob(1024, 5)));

  // Deleting removes a row from the cache and from the table.
  ASSERT_TRUE(db.StoreMeta(hash_of(3000).b, blob(4, 9)));
  ASSERT_TRUE(db.DeleteMeta(hash_of(3000).b));
  EXPECT_TRUE(db.LoadMeta(hash_of(3000).b).empty());
  EXPECT_EQ(db.GetCachedMetaRows(), 0u);
}

TEST_F(SyncDbTest, MetadataFlushedInsideATransactionStaysOrGoesWithIt) {
  // Rolled back: the rows are cached again (a store made since keeps its
  // newer value) and the table holds none of them.
  {
    SyncDb db(path().c_str());
    ASSERT_TRUE(db.StoreMeta(hash_of(1).b, blob(8, 1)));
    ASSERT_TRUE(db.StoreMeta(hash_of(2).b, blob(8, 2)));
    ASSERT_TRUE(db.BeginTransaction());
    ASSERT_TRUE(db.FlushMeta());
    ASSERT_TRUE(db.SaveFile(*entry_at(*key, {"a"})));
    ASSERT_TRUE(db.StoreMeta(hash_of(2).b, blob(8, 9)));
    db.RollbackTransaction();
    EXPECT_EQ(db.GetCachedMetaRows(), 2u);
    EXPECT_EQ(text(db.LoadMeta(hash_of(1).b)), text(blob(8, 1)));
    EXPECT_EQ(text(db.LoadMeta(hash_of(2).b)), text(blob(8, 9)));
    EXPECT_EQ(logical_paths(db, *key), std::vector<std::string>{});

    // Committed: the rows leave the cache with the transaction's own.
    ASSERT_TRUE(db.BeginTransaction());
    ASSERT_TRUE(db.FlushMeta());
    ASSERT_TRUE(db.SaveFile(*entry_at(*key, {"b"})));
    ASSERT_TRUE(db.CommitTransaction());
    EXPECT_EQ(db.GetCachedMetaRows(), 0u);
    EXPECT_EQ(db.GetCachedMetaBytes(), 0u);
  }
  SyncDb again(path().c_str());
  EXPECT_EQ(text(again.LoadMeta(hash_of(1).b)), text(blob(8, 1)));
  EXPECT_EQ(text(again.LoadMeta(hash_of(2).b)), text(blob(8, 9)));
  EXPECT_EQ(logical_paths(again, *key), std::vector<std::string>{"b"});
}

TEST_F(SyncDbTest, AFailedOpenBlocksEveryOperation) {
  SyncDb db(dir.file("missing/folder.db").c_str());
  EXPECT_EQ(db.GetError(), SQLITE_CANTOPEN);
  EXPECT_FALSE(db.BeginTransaction());
  EXPECT_FALSE(db.SaveFile(*entry_at(*key, {"a"})));
  EXPECT_FALSE(db.CommitTransaction());
  EXPECT_FALSE(db.StoreMeta(hash_of(1).b, blob(4, 1)));
  EXPECT_TRUE(db.LoadMeta(hash_of(1).b).empty());
  EXPECT_FALSE(db.FlushMeta());
  EXPECT_FALSE(db.ForEachFile() != SyncDb::RowIterator::End());
  EXPECT_EQ(db.GetError(), SQLITE_CANTOPEN);
}

TEST_F(SyncDbTest, AFailedMetadataCommitKeepsTheCacheForTheNextFlush) {
  FaultyVfs vfs;
  auto db = std::make_unique<SyncDb>(path().c_str());
  ASSERT_EQ(db->GetError(), 0);
  for (int n = 0; n < 3; n++) ASSERT_TRUE(db->StoreMeta(hash_of(n).b, blob(100, uint8_t(n))));

  // An I/O error is an extended code: reported as no folder error, and the
  // database stays usable.
  vfs.FailWrites(SQLITE_IOERR_WRITE);
  EXPECT_FALSE(db->FlushMeta());
  EXPECT_EQ(db->GetCachedMetaRows(), 3u);
  EXPECT_EQ(db->GetError(), 0);
  vfs.FailWrites(0);
  ASSERT_TRUE(db->FlushMeta());
  EXPECT_EQ(db->GetCachedMetaRows(), 0u);
  EXPECT_EQ(text(db->LoadMeta(hash_of(2).b)), text(blob(100, 2)));

  // A full disk is a primary error: the cache stays, and the database is
  // blocked from then on, also for its last flush at destruction.
  ASSERT_TRUE(db->StoreMeta(hash_of(7).b, blob(100, 7)));
  vfs.FailWrites(SQLITE_FULL);
  EXPECT_FALSE(db->FlushMeta());
  EXPECT_EQ(db->GetCachedMetaRows(), 1u);
  EXPECT_EQ(db->GetError(), SQLITE_FULL);
  EXPECT_FALSE(db->StoreMeta(hash_of(8).b, blob(100, 8)));
  vfs.FailWrites(0);
  EXPECT_FALSE(db->FlushMeta());
  db.reset();
  SyncDb again(path().c_str());
  EXPECT_EQ(text(again.LoadMeta(hash_of(2).b)), text(blob(100, 2)));
  EXPECT_TRUE(again.LoadMeta(hash_of(7).b).empty());
}

TEST_F(SyncDbTest, AFailedCommitKeepsNoneOfItsRowsAndLeavesNoTransactionOpen) {
  // SQLite rolls an I/O error back itself but keeps the transaction open
  // after a busy one; a busy result is a primary error and blocks the rest.
  struct Case {
    int code;
    bool blocked;
  };
  using Paths = std::vector<std::string>;
  for (Case c : {Case{SQLITE_IOERR_WRITE, false}, Case{SQLITE_BUSY, true}}) {
    SCOPED_TRACE(c.code);
    std::string file = dir.file("commit" + std::to_string(c.code) + ".db");
    {
      FaultyVfs vfs;
      SyncDb db(file.c_str());
      ASSERT_TRUE(db.SaveFile(*entry_at(*key, {"kept"})));
      ASSERT_TRUE(db.BeginTransaction());
      EXPECT_TRUE(db.InTransaction());
      ASSERT_TRUE(db.SaveFile(*entry_at(*key, {"lost"})));
      vfs.FailWrites(c.code);
      EXPECT_FALSE(db.CommitTransaction());
      vfs.FailWrites(0);
      EXPECT_FALSE(db.InTransaction());
      EXPECT_EQ(db.GetError(), c.blocked ? c.code : 0);
      EXPECT_EQ(logical_paths(db, *key), c.blocked ? Paths{} : Paths{"kept"});
      // The next transaction begins and commits, unless the error blocked
      // the database; a commit refused that way leaves nothing open either.
      EXPECT_EQ(db.BeginTransaction(), !c.blocked);
      EXPECT_EQ(db.SaveFile(*entry_at(*key, {"next"})), !c.blocked);
      EXPECT_EQ(db.CommitTransaction(), !c.blocked);
      EXPECT_FALSE(db.InTransaction());
    }
    SyncDb again(file.c_str());
    EXPECT_EQ(logical_paths(again, *key), (c.blocked ? Paths{"kept"} : Paths{"kept", "next"}));
  }
}

TEST_F(SyncDbTest, ARemovedFolderTakesItsDatabaseFilesAlong) {
  {
    SyncDb kept(path().c_str());
    ASSERT_TRUE(kept.SaveFile(*entry_at(*key, {"a"})));
  }
  EXPECT_TRUE(access(path().c_str(), F_OK) == 0);
  {
    // Opened again, the database in WAL mode has both companions.
    SyncDb db(path().c_str());
    ASSERT_TRUE(db.SaveFile(*entry_at(*key, {"b"})));
    EXPECT_TRUE(access((path() + "-wal").c_str(), F_OK) == 0);
    EXPECT_TRUE(access((path() + "-shm").c_str(), F_OK) == 0);
    db.SetRemoveOnClose(true);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_NE(access((path() + suffix).c_str(), F_OK), 0) << suffix;
}

TEST_F(SyncDbTest, AProcessKilledInATransactionLeavesEveryCommittedRow) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    SyncDb db(path().c_str());
    bool ok = true;
    for (int t = 0; t < 3; t++) {
      ok = ok && db.BeginTransaction();
      for (int i = 0; i < 100; i++) {
        std::string name = "c" + std::to_string(t * 100 + i);
        ok = ok && db.SaveFile(*entry_at(*key, {name.c_str()}));
      }
      ok = ok && db.CommitTransaction();
    }
    ok = ok && db.BeginTransaction();
    for (int i = 0; i < 5000 && ok; i++) {
      std::string name = "u" + std::to_string(i);
      ok = db.SaveFile(*entry_at(*key, {name.c_str()}));
    }
    char c = ok ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();  // killed here, inside the transaction
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'y');
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  SyncDb db(path().c_str());
  ASSERT_EQ(db.GetError(), 0);
  std::vector<std::string> rows = logical_paths(db, *key);
  EXPECT_EQ(rows.size(), 300u);
  for (const std::string& r : rows) EXPECT_EQ(r[0], 'c') << r;
}
