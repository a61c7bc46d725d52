// SyncDb: the per-folder SQLite database of the local index. It holds every
// file entry in its binary record (keyed by the entry's logical path), the
// records of the folder's archive, and the piece metadata of file contents
// (keyed by content hash, gathered in memory and written in one transaction).
//
// Statements are prepared once and bound; no SQL text is ever built from a
// name or a path. A primary SQLite error (codes 1 to 99) blocks every later
// operation of the object, so a damaged database is never written further.
// Used on the sync thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/templates.h"

struct sqlite3;
struct sqlite3_stmt;
class BencEntity;
class SyncFileEntry;

class SyncDb {
 public:
  // One prepared statement shared by the iterators that walk its rows; the
  // last one to go finalises it.
  class Statement;

  // Rows of a select: positioned on a row until it reaches the end.
  class RowIterator {
   public:
    RowIterator() = default;
    void Next();
    // The column's blob in the current row; false (null, 0) at the end.
    bool GetBlob(int column, const uint8_t** bytes, size_t* length) const;
    bool AtEnd() const { return !stmt_; }
    // True unless both are at the end.
    bool operator!=(const RowIterator& other) const { return !AtEnd() || !other.AtEnd(); }
    static const RowIterator& End();

   private:
    friend class SyncDb;
    explicit RowIterator(std::shared_ptr<Statement> stmt) : stmt_(std::move(stmt)) {}
    std::shared_ptr<Statement> stmt_;
  };

  static constexpr size_t kHashSize = 20;
  // The metadata cache is written out beyond these.
  static constexpr uint64_t kMetaFlushBytes = 1 << 20;
  static constexpr size_t kMetaFlushRows = 1000;

  // Opens or creates the database; a failure is recorded (GetError).
  explicit SyncDb(const char* path);
  // Writes the metadata cache, closes, and removes the files when asked.
  ~SyncDb();
  SyncDb(const SyncDb&) = delete;
  SyncDb& operator=(const SyncDb&) = delete;

  // The recorded primary error (below 100), else 0.
  int GetError() const { return result_ > 0 && result_ < 100 ? result_ : 0; }
  int GetResultCode() const { return result_; }
  const qstring& GetPath() const { return path_; }
  // The folder is being removed: its database files go with this object.
  void SetRemoveOnClose(bool on) { remove_on_close_ = on; }

  bool BeginTransaction();
  // False when the transaction could not be committed; none of its writes
  // are kept then and no transaction is left open.
  bool CommitTransaction();
  // Ends a transaction that is still open without keeping its writes;
  // nothing when none is open.
  void RollbackTransaction();
  bool InTransaction() const;

  bool SaveFile(const SyncFileEntry& entry);
  // Removes the row of the entry with this logical path.
  bool RemoveFile(const qstring& logical_path);
  // Column 0: the binary record; in path order.
  RowIterator ForEachFile();

  bool SaveDeletedFile(const uint8_t hash[kHashSize], const BencEntity& dict);
  bool RemoveDeletedFile(const uint8_t hash[kHashSize]);
  // Column 0: the record key, column 1: the bencoded record; in key order.
  RowIterator ForEachDeletedFile();

  // Metadata: callers hold the core lock.
  bool StoreMeta(const uint8_t hash[kHashSize], const Vector<uint8_t>& data);
  // Empty when absent or on failure.
  Vector<uint8_t> LoadMeta(const uint8_t hash[kHashSize]);
  bool DeleteMeta(const uint8_t hash[kHashSize]);
  // Writes the cache in one transaction. A failure keeps the cache (and rolls
  // back what was written of it) and answers false. Inside a transaction of
  // the caller's, the rows are written there and leave the cache only when
  // that transaction commits, so that rows that refer to the metadata are
  // never kept without it.
  bool FlushMeta();
  size_t GetCachedMetaRows() const { return meta_.size(); }
  uint64_t GetCachedMetaBytes() const { return cached_bytes_; }

  // "SELECT <columns> FROM <table> ORDER BY <order>" of the fixed names the
  // two iterations use.
  RowIterator Query(const char* columns, const char* table, const char* order);

 private:
  enum Cached { kSaveFile, kSaveDeleted, kRemoveDeleted, kInsertMeta, kLoadMeta, kDeleteMeta, kRemoveFile, kCount };

  // The latch and the connection; false when the operation must fail.
  bool Usable();
  // The cached statement, prepared on first use; null (logged) on failure.
  sqlite3_stmt* Prepared(Cached which, const char* failure_line);
  // Executes a statement text without parameters and records its result.
  int Exec(const char* sql);
  // Steps a bound statement once; resets it, records and answers the result.
  int StepOnce(sqlite3_stmt* stmt);
  // A failed bind: recorded, the bindings dropped, logged; false.
  bool BindFailed(sqlite3_stmt* stmt, int code, const char* failure_line);
  // Steps once; anything but done is logged with its code.
  bool StepDone(sqlite3_stmt* stmt, const char* failure_line);
  // Inserts every cached metadata row in the open transaction; false
  // (logged) on a failure.
  bool InsertCachedMeta();

  qstring path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[kCount] = {};
  // Ordered by the unsigned bytes of the hash (as std::string compares).
  std::map<std::string, Vector<uint8_t>> meta_;
  // Rows written in the caller's open transaction, until it ends.
  std::map<std::string, Vector<uint8_t>> meta_committing_;
  uint64_t cached_bytes_ = 0;
  bool remove_on_close_ = false;
  int result_ = 0;
};
