// The files controller's side of transfers: which entries may have a
// transfer object, making one from the stored metadata or without it,
// answering a peer that asks for a version by info hash, getting a download's
// target ready (from the archive when it holds the content), the entry
// messages of transfers, and the completion of a finished download.
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/EntryTorrentCopy.h"
#include "files/FolderJournal.h"
#include "files/PostDownloadJobs.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "files/SyncTrashFolder.h"
#include "foundation/qvlog.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "transfer/RootedHandle.h"
#include "transfer/RootedPath.h"
#include "transfer/SyncFileInfo.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"
#include "transfer/TorrentThreadMessages.h"

namespace {

constexpr uint32_t kLogTransfers = 0x2;

// The live entry a transfer was made for, when it is one of the file index's.
SyncFileEntry* live_entry_of(const TorrentFile* transfer) {
  const auto* copy = dynamic_cast<const EntryTorrentCopy*>(&transfer->entry());
  return copy ? copy->GetLiveEntry() : nullptr;
}

// A transfer's entry message as a job of the controller's queue: it runs on
// the sync thread when its entry is still the one the transfer was made for.
class TorrentMessageJob : public BaseEntryJob, private TorrentEntryTarget {
 public:
  explicit TorrentMessageJob(std::unique_ptr<TorrentEntryMessage> message) : message_(std::move(message)) {}

  const char* GetName() const override { return message_->GetName(); }
  uint32_t GetPriority() const override { return static_cast<uint32_t>(message_->GetPriority()); }
  // A transfer's message touches only its own entry.
  Overlap OverlapKind() const override { return Overlap::kTransferWork; }
  const qstring& GetScope() const override { return message_->path(); }
  int32_t Setup(SyncFilesController* controller) override {
    const auto* copy = dynamic_cast<const EntryTorrentCopy*>(&message_->entry());
    entry_ = copy ? copy->GetLiveEntry() : nullptr;
    if (!entry_) {
      controller->Journal("Entry job \"%s\" for path \"%s\" is outdated, skip", GetName(), message_->path());
      return kEntryJobSkip;
    }
    owner_ = controller;
    message_->Execute(*this);
    return kEntryJobSkip;
  }

 private:
  qstring GetNameOnDisk() const override {
    const char* name = entry_->GetStoredNameOnDisk();
    return qstring(name ? name : "");
  }
  void SetNameOnDisk(const char* name) override {
    if (!name || !*name)
      entry_->ClearNameOnDisk();
    else
      entry_->SetNameOnDisk(name);
  }
  void SetChangedOnDiskFlag() override { entry_->SetFlag(SyncFileEntry::kChangedOnDisk | SyncFileEntry::kDirty, true); }
  void NotifyFileChange() override { owner_->RescanEntry(entry_); }
  void ResetHavePieces() override {
    if (entry_->UpdateHavePieces(0, nullptr, 0)) owner_->GetListener()->OnHavePiecesChanged(entry_);
  }
  void OnTorrentFinished(const TorrentEntry&, TorrentFile* transfer, int download_type) override {
    owner_->OnTorrentFinished(entry_, transfer, download_type);
  }

