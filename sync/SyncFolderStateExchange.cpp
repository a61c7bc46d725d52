// The folder's requests (see SyncFolder.h): the introduction of both devices
// ("id", "peers"), notices of changed trees, and merges, which run on the
// folder's requests through the merge gate and end in FinishStateSync with
// the reading of the peer's have-pieces list.
#include <cstring>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderHistory.h"
#include "sync/FolderHost.h"
#include "sync/FolderMessages.h"
#include "sync/PeerHavePieces.h"
#include "sync/SyncFolder.h"
#include "sync/SyncFolderMergeController.h"

namespace {

// The peer a request speaks for: its record when bound, else the device the
// carrying tunnel names.
PeerID request_peer_id(SyncTcpReq* request) {
  if (std::shared_ptr<SyncPeer> peer = request->GetPeer()) return peer->GetId();
  return request->GetRemotePeerId();
}

// The merge error of a clock too far from the peer's.
constexpr int32_t kTimeDifferenceError = 300;

}  // namespace

// ---------------------------------------------------------------------------
// Merges in progress

SyncFileEntryTree* SyncFolder::MergeTree(SyncTcpReq* request, bool* encrypted) const {
  *encrypted = key_ && key_->CanEncrypt() && request->IsEncryptedStoragePeer();
  if (!controller_) return nullptr;
  if (*encrypted) return controller_->GetEncryptedTree();
  return controller_->GetTree();
}

SyncFolderMergeController* SyncFolder::StartMerge(SyncTcpReq* request, SyncFileEntryTree* tree, bool encrypted,
                                                  int32_t role, const std::shared_ptr<SyncPeer>& peer,
                                                  bool want_pieces) {
  // The merge holds the request: its address stays the merge's key until the
  // merge ends.
  auto merge = std::make_unique<Merge>(request);
  merge->tree = tree;
  merge->controller = std::make_unique<SyncFolderMergeController>(
      tree, encrypted, static_cast<SyncFolderMergeController::Role>(role), key_, path_, want_pieces, peer->have_hash,
      request->remote_version(), peer->GetId(), access_list_);
  SyncFolderMergeController* mc = merge->controller.get();
  mc->SetRefusedEntries(&refused_entries_);
  // Entries of the plain tree reach the files controller's queue; a copy of
  // one still waiting there is not taken again.
  if (!encrypted && controller_) {
    std::weak_ptr<SyncPeer> weak = peer;
    mc->SetWaitingCheck([this, weak](const SyncFileEntry& received) {
      std::shared_ptr<SyncPeer> from = weak.lock();
      return from && controller_ && controller_->IsRemoteEntryWaiting(received, from->GetAvailabilityIndex());
    });
    mc->SetFetchedSubtrees(peer->fetched_subtrees, [this, weak](const qstring& logical_path) {
      std::shared_ptr<SyncPeer> from = weak.lock();
      return from && controller_ && controller_->IsRemoteEntryWaitingUnder(logical_path, from->GetAvailabilityIndex());
    });
    mc->SetPushedSubtrees(peer->pushed_subtrees);
  }
  request->set_merge_controller(mc);
  merges_[request] = std::move(merge);
  return mc;
}

SyncFolderMergeController* SyncFolder::FindMerge(SyncTcpReq* request) const {
  auto it = merges_.find(request);
  return it == merges_.end() ? nullptr : it->second->controller.get();
}

void SyncFolder::DropMerge(SyncTcpReq* request) {
  if (std::shared_ptr<SyncPeer> peer = request->GetPeer())
    if (peer->GetStateRequest() == request) peer->SetStateRequest(nullptr);
  merge_gate_.Remove(request);
  request->set_merge_controller(nullptr);
  request->Cancel();
  auto it = merges_.find(request);
  if (it == merges_.end()) return;
  merges_.erase(it);
  // A merge that handed entries over may be the one going: with no merge
  // left, nothing else will end the controller's busy period.
  if (merges_.empty() && controller_) controller_->FinishBusy();
}

// ---------------------------------------------------------------------------
// Requests

