// The merge controller's message dispatch, the access check, the root
// comparison with the clock check, the merge of access lists and the
// exchange of have-pieces information. The tree walk and the file exchange
// are in SyncFolderMergeControllerTreeWalk.cpp.
#include "sync/SyncFolderMergeController.h"

#include <cstring>
#include <limits>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FoundationSettings.h"
#include "foundation/LocalizedFormat.h"
#include "foundation/strfmt.h"
#include "platform/Localize.h"
#include "sync/ConcurrentMergeController.h"
#include "sync/MergeAccessList.h"
#include "sync/SyncTcpReq.h"

namespace {

// The English text is passed both as the untranslated fallback and as the key for LocalizeString,
// and its %d is filled with the configured limit, not with the measured difference.
constexpr const char kTimeDiffText[] = "Sync stopped: device time difference more than %d seconds";

// Every hash in the merge is a 20-byte root, access-list or have-pieces hash, so this compares raw
// bytes of that fixed length.
bool hashes_equal(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 20) == 0; }

// a - b without overflow, held to the signed 64-bit range.
int64_t saturating_sub(int64_t a, int64_t b) {
  // On overflow the true result lies beyond the side its sign dictates: a minus a negative b can
  // only overflow upward, so it saturates to max, and otherwise to min; for example max minus -1
  // gives max.
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

// The lookup table for ProcessMessage. Each message's handler, the role that normally sends it,
// and whether it passes the access check first; only the tree-walk and have-pieces messages are
// checked.
const SyncFolderMergeController::MessageKind SyncFolderMergeController::kMessages[] = {
    {"get_root", &SyncFolderMergeController::OnGetRoot, kRequester, false},
    {"root", &SyncFolderMergeController::OnRoot, kResponder, false},
    {"get_acl_nodes", &SyncFolderMergeController::OnGetAclNodes, kRequester, false},
    {"acl_nodes", &SyncFolderMergeController::OnAclNodes, kResponder, false},
    {"get_acl_entries", &SyncFolderMergeController::OnGetAclEntries, kRequester, false},
    {"acl_entries", &SyncFolderMergeController::OnAclEntries, -1, false},
    {"acl_entries_accepted", &SyncFolderMergeController::OnAclEntriesAccepted, kResponder, false},
    {"get_nodes", &SyncFolderMergeController::OnGetNodes, kRequester, true},
    {"nodes", &SyncFolderMergeController::OnNodes, kResponder, true},
    {"get_files", &SyncFolderMergeController::OnGetFiles, kRequester, true},
    {"get_files_next", &SyncFolderMergeController::OnGetFilesNext, -1, true},
    {"files", &SyncFolderMergeController::OnFiles, -1, true},
    {"get_have_pieces", &SyncFolderMergeController::OnGetHavePieces, kRequester, true},
    {"have_pieces", &SyncFolderMergeController::OnHavePieces, -1, true},
};

SyncFolderMergeController::SyncFolderMergeController(SyncFileEntryTree* tree, bool encrypted, Role role,
                                                     std::shared_ptr<FolderKey> key, const qstring& folder_path,
                                                     bool want_have_pieces, const uint8_t prev_have_pieces_hash[20],
                                                     uint32_t peer_version, const PeerID& peer_id,
                                                     std::shared_ptr<MergeAccessList> access_list)
    : role_(role),
      tree_(tree),
      folder_path_(folder_path),
      want_have_pieces_(want_have_pieces),
      key_(std::move(key)),
      encrypted_(encrypted),
      peer_version_(peer_version),
      peer_id_(peer_id) {
  // This root hash is kept so TreeChanged can tell whether the local tree moved during the merge;
  // without a tree it stays all zero.
  if (tree_) memcpy(start_root_hash_, tree_->GetTreeHash(), 20);
  // Without a previous hash the field keeps its zero initializer.
  if (prev_have_pieces_hash) memcpy(prev_have_pieces_hash_, prev_have_pieces_hash, 20);
  // Only a managed folder has an access list; an unmanaged one never enters
  // that stage, whatever a peer sends.
  if (key_ && key_->GetKind() == FolderKey::kManaged) access_list_ = std::move(access_list);
  if (key_) {
    Vector<uint8_t> share = key_->GetShareId();
    // The last two bytes of the share id become the tag in the log prefix; a share id ending in
    // 0x12 0x34 gives MC[1234]. A shorter id leaves the tag 0.
    if (share.size() >= 2) folder_tag_ = static_cast<uint16_t>(share[share.size() - 2] << 8 | share[share.size() - 1]);
  }
  // The list must exist before the first access-list message, since OnAclNodes appends to it
  // directly.
  acl_to_send_.init_list();
}

SyncFolderMergeController::~SyncFolderMergeController() = default;

std::vector<std::unique_ptr<SyncFileEntry>> SyncFolderMergeController::TakeAcceptedEntries() {
  std::vector<std::unique_ptr<SyncFileEntry>> out = std::move(accepted_);
  // The vector is cleared after the move so accepted_ is empty in a defined state and
  // AcceptedCount reports 0 until the next message adds entries.
  accepted_.clear();
  return out;
}

const uint8_t* SyncFolderMergeController::RootHash() {
  static const uint8_t kNone[20] = {};
  // Without a tree, a static 20-byte buffer stands in, so callers can always log or send 20 bytes.
  return tree_ ? tree_->GetTreeHash() : kNone;
}

bool SyncFolderMergeController::TreeChanged() { return !hashes_equal(RootHash(), start_root_hash_); }

// Returning false lets each handler end with return Fail(...); a quiet failure is written only
// when debug lines of the merge category are wanted.
bool SyncFolderMergeController::Fail(int32_t code, const char* line, bool quiet) {
  error_code_ = code;
  if (quiet)
    Log("%s", line);
  else
    LogDefault("%s", line);
  return false;
}

// ---------------------------------------------------------------------------
// Dispatch

void SyncFolderMergeController::MakeInitialRequest(BencEntity& reply) {
  Log("generating intial request with root %H", RootHash());
  reply.init_dict();
  reply.set_string("m", "get_root");
  reply.set_string("hash", RootHash(), 20);
  if (HasAccessList()) reply.set_bytes("acl_hash", access_list_->GetHash());
  reply.set_int64("time", get_wall_seconds());
}

void SyncFolderMergeController::MakeGetRoot(BencEntity& reply) {
  // Whatever the handler already put in the reply is dropped, so the message goes out as a fresh
  // get_root.
  reply.free();
  MakeInitialRequest(reply);
}

bool SyncFolderMergeController::ProcessMessage(BencEntity& message, BencEntity& reply, ConcurrentMergeController* gate,
                                               SyncTcpReq* request) {
  // Handlers only add keys, so the reply has to be a dictionary before any of them runs.
  if (!reply.is_dict()) reply.init_dict();
  size_t length = 0;
  const char* m = message.is_dict() ? message.get_bytes("m", &length) : nullptr;
  const MessageKind* kind = nullptr;
  if (m) {
    for (const MessageKind& k : kMessages) {
      // The name from the message is not terminated, so length and bytes are both compared; "root"
      // and "get_root" differ in length before any bytes are read.
      if (strlen(k.name) == length && memcmp(k.name, m, length) == 0) {
        kind = &k;
        break;
      }
    }
  }
  // A missing "m", a non-dictionary message or an unknown name all end the merge with
  // SE_MC_INVALID_MESSAGE.
  if (!kind) {
    qv_assert(!"merge message without a known name");
    return Fail(SE_MC_INVALID_MESSAGE, "bad merge message");
  }
  // A message meant for the other role is a peer's mistake; it is handled
  // all the same.
  if (kind->sender == static_cast<int>(role_)) qv_assert(!"merge message for the other role");

  if (kind->checked && HasAccessList()) {
    // With no request there is no remote user, and the access list is asked about an empty id
    // instead.
    static const Vector<uint8_t> kNoUser;
    if (!access_list_->HasValidAccess(request ? request->GetRemoteUserId() : kNoUser))
      return Fail(SE_MC_INVALID_ACL, "failed to verify access permissions for remote user, aborting");
  }

  // The gate and request live only for this call; OnAclEntries reads them to take the exclusive
  // gate, and they are cleared afterwards so no later call sees a stale request.
  gate_ = gate;
  request_ = request;
  bool ok = (this->*kind->handler)(message, reply);
  gate_ = nullptr;
  request_ = nullptr;
  // Success clears the code left by an earlier failed message, so GetErrorCode reflects only the
  // last message.
  if (ok) error_code_ = 0;
  return ok;
}

// ---------------------------------------------------------------------------
// Clocks

void SyncFolderMergeController::SetTimeDiff(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // The clamp is symmetric at plus or minus INT32_MAX, never INT32_MIN, so negating the value in
  // CheckTimeDiff cannot overflow.
  time_diff_ = static_cast<int32_t>(seconds > kMax ? kMax : seconds < -kMax ? -kMax : seconds);
  time_diff_known_ = true;
}

bool SyncFolderMergeController::CheckTimeDiff() {
  int32_t limit = foundation_settings::sync_max_time_diff();
  int32_t magnitude = time_diff_ < 0 ? -time_diff_ : time_diff_;
  // A limit of zero or less turns the check off. With a limit of 600, a difference of -700 has a
  // magnitude of 700 and stops the merge, while 600 passes.
  if (limit <= 0 || magnitude <= limit) return true;
  Log("timediff with remote peer %d is more than allowed %d, aborting", time_diff_, limit);
  string_fmt(error_text_, accept_translation(kTimeDiffText, LocalizeString(kTimeDiffText)), limit);
  error_code_ = SE_MC_EXCESSIVE_TIME_DIFF;
  return false;
}

// ---------------------------------------------------------------------------
// Stage 1: root

bool SyncFolderMergeController::OnGetRoot(BencEntity& message, BencEntity& reply) {
  const uint8_t* hash = message.get_bytes_of_size("hash", 20);
  if (!hash) return Fail(SE_MC_INVALID_HASH, "bad 'get_root' message (hash)");
  Log("processing get_root message, my hash: %H, remote hash %H", RootHash(), hash);
  // A missing time counts as 0, which makes the difference the whole current wall time.
  int64_t their_time = message.get_int64("time", 0);
  int64_t now = get_wall_seconds();
  // Only the first measurement counts; the difference is local minus remote, so a responder at
  // 1300 receiving 1000 records 300.
  if (!time_diff_known_) SetTimeDiff(saturating_sub(now, their_time));
  reply.set_string("m", "root");
  reply.set_int64("time", now);
  reply.set_int64("your_time", their_time);
  reply.set_string("hash", RootHash(), 20);
  if (HasAccessList()) reply.set_bytes("acl_hash", access_list_->GetHash());
  // The reply goes out even when the clocks are too far apart, so the peer
  // learns why the merge ends.
  return CheckTimeDiff();
}

bool SyncFolderMergeController::OnRoot(BencEntity& message, BencEntity& reply) {
  // The requester measures only if no get_root handling set the difference earlier. Its own send
  // time comes back as your_time, so the result is its clock minus the peer's clock: sent at 1000,
  // answered with 1300, now 1002 gives -298 minus 2, that is -300.
  if (!time_diff_known_) {
    int64_t now = get_wall_seconds();
    int64_t since_answer = saturating_sub(now, message.get_int64("time", 0));
    int64_t since_question = saturating_sub(now, message.get_int64("your_time", 0));
    SetTimeDiff(saturating_sub(since_answer, since_question));
    if (!CheckTimeDiff()) return false;
  }
  const uint8_t* hash = message.get_bytes_of_size("hash", 20);
  if (!hash) return Fail(SE_MC_INVALID_HASH, "bad 'root' message (hash)");
  memcpy(remote_root_hash_, hash, 20);
  Log("processing root message, my hash: %H, remote hash %H, timediff: %d", RootHash(), hash, time_diff_);

  if (HasAccessList()) {
    Vector<uint8_t> local = access_list_->GetHash();
    size_t n = 0;
    const char* remote = message.get_bytes("acl_hash", &n);
    // The lists count as different when the peer sent no acl_hash, a hash of another length, or
    // other bytes.
    bool differ = !remote || n != static_cast<size_t>(local.size()) || (n && memcmp(remote, local.begin(), n) != 0);
    if (differ) {
      // If the lists still differ after one completed access-list merge, the merge ends rather
      // than starting another round.
      if (access_list_merged_) {
        LogDefault("ACL is still different after sync, aborting");
        return false;
      }
      // The root comparison is put off; the access-list stage ends with a fresh get_root, and this
      // check runs again on its answer.
      reply.set_string("m", "get_acl_nodes");
      Log("remote ACL %H, local %H, requesting ACL nodes", remote && n >= 20 ? remote : nullptr,
          local.size() >= 20 ? local.begin() : nullptr);
      return true;
    }
  }

  if (!hashes_equal(remote_root_hash_, RootHash())) {
    reply.set_string("m", "get_nodes");
    reply.set_list("paths")->list_append_string("/");
    // With different roots the pieces exchange is dropped for this merge, and the walk down the
    // trees starts at "/".
    want_have_pieces_ = false;
    Log("requesting nodes for root");
    return true;
  }
  trees_equal_ = true;
  // The last hash received from the peer is sent along, so the peer can leave out its bitlist when
  // nothing changed.
  if (want_have_pieces_) {
    reply.set_string("m", "get_have_pieces");
    reply.set_string("prev_hash", prev_have_pieces_hash_, 20);
    Log("sending get_have_pieces, prevhash: %H", prev_have_pieces_hash_);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Stage 2: access lists

bool SyncFolderMergeController::OnGetAclNodes(BencEntity&, BencEntity& reply) {
  // A folder without an access list has nothing to answer with.
  if (!HasAccessList()) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad 'get_acl_nodes' message");
  Log("processing 'get_acl_nodes' message");
  reply.set_string("m", "acl_nodes");
  BencEntity* list = reply.set_list("list");
  access_list_->GetNodes(*list);
  Log("will send 'acl_nodes' message with %d items", static_cast<int>(list->list_size()));
  return true;
}

bool SyncFolderMergeController::OnAclNodes(BencEntity& message, BencEntity& reply) {
  BencEntity* list = message.get_list("list");
  if (!HasAccessList() || !list) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad 'acl_nodes' message");
  Log("processing 'acl_nodes' message with %d items", static_cast<int>(list->list_size()));
  std::vector<Vector<uint8_t>> wanted;
  // CompareNodes reports the ids whose entries this side still needs and adds to acl_to_send_ the
  // entries the peer lacks.
  access_list_->CompareNodes(*list, wanted, acl_to_send_);
  // With nothing to fetch, the pending entries go out at once and this side counts the merge as
  // done; the responder's acl_entries_accepted then leads to a new get_root.
  if (wanted.empty()) {
    reply.set_string("m", "acl_entries");
    BencEntity* out = reply.set_list("list");
    int count = static_cast<int>(acl_to_send_.list_size());
    if (count == 0) qv_assert(!"access lists differ but nothing to send");
    out->move_from(acl_to_send_);
    // acl_to_send_ is made an empty list again so later appends in OnAclEntries start fresh.
    acl_to_send_.init_list();
    Log("will send 'acl_entries' with %d items", count);
    Log("ACL merge finished, waiting 'root' message");
    access_list_merged_ = true;
    return true;
  }
  reply.set_string("m", "get_acl_entries");
  BencEntity* ids = reply.set_list("list");
  for (const Vector<uint8_t>& id : wanted) ids->list_append_bytes(id);
  Log("will send 'get_acl_entries' message with %d items", static_cast<int>(wanted.size()));
  return true;
}

bool SyncFolderMergeController::OnGetAclEntries(BencEntity& message, BencEntity& reply) {
  BencEntity* list = message.get_list("list");
  if (!HasAccessList() || !list) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad 'get_acl_entries' message");
  Log("processing get_acl_entries message with %d items", static_cast<int>(list->list_size()));
  reply.set_string("m", "acl_entries");
  BencEntity* out = reply.set_list("list");
  access_list_->GetEntries(*list, *out);
  Log("will send 'acl_entries' message with %d items", static_cast<int>(out->list_size()));
  return true;
}

bool SyncFolderMergeController::OnAclEntries(BencEntity& message, BencEntity& reply) {
  BencEntity* list = message.get_list("list");
  if (!HasAccessList() || !list) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad 'acl_entries' message");
  // The exclusive gate is taken for the request before ProcessEntries changes the access list, and
  // only when a gate was given.
  if (gate_) gate_->TakeExclusive(request_);
  Log("processing 'acl_entries' message with %d items", static_cast<int>(list->list_size()));
  BencEntity newer;
  newer.init_list();
  // Any local entries that are newer than the received ones are collected in `newer`.
  if (!access_list_->ProcessEntries(*list, role_ == kRequester, newer))
    return Fail(SE_MC_INVALID_ACL, "access list refused the received entries");
  // The responder only confirms; sending newer entries back is left to the requester.
  if (role_ == kResponder) {
    if (newer.list_size() > 0) qv_assert(!"responder holds newer access-list entries");
    reply.set_string("m", "acl_entries_accepted");
    return true;
  }
  // The newer local entries join those queued by OnAclNodes, and all go out in one acl_entries
  // message.
  if (BencList* items = newer.list_items())
    for (BencEntity& e : *items) acl_to_send_.list_append(e);
  if (acl_to_send_.list_size() > 0) {
    reply.set_string("m", "acl_entries");
    reply.set_list("list")->move_from(acl_to_send_);
    acl_to_send_.init_list();
    return true;
  }
  Log("ACL merge finished, will send 'root' message");
  access_list_merged_ = true;
  // Both lists now agree, so the merge restarts with get_root and compares roots under the merged
  // list.
  MakeGetRoot(reply);
  return true;
}

bool SyncFolderMergeController::OnAclEntriesAccepted(BencEntity&, BencEntity& reply) {
  if (!HasAccessList()) return Fail(SE_MC_INVALID_OR_MISSING_PARAMETER, "bad 'acl_entries_accepted' message");
  Log("processing 'acl_entries_accepted' message");
  Log("ACL merge finished, will send 'root' message");
  access_list_merged_ = true;
  MakeGetRoot(reply);
  return true;
}

// ---------------------------------------------------------------------------
// Stage 4: have-pieces

bool SyncFolderMergeController::OnGetHavePieces(BencEntity& message, BencEntity& reply) {
  // The pieces exchange only makes sense for the tree that was found equal, so any change since
  // the start ends it quietly with SE_MC_HASH_CHANGED_DURING_MERGE.
  if (!tree_ || TreeChanged())
    return Fail(SE_MC_HASH_CHANGED_DURING_MERGE, "tree hash changed while merging, cancelling get_have_pieces request",
                true);
  const uint8_t* prev = message.get_bytes_of_size("prev_hash", 20);
  if (!prev) return Fail(SE_MC_INVALID_HASH, "bad 'get_have_pieces' message (prev_hash)");
  const uint8_t* mine = tree_->GetHavePiecesHash(peer_version_);
  Log("processing get_have_pieces message, my hash: %H, prev hash: %H", mine, prev);
  reply.set_string("m", "have_pieces");
  reply.set_string("hash", mine, 20);
  const Vector<uint8_t>& list = tree_->GetAvailabilityInfo(peer_version_).Stream();
  // The bitlist is left out when the peer already holds this hash or the stream is empty; the hash
  // alone is sent.
  if (!hashes_equal(mine, prev) && !list.empty()) reply.set_bytes("bitlist", list);
  // This side's last hash from the peer goes along, so the requester can decide whether to answer
  // with its own pieces.
  reply.set_string("prev_hash", prev_have_pieces_hash_, 20);
  return true;
}

bool SyncFolderMergeController::OnHavePieces(BencEntity& message, BencEntity& reply) {
  if (!tree_ || TreeChanged())
    return Fail(SE_MC_HASH_CHANGED_DURING_MERGE, "tree hash changed while merging, cancelling get_have_pieces request",
                true);
  // The flag is set even without a bitlist, which means the peer's pieces are unchanged.
  have_pieces_received_ = true;
  Log("processing have_pieces message");
  size_t n = 0;
  // A new bitlist replaces the one kept; without one, the earlier received list stays.
  if (const char* bits = message.get_bytes("bitlist", &n); bits && n > 0) {
    received_have_pieces_.free();
    received_have_pieces_.append(reinterpret_cast<const uint8_t*>(bits), static_cast<int64_t>(n));
  }
  // Only the requester answers, and only when the responder sent its prev_hash, so the responder's
  // answer, which has none, ends the exchange.
  if (role_ != kRequester || !message.find("prev_hash")) return true;
  const uint8_t* prev = message.get_bytes_of_size("prev_hash", 20);
  if (!prev) return Fail(SE_MC_INVALID_HASH, "bad 'have_pieces' message (prev_hash)");
  const uint8_t* mine = tree_->GetHavePiecesHash(peer_version_);
  // If the peer already holds this side's current hash, nothing is sent back.
  if (hashes_equal(mine, prev)) return true;
  Log("send have_pieces to remote, my hash:%H remote prev hash: %H", mine, prev);
  reply.set_string("m", "have_pieces");
  reply.set_string("hash", mine, 20);
  const Vector<uint8_t>& list = tree_->GetAvailabilityInfo(peer_version_).Stream();
  if (!list.empty()) reply.set_bytes("bitlist", list);
  return true;
}
