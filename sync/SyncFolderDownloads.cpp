// The folder's side of its download scheduling (see SyncFolderDownloads.h).
#include "sync/SyncFolderDownloads.h"

#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/EntryTorrentCopy.h"
#include "files/FilesAvailability.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTrashFolder.h"
#include "foundation/FileUtil.h"
#include "net/network.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "transfer/PeerConnection.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

// A transfer object of the session as the scheduling sees it; every reading
// takes the network lock.
class SyncFolderDownloads::TransferView : public DownloadTransfer {
 public:
  // The view does not own the transfer; views live in views_ keyed by the transfer pointer, and
  // dropping a view leaves the transfer itself untouched.
  TransferView(SyncFolder& folder, TorrentFile* transfer) : folder_(folder), transfer_(transfer) {}
  TorrentFile* transfer() const { return transfer_; }

  int32_t State() const override {
    NetworkLock lock;
    return transfer_->state();
  }
  int Error() const override {
    NetworkLock lock;
    return transfer_->error_code();
  }
  bool HoldsEverything() const override {
    NetworkLock lock;
    return transfer_->HoldsWholeFile();
  }
  // A transfer still dialing counts as connected, so a transfer whose peers are only pending is
  // not treated as having none.
  bool HasConnections() const override {
    NetworkLock lock;
    return !transfer_->peers().empty() || transfer_->pending_peer_count() != 0;
  }
  uint64_t PieceCount() const override {
    NetworkLock lock;
    return transfer_->piece_count();
  }
  bool PendingDelete() const override {
    NetworkLock lock;
    return transfer_->HasFlag(TorrentFile::kRemoved);
  }
  uint64_t BytesToWrite() const override {
    NetworkLock lock;
    return transfer_->GetRequiredDiskSpace();
  }
  bool RefreshAndCheckIdle() override {
    NetworkLock lock;
    return transfer_->ShouldUnload();
  }
  // The peer target is filled outside the lock and only the connect call runs under it; the id
  // copy takes exactly sizeof target.id bytes from the peer's id.
  bool ConnectTo(SyncPeer& peer) override {
    PeerTarget target;
    target.record = folder_.FindPeer(peer.GetId());
    memcpy(target.id, peer.GetId().data(), sizeof target.id);
    target.address = peer.GetAddress();
    target.transport = static_cast<int>(peer.GetTransport());
    NetworkLock lock;
    return transfer_->ConnectToPeer(target, folder_.GetKey());
  }

 private:
  SyncFolder& folder_;
  TorrentFile* transfer_;
};

// The scheduling object is built with this host, so every decision it makes reads and changes the
// folder through the methods below.
SyncFolderDownloads::SyncFolderDownloads(SyncFolder& folder) : folder_(folder), decisions_(*this) {}

SyncFolderDownloads::~SyncFolderDownloads() = default;

// The item's number is the entry's availability index, and ref tracks the entry, so Live, Exists
// and the other item readers see null once the entry is gone.
DownloadItem SyncFolderDownloads::ItemOf(SyncFileEntry* entry) {
  DownloadItem item;
  item.entry = entry;
  item.number = static_cast<uint32_t>(entry->GetAvailabilityIndex());
  item.ref.Set(entry);
  return item;
}

SyncFileEntry* SyncFolderDownloads::Live(const DownloadItem& item) const { return item.ref.Get(); }

// Transfers whose entry is not an EntryTorrentCopy map to no entry, and FolderTransfers then
// reports them with a default item.
SyncFileEntry* SyncFolderDownloads::EntryOf(const TorrentFile* transfer) const {
  const auto* copy = dynamic_cast<const EntryTorrentCopy*>(&transfer->entry());
  return copy ? copy->GetLiveEntry() : nullptr;
}

// One view per transfer pointer, made on first request and reused afterwards, so repeated look-ups
// return the same DownloadTransfer pointer; a null transfer gives null.
DownloadTransfer* SyncFolderDownloads::ViewOf(TorrentFile* transfer) {
  if (!transfer) return nullptr;
  auto& view = views_[transfer];
  if (!view) view = std::make_unique<TransferView>(folder_, transfer);
  return view.get();
}

uint16_t SyncFolderDownloads::LogId() const { return folder_.GetLogId(); }

bool SyncFolderDownloads::FilesBusy() const {
  const auto& c = folder_.GetFilesController();
  return c && c->IsBusy();
}