void SyncFolder::SendIdAndPeers(SyncTcpReq* request) {
  Vector<uint8_t> public_key;
  if (key_ && key_->GetKind() == FolderKey::kUnmanaged)
    if (std::shared_ptr<SyncSecret> secret = key_->GetSecret()) public_key = secret->GetPublicKey();
  qstring name = GetFolderHost().GetDeviceName();
  request->SendMessage(MakeIdMessage(PeerID::Own(), name.c_str(), GetShareId(), public_key));
  request->SendMessage(MakePeersMessage(peers_));
}

void SyncFolder::OnConnected(SyncTcpReq* request) {
  ASSERT_CORE_LOCKED();
  std::shared_ptr<SyncPeer> peer = request->GetPeer();
  if (!peer) {
    // The record went while the connection was made: nobody to merge for.
    FinishStateSync(request);
    return;
  }
  PeerLog(peer->GetId(), "connected, endpoint: %A", request->GetRemoteAddr());
  SendIdAndPeers(request);
  bool encrypted = false;
  SyncFileEntryTree* tree = MergeTree(request, &encrypted);
  qv_assert(tree != nullptr);
  if (!tree) {
    FinishStateSync(request);
    return;
  }
  // The want-pieces threshold has no setting: a requester asks for the
  // peer's pieces whenever the last exchange lies before this second.
  bool want_pieces = peer->last_have_exchange < seconds_clock();
  SyncFolderMergeController* mc =
      StartMerge(request, tree, encrypted, SyncFolderMergeController::kRequester, peer, want_pieces);
  BencEntity first;
  mc->MakeInitialRequest(first);
  request->SendMessage(first);
}

void SyncFolder::OnRequest(SyncTcpReq* request, BencEntity& message) {
  ASSERT_CORE_LOCKED();
  if (message.type() == BENC_NONE) {
    // The stream ended, also when the request closed itself (a message it
    // could not read): the peer must not stay "pending" for good.
    if (request->GetPeer())
      FinishStateSync(request);
    else
      request->Cancel();
    return;
  }
  size_t length = 0;
  const char* m = message.get_bytes("m", &length);
  qstring name = m ? qstring(m, length) : qstring();
  PeerLog(request_peer_id(request), "Received request \"%s\"", name.c_str());
  if (name == "state_notify") {
    OnStateNotify(request, message);
  } else if (name == "id") {
    OnIdMessage(request, message);
  } else if (name == "peers") {
    OnPeersMessage(message);
  } else {
    OnMergeMessage(request, message, name.c_str());
  }
}

void SyncFolder::OnStateNotify(SyncTcpReq* request, BencEntity& message) {
  request->Cancel();
  StateNotice notice;
  if (!ReadStateNotify(message, &notice)) return;
  // Only a tunnel tells which device sent it; a direct request names none.
  PeerID id = request->GetRemotePeerId();
  PeerLog(id, "Got state notify - tree:%H pieces:%H", notice.tree_hash, notice.have_pieces_hash);
  std::shared_ptr<SyncPeer> peer = id.IsZero() ? nullptr : FindPeer(id);
  if (!peer || !peer->task || !controller_) return;
  const uint8_t* root = controller_->GetTree()->GetTreeHash();
  bool differs = memcmp(notice.tree_hash, root, 20) != 0 || memcmp(notice.have_pieces_hash, peer->have_hash, 20) != 0;
  // A managed folder also merges when the lists differ (an absent hash or
  // one of another length counts as different).
  if (!differs && access_list_) {
    Vector<uint8_t> local = access_list_->GetHash();
    differs = notice.acl_hash_length != size_t(local.size()) ||
              (notice.acl_hash_length != 0 && memcmp(notice.acl_hash, local.begin(), notice.acl_hash_length) != 0);
  }
  // The peer's tree changed: merge now rather than at the task's next
  // interval.
  if (differs) peer->task->ScheduleAfter("OnReceivedStateNotify", kNewsGapMs);
}

