// The files controller and its database: where the database file lives, how
// a stored folder is loaded into the tree, how changed entries are written
// back in batches (and those that must not wait at the next turn), the
// controller's keys of the folder's saved state, and its part of the folder's
// availability file.
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/FilesControllerStrategy.h"
#include "files/FolderJournal.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTrashFolder.h"
#include "foundation/ByteUtil.h"
#include "foundation/Clock.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "runtime/EventCounter.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/SyncMessageThread.h"
#include "runtime/settings.h"
#include "transfer/SyncFileInfo.h"

namespace {

constexpr uint32_t kLogFiles = 0x2;

bool is_zero_hash(const uint8_t* hash) {
  static const uint8_t zero[20] = {};
  return memcmp(hash, zero, 20) == 0;
}

// The folder identifier as the database names print it: 20 bytes.
Vector<uint8_t> database_id(const FolderKey* key) {
  Vector<uint8_t> id = key ? key->GetReadOnlyId() : Vector<uint8_t>();
  while (id.size() < 20) id.push_back(0);
  return id;
}

// Writes the entries asked for in the turn that posted it.
class SaveEntriesMessage : public SyncThreadMessage {
 public:
  explicit SaveEntriesMessage(std::weak_ptr<SyncFilesController> controller) : controller_(std::move(controller)) {}
  void Execute() override {
    if (std::shared_ptr<SyncFilesController> c = controller_.lock()) c->SaveEntriesAskedFor();
  }

 private:
  std::weak_ptr<SyncFilesController> controller_;
};

}  // namespace

void SyncFilesController::InitDatabase() {
  Vector<uint8_t> id = database_id(key_.get());
  db_path_ =
      string_fmt("%s/%H.%Lu.db", GetStoragePath().c_str(), id.begin(), static_cast<uint64_t>(EventCounter::Next()));
  Journal("Initializing database with path \"%s\"", db_path_.c_str());
  db_ = std::make_unique<SyncDb>(db_path_.c_str());
}

void SyncFilesController::OpenDatabase(const BencEntity& settings) {
  qstring storage = GetStoragePath();
  const BencEntity* name = settings.find("db_name");
  const BencEntity* path = settings.find("db_path");
  if (name && name->is_string()) {
    db_path_ = path_join(storage, name->get_string_decoded());
  } else if (path && path->is_string()) {
    db_path_ = path->get_string_decoded();
  } else {
    Vector<uint8_t> id = database_id(key_.get());
    db_path_ = string_fmt("%s/%H.db", storage.c_str(), id.begin());
  }
  Journal("Loading database with path \"%s\"", db_path_.c_str());
  db_ = std::make_unique<SyncDb>(db_path_.c_str());
}

bool SyncFilesController::ReadDatabase(const qstring& root, std::shared_ptr<FolderKey> key, const BencEntity& settings,
                                       bool selective, FilesControllerListener* listener,
                                       std::shared_ptr<FolderJournal> journal) {
  CoreLock lock;
  SetUp(root, std::move(key), selective, listener, std::move(journal));
  archive_ = std::make_shared<SyncTrashFolder>(
      root_, settings.get_int("delete_to_trash", g_settings.use_synctrash_folder ? 1 : 0) != 0);
  overwrite_ = settings.get_int("overwrite", 0) != 0;

  FileId stored;
  stored.FromBenc(settings);
  root_file_id_ = stored;
  bool root_id_changed = false;
  SyncFileInfo info(root_.c_str());
  if (info.Load()) {
    FileId current = info.GetFileId();
    if (current.IsValid() && current != stored) {
      root_file_id_ = current;
      root_id_changed = true;
    }
  }
  SetStreamsSupported(&settings);
  OpenDatabase(settings);
  if (key_ && key_->CanEncrypt()) encrypted_tree_ = std::make_unique<SyncEncryptedFileTree>(root_, key_->GetSecret());
  LoadIgnoreList();
  LoadFolderIdFile(settings);
  LoadStreamsList();
  InitScanFlags(true);
  // A folder that cannot be identified at all asks the user; a stored one
  // that lost its identity file is the other folder's error.
  if (id_file_.GetError() == 104) id_file_.SetError(103);
  strategy_ = FilesControllerStrategy::Create(this);

  log_info(kLogFiles, "FC[%04X]: start reading DB", static_cast<uint32_t>(log_id_));
  LoadEntries();
  log_info(kLogFiles, "FC[%04X]: end reading DB", static_cast<uint32_t>(log_id_));
  RecountInvalidatedFiles();
  if (db_) archive_->LoadRecords(*db_);
  if (id_file_.GetError() == 0 && strategy_) {
    // The new root identity reaches the state file with its next save.
    if (root_id_changed) RequestStateSave();
    busy_ = false;
    StartWatching();
  }
  return ScheduleTasks() && strategy_ != nullptr;
}