// Downloading needs the folder state to allow it, a files controller to exist and that controller
// to report error code 0.
bool SyncFolderDownloads::CanDownload() const {
  const auto& c = folder_.GetFilesController();
  return folder_.state_.CanDownload() && c && c->GetErrorCode() == 0;
}

// Counts cover the whole session, not just this folder; transfers flagged removed are skipped.
// Example: 5 transfers with 1 removed and 2 others in post-download work give all 4 and finishing
// 2.
DownloadSchedulerHost::SessionTransfers SyncFolderDownloads::CountSessionTransfers() const {
  SessionTransfers counted;
  NetworkLock lock;
  for (const TorrentFile* t : TorrentSession::Instance()->torrents()) {
    if (t->HasFlag(TorrentFile::kRemoved)) continue;
    counted.all++;
    if (t->state() == TorrentFile::kPostDownloadWork) counted.finishing++;
  }
  return counted;
}

bool SyncFolderDownloads::IsMaster() const { return folder_.GetPriority() > 0; }

bool SyncFolderDownloads::IsServiceFolder() const { return folder_.IsServiceFolder(); }

// Only entries with an availability index that are not yet downloaded and are wanted reach take;
// each one is also recorded in items_ under its number so BytesExpected can find it later. With no
// tree the call reports a finished round.
bool SyncFolderDownloads::ForEachWanted(WantedPlace& place, const std::function<bool(const DownloadItem&)>& take) {
  const auto& c = folder_.GetFilesController();
  SyncFileEntryTree* tree = c ? c->GetTree() : nullptr;
  if (!tree) return true;
  // The place names a node of this tree only while the tree's stamp is the
  // one kept with it; the tree checks that before following it.
  SyncFileEntryTree::WalkPlace at{static_cast<SyncNode*>(const_cast<void*>(place.at)), place.stamp};
  const bool round = tree->WalkRound(at, [&](SyncNode* node) {
    SyncFileEntry* entry = node->entry;
    if (!entry || entry->GetAvailabilityIndex() < 0 || entry->IsDownloaded() || !entry->IsWantedForDownload())
      return true;
    DownloadItem item = ItemOf(entry);
    items_[item.number] = item;
    return take(item);
  });
  // Storing the walk's end and stamp lets the next call resume where this one stopped, provided
  // the tree has not changed its stamp meanwhile.
  place.at = at.after;
  place.stamp = at.stamp;
  return round;
}

bool SyncFolderDownloads::Exists(const DownloadItem& item) const { return Live(item) != nullptr; }

// The returned pointer is into path_, which the next PathOf call overwrites, so callers must use
// it before asking again; a gone entry gives an empty string.
const char* SyncFolderDownloads::PathOf(const DownloadItem& item) const {
  SyncFileEntry* entry = Live(item);
  path_ = entry ? entry->GetPath() : qstring();
  return path_.c_str();
}

uint64_t SyncFolderDownloads::SizeOf(const DownloadItem& item) const {
  SyncFileEntry* entry = Live(item);
  return entry ? entry->GetSize() : 0;
}

bool SyncFolderDownloads::HasDownloadError(const DownloadItem& item) const {
  SyncFileEntry* entry = Live(item);
  return entry && entry->HasFlag(SyncFileEntry::kDlFailed);
}

void SyncFolderDownloads::SetDownloadError(const DownloadItem& item) {
  if (SyncFileEntry* entry = Live(item)) entry->SetFlag(SyncFileEntry::kDlFailed, true);
}

void SyncFolderDownloads::ClearDownloadError(const DownloadItem& item) {
  if (SyncFileEntry* entry = Live(item)) entry->SetFlag(SyncFileEntry::kDlFailed, false);
}

// The first 8 bytes of the file hash, the scaled modification time and the size are mixed by XOR,
// so a change in any of them normally changes the value. With mtime 0 and size 0 the result is
// just the hash prefix; a gone entry gives 0.
uint64_t SyncFolderDownloads::VersionOf(const DownloadItem& item) const {
  SyncFileEntry* entry = Live(item);
  if (!entry) return 0;
  uint64_t version = 0;
  memcpy(&version, entry->GetFileHash(), sizeof version);
  return version ^ (static_cast<uint64_t>(entry->GetMTime()) * 0x9E3779B97F4A7C15ull) ^ entry->GetSize();
}

