// The folder's peers (see SyncFolder.h): found, lost and refused peers, who
// drives the exchange of state, the per-peer tasks that notify and merge,
// the estimates of what is left to move, and the expiry of peers not seen.
#include <algorithm>
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderHistory.h"
#include "sync/FolderMessages.h"
#include "sync/FolderState.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"

PeerTaskKind ChoosePeerTask(const PeerID& own, const PeerID& peer, int32_t transport) {
  // Equal ids (a device meeting a copy of itself) also drive: one of the two
  // must, and neither knows more than the other.
  if (memcmp(peer.data(), own.data(), PeerID::kSize) <= 0) return PeerTaskKind::kSyncState;
  if (transport == kTransportTunnel) return PeerTaskKind::kStateNotify;
  return PeerTaskKind::kNone;
}

std::shared_ptr<SyncPeer> SyncFolder::FindPeer(const PeerID& id) const {
  for (const auto& peer : peers_)
    if (peer->GetId() == id) return peer;
  return nullptr;
}

int32_t SyncFolder::GetStateNotifyInterval() const { return g_settings.state_notify_interval; }

void SyncFolder::SortPeers() {
  std::stable_sort(peers_.begin(), peers_.end(),
                   [](const auto& a, const auto& b) { return a->GetPriority() > b->GetPriority(); });
}

// ---------------------------------------------------------------------------
// What discovery reports

void SyncFolder::OnPeerFound(const PeerID& id, const SockAddr& address, int32_t transport, bool direct,
                             uint32_t version, const Vector<uint8_t>& user_id) {
  ASSERT_CORE_LOCKED();
  PeerLog(id, "Found peer %H %A direct:%d transport:%d version: %s", id.data(), address, direct ? 1 : 0, transport,
          PeerVersionText(version).c_str());
  if (transport < 0 || transport >= kTransportKinds) transport = kTransportZrt;
  TransportKind kind = static_cast<TransportKind>(transport);
  std::shared_ptr<SyncPeer> peer = FindPeer(id);
  bool run_due = false;
  if (peer) {
    if (peer->GetAddress() != address || peer->GetTransport() != kind) {
      peer->last_have_exchange = 0;
      run_due = true;
    }
    int32_t priority = peer->GetPriority();
    peer->SetAddress(address, kind, direct, version, user_id);
    if (peer->GetPriority() != priority) SortPeers();
  } else {
    int32_t index = 0;
    for (const auto& p : peers_) index = std::max(index, p->GetAvailabilityIndex() + 1);
    peer = std::make_shared<SyncPeer>(id, index);
    peer->SetAddress(address, kind, direct, version, user_id);
    peers_.push_back(peer);
    SortPeers();
    SyncPeer* raw = peer.get();
    Tell([this, raw](SyncCoreListener* l) { l->OnPeerFound(this, raw); });
    run_due = true;
  }
  peer->TouchLastSeen();
  // A new notifying task waits for a change to tell of.
  if (!peer->task && GiveTask(peer, transport) == PeerTaskKind::kStateNotify) run_due = false;
  if (run_due && peer->task) peer->task->Schedule("OnPeerFound");
}

PeerTaskKind SyncFolder::GiveTask(const std::shared_ptr<SyncPeer>& peer, int32_t transport) {
  std::weak_ptr<SyncPeer> weak = peer;
  using Sync = ScheduledTaskCallbackWithArg<SyncFolder, std::weak_ptr<SyncPeer>, &SyncFolder::SyncStateWithPeer>;
  using Notify = ScheduledTaskCallbackWithArg<SyncFolder, std::weak_ptr<SyncPeer>, &SyncFolder::SendStateNotifyToPeer>;
  PeerTaskKind kind = ChoosePeerTask(PeerID::Own(), peer->GetId(), transport);
  switch (kind) {
    case PeerTaskKind::kSyncState:
      peer->task = std::make_shared<ScheduledTask>(GetStateSyncInterval(), new Sync(this, weak), "SyncState");
      break;
    case PeerTaskKind::kStateNotify:
      peer->task = std::make_shared<ScheduledTask>(GetStateNotifyInterval(), new Notify(this, weak), "StateNotify");
      break;
    case PeerTaskKind::kNone: break;
  }
  return kind;
}

void SyncFolder::OnPeerRoute(const PeerID& id, int32_t carrier, PeerRoute route) {
  ASSERT_CORE_LOCKED();
  std::shared_ptr<SyncPeer> peer = FindPeer(id);
  if (!peer || !peer->HasAddress()) return;
  if (carrier < 0 || carrier >= kTransportKinds) carrier = kTransportZrt;
  peer->SetRoute(static_cast<TransportKind>(carrier), route);
}