void SyncFilesController::LoadEntries() {
  if (!db_ || !key_) return;
  int64_t now = seconds_clock();
  for (SyncDb::RowIterator it = db_->ForEachFile(); !it.AtEnd(); it.Next()) {
    const uint8_t* bytes;
    size_t length;
    if (!it.GetBlob(0, &bytes, &length) || length == 0) continue;
    SyncFileEntry* entry = new (tree_->AllocateEntry()) SyncFileEntry();
    uint8_t plain_hash[20], encrypted_hash[20];
    bool has_plain = false, has_encrypted = false;
    if (!SyncFileEntry::Construct(*entry, bytes, length, *key_, selective_, plain_hash, &has_plain, encrypted_hash,
                                  &has_encrypted)) {
      assert_failed(__FILE__, __LINE__);
      tree_->DiscardEntry(entry);
      continue;
    }
    if (entry->GetState() == SyncFileEntry::kInvalid) {
      Journal("unable to construct file entry");
      assert_failed(__FILE__, __LINE__);
      tree_->DiscardEntry(entry);
      continue;
    }
    // The reader leaves the entry dirty only when it repaired the record,
    // which is then written back.
    if (!tree_->AddEntry(entry)) {
      Journal("Failed to insert entry \"%s\"", entry->GetLogicalPath().c_str());
      assert_failed(__FILE__, __LINE__);
      tree_->DiscardEntry(entry);
      continue;
    }
    UpdateEncryptedTreeEntry(entry);
    entry->CalcInfoHash(*key_);
    if (entry->GetTime() > now)
      Journal("warning, internal time for file \"%s\" is in future", entry->GetLogicalPath().c_str());
    SetEntryIgnored(entry, IsEntryIgnored(nullptr, entry));
    if (has_plain && !is_zero_hash(plain_hash)) entry->GetNode()->SetEntryHash(plain_hash);
    if (has_encrypted && !is_zero_hash(encrypted_hash) && entry->GetEncryptedNode())
      entry->GetEncryptedNode()->SetEntryHash(encrypted_hash);
    if (entry->GetFileId().IsValid()) file_ids_[entry->GetFileId()] = entry;
    // This device's own versions carry numbers of its event counter: new
    // versions go on above them even when the state file was older.
    if (entry->IsOwnedByThisDevice()) EventCounter::NoteUsed(static_cast<int64_t>(entry->GetOTime()));
  }
}

void SyncFilesController::EntryModified() {
  pending_changes_++;
  SaveChangedEntries(false);
}

void SyncFilesController::SaveChangedEntries(bool forced) {
  if (!tree_ || !db_) return;
  int64_t now = seconds_clock();
  if (!forced) {
    // Pieces a download now holds count as a change: the folder's downloads
    // record them on their entries every second, with no change of their
    // own to carry them. Unstored, a process killed meanwhile would fetch
    // them again, or begin a new version's download afresh.
    const uint32_t pending = pending_changes_ + (tree_->HeldPiecesChanged() ? 1 : 0);
    if (pending == 0) return;
    if (pending < kSaveBatch && now - last_save_time_ < kSaveIntervalSeconds) return;
  }
  tree_->GetTreeHash();
  if (encrypted_tree_) encrypted_tree_->GetTreeHash();

  // An entry stays dirty unless its row was written and the transaction
  // committed: a failed write is tried again at the next save, never lost.
  std::vector<SyncFileEntry*> written;
  bool began = false;
  bool failed = false;
  for (auto it = tree_->Begin(); it != tree_->End(); it.Next()) {
    SyncFileEntry* entry = it.Get()->entry;
    if (!entry || !entry->HasFlag(SyncFileEntry::kDirty)) continue;
    if (!began) {
      if (!BeginEntriesTransaction()) {
        failed = true;
        break;
      }
      began = true;
    }
    if (db_->SaveFile(*entry))
      written.push_back(entry);
    else
      failed = true;
  }
  if (began && !db_->CommitTransaction()) {
    db_->RollbackTransaction();
    failed = true;
    written.clear();
  }
  for (SyncFileEntry* entry : written) entry->SetFlag(SyncFileEntry::kDirty, false);
  if (failed) {
    if (pending_changes_ == 0) pending_changes_ = 1;
  } else {
    pending_changes_ = 0;
    tree_->ClearHeldPiecesChanged();
  }
  last_save_time_ = now;
  if (archive_) archive_->SaveChangedRecords(*db_);
}