// Clears the failed flag on every entry of the tree, wanted or not.
void SyncFolderDownloads::ClearDownloadErrors() {
  const auto& c = folder_.GetFilesController();
  SyncFileEntryTree* tree = c ? c->GetTree() : nullptr;
  if (!tree) return;
  for (auto it = tree->Begin(); it != tree->End(); it.Next())
    if (SyncFileEntry* entry = it.Get()->entry) entry->SetFlag(SyncFileEntry::kDlFailed, false);
}

// The scanner's queue is not visible from the folder yet: a file about to
// be reported under another name may start once more than needed.
bool SyncFolderDownloads::ScannerPending() const { return false; }

// Always false, so no item is held back for sharing its path with a running transfer.
bool SyncFolderDownloads::SamePathInTransfer(const DownloadItem&) const { return false; }

// Only plain files are looked up, by their file hash among the archive's requested files; any
// missing piece of the chain gives false.
bool SyncFolderDownloads::InArchive(const DownloadItem& item) const {
  SyncFileEntry* entry = Live(item);
  const auto& c = folder_.GetFilesController();
  if (!entry || !c || entry->GetType() != SyncFileEntry::kFile || !c->GetArchive()) return false;
  SyncTrashFolder::Hash hash;
  memcpy(hash.data(), entry->GetFileHash(), hash.size());
  return !c->GetArchive()->FindRequestedFile(hash).empty();
}

// The session look-up by info hash runs under the lock, the view is made after releasing it.
DownloadTransfer* SyncFolderDownloads::FindTransfer(const DownloadItem& item) {
  SyncFileEntry* entry = Live(item);
  if (!entry) return nullptr;
  TorrentFile* transfer = nullptr;
  {
    NetworkLock lock;
    transfer = TorrentSession::Instance()->FindTorrentFile(entry->GetInfoHash());
  }
  return ViewOf(transfer);
}

// The controller decides whether a transfer is created or returned; if it gives none, the caller
// gets null.
DownloadTransfer* SyncFolderDownloads::MakeTransfer(const DownloadItem& item) {
  SyncFileEntry* entry = Live(item);
  const auto& c = folder_.GetFilesController();
  if (!entry || !c) return nullptr;
  return ViewOf(c->GetTorrent(entry));
}

// A transfer belongs to this folder when its folder id has the same length and bytes as the key's
// read-only id; without a key nothing is listed.
std::vector<std::pair<DownloadItem, DownloadTransfer*>> SyncFolderDownloads::FolderTransfers() {
  std::vector<std::pair<DownloadItem, DownloadTransfer*>> out;
  if (!folder_.GetKey()) return out;
  const Vector<uint8_t> id = folder_.GetKey()->GetReadOnlyId();
  std::vector<TorrentFile*> mine;
  {
    NetworkLock lock;
    const std::vector<TorrentFile*>& list = TorrentSession::Instance()->torrents();
    // The list is walked from its end, so the result is in reverse of the session's order.
    for (size_t i = list.size(); i-- > 0;) {
      const Vector<uint8_t>& held = list[i]->folder_id();
      if (held.size() == id.size() && (id.empty() || memcmp(held.begin(), id.begin(), size_t(id.size())) == 0))
        mine.push_back(list[i]);
    }
  }
  // Views of transfers no longer listed (or of another folder's, found by
  // hash) are dropped here, once a second, rather than at every look-up.
  std::map<TorrentFile*, std::unique_ptr<TransferView>> kept;
  for (TorrentFile* t : mine) {
    auto it = views_.find(t);
    auto& view = kept[t];
    view = it != views_.end() ? std::move(it->second) : std::make_unique<TransferView>(folder_, t);
    DownloadItem item;
    if (SyncFileEntry* entry = EntryOf(t)) {
      item = ItemOf(entry);
      items_[item.number] = item;
    }
    out.emplace_back(item, view.get());
  }
  // After the swap, views of transfers not found here are destroyed, so any DownloadTransfer
  // pointer kept from an earlier call for them no longer points to a live view.
  views_.swap(kept);
  return out;
}

void SyncFolderDownloads::UnloadTransfer(DownloadTransfer* transfer) {
  // The transfer pointer is read before erasing, since erasing destroys the view that transfer
  // points to; the argument must not be used after this call.
  TorrentFile* t = static_cast<TransferView*>(transfer)->transfer();
  views_.erase(t);
  // Removing takes it off the session's list once its storage has closed.
  NetworkLock lock;
  t->Remove();
}