void SyncFolder::OnPeerLost(const PeerID& id) {
  ASSERT_CORE_LOCKED();
  PeerLog(id, "peer lost");
  std::shared_ptr<SyncPeer> peer = FindPeer(id);
  if (!peer) return;
  SyncPeer* raw = peer.get();
  Tell([this, raw](SyncCoreListener* l) { l->OnPeerLost(this, raw); });
  // The record stays: the peer may come back, and its availability index
  // with it.
  peer->ClearAddress();
}

void SyncFolder::OnPeerConnError(const PeerID& id, int32_t kind) {
  ASSERT_CORE_LOCKED();
  constexpr int32_t kCertificateRevoked = 2;
  if (kind != kCertificateRevoked) return;
  log_info(kFolderLogMask,
           "SF[%04X]: Access to the peer \"%H\" has been denied, access certificate was revoked by the owner",
           GetLogId(), id.data());
  if (std::shared_ptr<SyncPeer> peer = FindPeer(id)) peer->sync_error_code = kCertificateRevoked;
  for (const auto& peer : peers_)
    if (peer->HasAddress() && peer->sync_error_code == 0) return;
  log_info(kFolderLogMask, "SF[%04X]: OnPeerConnError: access to folder was revoked", GetLogId());
  if (state_.GetError() == kFolderErrorAccessRevoked) return;
  state_.SetError(kFolderErrorAccessRevoked);
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(this); });
}

// ---------------------------------------------------------------------------
// The per-peer tasks

void SyncFolder::ScheduleAllPeerTasks(const char* reason) {
  for (const auto& peer : peers_)
    if (peer->task) peer->task->Schedule(reason);
}

void SyncFolder::ScheduleStateSyncWithPeers() {
  int64_t now = seconds_clock();
  MergeWhenEntriesSettled();
  for (const auto& peer : peers_) {
    if (!peer->HasAddress() || !peer->task) continue;
    int64_t grid = peer->GetTransport() == kTransportTunnel ? 600 : 10;
    if (now % grid == 0) peer->task->Schedule("ScheduleStateSyncWithPeers");
  }
}

void SyncFolder::MergeWhenEntriesSettled() {
  // Settled: the controller has nothing left to do, or a whole second went
  // by without a change (a long scan that finds nothing new).
  const bool changing = entries_changing_;
  entries_changing_ = false;
  if (!entries_changed_ || !controller_ || controller_->IsBusy()) return;
  if (changing && !controller_->IsIdle()) return;
  TellPeersEntriesSettled();
}

void SyncFolder::OnFullScanFinished() {
  // The scan's entries have settled: a first index is told now, not at the
  // next second.
  if (!entries_changed_ || !controller_ || controller_->IsBusy()) return;
  TellPeersEntriesSettled();
}

void SyncFolder::TellPeersEntriesSettled() {
  entries_changed_ = false;
  // Entries the controller took and then left as they were (a peer's
  // version it would not use) change nothing, and start nothing.
  const uint8_t* root = controller_->GetTree()->GetTreeHash();
  if (memcmp(root, settled_root_, sizeof settled_root_) == 0) return;
  memcpy(settled_root_, root, sizeof settled_root_);
  // Indexing, or the entries of a merge, have settled: every peer hears of
  // them now instead of at its task's next interval, and their downloads
  // start now.
  for (const auto& peer : peers_)
    if (peer->HasAddress() && peer->task) peer->task->ScheduleAfter("OnEntriesSettled", kNewsGapMs);
  if (connect_more_peers_task_) connect_more_peers_task_->ScheduleSoon("OnEntriesSettled", 0);
}

bool SyncFolder::SendStateNotifyToPeer(std::weak_ptr<SyncPeer> weak) {
  std::shared_ptr<SyncPeer> peer = weak.lock();
  if (!peer || !controller_) return false;
  if (!peer->HasAddress()) return true;
  SyncFileEntryTree* tree = controller_->GetTree();
  const uint8_t* root = tree->GetTreeHash();
  const uint8_t* pieces = tree->GetHavePiecesHash(peer->GetVersion());
  PeerLog(peer->GetId(), "Going to send state notify to peer %A - root:%H pieces:%H", peer->GetAddress(), root, pieces);
  Vector<uint8_t> acl_hash;
  if (access_list_) acl_hash = access_list_->GetHash();
  BencEntity notify = MakeStateNotify(root, pieces, access_list_ ? &acl_hash : nullptr);
  SyncTcpReq* request = discovery_ ? discovery_->CreateRequest(callback_target_, peer) : nullptr;
  if (!request) return true;
  request->SendMessage(notify);
  // No answer is wanted: the request goes as soon as the message is out.
  request->Shutdown();
  return true;
}

