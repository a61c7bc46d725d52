// The folder database over SQLite (see SyncDb.h): opening with the schema and
// pragmas, the cached statements, the result-code latch, entry and archive
// rows, the metadata cache and the row iterators.
#include "files/SyncDb.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "files/SyncFileEntry.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "platform/PrivateFiles.h"
#include "runtime/CoreLock.h"

namespace {

// This category bit goes with every log_info call in this file.
constexpr uint32_t kLogDb = 0x80;

// Indexed by SyncDb::Cached, so this order must match the enum from kSaveFile to kRemoveFile, or
// Prepared would hand out another statement. The meta insert has no OR REPLACE, so a hash already
// stored keeps its row.
const char* const kStatements[] = {
    "INSERT OR REPLACE INTO files(path, data) VALUES(?,?)",
    "INSERT OR REPLACE INTO deleted_files(hash, data) VALUES(?,?)",
    "DELETE FROM deleted_files WHERE hash=?",
    "INSERT INTO meta(hash,data) VALUES(?,?)",
    "SELECT data FROM meta WHERE hash=?",
    "DELETE FROM meta WHERE hash=?",
    "DELETE FROM files WHERE path=?",
};

// These run at every open; IF NOT EXISTS makes them do nothing on an existing database. Hashes are
// BLOB keys of kHashSize bytes, and paths are TEXT keys.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS deleted_files(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS meta(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL)",
};

// Binds without copying: the caller's bytes live until the statement is reset.
// An empty blob is bound as a null pointer of length 0.
int bind_blob(sqlite3_stmt* stmt, int index, const void* bytes, size_t length) {
  // Because of SQLITE_STATIC, callers keep their buffers alive until StepOnce or BindFailed clears
  // the bindings.
  return sqlite3_bind_blob(stmt, index, length ? bytes : nullptr, static_cast<int>(length), SQLITE_STATIC);
}

std::string hash_key(const uint8_t* hash) {
  // Copies exactly kHashSize bytes, zero bytes included, so map keys compare all 20 bytes; the
  // caller's array must hold that many.
  return std::string(reinterpret_cast<const char*>(hash), SyncDb::kHashSize);
}

}  // namespace

// ---------------------------------------------------------------------------
// Statements and iterators

class SyncDb::Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // Finalised once, when the last RowIterator sharing it is destroyed. Copying is deleted so that
  // no second owner can finalise it.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

void SyncDb::RowIterator::Next() {
  if (!stmt_) return;
  // Any step result other than a row (done or an error) drops this iterator's reference. That
  // makes it AtEnd and finalises the statement if no other iterator holds it. An error met during
  // the walk therefore ends it without touching the database's result code.
  if (sqlite3_step(stmt_->get()) != SQLITE_ROW) stmt_.reset();
}

// The pointer belongs to SQLite and is valid only until the next Next or the end of the iterator,
// so copy the bytes before stepping. A NULL column gives (null, 0) and still answers true.
bool SyncDb::RowIterator::GetBlob(int column, const uint8_t** bytes, size_t* length) const {
  *bytes = nullptr;
  *length = 0;
  if (!stmt_) return false;
  *bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_->get(), column));
  int n = sqlite3_column_bytes(stmt_->get(), column);
  *length = n > 0 ? static_cast<size_t>(n) : 0;
  return true;
}

const SyncDb::RowIterator& SyncDb::RowIterator::End() {
  // A default-built iterator holds no statement. Since operator!= only compares end states, this
  // one serves as the end for every query.
  static const RowIterator end;
  return end;
}

// ---------------------------------------------------------------------------
// Opening and closing