bool SyncFilesController::BeginEntriesTransaction() {
  if (!db_->BeginTransaction()) return false;
  // The metadata stored since the last write goes first, in the same
  // transaction: an entry row that says its pieces are here is never kept
  // without the metadata that describes them, whenever the process ends.
  // A device that cannot hash the file (one that holds it encrypted) could
  // not make that metadata again, and would serve nothing of the file.
  if (db_->FlushMeta()) return true;
  db_->RollbackTransaction();
  return false;
}

void SyncFilesController::SaveEntrySoon(SyncFileEntry* entry) {
  if (!tree_ || !db_) return;
  save_soon_.push_back(entry->GetPathVector());
  if (save_soon_.size() > 1) return;  // the message is on its way
  SyncMessageThread::PostMessage(new SaveEntriesMessage(weak_from_this()));
}

void SyncFilesController::SaveEntriesAskedFor() {
  std::vector<PathVector> paths;
  paths.swap(save_soon_);
  if (!tree_ || !db_) return;
  // Found again by path: an entry removed or renamed since is not written
  // here, and one still dirty goes with the next batch.
  std::vector<SyncFileEntry*> entries;
  for (const PathVector& path : paths) {
    SyncNode* node = tree_->FindNode(path);
    if (node && node->entry) entries.push_back(node->entry);
  }
  SaveEntriesNow(entries);
}

bool SyncFilesController::SaveEntriesNow(const std::vector<SyncFileEntry*>& asked) {
  if (!tree_ || !db_) return true;
  std::vector<SyncFileEntry*> entries;
  for (SyncFileEntry* entry : asked) {
    if (!entry->HasFlag(SyncFileEntry::kDirty) || !entry->GetNode()) continue;
    // The record carries the entry hashes of its nodes, not the tree's.
    tree_->UpdateEntryHash(entry->GetNode());
    if (encrypted_tree_ && entry->GetEncryptedNode()) encrypted_tree_->UpdateEntryHash(entry->GetEncryptedNode());
    entries.push_back(entry);
  }
  if (entries.empty()) return true;
  if (!BeginEntriesTransaction()) return false;
  for (SyncFileEntry* entry : entries) {
    if (!db_->SaveFile(*entry)) {
      db_->RollbackTransaction();
      return false;
    }
  }
  if (!db_->CommitTransaction()) {
    db_->RollbackTransaction();
    return false;
  }
  for (SyncFileEntry* entry : entries) entry->SetFlag(SyncFileEntry::kDirty, false);
  return true;
}

void SyncFilesController::SaveSettings(SyncSerializer& out) {
  out.WriteString("fc_type");
  out.WriteInt(type_);
  out.WriteString("delete_to_trash");
  out.WriteInt(archive_ && archive_->IsEnabled() ? 1 : 0);
  out.WriteString("overwrite");
  out.WriteInt(overwrite_ ? 1 : 0);
  out.WriteString("db_name");
  out.WriteStringUtf8(get_file_name(db_path_.c_str()));
  out.WriteString("streams_supported");
  out.WriteInt(streams_supported_ ? 1 : 0);
  out.WriteString("id_high");
  out.WriteInt64(static_cast<int64_t>(root_file_id_.high));
  out.WriteString("id_low");
  out.WriteInt64(static_cast<int64_t>(root_file_id_.low));
  id_file_.Save(out);
  SaveChangedEntries(true);
  if (db_) db_->FlushMeta();
}

void SyncFilesController::SaveAvailability(Vector<uint8_t>& out) const {
  int64_t count_at = out.size();
  uint8_t word[8] = {};
  out.append(word, 8);  // the count, filled in below
  uint64_t count = 0;
  if (tree_) {
    for (auto it = tree_->Begin(); it != tree_->End(); it.Next()) {
      const SyncFileEntry* entry = it.Get()->entry;
      if (!entry) continue;
      out.append(entry->GetInfoHash(), 20);
      store_le32(word, static_cast<uint32_t>(entry->GetAvailabilityIndex()));
      out.append(word, 4);
      count++;
    }
  }
  store_le64(out.begin() + count_at, count);
  availability_.Serialize(out);
}

bool SyncFilesController::LoadAvailability(const uint8_t* block, size_t length, StoredEntryIndices* entries,
                                           FilesAvailability* table) {
  constexpr size_t kRecord = 24;
  entries->clear();
  if (!block || length < 8) return false;
  uint64_t count = load_le64(block);
  // The records must fit before any is read.
  if (count > (length - 8) / kRecord) return false;
  const uint8_t* p = block + 8;
  for (uint64_t i = 0; i < count; i++, p += kRecord) {
    std::array<uint8_t, 20> hash;
    memcpy(hash.data(), p, 20);
    entries->emplace(hash, static_cast<int32_t>(load_le32(p + 20)));
  }
  size_t rest = length - 8 - static_cast<size_t>(count) * kRecord;
  if (!table->Deserialize(p, rest)) {
    entries->clear();
    return false;
  }
  return true;
}
