// The transfer object's life: creation and start, state and first error,
// its peers and pending peers, the tick, removal and the deferred deletion
// (see TorrentFile.h). Pieces, metadata and download types have files of
// their own.
#include "transfer/TorrentFile.h"

#include <algorithm>
#include <cstring>

#include "crypto/EncryptHandler.h"
#include "crypto/FolderKey.h"
#include "foundation/Clock.h"
#include "foundation/SysEnv.h"
#include "net/NetworkConfig.h"
#include "net/network.h"
#include "runtime/CoreLock.h"
#include "runtime/CoreMessageQueue.h"
#include "runtime/SettingsRecords.h"
#include "runtime/SyncMessageThread.h"
#include "transfer/TorrentEntry.h"
#include "transfer/TorrentFilesController.h"
#include "transfer/TorrentJobs.h"
#include "transfer/TorrentSession.h"
#include "transfer/TorrentThreadMessages.h"
#include "transfer/diskio.h"

namespace {

// Log mask of the transfer's lines.
constexpr uint32_t kLogTransfer = 2;
// Sub-code of the application message that tells the core a transfer went.
constexpr uint64_t kTransferRemovedMessage = 265;

// "[%04X]"-style tag of a peer id: its last two bytes.
uint16_t id_tag(const uint8_t* id, size_t length) {
  // Builds the tag from the last two bytes, high byte first: an id ending in 0x12, 0x34 gives
  // 0x1234. An id shorter than two bytes gives 0.
  if (length < 2) return 0;
  return static_cast<uint16_t>(id[length - 2] << 8 | id[length - 1]);
}

qstring peer_name(const PeerConnection* c) { return string_fmt("%04X", c->short_tag); }

// A linear search: peer lists are walked from copies, and this tells whether a connection is still
// attached after earlier calls in the loop may have removed it.
bool contains(const std::vector<PeerConnection*>& list, const PeerConnection* c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Bandwidth channel

void TorrentBandwidthChannel::release() {
  // fetch_sub returns the count before this release, so `left` is the count after it. Going from 1
  // to 0 is the only case that goes on. The deletion check runs only once Remove has stored the
  // owner; before that the pointer is null.
  int32_t left = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left != 0) return;
  if (TorrentFile* t = owner.load()) {
    NetworkLock lock;
    t->CheckCanDelete();
  }
}

// ---------------------------------------------------------------------------
// Creation and start

TorrentFile::TorrentFile() : storage_(std::make_unique<FileStorage>(this)), last_activity_(seconds_clock()) {
  NetworkLock lock;
  // Linked under the network lock, as the destructor unlinks it under the same lock.
  channel_.link();
}

TorrentFile::~TorrentFile() {
  LogDebug("deleted");
  qv_assert(peers_.empty());
  // A job still holding the storage would complete into freed memory.
  qv_assert_fatal(storage_->pending_jobs() == 0);
  // Pieces still being downloaded get kNoRecordBit in their state word before their record is
  // freed. An index beyond the state words is skipped, and its record is still deleted.
  for (const InProgress& d : downloading_) {
    if (d.piece < state_words_.size()) state_words_[d.piece] |= kNoRecordBit;
    delete d.record;
  }
  downloading_.clear();
  NetworkLock lock;
  channel_.unlink();
  // The storage goes last, after the channel is unlinked and while the lock is held.
  storage_.reset();
  qv_assert(!TorrentSession::Instance()->Contains(this));
}

void TorrentFile::Init(std::unique_ptr<TorrentEntry> entry, std::shared_ptr<TorrentFilesController> controller) {
  entry_ = std::move(entry);
  controller_ = std::move(controller);
  // Placeholder progress is on only when there is a controller and that controller reports it.
  placeholder_progress_ = controller_ && controller_->GetPlaceholderProgress();
  folder_key_ = controller_ ? controller_->GetFolderKey() : nullptr;
  // Without a folder key log_id_ keeps its earlier value. With one it is the tag of the share id's
  // last two bytes.
  if (folder_key_) {
    Vector<uint8_t> id = folder_key_->GetShareId();
    log_id_ = id_tag(id.begin(), static_cast<size_t>(id.size()));
  }
  // Each member takes as many bytes as it holds from the entry's info hash and file hash.
  memcpy(key_, entry_->GetInfoHash(), sizeof key_);
  memcpy(metadata_hash_, entry_->GetFileHash(), sizeof metadata_hash_);
  // The storage knows the paths from the start (they name the file in log
  // lines); the metadata gives it its length later.
  storage_->Init(entry_->GetStoragePaths(), entry_->GetSize());
  LogDebug("created");
}

// Zero pieces and an empty bitfield until Tick has received and loaded the metadata. It always
// returns true.
bool TorrentFile::InitWithoutMetadata() {
  SetFlag(kHasMetadata, false);
  SetFlag(kNeedsMetadata, true);
  piece_count_ = 0;
  piece_length_ = 0;
  storage_->SetPieceInfo(0, 0);
  piece_hashes_.clear();
  ResetPieceBitfields();
  SetState(kLoaded);
  return true;
}

// With metadata, no peer is served until the set-up job has chosen a download type; the transfer
// waits in the recheck state meanwhile. Without metadata the transfer begins at once, so peers can
// supply the metadata.
void TorrentFile::Start() {
  qv_assert(network_lock_held());
  if (HasFlag(kHasMetadata)) {
    QueueSetupDownloadType();
    return;
  }
  SetState(kRecMetadata);
  BeginTransfer();
}

void TorrentFile::BeginTransfer() {
  if (HasFlag(kRemoved)) {
    qv_assert(!HasFlag(kRemoved));
    return;
  }
  SetFlag(kPiecesChanged, false);
  const int32_t type = download_type_.load();
  // When every piece is held and the type is not recheck, the transfer goes to post-download work
  // instead. A repeated call already in that state returns, so the close job is not queued twice.
  if (type != kTypeRecheck && HasFlag(kHasMetadata) && held_count_ == piece_count_) {
    if (state_.load() == kPostDownloadWork) return;
    LogDebug("performing postdownloadwork right after start - have all pieces. dt = %d", type);
    BeginPostDownload();
    return;
  }
  SetState(type == kTypeRecheck ? kSeed : kDownload);
  // A peer's tick may detach peers. The copy keeps the loop valid, and `contains` skips any peer
  // that has gone in the meantime.
  std::vector<PeerConnection*> copy = peers_;
  for (PeerConnection* c : copy) {
    if (!contains(peers_, c) || !c->handshake_completed) continue;
    connections_satisfied_ = true;
    c->tick();
  }
  // The state set just above is what lets the pending peers be answered.
  ConnectPendingPeers();
}

// ---------------------------------------------------------------------------
// State, errors, status

const char* TorrentFile::StateName(int32_t state) {
  switch (state) {
    case kLoaded: return "LOADED";
    case kRecMetadata: return "REC_METADATA";
    case kRecheck: return "RECHECK";
    case kDownload: return "DOWNLOAD";
    case kPostDownloadWork: return "POST_DOWNLOAD_WORK";
    case kSeed: return "SEED";
    default: return "INVALID";
  }
}

void TorrentFile::SetState(int32_t state) {
  int32_t old = state_.load();
  // An unchanged state is neither logged nor stored.
  if (old == state) return;
  LogDebug("change state from \"%S\" to \"%S\"", StateName(old), StateName(state));
  state_.store(state);
}

void TorrentFile::SetError(int code, const char* label) {
  // Only the first error is kept. For example SetError(2, "CheckSuffixFile") records
  // "CheckSuffixFile: " followed by the system text for 2, and any later call returns here.
  // Recording an error also drops every peer.
  if (error_code_.load() != 0) return;
  if (code == 0) {
    // Nothing failed: there is nothing to record.
    qv_assert(code != 0);
    return;
  }
  char text[256];
  strerror_copy(code, text, sizeof text);
  error_text_ = string_fmt("%s: %s", label, text);
  error_code_.store(code);
  connections_satisfied_ = true;
  DisconnectAllPeers();
  LogInfo("error: %s (%d)", error_text_, code);
}

void TorrentFile::LogStatus() const {
  LogInfo("state:%S error:%s meta:%d conns:%d io:%d", StateName(state_.load()), error_text_,
          HasFlag(kHasMetadata) ? 1 : 0, static_cast<int>(peers_.size()), storage_ ? storage_->pending_jobs() : -1);
}

const qstring& TorrentFile::GetDisplayPath() const { return storage_->paths().entry; }

bool TorrentFile::ShouldUnload() const {
  // The timeout wins on its own once kInactivitySeconds + 1 seconds have passed. Otherwise the
  // transfer unloads only with no peers and no disk jobs, and with connections_satisfied_ set.
  if (seconds_clock() - last_activity_.load() >= kInactivitySeconds + 1) {
    LogDebug("unloading torrent by timeout");
    return true;
  }
  return peers_.empty() && storage_ && storage_->pending_jobs() == 0 && connections_satisfied_;
}

void TorrentFile::LogLine(bool info, bool with_path, const qstring& text) const {
  if (with_path) {
    if (info)
      log_info(kLogTransfer, "TF[%04X] [%p][%s]: %s", log_id_, this, GetDisplayPath(), text);
    else
      log_debug(kLogTransfer, "TF[%04X] [%p][%s]: %s", log_id_, this, GetDisplayPath(), text);
  } else {
    log_debug(kLogTransfer, "TF[%04X] [%p]: %s", log_id_, this, text);
  }
}

void TorrentFile::SetFlag(uint8_t f, bool on) {
  // Atomic or/and, so bits other than `f` are left untouched even with concurrent setters.
  if (on)
    flags_.fetch_or(f);
  else
    flags_.fetch_and(static_cast<uint8_t>(~f));
}

bool TorrentFile::InSession() const { return TorrentSession::Instance()->Contains(this); }

// ---------------------------------------------------------------------------
// Peers

void TorrentFile::AddIncomingPeer(PeerConnection* c) {
  qv_assert(CoreLock::IsOwnedByCurrentThread());
  qv_assert(network_lock_held());
  // During a recheck the peer is held (hold_count++) and parked. ConnectPendingPeers later
  // releases that hold and answers it.
  if (state_.load() == kRecheck) {
    LogDebug("add peer %s to pending", peer_name(c));
    c->hold_count++;
    pending_peers_.push_back(c);
    return;
  }
  connections_satisfied_ = true;
  // A second connection for the same peer record gets a handshake with no transfer.
  if (IsPeerConnected(c->peer.get())) {
    LogDebug("peer %s already connected, cancel incoming connection", peer_name(c));
    c->start_handshake(nullptr);
  } else {
    c->start_handshake(this);
  }
}

void TorrentFile::ConnectPendingPeers() {
  // Pending peers wait out a recheck; answering them before the transfer
  // knows its pieces would serve a file it has not checked.
  qv_assert_fatal(state_.load() >= kDownload);
  std::vector<PeerConnection*> pending;
  // The list is emptied before any handshake, so a peer parked during the loop lands in the fresh
  // list rather than in the one being walked. A peer closed while waiting only has its hold
  // released.
  pending.swap(pending_peers_);
  for (PeerConnection* c : pending) {
    if (c->closed_while_pending) {
      LogDebug("pending peer %s timed out, releasing with event", peer_name(c));
      c->release_hold();
      continue;
    }
    c->release_hold();
    connections_satisfied_ = true;
    if (IsPeerConnected(c->peer.get())) {
      LogDebug("pending peer %s already connected, cancel incoming connection", peer_name(c));
      c->start_handshake(nullptr);
    } else {
      LogDebug("connect pending peer %s", peer_name(c));
      c->start_handshake(this);
    }
  }
}

bool TorrentFile::IsPeerConnected(const WirePeer* record) const {
  // A null record never counts as connected.
  if (!record) return false;
  for (const PeerConnection* c : peers_)
    if (c->peer.get() == record) return true;
  return false;
}

bool TorrentFile::ConnectToPeer(const PeerTarget& target, const std::shared_ptr<FolderKey>& key) {
  connections_satisfied_ = true;
  // Port 0 refuses the connection. A peer that is already connected counts as success, so the
  // caller does not retry.
  if (target.address.port == 0) return false;
  if (IsPeerConnected(target.record.get())) {
    LogDebug("peer [%04X] already connected", id_tag(target.id, sizeof target.id));
    return true;
  }
  std::unique_ptr<EncryptHandler> handler;
  // Transport 1 connects without an encryption handler.
  if (target.transport != 1) {
    // Plain data after the handshake is asked for only where the accepting
    // side grants it: a device on the local network, with this device's
    // setting off. Anywhere else the request would be read as ciphertext.
    const bool plain = !network_config().lan_encrypt_data && target.address.is_lan();
    handler = EncryptHandler::CreateForOutgoing(key, plain, kRoleConnecting, target.id);
  }
  CreatePeerConnection(target.transport, std::move(handler), target);
  return true;
}

bool TorrentFile::CreatePeerConnection(int transport, std::unique_ptr<EncryptHandler> handler,
                                       const PeerTarget& target) {
  // Only transports 0 to 4 are accepted.
  if (transport < 0 || transport > 4) {
    qv_assert(transport >= 0 && transport <= 4);
    return false;
  }
  PeerConnection* c = GetPeerConnectionFactory()(transport);
  if (!c) return false;
  c->AttachToTorrent(this);
  c->SetPeer(target.record);
  c->Connect(target.address, std::move(handler));
  return true;
}

void TorrentFile::AddPeer(PeerConnection* c) {
  qv_assert(!contains(peers_, c));
  // torrent_index is the peer's slot in peers_, which RemovePeerAt uses to remove it in constant
  // time.
  c->torrent_index = static_cast<int64_t>(peers_.size());
  peers_.push_back(c);
  connections_satisfied_ = true;
}

void TorrentFile::RemovePeerAt(int64_t index) {
  if (index < 0 || static_cast<size_t>(index) >= peers_.size()) {
    qv_assert(index >= 0 && static_cast<size_t>(index) < peers_.size());
    return;
  }
  // Swap-remove: from [A, B, C], removing index 0 leaves [C, B] with C at index 0. When `gone` is
  // also the last entry, the index is first written to it and then reset to -1 below, so this
  // order must stay.
  PeerConnection* gone = peers_[index];
  PeerConnection* last = peers_.back();
  peers_[index] = last;
  last->torrent_index = index;
  peers_.pop_back();
  gone->torrent_index = -1;
  // Pending bad-piece checks lose their reporter rather than keep a pointer to a detached
  // connection.
  for (auto& [piece, reporter] : bad_piece_checks_)
    if (reporter == gone) reporter = nullptr;
}

void TorrentFile::DisconnectAllPeers() {
  while (!peers_.empty()) {
    PeerConnection* first = peers_.front();
    first->disconnect(nullptr);
    // A connection that did not detach itself is detached here, so the
    // loop always ends.
    if (!peers_.empty() && peers_.front() == first) RemovePeerAt(0);
  }
}

void TorrentFile::CheckPeerTimeouts() {
  const int64_t now = seconds_clock();
  std::vector<PeerConnection*> copy = peers_;
  for (PeerConnection* c : copy) {
    if (!contains(peers_, c) || !c->handshake_completed) continue;
    // Only peers past the handshake time out here.
    if (now - c->last_activity > kInactivitySeconds) c->disconnect("Timeout due to inactivity");
  }
}

// ---------------------------------------------------------------------------
// Tick

void TorrentFile::Tick(bool second_passed) {
  if (second_passed) CheckPeerTimeouts();

  // The metadata is complete when the pieces received equal the size rounded up to whole pieces.
  // For example, a size of 2 * kMetadataPieceSize + 1 needs 3.
  if (HasFlag(kNeedsMetadata) && metadata_size_ != 0 &&
      metadata_received_ == (metadata_size_ + kMetadataPieceSize - 1) / kMetadataPieceSize) {
    if (LoadMetadata()) {
      LogDebug("finished receiving metadata");
      SyncMessageThread::PostMessage(new SyncTorrentMetaReceivedThreadMessage(controller_, *entry_, metadata_));
      // Swapping with an empty vector also frees the requests' storage.
      std::vector<MetadataRequest>().swap(metadata_requests_);
      SetFlag(kHasMetadata, true);
      qv_assert(!HasFlag(kNeedsMetadata));
      std::vector<PeerConnection*> copy = peers_;
      for (PeerConnection* c : copy)
        if (contains(peers_, c)) c->OnMetadataKnown();
      LogDebug("metadata loaded for file \"%s\", setting up download type", GetDisplayPath());
      // Cleared so that the idle test in ShouldUnload cannot unload the transfer while the set-up
      // job runs.
      connections_satisfied_ = false;
      QueueSetupDownloadType();
    } else {
      LogDebug("Metadata could not be loaded!");
      if (HasFlag(kMetadataPeerChosen)) LogDebug("BAN peer: Responsible for metadata not being loaded!");
      std::vector<MetadataRequest>().swap(metadata_requests_);
      PickMetadataPeer(true);
    }
  }

  // While rechecking, peers are neither ticked nor told of new pieces, and the rates keep their
  // last values.
  if (state_.load() == kRecheck) return;

  if (HasFlag(kPiecesChanged)) {
    SetFlag(kPiecesChanged, false);
    std::vector<PeerConnection*> copy = peers_;
    for (PeerConnection* c : copy)
      if (contains(peers_, c) && c->handshake_completed) c->UpdateInterest();
  }

  if (!second_passed) return;

  int64_t download = 0, upload = 0, busy = 0;
  std::vector<PeerConnection*> copy = peers_;
  for (PeerConnection* c : copy) {
    if (!contains(peers_, c)) continue;
    if (c->handshake_completed) c->tick();
    if (!contains(peers_, c)) continue;
    download += c->download_rate;
    upload += c->upload_rate;
    busy += c->busy_download_rate;
  }
  download_rate_ = download;
  upload_rate_ = upload;
  busy_rate_ = busy;
  // Exponential smoothing with weight 2/256. From 0 with busy 1280 the value becomes 2560 >> 8 =
  // 10. It stays at `busy` once it equals it, for example (1000 * 254 + 1000 * 2) >> 8 = 1000.
  busy_rate_smoothed_ = (busy_rate_smoothed_ * 254 + busy * 2) >> 8;
  DiskIO::Wake();
}

// ---------------------------------------------------------------------------
// Removal and deletion

void TorrentFile::Remove() {
  // Repeated calls do nothing once kRemoved is set.
  if (HasFlag(kRemoved)) return;
  qv_assert(network_lock_held());
  const bool listed = InSession();
  qv_assert(listed);
  DisconnectAllPeers();
  LogDebug("removing torrent for file");
  folder_listener = nullptr;
  if (entry_) entry_->DetachLiveEntry();
  g_settings.ttd++;
  if (!listed) return;
  connections_satisfied_ = true;
  qv_assert(peers_.empty());
  storage_->QueueClose();
  DiskIO::Wake();
  // The owner is stored before kRemoved is set. From then on, the last channel release runs the
  // deletion check.
  channel_.owner.store(this);
  SetFlag(kRemoved, true);
  storage_->SetClosed();
  PostAppMessage(kTransferRemovedMessage, this);
  // The deletion this may post waits for the network lock, which the
  // caller holds until this returns.
  CheckCanDelete();
  // Peers parked during a recheck are let go; the transfer never answers them.
  std::vector<PeerConnection*> pending;
  pending.swap(pending_peers_);
  for (PeerConnection* c : pending) c->release_hold();
}

// The transfer is taken off the session and its deletion posted only when it is removed, no disk
// job holds the storage and no socket holds the channel. Each of those completions calls back
// here, and the last one to finish triggers the deletion. It returns whether the deletion was
// posted.
bool TorrentFile::CheckCanDelete() {
  qv_assert(network_lock_held());
  if (!HasFlag(kRemoved)) return false;
  const int32_t jobs = storage_->pending_jobs();
  const int32_t sockets = channel_.ref_count.load();
  LogDebug("check can delete: fs_refs = %d, bwchan_refs = %d", jobs, sockets);
  TorrentSession* session = TorrentSession::Instance();
  // Only a listed transfer can be removed, and the one delete message takes
  // it off the list: a second one would delete it twice.
  qv_assert_fatal(session->Contains(this));
  if (jobs != 0 || sockets != 0) return false;
  session->RemoveTorrentFile(this);
  SyncMessageThread::PostMessage(new DeleteTorrentFileMessage(this));
  return true;
}