// The folder's speeds count the payload its transfers move.
void SyncFolderDownloads::Listen(DownloadTransfer* transfer) {
  // The listener field is written under the network lock, like every other access to the transfer
  // in this file.
  NetworkLock lock;
  static_cast<TransferView*>(transfer)->transfer()->folder_listener = &folder_;
}

// True when the availability data says the peer holds at least one piece this entry still needs.
bool SyncFolderDownloads::PeerCanGive(const SyncPeer& peer, const DownloadItem& item) const {
  SyncFileEntry* entry = Live(item);
  const auto& c = folder_.GetFilesController();
  if (!entry || !c) return false;
  return c->GetAvailability().CountPiecesToDownload(peer.GetAvailabilityIndex(), EntryPieces::Of(*entry)) > 0;
}

// An item stays wanted from a peer only while it exists, that peer can still supply pieces, it is
// not downloaded, still wanted and not marked failed.
bool SyncFolderDownloads::StillWanted(const SyncPeer& peer, const DownloadItem& item) const {
  SyncFileEntry* entry = Live(item);
  return entry && PeerCanGive(peer, item) && !entry->IsDownloaded() && entry->IsWantedForDownload() &&
         !entry->HasFlag(SyncFileEntry::kDlFailed);
}

// Estimates the bytes a peer can supply as a share of the file size. Example: a 10485760-byte file
// of 40 pieces with 8 obtainable from the peer gives 10485760 * 8 / 40 = 2097152. Unknown numbers,
// gone entries and zero piece counts give 0, the last avoiding a division by zero.
uint64_t SyncFolderDownloads::BytesExpected(const SyncPeer& peer, uint32_t number) const {
  auto it = items_.find(number);
  SyncFileEntry* entry = it == items_.end() ? nullptr : Live(it->second);
  const auto& c = folder_.GetFilesController();
  if (!entry || !c || entry->GetPieceCount() == 0) return 0;
  const uint64_t left =
      c->GetAvailability().CountPiecesToDownload(peer.GetAvailabilityIndex(), EntryPieces::Of(*entry));
  return entry->GetSize() * left / entry->GetPieceCount();
}

// The held count and bitfield are copied under the lock and applied to the entry after it; without
// metadata no bits are copied and a null bitfield is passed.
bool SyncFolderDownloads::UpdateHavePieces(const DownloadItem& item, DownloadTransfer* transfer) {
  SyncFileEntry* entry = Live(item);
  if (!entry) return false;
  TorrentFile* t = static_cast<TransferView*>(transfer)->transfer();
  std::vector<uint8_t> bits;
  uint64_t held = 0;
  {
    NetworkLock lock;
    held = t->held_count();
    if (t->HasFlag(TorrentFile::kHasMetadata)) bits = t->held_bits();
  }
  return entry->UpdateHavePieces(held, bits.empty() ? nullptr : bits.data(), bits.size());
}

void SyncFolderDownloads::OnEntryStateChanged(const DownloadItem& item) {
  if (SyncFileEntry* entry = Live(item)) folder_.OnHavePiecesChanged(entry);
}

// The error text is copied under the lock so the report is written without holding it.
void SyncFolderDownloads::ReportTransferError(const DownloadItem& item, DownloadTransfer* transfer) {
  TorrentFile* t = static_cast<TransferView*>(transfer)->transfer();
  qstring text;
  {
    NetworkLock lock;
    text = t->error_text();
  }
  ReportDownloadError(item, text.c_str());
}

// The journal line is written even for a gone entry, with an empty path; the folder's file error
// is noted only while the entry still exists.
void SyncFolderDownloads::ReportDownloadError(const DownloadItem& item, const char* text) {
  if (folder_.GetJournal()) folder_.GetJournal()->Write("Error downloading file %s: %s", PathOf(item), text);
  if (Live(item)) folder_.NoteFileError(PathOf(item), text);
}

void SyncFolderDownloads::Schedule(const char* task, const char* reason) {
  if (std::shared_ptr<ScheduledTask> target = TaskNamed(task)) target->Schedule(reason);
}

// Unlike Schedule, this asks the task to run soon with zero delay.
void SyncFolderDownloads::ScheduleNow(const char* task, const char* reason) {
  if (std::shared_ptr<ScheduledTask> target = TaskNamed(task)) target->ScheduleSoon(reason, 0);
}