bool SyncFolder::SyncStateWithPeer(std::weak_ptr<SyncPeer> weak) {
  std::shared_ptr<SyncPeer> peer = weak.lock();
  if (!peer) return false;
  const PeerID& id = peer->GetId();
  if (SyncTcpReq* pending = peer->GetStateRequest()) {
    PeerLog(id, "SyncStateWithPeer - already pending %08X", pending->remote_version());
    peer->merge_waits = true;
    return false;
  }
  if (!peer->HasAddress()) {
    PeerLog(id, "SyncStateWithPeer - no valid addr");
    return true;
  }
  if (!merge_gate_.CanStart()) {
    PeerLog(id, "SyncStateWithPeer - waiting concurrent merge");
    return false;
  }
  if (!controller_ || controller_->IsBusy()) {
    PeerLog(id, "SyncStateWithPeer - waiting for previous merge to complete");
    return false;
  }
  PeerLog(id, "Going to sync state with peer %A", peer->GetAddress());
  SyncTcpReq* request = SyncTcpReq::Create(callback_target_, key_, peer);
  request->SetDebugText("outgoing merge");
  peer->last_state_sync = seconds_clock();
  peer->SetStateRequest(request);
  merge_gate_.Add(request);
  request->Connect(peer->GetAddress(), peer->GetTransport());
  return true;
}

// ---------------------------------------------------------------------------
// Estimates and expiry

void SyncFolder::UpdatePeersStat() {
  log_info(kFolderLogMask, "SF[%04X]: UpdatePeersStat", GetLogId());
  for (const auto& peer : peers_) peer->up_estimate = peer->down_estimate = 0;
  uint64_t to_download = 0;
  if (controller_) {
    FilesAvailability& table = controller_->GetAvailability();
    SyncFileEntryTree* tree = controller_->GetTree();
    for (auto it = tree->Begin(); it != tree->End(); it.Next()) {
      SyncFileEntry* entry = it.Get()->entry;
      if (!entry || !entry->IsWantedForDownload()) continue;
      uint64_t size = entry->GetSize();
      uint64_t pieces = entry->GetPieceCount();
      if (pieces == 0) continue;
      EntryPieces mine = EntryPieces::Of(*entry);
      bool complete = entry->IsDownloaded();
      for (const auto& peer : peers_) {
        int32_t index = peer->GetAvailabilityIndex();
        if (!complete) peer->down_estimate += table.CountPiecesToDownload(index, mine) * size / pieces;
        peer->up_estimate += table.CountPiecesToUpload(index, mine) * size / pieces;
      }
      to_download += size - size * entry->GetHaveCount() / pieces;
    }
  }
  statistics_.bytes_to_download = to_download;
  uint64_t to_upload = 0;
  int64_t now = seconds_clock();
  for (const auto& peer : peers_) {
    if (!peer->HasAddress()) continue;
    if (peer->up_estimate || peer->down_estimate) {
      peer->syncing = true;
    } else {
      peer->last_sync_completed = now;
      if (peer->syncing) {
        peer->syncing = false;
        if (!is_service_folder_) GetFolderHistory().SyncFinished(*this, *peer);
      }
    }
    peer->TouchLastSeen();
    PeerLog(peer->GetId(), "up:%Lu down:%Lu", static_cast<uint64_t>(peer->up_estimate),
            static_cast<uint64_t>(peer->down_estimate));
    to_upload += static_cast<uint64_t>(peer->up_estimate);
  }
  statistics_.bytes_to_upload = to_upload;
}

void SyncFolder::UpdatePeerFileInfo(SyncPeer& peer, SyncFileEntry& entry, int32_t have_count, const uint8_t* bitfield,
                                    size_t bitfield_length) {
  if (!controller_) return;
  FilesAvailability& table = controller_->GetAvailability();
  const EntryPieces pieces = EntryPieces::Of(entry);
  const EntryAvailability* before = table.GetRecord(peer.GetAvailabilityIndex(), pieces.index);
  const bool changed = !before || before->have_count != have_count;
  table.SetPeerPieces(peer.GetAvailabilityIndex(), pieces, have_count, bitfield, bitfield_length);
  // The table no longer holds the list that the peer's last have-pieces hash
  // names. Were the hash kept, a peer whose pieces come back to that list (a
  // restarted peer that first reports a file as missing, then finds it
  // whole) would answer "unchanged" to every later exchange, and its file
  // would never be fetched. Forgetting it makes the next exchange carry the
  // whole list.
  if (changed) memset(peer.have_hash, 0, sizeof peer.have_hash);
  update_peers_stat_task_->Schedule("UpdatePeerFileInfo");
}

void SyncFolder::ExpirePeers() {
  int64_t limit = static_cast<int64_t>(g_settings.peer_expiration_days) * 86400;
  int64_t now = seconds_clock();
  std::vector<std::shared_ptr<SyncPeer>> expired;
  for (const auto& peer : peers_)
    if (now - peer->GetLastSeen() > limit) expired.push_back(peer);
  if (expired.empty()) return;
  for (const auto& peer : expired) {
    PeerLog(peer->GetId(), "expired");
    // Its merge, if one still runs, ends with it.
    if (SyncTcpReq* request = peer->GetStateRequest()) DropMerge(request);
    peer->task.reset();
    std::erase(peers_, peer);
  }
}