  std::unique_ptr<TorrentEntryMessage> message_;
  SyncFileEntry* entry_ = nullptr;
  SyncFilesController* owner_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Transfer objects

TorrentFile* SyncFilesController::OnLoadTorrentRequest(const uint8_t info_hash[20]) {
  if (!CheckMutexFile(false)) return nullptr;
  SyncFileEntry* entry = FindEntryByInfoHash(info_hash);
  if (!entry) return nullptr;
  {
    NetworkLock lock;
    const std::vector<TorrentFile*>& list = TorrentSession::Instance()->torrents();
    for (size_t i = list.size(); i-- > 0;) {
      TorrentFile* t = list[i];
      SyncFileEntry* live = live_entry_of(t);
      // An older transfer of the same file is still loaded: this version
      // waits until that one is gone.
      if (live && live != entry && live->IsSameEntry(*entry)) return nullptr;
      if (memcmp(t->key(), info_hash, 20) != 0) continue;
      const qstring path = entry->GetPath();
      if (t->HasFlag(TorrentFile::kRemoved)) {
        log_debug(kLogTransfers, "FC[%04X]: won't connect peer to torrent \"%s\" in deleted state", log_id_, path);
        return nullptr;
      }
      qv_assert(IsTorrentKeyCurrent(t));
      if (t->state() == TorrentFile::kPostDownloadWork) {
        log_debug(kLogTransfers, "FC[%04X]: won't connect peer to torrent \"%s\" in post download work state", log_id_,
                  path);
        return nullptr;
      }
      if (t->error_code() != 0) {
        log_debug(kLogTransfers, "FC[%04X]: won't connect peer to torrent \"%s\" with error %d", log_id_, path,
                  t->error_code());
        return nullptr;
      }
      return t;
    }
  }
  log_debug(kLogTransfers, "FC[%04X]: load torrent request, will try to load torrent for file \"%s\"", log_id_,
            entry->GetPath());
  return GetTorrent(entry);
}

TorrentFile* SyncFilesController::GetTorrent(SyncFileEntry* entry) {
  if (!ShouldLoadTorrent(entry)) return nullptr;
  Vector<uint8_t> metadata;
  if (db_) metadata = db_->LoadMeta(entry->GetFileHash());
  TorrentFile* transfer = metadata.empty() ? CreateTorrentWithoutMeta(entry) : LoadTorrent(entry, metadata);
  if (!transfer) return nullptr;
  NetworkLock lock;
  TorrentSession::Instance()->AddTorrentFile(transfer);
  transfer->SetFolderId(key_->GetReadOnlyId());
  transfer->Start();
  return transfer;
}

bool SyncFilesController::ShouldLoadTorrent(SyncFileEntry* entry) {
  if (!CheckMutexFile(false)) return false;
  if (!entry->IsCreated()) {
    Journal("skipping load torrent for file \"%s\" - file should not exists", entry->GetPath());
    return false;
  }
  if (entry->HasFlag(SyncFileEntry::kIgnored)) {
    Journal("skipping load torrent for file \"%s\" - file is in ignore list", entry->GetPath());
    return false;
  }
  if (entry->HasFlag(SyncFileEntry::kFsError)) {
    Journal("skipping load torrent for file \"%s\" - has fs error", entry->GetPath());
    return false;
  }
  return true;
}

namespace {

TorrentFile* make_transfer(SyncFileEntry* entry, std::shared_ptr<SyncFilesController> controller) {
  auto* transfer = new TorrentFile;
  transfer->Init(std::make_unique<EntryTorrentCopy>(entry), std::move(controller));
  return transfer;
}

// A transfer that never joined the session.
void destroy_transfer(TorrentFile* transfer) {
  NetworkLock lock;
  delete transfer;
}

}  // namespace

void SyncFilesController::ResetEntryPieces(SyncFileEntry* entry) {
  if (entry->UpdateHavePieces(0, nullptr, 0)) listener_->OnHavePiecesChanged(entry);
}

TorrentFile* SyncFilesController::LoadTorrent(SyncFileEntry* entry, const Vector<uint8_t>& metadata) {
  TorrentFile* transfer = make_transfer(entry, shared_from_this());
  const bool parsed = transfer->LoadStoredMetadata(metadata.begin(), static_cast<size_t>(metadata.size()));
  if (parsed && entry->GetPieceCount() == transfer->piece_count()) return transfer;
  destroy_transfer(transfer);
  if (parsed) {
    qv_assert(!"stored metadata names another piece count");
    Journal("LoadTorrent: number of pieces in torrent file doesn't match for file %s", entry->GetPath());
    return nullptr;
  }
  // Broken metadata goes either way, or every later load would meet it
  // again: a download fetches it anew, a rescan stores it anew.
  if (db_) db_->DeleteMeta(entry->GetFileHash());
  if (!entry->IsDownloaded()) {
    Journal("LoadTorrent: failed to load torrent for file \"%s\", looks like meta is broken, will be redownloaded",
            entry->GetPath());
    return CreateTorrentWithoutMeta(entry);
  }
  Journal("LoadTorrent: failed to load torrent for file \"%s\", looks like meta is broken, will rescan file",
          entry->GetPath());
  entry->SetFlag(SyncFileEntry::kChangedOnDisk | SyncFileEntry::kDirty, true);
  RescanEntry(entry);
  ResetEntryPieces(entry);
  return nullptr;
}

TorrentFile* SyncFilesController::CreateTorrentWithoutMeta(SyncFileEntry* entry) {
  if (entry->GetHaveCount() != 0) {
    Journal("LoadTorrent: wrong number of pieces for file %s without metadata, resetting it", entry->GetPath());
    if (entry->IsDownloaded()) {
      // The file was taken as complete without a way to check it: it is
      // looked at again instead.
      entry->SetFlag(SyncFileEntry::kChangedOnDisk | SyncFileEntry::kDirty, true);
      RescanEntry(entry);
      ResetEntryPieces(entry);
      return nullptr;
    }
    ResetEntryPieces(entry);
  }
  TorrentFile* transfer = make_transfer(entry, shared_from_this());
  if (!transfer->InitWithoutMetadata()) {
    Journal("LoadTorrent: failed to load torrent by without meta");
    destroy_transfer(transfer);
    return nullptr;
  }
  return transfer;
}

bool SyncFilesController::IsTorrentKeyCurrent(const TorrentFile* transfer) const {
  if (transfer->HasFlag(TorrentFile::kRemoved)) return false;
  if (!key_) return false;
  const Vector<uint8_t> id = key_->GetReadOnlyId();
  const Vector<uint8_t>& held = transfer->folder_id();
  return held.size() == id.size() &&
         (id.empty() || memcmp(held.begin(), id.begin(), static_cast<size_t>(id.size())) == 0);
}

bool SyncFilesController::StoreTorrentMeta(SyncFileEntry* entry, const Vector<uint8_t>& metadata) {
  return db_ && db_->StoreMeta(entry->GetFileHash(), metadata);
}

void SyncFilesController::StoreTorrentMeta(const uint8_t file_hash[20], const Vector<uint8_t>& metadata) {
  CoreLock lock;
  if (db_) db_->StoreMeta(file_hash, metadata);
}

// ---------------------------------------------------------------------------
// Before and after a download

int SyncFilesController::PreDownload(SyncFileEntry* entry, bool* moved) {
  Journal("performing pre-download job for entry \"%s\"", entry->GetPath());
  SetConflictName(entry);
  return PrepareTarget(*entry, root_, archive_, moved);
}

int SyncFilesController::PrepareTarget(const SyncFileEntry& entry, const qstring& root,
                                       const std::shared_ptr<SyncTrashFolder>& archive, bool* moved) {
  SyncTrashFolder::Hash hash;
  memcpy(hash.data(), entry.GetFileHash(), hash.size());
  const qstring archived = archive ? archive->FindRequestedFile(hash) : qstring();
  const qstring suffix = entry.GetPlaceholderFilePath();
  if (!archived.empty()) {
    Journal("requested file was found in trash as \"%s\", try to move it", archived);
    int e = delete_below_root(root, suffix);
    if (e != 0 && e != ENOENT) {
      Journal("unable to delete existing suffix file \"%s\", error %d", suffix, e);
      return e;
    }
    e = rename_below_root(root, archived, suffix);
    if (e == 0) {
      archive->EraseRecord(hash);
      *moved = true;
      return 0;
    }
    log_debug(kLogTransfers, "FC[%04X]: unable to move file \"%s\" from trash, error %d", log_id_, archived, e);
  }
  if (!*moved) {
    // The download writes to the suffix file only where the entry has no
    // file yet; beside the file it would be a name of no use, left in the
    // user's folder when the process ends before the download.
    // Both names are in one folder: it is reached from the root once.
    RootedFolders folders(root);
    SyncFileInfo own;
    RootedPath(folders, entry.GetPath()).Load(own);
    if (own.Exists()) return 0;
    RootedPath at(folders, suffix);
    int e = at.MakeEmptyFile();
    if (e != 0 && e != EEXIST) {
      Journal("unable to create empty suffix for file \"%s\", error %u", suffix, static_cast<uint32_t>(e));
      return e;
    }
  }
  return 0;
}

void SyncFilesController::OnTorrentFinished(SyncFileEntry* entry, TorrentFile* transfer, int download_type) {
  Journal("torrent finished \"%s\"", entry->GetPath());
  uint64_t received = 0;
  {
    NetworkLock lock;
    received = transfer->bytes_received();
  }
  // What the download took from peers (nothing when the content came from
  // the archive or was already here).
  Journal("received %Lu bytes from peers for \"%s\"", received, entry->GetPath());
  if (download_type == TorrentFile::kTypeRecheck) {
    PostDownload(entry, true);
    return;
  }
  std::unique_ptr<PostDownloadJob> job = MakePostDownloadJob(entry, this, download_type);
  qv_assert_fatal(job != nullptr);
  job->SetTorrent(transfer);
  QueueJob(job.release());
}

void SyncFilesController::PostDownload(SyncFileEntry* entry, bool success, const SyncFileInfo* placed) {
  entry->RemoveLoadedTorrent();
  Journal("Finished post-download-work for entry \"%s\", result: %d", entry->GetPath(), success ? 1 : 0);
  if (success) {
    entry->MarkDownloadFinished();
    const qstring archived = archive_ ? archive_->MoveOldEntry(*entry) : qstring();
    entry->ClearPlaceholderInfo();
    entry->UpdatePlaceholderExtension();
    listener_->OnFileReceived(entry);
    if (!archived.empty()) listener_->OnOldVersionArchived(entry, archived.c_str());
    // The rename into place is the daemon's own and never reported; a
    // change after the job's look comes with its own report. So the check
    // is queued only when the look found something other than this version.
    if (placed && !entry->IsModifiedOnDisk(*placed)) {
      if (streams_supported_) ProcessStream(entry, *placed);
    } else {
      RescanEntry(entry);
    }
    EntryModified();
    // The downloaded version is in place: the database says so at once.
    SaveEntrySoon(entry);
  }
  listener_->OnFileWantsDownload(nullptr);
}

bool SyncFilesController::AdoptFinishedDownload(SyncFileEntry* entry, const SyncFileEntry& found) {
  if (entry->GetType() != SyncFileEntry::kFile || found.GetType() != SyncFileEntry::kFile || !entry->IsCreated() ||
      entry->IsDownloaded() || entry->HasFlag(SyncFileEntry::kPlaceholder) || found.GetSize() != entry->GetSize() ||
      found.GetMTime() != entry->GetMTime() || memcmp(found.GetFileHash(), entry->GetFileHash(), 20) != 0)
    return false;
  Journal("file \"%s\" already holds the version being downloaded", entry->GetPath());
  entry->SetFlag(SyncFileEntry::kChangedOnDisk, false);
  entry->SetFlag(SyncFileEntry::kDirty, true);
  EraseFileId(entry);
  AssignFileId(entry, found.GetFileId());
  PostDownload(entry, true);
  return true;
}

// ---------------------------------------------------------------------------
// What transfers ask of the controller

bool SyncFilesController::GetPlaceholderProgress() const { return false; }

namespace {

// The root and the archive as they were under the core lock: they are used
// as they were, a change of the root meanwhile replaces them. The entry is
// the transfer's copy, which outlives the step as the transfer outlives its
// set-up job.
class PreparedTarget final : public PreDownloadStep {
 public:
  PreparedTarget(SyncFilesController* owner, const SyncFileEntry& entry, qstring root,
                 std::shared_ptr<SyncTrashFolder> archive)
      : owner_(owner), entry_(entry), root_(std::move(root)), archive_(std::move(archive)) {}
  int Finish(bool* all_pieces) override {
    *all_pieces = false;
    return owner_->PrepareTarget(entry_, root_, archive_, all_pieces);
  }