// Only three names map to folder tasks; any other name yields an empty pointer, and Schedule and
// ScheduleNow then do nothing.
std::shared_ptr<ScheduledTask> SyncFolderDownloads::TaskNamed(const char* task) const {
  std::shared_ptr<ScheduledTask> target;
  if (strcmp(task, "ConnectMorePeers") == 0)
    target = folder_.connect_more_peers_task_;
  else if (strcmp(task, "ResetFileError") == 0)
    target = folder_.reset_file_error_task_;
  else if (strcmp(task, "ExpireFailedDownloads") == 0)
    target = folder_.expire_failed_downloads_task_;
  return target;
}

uint64_t SyncFolderDownloads::FreeBytes() const {
  // A zero or negative result from the disk query is reported as 0 free bytes.
  int64_t free = get_free_disk_space(folder_.GetPath().c_str());
  return free > 0 ? static_cast<uint64_t>(free) : 0;
}

int32_t SyncFolderDownloads::GetFolderError() const { return folder_.state_.GetError(); }

void SyncFolderDownloads::SetFolderError(int32_t code) { folder_.state_.SetError(code); }

void SyncFolderDownloads::RaiseDiskFull() {
  SyncFolder* f = &folder_;
  folder_.Tell([f](SyncCoreListener* l) { l->OnDiskFull(f); });
}

void SyncFolderDownloads::RaiseFileTooLarge(const DownloadItem& item) {
  SyncFolder* f = &folder_;
  SyncFileEntry* entry = Live(item);
  // If the entry is already gone, the listeners receive a null entry.
  folder_.Tell([f, entry](SyncCoreListener* l) { l->OnFileTooLarge(f, entry); });
}

int64_t SyncFolderDownloads::ResetFileErrorInterval() const {
  // Folders with priority above 0 use the master interval setting, all others the ordinary one.
  return IsMaster() ? g_settings.reset_file_error_interval_mf : g_settings.reset_file_error_interval;
}

// ---------------------------------------------------------------------------
// The folder's tasks and handlers that the scheduling answers

void SyncFolder::ConnectMorePeers() {
  // Without a files controller no peers are connected, even when the scheduling exists.
  if (downloads_ && controller_) downloads_->decisions().ConnectMorePeers(peers_);
}

void SyncFolder::ResetFileError() {
  if (downloads_) downloads_->decisions().ResetFileError();
}

bool SyncFolder::ExpireFailedDownloads() {
  // With no scheduling object the task reports success.
  return !downloads_ || downloads_->decisions().ExpireFailedDownloads(peers_);
}

void SyncFolder::UnloadInactiveTorrents() {
  if (downloads_ && controller_) downloads_->decisions().UnloadInactiveTorrents(peers_);
}

void SyncFolder::CheckDiskSpace() {
  if (downloads_) downloads_->decisions().CheckDiskSpace();
}

void SyncFolder::ForgetTooLargeEntry() {
  if (downloads_) downloads_->decisions().ForgetTooLargeEntry();
}

void SyncFolder::ConnectFilesToPeer(SyncPeer* peer) {
  if (downloads_ && peer) downloads_->decisions().ConnectFilesToPeer(*peer);
}

// FindPeer may find no record for the id; the scheduling then receives a null peer.
void SyncFolder::OnPeerDisconnected(SyncFileEntry* entry, const PeerID& peer, bool failed, const char* reason) {
  if (!downloads_ || !entry) return;
  std::shared_ptr<SyncPeer> record = FindPeer(peer);
  downloads_->decisions().OnPeerDisconnected(SyncFolderDownloads::ItemOf(entry), record.get(), failed, reason);
}

void SyncFolder::OnServedAndIdle(SyncFileEntry* entry) {
  if (downloads_ && entry) downloads_->decisions().UnloadIfIdleSeed(SyncFolderDownloads::ItemOf(entry));
}

void SyncFolder::RemoveTransfers() {
  // Removes every session transfer carrying this folder's read-only id; without a key nothing is
  // removed.
  if (key_) TorrentSession::Instance()->RemoveFolderTorrentFiles(key_->GetReadOnlyId());
}

TorrentFile* SyncFolder::OnLoadTorrentRequest(const uint8_t info_hash[20]) {
  // Requests are refused while the folder may not upload or has no controller.
  if (!state_.CanUpload() || !controller_) return nullptr;
  TorrentFile* transfer = controller_->OnLoadTorrentRequest(info_hash);
  // Transfers of service folders are not linked to the folder as listener, so their traffic is not
  // counted in its speeds.
  if (transfer && !IsServiceFolder()) {
    NetworkLock lock;
    transfer->folder_listener = this;
  }
  return transfer;
}
