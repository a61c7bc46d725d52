// Builders of the folder, disconnected-folder, activity and peer records.
#include "api/FolderRecords.h"

#include <cstring>

#include "DesktopUI/SyncUIListenerController.h"
#include "api/FolderUserRecords.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/FilesAvailability.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncTrashFolder.h"
#include "foundation/DebugOptions.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "identity/FolderACL.h"
#include "identity/FolderUsers.h"
#include "identity/MdFolderRecords.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"

namespace api_records {
namespace {

// Every text member here is written as UTF-8.
void SetText(BencEntity& record, const char* key, const qstring& text) { record.set_string_utf8(key, text.c_str()); }

void SetSyncLevel(BencEntity& record, int32_t level) {
  // The level indexes kNames directly, so only 0 to 2 may be passed: 0 for a disconnected folder,
  // 1 or 2 by selective sync.
  static const char* const kNames[] = {"disconnected", "selective sync", "full sync"};
  record.set_int("synclevel", level);
  record.set_string_utf8("synclevelname", kNames[level]);
}

// A null key is not managed.
bool IsManaged(const FolderKey* key) { return key && key->GetKind() == FolderKey::kManaged; }

void AddFolderIdentity(BencEntity& record, SyncFolder& folder) {
  // The id as a decimal number. "shareid" is "" when the folder has no key.
  SetText(record, "id", string_fmt("%Lu", folder.GetId()));
  SetText(record, "shareid", folder.GetKey() ? GetShareIdHex(*folder.GetKey()) : qstring());
}

// Online, or reached once at an address still known.
bool IsListedPeer(const SyncPeer& peer) { return peer.HasAddress() || peer.GetLastAddress().port != 0; }

// Where the peer is (its current address, else the last one), how it is
// reached and over which transport (both "" while it is offline).
void AddRouteMembers(BencEntity& r, const SyncPeer& peer) {
  const bool online = peer.HasAddress();
  // Online: the current address. Offline: the last known one.
  SetText(r, "address", string_fmt("%A", online ? peer.GetAddress() : peer.GetLastAddress()));
  r.set_string_utf8("connection", online ? PeerRouteName(peer.GetRoute()) : "");
  r.set_string_utf8("transport", online ? transport_name(peer.GetCarrier()) : "");
}

// A managed folder's users: this device's own user as the record's "access"
// and "accessname", the others in "users".
void AddUsers(BencEntity& record, SyncFolder& folder) {
  std::shared_ptr<FolderUsersController> users = folder.GetUsersController();
  // Without a users controller, or with no users, nothing is added, not even "users".
  if (!users || users->GetUsers().empty()) return;
  const Vector<uint8_t> own = users->GetOwnUser()->GetId();
  BencEntity others;
  others.init_list();
  for (const auto& user : users->GetUsers()) {
    const Vector<uint8_t> id = user->GetId();
    // Ids are compared byte for byte, and an empty id never matches. If the own user's id is
    // empty, every user goes to "users" and no "access" is set.
    if (id.size() == own.size() && id.size() != 0 && memcmp(id.begin(), own.begin(), size_t(id.size())) == 0) {
      record.set_int("access", user->GetAccessType());
      record.set_string("accessname", AccessTypeName(user->GetAccessType()));
      continue;
    }
    FolderUserToJson(*user, *others.list_append_dict());
  }
  // "users" may be an empty list when the own user is the only one.
  record.insert("users", others);
}

// While the folder waits on the invitation it was made from: that
// invitation's state.
void AddKeyRequest(BencEntity& record, const SyncFolder& folder) {
  const FolderInvitations* invitations = folder.GetInvitations();
  // Nothing is added unless an invitation is waiting.
  if (!invitations || !invitations->HasWaiting()) return;
  static const char* const kNames[] = {"invalid", "pending", "rejected", "expired", "approved", "connecting"};
  const int32_t state = invitations->WaitingState();
  BencEntity* request = record.set_dict("keyrequest");
  request->set_int("status", state);
  // A state outside 0 to 5 is named "unknown"; the raw number still goes in "status".
  request->set_string("statusname", state >= 0 && state <= 5 ? kNames[state] : "unknown");
}

}  // namespace

void AddKeyMembers(BencEntity& record, const FolderKey* key, bool writable) {
  // Only an unmanaged key that has a secret adds secret members.
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return;
  std::shared_ptr<SyncSecret> secret = key->GetSecret();
  if (!secret) return;
  record.set_int("secrettype", static_cast<int32_t>(secret->GetType()));
  record.set_string_utf8("secrettypename", SyncSecretTypeName(secret->GetType()));
  bool can_encrypt = secret->CanEncrypt();
  record.set_bool("canencrypt", can_encrypt);
  // A writable folder shows both the full secret and its read-only form. Otherwise the key's own
  // secret text is shown as the read-only one. "encryptedsecret" appears only when the secret can
  // encrypt.
  if (writable) {
    SetText(record, "secretkey", secret->GetText());
    SetText(record, "readonlysecret", secret->GetReadOnlyText());
  } else {
    SetText(record, "readonlysecret", secret->GetText());
  }
  if (can_encrypt) SetText(record, "encryptedsecret", secret->GetEncryptedText());
}

BencEntity FolderToJson(SyncFolder& folder) {
  BencEntity r;
  r.init_dict();
  AddFolderIdentity(r, folder);
  SetText(r, "name", folder.GetName());
  r.set_int64("date_added", folder.GetDateAdded());
  // A connected folder is 1 (selective) or 2 (full sync), never 0.
  SetSyncLevel(r, folder.IsSelectiveSync() ? 1 : 2);
  SetText(r, "path", folder.GetPath());
  r.set_bool("deletetotrash", DeletesToTrash(folder));
  r.set_bool("relay", UsesRelay(folder));
  r.set_bool("usetracker", folder.GetDiscoverySettings().use_tracker);
  r.set_bool("searchlan", SearchesLan(folder));
  r.set_bool("usehosts", folder.GetKnownHosts().IsEnabled());
  const FolderKey* key = folder.GetKey().get();
  bool writable = key && key->CanWrite();
  r.set_bool("iswritable", writable);
  r.set_bool("ismanaged", IsManaged(key));
  r.set_bool("paused", folder.IsPaused());
  r.set_bool("stopped", folder.IsStopped());
  // "override" appears only for a folder that is not writable and has a files controller.
  if (!writable && folder.GetFilesController()) r.set_bool("override", folder.GetFilesController()->GetOverwrite());
  AddKeyMembers(r, key, writable);
  return r;
}

// A folder known from its records but not connected: level 0, with no path or flags.
BencEntity FolderInfoToJson(const MdFolderInfo& info) {
  BencEntity r;
  r.init_dict();
  SetText(r, "id", string_fmt("%Lu", static_cast<uint64_t>(info.id)));
  SetText(r, "name", info.name);
  r.set_int64("date_added", info.create_time);
  SetSyncLevel(r, 0);
  const FolderKey* key = info.key.get();
  // A managed key grants writing only together with its access list.
  bool writable = key && key->CanWrite() && (!IsManaged(key) || info.acl != nullptr);
  r.set_bool("iswritable", writable);
  r.set_bool("ismanaged", IsManaged(key));
  AddKeyMembers(r, key, writable);
  return r;
}

BencEntity FolderActivityToJson(SyncFolder& folder, const FolderProgress& progress) {
  BencEntity r;
  r.init_dict();
  AddFolderIdentity(r, folder);
  const FolderKey* key = folder.GetKey().get();
  // Only an unmanaged key gives a secret. The writable secret members here follow the secret's
  // read-write type, not the key's CanWrite as in FolderToJson.
  std::shared_ptr<SyncSecret> secret = key && key->GetKind() == FolderKey::kUnmanaged ? key->GetSecret() : nullptr;
  AddKeyMembers(r, key, secret && secret->GetType() == kSecretReadWrite);
  folder_facts::AddActivityMembers(r, folder, progress);
  const auto& controller = folder.GetFilesController();
  qstring hash;
  // "hash" is "" when there is no files controller or no tree.
  if (controller && controller->GetTree()) hash = hex_encode(controller->GetTree()->GetTreeHash(), 20);
  SetText(r, "hash", hash);
  // A key that is only an invitation does not count as having a key.
  r.set_bool("has_key", key && key->IsValid() && !key->IsInvitation());
  r.set_int("locked_files", controller ? controller->GetLockedCount() : 0);
  r.set_bool("iswritable", key && key->CanWrite());
  r.set_bool("ismanaged", IsManaged(key));
  // A folder's run state holds a pause, a stop, an error and the schedule's
  // suspensions, and none of them disables it: no folder is disabled.
  r.set_bool("disabled", false);
  SetSyncLevel(r, folder.IsSelectiveSync() ? 1 : 2);
  AddKeyRequest(r, folder);
  BencEntity* peers = r.set_list("peers");
  for (const auto& peer : folder.GetPeers()) {
    if (!IsListedPeer(*peer)) continue;
    // The figures are looked up by peer id and may be null.
    BencEntity record = PeerToJson(*peer, &folder, progress.FindPeer(peer->GetId()));
    peers->list_append(record);
  }
  AddUsers(r, folder);
  BencEntity* file_errors = r.set_list("file_errors");
  for (const auto& [path, error] : folder.GetFileErrors()) {
    BencEntity* e = file_errors->list_append_dict();
    SetText(*e, "path", path);
    SetText(*e, "error", error.text);
    // A download that failed, or the disk work on an entry (a make, a
    // removal, a move to the archive).
    SetText(*e, "kind", error.download ? "download" : "disk");
  }
  return r;
}

BencEntity PeerToJson(const SyncPeer& peer, SyncFolder* folder, const ProgressFigures* figures) {
  // Missing figures give a value-initialized ProgressFigures, so the amounts, percentages and
  // speeds are 0.
  const ProgressFigures shown = figures ? *figures : ProgressFigures{};
  BencEntity r;
  r.init_dict();
  bool online = peer.HasAddress();
  // An offline peer is always reported as "direct".
  r.set_bool("direct", !online || peer.IsDirect());
  SetText(r, "name", peer.GetDisplayName());
  r.set_bool("isonline", online);
  r.set_int64("updiff", shown.up_left);
  r.set_int64("downdiff", shown.down_left);
  SetText(r, "id", peer.GetId().ToBase32());
  SetText(r, "userid", peer.GetIdString());
  r.set_int64("lastsynctime", peer.last_sync_completed);
  // "lastseentime" is written only for an offline peer.
  if (!online) r.set_int64("lastseentime", peer.GetLastSeen());
  r.set_int64("lastsenttime", peer.GetLastDataSent());
  r.set_int64("lastreceivedtime", peer.GetLastDataRecv());
  // Only codes 1 to 300 count as errors. Any other code is reported as 0 with an empty text.
  bool has_error = peer.sync_error_code >= 1 && peer.sync_error_code <= 300;
  r.set_int("error", has_error ? peer.sync_error_code : 0);
  SetText(r, "error_str", has_error ? peer.sync_error : qstring());
  int64_t up_files = 0;
  int64_t down_files = 0;
  // Files are counted only when a folder is given and the amounts left do not sum to 0. With
  // up_left 0 and down_left 0 both counts stay 0 without a walk.
  if (folder && shown.up_left + shown.down_left != 0)
    folder_facts::CountPeerFiles(*folder, peer, &up_files, &down_files);
  r.set_int64("upfiles", up_files);
  r.set_int64("downfiles", down_files);
  AddRouteMembers(r, peer);
  r.set_int("up_status", shown.up_percent);
  r.set_int("down_status", shown.down_percent);
  r.set_int64("up_speed", shown.up_speed);
  r.set_int64("down_speed", shown.down_speed);
  return r;
}

}  // namespace api_records
