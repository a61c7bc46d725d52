// File entries in bulk: 100,000 entries written to a folder database in
// transactions of 1000 (the batches) or of one (an entry a peer's change put
// on disk, saved on its own) and read back, beside a bare SQLite loop over
// the same rows with the same pragmas; and the bencoded form that merges exchange,
// encoded and decoded (plain and encrypted). Items per second are entries.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "foundation/FoundationSettings.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"

namespace {

// kEntries must stay a multiple of each batch size used below (1000 and 1), so the write loops
// never index past the last entry.
constexpr int kEntries = 100000;
constexpr int kBatch = 1000;

// A fixed key made once from 20 set bytes, in the text form D followed by their base32 encoding,
// shared by every benchmark.
std::shared_ptr<FolderKey> folder_key() {
  static std::shared_ptr<FolderKey> key = [] {
    uint8_t raw[20];
    for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 11 + 5);
    qstring text("D");
    text += base32_encode(raw, 20);
    return CreateUnmanagedFolderKey(text.c_str());
  }();
  return key;
}

// Files in 500 folders of 200, with content, times and an owner, as a peer
// sends them: the shape of a folder's index.
const std::vector<std::unique_ptr<SyncFileEntry>>& entries() {
  // Built once; the peer id is set before any entry is read, and each record carries that same id
  // as its owner.
  static std::vector<std::unique_ptr<SyncFileEntry>> all = [] {
    uint8_t me[20];
    for (int i = 0; i < 20; i++) me[i] = static_cast<uint8_t>(0xA0 + i);
    foundation_settings::set_peer_id(me);
    std::vector<std::unique_ptr<SyncFileEntry>> out;
    out.reserve(kEntries);
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < kEntries; i++) {
      BencEntity outer;
      outer.init_dict();
      BencEntity* main = outer.set_dict("main");
      BencEntity* path = main->set_list("path");
      path->list_append_string(string_fmt("folder %d", i / 200).c_str());
      path->list_append_string(string_fmt("document_%d.dat", i).c_str());
      uint8_t hash[20];
      for (uint8_t& b : hash) b = static_cast<uint8_t>(next() >> 24);
      // Sizes run from 1 to 50,000,000 bytes; npieces is the size rounded up to 64 KiB pieces,
      // e.g. 65,537 bytes gives 2.
      int64_t size = 1 + next() % 50000000;
      main->set_int("state", SyncFileEntry::kCreated);
      main->set_int("type", SyncFileEntry::kFile);
      main->set_int64("time", 1700000000 + i);
      main->set_int64("mtime", 1600000000 + next() % 100000000);
      main->set_int64("otime", i + 1);
      main->set_string("owner", me, 20);
      main->set_int64("size", size);
      main->set_string("hash", hash, 20);
      main->set_int("npieces", static_cast<int32_t>((size + 65535) / 65536));
      main->set_int("perm", 420);
      auto e = std::make_unique<SyncFileEntry>();
      e->ReadBenc(*folder_key(), outer, false);
      // Aborts unless every entry reads back as created, so no benchmark runs on refused entries.
      if (e->GetState() != SyncFileEntry::kCreated) abort();
      out.push_back(std::move(e));
    }
    return out;
  }();
  return all;
}

// Each database gets its own temporary directory, so runs never share files.
std::string temp_db() {
  char dir[] = "/tmp/qvbench.XXXXXX";
  if (!mkdtemp(dir)) abort();
  return std::string(dir) + "/folder.db";
}