void SyncFolder::OnIdMessage(SyncTcpReq* request, BencEntity& message) {
  size_t peer_length = 0, version_length = 0;
  const char* peer_bytes = message.get_bytes("peer", &peer_length);
  const char* version_text = message.get_bytes("v", &version_length);
  qstring name_text = message.get_string("name");
  qstring version_shown =
      version_text && version_length <= kMaxVersionTextLength ? qstring(version_text, version_length) : qstring();
  PeerID claimed;
  if (peer_bytes && peer_length == PeerID::kSize) claimed = PeerID(reinterpret_cast<const uint8_t*>(peer_bytes));
  PeerLog(request_peer_id(request), "Got id message from peer %s (%H) %s", name_text.c_str(), claimed.data(),
          version_shown.c_str());

  std::shared_ptr<SyncPeer> peer = request->GetPeer();
  if (!peer) {
    // An incoming request: it merges only for a device of a version that
    // can, and only for a device discovery found.
    uint32_t version = 0;
    if (!ParsePeerVersion(version_text, version_length, &version) || version <= kOldestMergingVersion) {
      PeerLog(claimed, "Got sync request from unsupported peer version, cancelling");
      FinishStateSync(request);
      return;
    }
    if (!peer_bytes || peer_length != PeerID::kSize) {
      FinishStateSync(request);
      return;
    }
    peer = FindPeer(claimed);
    if (!peer) {
      PeerLog(claimed, "Got id message from unknown peer");
      FinishStateSync(request);
      return;
    }
    request->SetPeer(peer);
    peer->SetStateRequest(request);
    request->SetDebugText("incoming merge");
    SendIdAndPeers(request);
    PeerLog(claimed, "Got state sync request");
  }

  if (!message.find("name")) {
    PeerLog(peer->GetId(), "Got id message without name");
    FinishStateSync(request);
    return;
  }
  peer->SetName(name_text.c_str());
  GetFolderHistory().PeerNamed(peer->GetId(), name_text.c_str());
  // Only keys that cannot sign take the peer's public key: it is what they
  // check entries with.
  if (!key_ || key_->GetKind() != FolderKey::kUnmanaged) return;
  std::shared_ptr<SyncSecret> secret = key_->GetSecret();
  if (!secret || (secret->GetType() != kSecretReadOnly && secret->GetType() != kSecretEncrypted)) return;
  size_t pk_length = 0;
  const char* pk = message.get_bytes("pk", &pk_length);
  if (!pk) return;
  if (pk_length != kPublicKeySize) {
    PeerLog(peer->GetId(), "Got pk with wrong size %u", static_cast<uint32_t>(pk_length));
    return;
  }
  secret->SetPublicKey(reinterpret_cast<const uint8_t*>(pk), pk_length);
}

void SyncFolder::OnPeersMessage(BencEntity& message) {
  std::vector<NamedPeer> named = ReadPeersMessage(message, PeerID::Own());
  if (!discovery_) return;
  for (const NamedPeer& p : named) discovery_->AddPeer(p.id, p.address);
}

void SyncFolder::OnMergeMessage(SyncTcpReq* request, BencEntity& message, const char* m) {
  if (state_.IsStopped()) {
    FinishStateSync(request);
    return;
  }
  std::shared_ptr<SyncPeer> peer = request->GetPeer();
  SyncFolderMergeController* mc = FindMerge(request);
  if (!mc) {
    PeerID id = request_peer_id(request);
    if (!controller_ || controller_->IsBusy()) {
      PeerLog(id, "Got state sync request while processing previous merge, aborting");
      request->Cancel();
      return;
    }
    if (!merge_gate_.CanStart()) {
      // Delivered again, as a message of this request, when a merge ends;
      // when too many wait already the peer tries again later.
      if (!merge_gate_.Queue(message, request)) request->Cancel();
      return;
    }
    if (!peer) {
      PeerLog(id, "Got state sync message (%s) while peer is still unknown", m);
      request->Cancel();
      return;
    }
    bool encrypted = false;
    SyncFileEntryTree* tree = MergeTree(request, &encrypted);
    if (!tree) {
      PeerLog(id, "Got state sync request for encrypted tree, but I don't have it");
      request->Cancel();
      return;
    }
    mc = StartMerge(request, tree, encrypted, SyncFolderMergeController::kResponder, peer, true);
    merge_gate_.Add(request);
  }
  BencEntity reply;
  bool go_on = mc->ProcessMessage(message, reply, &merge_gate_, request);
  std::vector<std::unique_ptr<SyncFileEntry>> accepted = mc->TakeAcceptedEntries();
  if (!accepted.empty() && controller_) {
    int32_t index = peer ? peer->GetAvailabilityIndex() : -1;
    controller_->OnFilesFromRemote(accepted, index, request->GetRemoteAddr());
  }
  if (reply.is_dict() && reply.find("m")) request->SendMessage(reply);
  if (!go_on || !reply.find("m")) FinishStateSync(request);
}