 private:
  SyncFilesController* owner_;
  const SyncFileEntry& entry_;
  qstring root_;
  std::shared_ptr<SyncTrashFolder> archive_;
};

}  // namespace

std::unique_ptr<PreDownloadStep> SyncFilesController::BeginPreDownload(const TorrentEntry& entry) {
  // On the disk I/O thread, with the core lock held: the tree is read and
  // changed here; the disk steps come later, without the lock.
  qv_assert(CoreLock::IsOwnedByCurrentThread());
  const auto* copy = dynamic_cast<const EntryTorrentCopy*>(&entry);
  if (!copy) return nullptr;
  SyncFileEntry* live = copy->GetLiveEntry();
  if (!live) return nullptr;
  Journal("performing pre-download job for entry \"%s\"", live->GetPath());
  SetConflictName(live);
  return std::make_unique<PreparedTarget>(this, copy->copy(), root_, archive_);
}

void SyncFilesController::MoveOldEntry(const TorrentEntry& entry) {
  // On the disk I/O thread, as the pre-download work.
  const auto* copy = dynamic_cast<const EntryTorrentCopy*>(&entry);
  if (!copy) return;
  std::shared_ptr<SyncTrashFolder> archive;
  {
    CoreLock lock;
    archive = archive_;
  }
  if (archive) archive->MoveOldEntry(copy->copy());
}

void SyncFilesController::QueueEntryMessage(std::unique_ptr<TorrentEntryMessage> message) {
  QueueJob(new TorrentMessageJob(std::move(message)));
}