void remove_db(const std::string& path) {
  // Removes the database with its WAL and shared-memory files, then the directory temp_db made.
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

void BM_FolderDbWrite(benchmark::State& state) {
  const auto& all = entries();
  // Argument 1000 commits a batch per transaction; argument 1 commits every entry on its own.
  const int batch = static_cast<int>(state.range(0));
  CoreLock lock;
  for (auto _ : state) {
    // Creating and removing the temporary folder are kept out of the timed span.
    state.PauseTiming();
    std::string path = temp_db();
    state.ResumeTiming();
    {
      SyncDb db(path.c_str());
      for (int i = 0; i < kEntries; i += batch) {
        db.BeginTransaction();
        for (int j = i; j < i + batch; j++) db.SaveFile(*all[j]);
        db.CommitTransaction();
      }
    }
    state.PauseTiming();
    remove_db(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_FolderDbWrite)->Arg(kBatch)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same rows (logical path and record) through SQLite directly.
struct Rows {
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> records;
};
// Built once from the same entries, each as its logical path and binary record, so the bare SQLite
// loops work on the same data as the folder database.
const Rows& rows() {
  static Rows r = [] {
    Rows out;
    for (const auto& e : entries()) {
      out.paths.emplace_back(e->GetLogicalPath());
      Vector<uint8_t> rec;
      e->WriteBinary(rec);
      out.records.emplace_back(rec.begin(), rec.end());
    }
    return out;
  }();
  return r;
}

sqlite3* bare_open(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS files(path TEXT NOT NULL PRIMARY KEY, data BLOB NOT NULL)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = 0", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  return db;
}

void bare_write(sqlite3* db, const Rows& r) {
  sqlite3_stmt* stmt = nullptr;
  // One statement is prepared once and reset per row; SQLITE_STATIC suffices because the bound
  // strings and blobs in r outlive each step.
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO files(path, data) VALUES(?,?)", -1, &stmt, nullptr);
  for (int i = 0; i < kEntries; i += kBatch) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int j = i; j < i + kBatch; j++) {
      sqlite3_bind_text(stmt, 1, r.paths[j].data(), static_cast<int>(r.paths[j].size()), SQLITE_STATIC);
      sqlite3_bind_blob(stmt, 2, r.records[j].data(), static_cast<int>(r.records[j].size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
}

void BM_BareSqliteWrite(benchmark::State& state) {
  const Rows& r = rows();
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = temp_db();
    state.ResumeTiming();
    sqlite3* db = bare_open(path);
    bare_write(db, r);
    sqlite3_close(db);
    state.PauseTiming();
    remove_db(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_BareSqliteWrite)->Unit(benchmark::kMillisecond)->MinTime(2);

// Reading back: every row into an entry again.
void BM_FolderDbRead(benchmark::State& state) {
  // The file is filled once through the bare loop before timing; each iteration then opens it with
  // SyncDb and turns every row back into an entry.
  std::string path = temp_db();
  sqlite3* prepared = bare_open(path);
  bare_write(prepared, rows());
  sqlite3_close(prepared);
  CoreLock lock;
  const FolderKey& key = *folder_key();
  for (auto _ : state) {
    SyncDb db(path.c_str());
    int64_t n = 0;
    uint8_t h1[20], h2[20];
    for (SyncDb::RowIterator it = db.ForEachFile(); it != SyncDb::RowIterator::End(); it.Next()) {
      const uint8_t* bytes;
      size_t length;
      it.GetBlob(0, &bytes, &length);
      SyncFileEntry e;
      // The summed results of Construct must reach kEntries after the loop, or the run is flagged.
      n += SyncFileEntry::Construct(e, bytes, length, key, true, h1, nullptr, h2, nullptr);
    }
    if (n != kEntries) state.SkipWithError("rows missing");
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_FolderDbRead)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_BareSqliteRead(benchmark::State& state) {
  std::string path = temp_db();
  sqlite3* prepared = bare_open(path);
  bare_write(prepared, rows());
  sqlite3_close(prepared);
  for (auto _ : state) {
    sqlite3* db = bare_open(path);
    sqlite3_stmt* stmt = nullptr;
    // Ordered by the primary key, with each blob copied out, so the bare loop also touches every
    // record's bytes.
    sqlite3_prepare_v2(db, "SELECT data FROM files ORDER BY path", -1, &stmt, nullptr);
    int64_t n = 0;
    std::vector<uint8_t> copy;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0));
      copy.assign(b, b + sqlite3_column_bytes(stmt, 0));
      n++;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (n != kEntries) state.SkipWithError("rows missing");
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_BareSqliteRead)->Unit(benchmark::kMillisecond)->MinTime(2);

// The merge exchange: a list of signed entry dictionaries, encoded to bytes
// and decoded into entries. Argument 1: the encrypted form.
std::string encoded_list(bool encrypt) {
  // Each entry is serialized signed, plain or encrypted with the folder key, into one bencoded
  // list.
  const FolderKey& key = *folder_key();
  BencEntity list;
  list.init_list();
  for (const auto& e : entries()) {
    BencEntity* d = list.list_append_dict();
    e->SerializeSigned(*d, encrypt, key);
  }
  CharBuffer out;
  list.serialize_to(out);
  return std::string(out.begin(), static_cast<size_t>(out.size()));
}

void BM_EntriesEncode(benchmark::State& state) {
  bool encrypt = state.range(0) != 0;
  // Builds the entries before the timed loop, so their one-time construction is not counted.
  entries();
  size_t bytes = 0;
  for (auto _ : state) bytes = encoded_list(encrypt).size();
  state.SetItemsProcessed(state.iterations() * kEntries);
  // Taken from the last iteration's encoded size, e.g. 5,000,000 bytes gives 50 per entry.
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / kEntries;
}
BENCHMARK(BM_EntriesEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_EntriesDecode(benchmark::State& state) {
  bool encrypt = state.range(0) != 0;
  // Encoded once outside the loop; each iteration parses the whole list and reads every dictionary
  // into an entry.
  std::string bytes = encoded_list(encrypt);
  const FolderKey& key = *folder_key();
  for (auto _ : state) {
    BencEntity list;
    list.parse(bytes.data(), bytes.data() + bytes.size());
    int64_t n = 0;
    for (const BencEntity& d : *list.list_items()) {
      SyncFileEntry e;
      e.ReadBenc(key, d, false);
      n += e.GetState() == SyncFileEntry::kCreated;
    }
    // Any entry not read back as created makes the count fall short and flags the run.
    if (n != kEntries) state.SkipWithError("entries refused");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_EntriesDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