// ---------------------------------------------------------------------------
// The end of a merge

bool SyncFolder::ReadHavePieces(SyncPeer& peer, SyncFolderMergeController& mc, SyncFileEntryTree& tree) {
  const Vector<uint8_t>& list = mc.GetReceivedHavePieces();
  PeerLog(peer.GetId(), "Parsing availability info");
  peer.last_have_exchange = seconds_clock();
  qstring bad;
  uint8_t hash[20];
  if (!ReadPeerHavePieces(tree, peer.GetVersion(), list.begin(), static_cast<size_t>(list.size()),
                          controller_->GetAvailability(), peer.GetAvailabilityIndex(), &bad, hash)) {
    PeerLog(peer.GetId(), "Invalid have_pieces info for entry \"%s\"", bad.c_str());
    if (journal_)
      journal_->Write("[%04X] Invalid have_pieces info for entry \"%s\"", peer.GetId().GetShortId(), bad.c_str());
    return false;
  }
  memcpy(peer.have_hash, hash, 20);
  PeerLog(peer.GetId(), "Last pieces hash is %H", peer.have_hash);
  connect_more_peers_task_->Schedule("FinishStateSync - received availability info");
  return true;
}

void SyncFolder::FinishStateSync(SyncTcpReq* request) {
  ASSERT_CORE_LOCKED();
  std::shared_ptr<SyncPeer> peer = request->GetPeer();
  PeerLog(peer ? peer->GetId() : PeerID(), "State sync finished");
  auto found = merges_.find(request);
  Merge* merge = found == merges_.end() ? nullptr : found->second.get();
  SyncFolderMergeController* mc = merge ? merge->controller.get() : nullptr;

  if (mc && peer) {
    bool read_failed = false;
    bool list_came = !mc->GetReceivedHavePieces().empty();
    if (merge->tree && memcmp(merge->tree->GetTreeHash(), mc->GetStartRootHash(), 20) == 0) {
      if (list_came) read_failed = !ReadHavePieces(*peer, *mc, *merge->tree);
      bool complete = mc->AreTreesEqual() && !read_failed && list_came;
      if (mc->GetRole() == SyncFolderMergeController::kRequester && peer->task && !complete)
        peer->task->Schedule("FinishStateSync - sync not completed");
      else if (!read_failed)
        update_peers_stat_task_->Schedule("FinishStateSync");
      // The peer's pieces just read tell what is left to move with it: a
      // transfer starting now must not wait out the interval to be counted.
      if (list_came && !read_failed) update_peers_stat_task_->ScheduleSoon("FinishStateSync - pieces", 0);
    }
    int32_t old_code = peer->sync_error_code;
    peer->sync_error = mc->GetErrorText();
    peer->sync_error_code = mc->GetErrorCode();
    if (peer->sync_error_code == kTimeDifferenceError)
      GetFolderHost().OnPeerClockDifference(get_wall_seconds() - mc->GetTimeDiff());
    if (peer->sync_error_code != old_code) {
      SyncPeer* raw = peer.get();
      Tell([this, raw](SyncCoreListener* l) { l->OnPeerFolderSyncError(this, raw); });
    }
  } else if (peer && peer->task) {
    peer->task->Schedule("FinishStateSync - failed (no MC)");
  }
  if (peer) {
    if (peer->GetStateRequest() == request) peer->SetStateRequest(nullptr);
    peer->last_state_sync = seconds_clock();
    if (peer->merge_waits && !peer->GetStateRequest() && peer->task) {
      peer->merge_waits = false;
      const qstring reason = peer->task->reason();
      peer->task->ScheduleAfter(reason.c_str(), kNewsGapMs);
    }
  }

  request->set_merge_controller(nullptr);
  if (request->HasUnsentData())
    request->Shutdown();
  else
    request->Cancel();
  // The merge (and its hold on the request) ends after the request is let
  // go, so the gate's release below cannot find it half done.
  if (merge) merges_.erase(found);
  if (controller_) controller_->FinishBusy();
  merge_gate_.Remove(request);
}