SyncDb::SyncDb(const char* path) : path_(path) {
  // The database names the folder's files and peers: made for its owner
  // alone before SQLite opens it (SQLite would make it readable to anyone,
  // and gives its journal and write-ahead log the database's mode).
  if (!path_.empty() && path_ != ":memory:" && !MakePrivateFile(path_.c_str()))
    log_info(kLogDb, "SyncDb: Can't make the database private: %s - %d", path_.c_str(), errno);
  // On failure result_ keeps the open's code, and Usable then refuses every later call.
  // sqlite3_open can still hand back a handle, which the destructor closes.
  result_ = sqlite3_open(path_.c_str(), &db_);
  if (result_ != SQLITE_OK) {
    log_info(kLogDb, "SyncDb: Failed to open database: %s - %d", path_.c_str(), result_);
    return;
  }
  // Extended codes are 256 or more, outside the 1 to 99 range that Usable and GetError test, so
  // only primary codes latch.
  sqlite3_extended_result_codes(db_, 1);
  // A locked database is retried for up to 5000 ms before a call answers busy.
  sqlite3_busy_timeout(db_, 5000);
  for (const char* sql : kSchema) {
    result_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (result_ != SQLITE_OK) {
      log_info(kLogDb, "SyncDb: Failed to init db - %d", result_);
      return;
    }
  }
  // Durability is traded for speed: a crash of the process keeps what was
  // committed; only a crash of the machine may lose the last transactions.
  sqlite3_exec(db_, "PRAGMA synchronous = 0", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
}

// Pending metadata is written first. Cached statements are finalised before sqlite3_close_v2,
// which would otherwise keep the connection alive until they went.
SyncDb::~SyncDb() {
  if (!meta_.empty()) FlushMeta();
  for (sqlite3_stmt*& s : stmts_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  // The -wal and -shm companions are removed after the connection is closed, so that SQLite does
  // not recreate them.
  if (remove_on_close_) {
    unlink_path(path_.c_str());
    unlink_path((path_ + "-wal").c_str());
    unlink_path((path_ + "-shm").c_str());
  }
}

bool SyncDb::Usable() {
  // Codes 1 to 99 latch. 0, 100 (row), 101 (done) and extended codes pass. A missing connection
  // without such a code is asserted and latched as SQLITE_ERROR.
  if (result_ > 0 && result_ < 100) return false;
  if (!db_) {
    assert_failed(__FILE__, __LINE__);
    result_ = SQLITE_ERROR;
    return false;
  }
  return true;
}

sqlite3_stmt* SyncDb::Prepared(Cached which, const char* failure_line) {
  if (stmts_[which]) return stmts_[which];
  // A failed prepare records its code in result_ (a primary code then blocks later calls), and the
  // slot is cleared so that no partial handle is reused.
  result_ = sqlite3_prepare_v2(db_, kStatements[which], -1, &stmts_[which], nullptr);
  if (result_ != SQLITE_OK) {
    sqlite3_finalize(stmts_[which]);
    stmts_[which] = nullptr;
    log_info(kLogDb, failure_line, result_);
    assert_failed(__FILE__, __LINE__);
    return nullptr;
  }
  return stmts_[which];
}

int SyncDb::Exec(const char* sql) {
  result_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return result_;
}

bool SyncDb::BindFailed(sqlite3_stmt* stmt, int code, const char* failure_line) {
  result_ = code;
  // Clearing the bindings releases the caller's SQLITE_STATIC buffers. No reset is needed because
  // the statement was never stepped.
  sqlite3_clear_bindings(stmt);
  log_info(kLogDb, failure_line, code);
  assert_failed(__FILE__, __LINE__);
  return false;
}

bool SyncDb::StepDone(sqlite3_stmt* stmt, const char* failure_line) {
  // Every statement passed here is a write, so only SQLITE_DONE counts as success; a row counts as
  // a failure.
  if (StepOnce(stmt) == SQLITE_DONE) return true;
  log_info(kLogDb, failure_line, result_);
  assert_failed(__FILE__, __LINE__);
  return false;
}

int SyncDb::StepOnce(sqlite3_stmt* stmt) {
  result_ = sqlite3_step(stmt);
  // Reset and clear always run, so the cached statement is reusable and no longer points at the
  // caller's buffers. On an error, result_ takes the reset's code.
  int reset = sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (result_ != SQLITE_DONE && result_ != SQLITE_ROW) result_ = reset;
  return result_;
}

// ---------------------------------------------------------------------------
// Transactions and rows

bool SyncDb::BeginTransaction() {
  if (!Usable()) return false;
  // SQLite does not nest transactions, so BEGIN fails while one is already open.
  if (Exec("BEGIN") != SQLITE_OK) {
    log_info(kLogDb, "SyncDb: failed to begin transaction - %d", result_);
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  return true;
}

bool SyncDb::CommitTransaction() {
  // Even an unusable database rolls back an open transaction, so that none is left behind.
  if (!Usable()) {
    RollbackTransaction();
    return false;
  }
  if (Exec("COMMIT") != SQLITE_OK) {
    int failed = result_;
    log_info(kLogDb, "SyncDb: failed to commit transaction - %d", failed);
    // SQLite rolls most failed commits back itself but keeps the transaction
    // open after a busy one; a connection left inside it could never begin
    // another, so its writes are dropped here and the error is kept.
    RollbackTransaction();
    result_ = failed;
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // After a flush inside this transaction, those rows are now committed. The byte count is
  // recomputed from rows cached since the flush; for example, 3 rows of 100 bytes stored after it
  // give 300.
  if (!meta_committing_.empty()) {
    meta_committing_.clear();
    cached_bytes_ = 0;
    for (const auto& row : meta_) cached_bytes_ += static_cast<uint64_t>(row.second.size());
  }
  return true;
}

void SyncDb::RollbackTransaction() {
  // Metadata written inside the transaction is cached again (a row stored
  // since keeps its newer value).
  for (auto& row : meta_committing_) meta_.emplace(row.first, std::move(row.second));
  meta_committing_.clear();
  // get_autocommit is nonzero when no transaction is open, so a call outside one only restores the
  // cache.
  if (!db_ || sqlite3_get_autocommit(db_)) return;
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
    log_info(kLogDb, "SyncDb: failed to roll back transaction - %d", sqlite3_errcode(db_));
}

bool SyncDb::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

bool SyncDb::SaveFile(const SyncFileEntry& entry) {
  if (!Usable()) return false;
  Vector<uint8_t> record;
  entry.WriteBinary(record);
  // Both record and path are bound without copying and must outlive StepDone. OR REPLACE makes a
  // second save of the same logical path overwrite its row.
  qstring path = entry.GetLogicalPath();
  sqlite3_stmt* stmt = Prepared(kSaveFile, "SyncDb: failed to prepare query to save file info - %d");
  if (!stmt) return false;
  int rc = sqlite3_bind_text(stmt, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = bind_blob(stmt, 2, record.begin(), static_cast<size_t>(record.size()));
  if (rc != SQLITE_OK) return BindFailed(stmt, rc, "SyncDb: failed to bind to save file info - %d");
  return StepDone(stmt, "SyncDb: failed to execute query to save file info - %d");
}

// A path with no row still answers true, because the delete completes with SQLITE_DONE.
bool SyncDb::RemoveFile(const qstring& logical_path) {
  if (!Usable()) return false;
  sqlite3_stmt* stmt = Prepared(kRemoveFile, "SyncDb: failed to prepare query to remove file info - %d");
  if (!stmt) return false;
  int rc = sqlite3_bind_text(stmt, 1, logical_path.c_str(), static_cast<int>(logical_path.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) return BindFailed(stmt, rc, "SyncDb: failed to bind to remove file info - %d");
  return StepDone(stmt, "SyncDb: failed to execute query to remove file info - %d");
}

bool SyncDb::SaveDeletedFile(const uint8_t hash[kHashSize], const BencEntity& dict) {
  if (!Usable()) return false;
  CharBuffer bytes;
  // The dict is written out as bencoded bytes; hash must point at kHashSize bytes.
  dict.serialize_to(bytes);
  sqlite3_stmt* stmt = Prepared(kSaveDeleted, "SyncDb: failed to prepare query to save deleted file info - %d");
  if (!stmt) return false;
  int rc = bind_blob(stmt, 1, hash, kHashSize);
  if (rc == SQLITE_OK) rc = bind_blob(stmt, 2, bytes.begin(), static_cast<size_t>(bytes.size()));
  if (rc != SQLITE_OK) return BindFailed(stmt, rc, "SyncDb: failed to bind to save deleted file info - %d");
  return StepDone(stmt, "SyncDb: failed to execute query to save deleted file info - %d");
}

bool SyncDb::RemoveDeletedFile(const uint8_t hash[kHashSize]) {
  if (!Usable()) return false;
  sqlite3_stmt* stmt = Prepared(kRemoveDeleted, "SyncDb: failed to prepare query to remove deleted file info - %d");
  if (!stmt) return false;
  int rc = bind_blob(stmt, 1, hash, kHashSize);
  if (rc != SQLITE_OK) return BindFailed(stmt, rc, "SyncDb: failed to bind to remove deleted file info - %d");
  return StepDone(stmt, "SyncDb: failed to execute query to remove deleted file info - %d");
}

// Tests the latch like Usable. The statement is not cached: each call prepares a new one, owned by
// the returned iterator. That iterator already stands on the first row, or at the end for an empty
// table.
SyncDb::RowIterator SyncDb::Query(const char* columns, const char* table, const char* order) {
  if (result_ > 0 && result_ < 100) return RowIterator();
  if (!db_) {
    assert_failed(__FILE__, __LINE__);
    result_ = SQLITE_ERROR;
    return RowIterator();
  }
  // Only the fixed names of this file reach here, never a name from outside.
  qstring sql = string_fmt("SELECT %s FROM %s ORDER BY %s", columns, table, order);
  sqlite3_stmt* raw = nullptr;
  result_ = sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr);
  if (result_ != SQLITE_OK) {
    sqlite3_finalize(raw);
    assert_failed(__FILE__, __LINE__);
    return RowIterator();
  }
  RowIterator it(std::make_shared<Statement>(raw));
  it.Next();
  return it;
}

SyncDb::RowIterator SyncDb::ForEachFile() { return Query("data", "files", "path"); }

SyncDb::RowIterator SyncDb::ForEachDeletedFile() { return Query("hash, data", "deleted_files", "hash"); }

// ---------------------------------------------------------------------------
// Metadata

bool SyncDb::StoreMeta(const uint8_t hash[kHashSize], const Vector<uint8_t>& data) {
  ASSERT_CORE_LOCKED();
  if (!Usable()) return false;
  meta_[hash_key(hash)] = data;
  cached_bytes_ += static_cast<uint64_t>(data.size() > 0 ? data.size() : 0);
  // With 1 KiB rows the row limit acts first: the 1001st row makes the count 1001, above 1000,
  // while the bytes are 1025024, still under 1048576. Below both limits the row exists only in
  // memory.
  if (cached_bytes_ > kMetaFlushBytes || meta_.size() > kMetaFlushRows) return FlushMeta();
  result_ = SQLITE_OK;
  return true;
}

Vector<uint8_t> SyncDb::LoadMeta(const uint8_t hash[kHashSize]) {
  ASSERT_CORE_LOCKED();
  Vector<uint8_t> out;
  if (!Usable()) return out;
  // The cache is searched before the table so that a row not yet flushed is found. Rows moved to
  // meta_committing_ are read from the open transaction that holds them.
  auto cached = meta_.find(hash_key(hash));
  if (cached != meta_.end()) {
    result_ = SQLITE_OK;
    return cached->second;
  }
  sqlite3_stmt* stmt = Prepared(kLoadMeta, "SyncDb: failed to prepare statement to query metadata - %d");
  if (!stmt) return out;
  int rc = bind_blob(stmt, 1, hash, kHashSize);
  if (rc != SQLITE_OK) {
    BindFailed(stmt, rc, "SyncDb: failed to bind to query metadata - %d");
    return out;
  }
  // Stepped directly rather than through StepOnce, because the blob must be copied before reset
  // frees it. An absent hash leaves out empty and result_ at SQLITE_DONE.
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(stmt, 0);
    int n = sqlite3_column_bytes(stmt, 0);
    if (blob && n > 0) out.append(static_cast<const uint8_t*>(blob), n);
  }
  int reset = sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  result_ = rc == SQLITE_ROW || rc == SQLITE_DONE ? rc : reset;
  return out;
}

bool SyncDb::DeleteMeta(const uint8_t hash[kHashSize]) {
  ASSERT_CORE_LOCKED();
  if (!Usable()) return false;
  // Both caches drop the hash before the table row goes, so neither a later flush nor a rollback
  // brings it back.
  meta_.erase(hash_key(hash));
  meta_committing_.erase(hash_key(hash));
  sqlite3_stmt* stmt = Prepared(kDeleteMeta, "SyncDb: failed to prepare query to remove meta - %d");
  if (!stmt) return false;
  int rc = bind_blob(stmt, 1, hash, kHashSize);
  if (rc != SQLITE_OK) return BindFailed(stmt, rc, "SyncDb: failed to bind to remove meta - %d");
  return StepDone(stmt, "SyncDb: failed to execute query to remove meta - %d");
}

bool SyncDb::FlushMeta() {
  ASSERT_CORE_LOCKED();
  if (!Usable()) return false;
  if (meta_.empty()) {
    result_ = SQLITE_OK;
    return true;
  }
  if (InTransaction()) {
    // The caller's transaction carries the rows with its own writes: they
    // leave the cache when it commits, and come back if it is rolled back.
    if (!InsertCachedMeta()) return false;
    // cached_bytes_ is left as it is; CommitTransaction recomputes it from whatever is cached at
    // that point.
    for (auto& row : meta_) meta_committing_[row.first] = std::move(row.second);
    meta_.clear();
    return true;
  }
  // Outside a transaction the flush opens its own, so all cached rows land together or not at all.
  if (Exec("BEGIN") != SQLITE_OK) {
    log_info(kLogDb, "SyncDb: failed to begin transaction to save metadata - %d", result_);
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  // Anything short of a committed transaction leaves the cache as it was,
  // to be written by the next flush.
  auto give_up = [this](const char* line, int code) {
    if (line) log_info(kLogDb, line, code);
    int failed = result_;
    RollbackTransaction();
    result_ = failed;
    assert_failed(__FILE__, __LINE__);
    return false;
  };
  // InsertCachedMeta has already logged the failure; only the rollback and the saved code remain.
  if (!InsertCachedMeta()) {
    int failed = result_;
    RollbackTransaction();
    result_ = failed;
    return false;
  }
  if (Exec("COMMIT") != SQLITE_OK) return give_up("SyncDb: failed to commit to save metadata - %d", result_);
  // The rows leave memory only after the commit has succeeded.
  meta_.clear();
  cached_bytes_ = 0;
  return true;
}

bool SyncDb::InsertCachedMeta() {
  sqlite3_stmt* stmt = Prepared(kInsertMeta, "SyncDb: failed to prepare query to save metadata - %d");
  if (!stmt) return false;
  // Rows go in key order because meta_ is a std::map. row.first came from hash_key, so it holds
  // exactly kHashSize bytes.
  for (const auto& row : meta_) {
    int rc = bind_blob(stmt, 1, row.first.data(), kHashSize);
    if (rc == SQLITE_OK) rc = bind_blob(stmt, 2, row.second.begin(), static_cast<size_t>(row.second.size()));
    if (rc != SQLITE_OK) return BindFailed(stmt, rc, "SyncDb: failed to bind to save metadata - %d");
    // A hash the table already holds keeps its stored row.
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  return true;
}
