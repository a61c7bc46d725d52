// The version-1 folder methods: list, add and remove folders, their known
// hosts, preferences, path, keys, peers and users.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/ApiV1Handlers.h"
#include "api/FolderRecords.h"
#include "api/FolderUserRecords.h"
#include "api/SyncApi.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "files/SyncFilesController.h"
#include "foundation/ErrorCodes.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "identity/FolderInvitationsImpl.h"
#include "identity/FolderUsers.h"
#include "identity/MasterInvite.h"
#include "identity/ShareLink.h"
#include "runtime/StateSaveRequest.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"
#include "sync/SyncTcpReq.h"

namespace apiv1 {
namespace {

// Folder type of an ordinary folder.
constexpr int32_t kOrdinaryFolder = 0;

// The key kind's number as the access names count them.
int KindOf(const SyncSecret& secret) { return static_cast<int>(secret.GetType()); }

// Only an unmanaged key exposes its secret; a managed key or no key gives null, so FolderDict then
// omits "secret" and "type".
std::shared_ptr<SyncSecret> PlainSecret(const SyncFolder& folder) {
  const FolderKey* key = folder.GetKey().get();
  if (!key || key->GetKind() != FolderKey::kUnmanaged) return nullptr;
  return key->GetSecret();
}

// Each preference is written as 0 or 1. "overwrite_changes" is present only when the folder has a
// files controller.
BencEntity FolderPrefs(SyncFolder& folder) {
  BencEntity r;
  r.init_dict();
  r.set_int("use_relay_server", api_records::UsesRelay(folder) ? 1 : 0);
  r.set_int("use_tracker", folder.GetDiscoverySettings().use_tracker ? 1 : 0);
  r.set_int("search_lan", api_records::SearchesLan(folder) ? 1 : 0);
  const auto& controller = folder.GetFilesController();
  r.set_int("use_sync_trash", api_records::DeletesToTrash(folder) ? 1 : 0);
  r.set_int("use_hosts", folder.GetKnownHosts().IsEnabled() ? 1 : 0);
  r.set_int("selective_sync", folder.IsSelectiveSync() ? 1 : 0);
  if (controller) r.set_int("overwrite_changes", controller->GetOverwrite() ? 1 : 0);
  return r;
}

BencEntity HostList(const SyncFolder& folder) {
  BencEntity r;
  r.init_dict();
  BencEntity* list = r.set_list("hosts");
  for (const qstring& host : folder.GetKnownHosts().GetHostStrings()) list->list_append_string(host.c_str());
  return r;
}

}  // namespace

// The description of one folder used by get_folders, and by get_my_devices for the master folder.
// RuzOzuredFilesStat fills the file count and total size.
BencEntity FolderDict(SyncFolder& folder) {
  BencEntity r;
  r.init_dict();
  r.set_string_utf8("dir", folder.GetPath().c_str());
  int64_t count = 0, size = 0;
  folder.RuzOzuredFilesStat(&count, &size);
  r.set_int64("size", size);
  r.set_int64("files", count);
  r.set_int("indexing", api_records::IsIndexing(folder) ? 1 : 0);
  r.set_int("error", folder.GetError());
  r.set_int64("up_speed", static_cast<int64_t>(folder.GetStatistics().upload_speed));
  r.set_int64("down_speed", static_cast<int64_t>(folder.GetStatistics().download_speed));
  r.set_int64("id", static_cast<int64_t>(folder.GetId()));
  r.set_int("selective", folder.IsSelectiveSync() ? 1 : 0);
  r.set_string_utf8("share_id", base32_encode(folder.GetShareId()).c_str());
  if (std::shared_ptr<SyncSecret> secret = PlainSecret(folder)) {
    r.set_string_utf8("secret", secret->GetText().c_str());
    r.set_string_utf8("type", SyncApi::AccessName(KindOf(*secret)));
  }
  const FolderInvitations* invitations = folder.GetInvitations();
  if (folder.GetFolderType() == kOrdinaryFolder && !folder.IsServiceFolder()) {
    // The share ids of the invitation keys of the share links still open.
    BencEntity* list = r.set_list("invites");
    // Only the FolderInvitationsImpl type lists issued invitations, and entries without a key are
    // skipped, so an ordinary folder of any other kind gets an empty "invites" list.
    if (const auto* issued = dynamic_cast<const FolderInvitationsImpl*>(invitations))
      for (const auto& invite : issued->issued())
        if (invite && invite->key()) list->list_append_string(GetShareIdHex(*invite->key()).c_str());
  }
  // "invite_state" appears only while an invitation is waiting; otherwise the field is absent
  // rather than zero.
  if (invitations && invitations->HasWaiting()) r.set_int("invite_state", invitations->WaitingState());
  return r;
}

// A folder named in the parameters gives a one-item list. Otherwise all folders except service
// folders are listed, and with no manager the list is empty.
int get_folders(BencEntity& params, qstring& reply) {
  BencEntity list;
  list.init_list();
  SyncFolder* named = SyncApi::FindFolder(params);
  if (named) {
    list.list_append(FolderDict(*named));
  } else if (SyncManager* manager = SyncManager::ExistingInstance()) {
    for (SyncFolder* folder : manager->GetFolders())
      if (!folder->IsServiceFolder()) list.list_append(FolderDict(*folder));
  }
  return Reply(list, reply);
}

// A "link" takes precedence over a "secret" when both are given. "force" becomes flag value 1. The
// error starts as the invalid-secret code, so a missing manager answers with that code.
int add_folder(BencEntity& params, qstring& reply) {
  if (!Has(params, "dir")) return 2;
  SyncManager* manager = SyncManager::ExistingInstance();
  AddFolderRequest request;
  request.path = Text(params, "dir");
  if (Has(params, "link"))
    request.link = Text(params, "link");
  else if (Has(params, "secret"))
    request.key = Text(params, "secret");
  request.selective = Flag(params, "selective_sync") != 0;
  request.flags = Flag(params, "force") != 0 ? 1 : 0;
  int32_t error = SE_SM_INVALID_SECRET;
  SyncFolder* folder = nullptr;
  if (manager) {
    qstring resolved;
    if (Has(params, "link") && request.link.empty()) {
      // An empty link names nothing; the request is not one for a new key.
      error = SE_SM_INVALID_SECRET;
    } else if (!manager->CheckFolderPathPolicy(request.path.c_str(), 0, &resolved) || resolved.empty()) {
      // A web user confined to the directory root makes no folder outside
      // it; a relative path starts at the root.
      error = kFolderErrorRestricted;
    } else {
      // The resolved path replaces the one the client sent, so a relative "dir" is added under the
      // root that the path policy chose.
      request.path = resolved;
      folder = manager->AddFolder(request, &error);
    }
  }
  BencEntity r;
  r.init_dict();
  // A failed addition that set no error code is still reported as an invalid secret, so "id" is
  // read below only when a folder exists.
  if (!folder && error == 0) error = SE_SM_INVALID_SECRET;
  r.set_int("error", error);
  if (error != 0) {
    qstring message;
    get_error_message(message, error);
    r.set_string_utf8("message", message.c_str());
  } else {
    r.set_int64("id", static_cast<int64_t>(folder->GetId()));
    RequestStateSave();
  }
  return Reply(r, reply);
}

int remove_folder(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  // Removal applies to all devices unless "from_all" is exactly the single character "0"; "00",
  // "false" or an empty value keep it true.
  bool from_all = true;
  qstring text = Text(params, "from_all");
  int64_t value = 0;
  if (Has(params, "from_all") && text.size() == 1 && parse_int64(text.c_str(), &value) == kParseOk && value == 0)
    from_all = false;
  SyncManager* manager = SyncManager::ExistingInstance();
  bool removed = manager && manager->RemoveFolderById(folder->GetId(), from_all, false);
  if (removed) RequestStateSave();
  // The reply is only 0 or 1, with no reason given for a failure.
  return ReplyError(removed ? 0 : 1, reply);
}

int get_folder_hosts(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  return Reply(HostList(*folder), reply);
}

int set_folder_hosts(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!Has(params, "hosts")) return 2;
  std::vector<std::pair<qstring, int32_t>> hosts;
  // The new list is parsed in full before the old one is cleared, so a malformed "hosts" text
  // returns its code and leaves the known hosts unchanged.
  if (int code = ParseHostList(Text(params, "hosts").c_str(), hosts)) return code;
  KnownHosts& known = folder->GetKnownHosts();
  known.Clear();
  for (const auto& h : hosts) known.AddHost(h.first.c_str(), h.second);
  RequestStateSave();
  return Reply(HostList(*folder), reply);
}

int get_folder_prefs(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  return Reply(FolderPrefs(*folder), reply);
}

int set_folder_prefs(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  // A value that is not a strict integer reads as 0, so "yes" turns a preference off rather than
  // being refused.
  auto value = [&](const char* name) {
    int32_t v = 0;
    return StrictInt32(Text(params, name).c_str(), &v) ? v : 0;
  };
  DiscoverySettings& discovery = folder->GetDiscoverySettings();
  if (Has(params, "use_relay_server")) discovery.use_relay = value("use_relay_server") != 0;
  if (Has(params, "use_tracker")) discovery.use_tracker = value("use_tracker") != 0;
  if (Has(params, "search_lan")) discovery.use_lan_broadcast = value("search_lan") != 0;
  if (Has(params, "use_sync_trash")) folder->SetDeleteToTrash(value("use_sync_trash") != 0);
  if (Has(params, "use_hosts")) folder->GetKnownHosts().SetEnabled(value("use_hosts") != 0);
  RequestStateSave();
  // "selective_sync" ends the request with SetSelectiveSync's result, so an "overwrite_changes" in
  // the same request is not applied. The other settings, and the state save, have already happened
  // by then.
  if (Has(params, "selective_sync"))
    return ReplyError(folder->SetSelectiveSync(value("selective_sync") != 0, 0), reply);
  if (Has(params, "overwrite_changes") && folder->GetFilesController())
    folder->GetFilesController()->ChangeOverwriteMode(value("overwrite_changes") != 0);
  return Reply(FolderPrefs(*folder), reply);
}

int set_folder_path(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!Has(params, "dir")) return 2;
  int32_t code = folder->SetPath(Text(params, "dir"), Flag(params, "force") != 0);
  if (code == 0) RequestStateSave();
  return ReplyError(code, reply);
}

int get_secrets(BencEntity& params, qstring& reply) {
  qstring text = Text(params, "secret");
  // An empty "secret" is replaced by a new one: version 3 when "type" is "encryption", version 2
  // otherwise.
  if (text.empty()) text = Text(params, "type") == "encryption" ? SyncSecret::GenerateV3() : SyncSecret::GenerateV2();
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(text.c_str());
  BencEntity r;
  r.init_dict();
  // Invitation keys are refused along with unparsable or invalid ones, with error 3 in the reply.
  if (!secret || !secret->IsValid() || secret->IsInvitation()) {
    r.set_int("error", 3);
    r.set_string_utf8("message", "Invalid secret.");
    return Reply(r, reply);
  }
  // The key is reported under its own access name, and the weaker forms derived from it are added:
  // the encryption form unless it is already encrypted, and the read-only form only from a
  // read-write key.
  r.set_string_utf8(SyncApi::AccessName(KindOf(*secret)), secret->GetText().c_str());
  if (secret->CanEncrypt() && secret->GetType() != kSecretEncrypted)
    r.set_string_utf8("encryption", secret->GetEncryptedText().c_str());
  if (secret->IsReadWrite()) r.set_string_utf8("read_only", secret->GetReadOnlyText().c_str());
  r.set_string_utf8("share_id", base32_encode(secret->GetShareId()).c_str());
  return Reply(r, reply);
}

int get_folder_peers(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  BencEntity list;
  list.init_list();
  for (const auto& peer : folder->GetPeers()) {
    // Peers whose last address has port 0 are left out, as well as null entries.
    if (!peer || peer->GetLastAddress().port == 0) continue;
    BencEntity* p = list.list_append_dict();
    p->set_string_utf8("connection", peer->IsDirect() ? "direct" : "relay");
    p->set_string_utf8("name", peer->GetDisplayName().c_str());
    // The peer's record lives as long as the folder object: its meter
    // counts the bytes since the folder was loaded.
    p->set_int64("upload", peer->rate().GetTotalSent());
    p->set_int64("download", peer->rate().GetTotalReceived());
    p->set_int64("synced", peer->last_sync_completed);
    // The encoded id is a heap buffer from base64_encode that this method frees; a null result is
    // written as an empty id.
    char* id = base64_encode(peer->GetId().data(), PeerID::kSize, nullptr, false, true);
    p->set_string_utf8("id", id ? id : "");
    free(id);
  }
  return Reply(list, reply);
}

int generate_link(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  qstring link;
  const char* message = nullptr;
  // The method makes the web form, which needs a link server; no invitation
  // is made for a link that cannot be written.
  if (ShareLinkServer().empty()) {
    message = "No share link server is set.";
  } else {
    // The access level of the link, read-only to owner; the approval kind.
    const int32_t access = Has(params, "access") ? atoi(Text(params, "access").c_str()) : 4;
    const int32_t approval = Has(params, "approval") ? atoi(Text(params, "approval").c_str()) : 0;
    if (access >= 2 && access <= 4) link = folder->GenerateLink(access, 0, 0, approval, false, 0);
  }
  // An empty link is an error, not a success.
  BencEntity r;
  r.init_dict();
  r.set_string_utf8("link", link.c_str());
  r.set_int("error", link.empty() ? 1 : 0);
  if (message) r.set_string_utf8("message", message);
  return Reply(r, reply);
}

int clean_folder(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  const auto& controller = folder->GetFilesController();
  // Only a selective folder with a files controller can be cleaned; otherwise 3 is returned
  // without a reply. The cleanup is queued, so the empty reply does not mean it has finished.
  if (!folder->IsSelectiveSync() || !controller) return 3;
  controller->QueueCleanDownloadedFiles();
  BencEntity r;
  r.init_dict();
  return Reply(r, reply);
}

int get_folder_users(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  // Only a folder with a managed key (and its list) has users.
  std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
  if (!users) return ReplyError(4, reply);
  BencEntity r;
  r.init_dict();
  BencEntity* list = r.set_list("users");
  // Every user is listed, including this device's own, whose id is also given separately as
  // "selfid".
  for (const auto& user : users->GetUsers()) {
    BencEntity* u = list->list_append_dict();
    u->set_string_utf8("name", FolderUserName(*user).c_str());
    u->set_string("userid", FolderUserId(*user).c_str());
    u->set_int("access", user->GetAccessType());
  }
  r.set_string("selfid", FolderUserId(*users->GetOwnUser()).c_str());
  r.set_int("error", 0);
  return Reply(r, reply);
}

int set_user_prefs(BencEntity& params, qstring& reply) {
  SyncFolder* folder = nullptr;
  if (int code = NamedFolder(params, &folder)) return code;
  if (!Has(params, "userid")) return 2;
  // Only the owner of a managed folder changes users.
  std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
  // Reply codes: 1 when the folder is not managed or this device is not its owner, 2 when the user
  // is unknown, 0 when no "access" is given, and 3 when the change is refused.
  if (!users || !users->IsOwner()) return ReplyError(1, reply);
  std::shared_ptr<FolderUser> user = users->FindUser(Text(params, "userid").c_str());
  if (!user) return ReplyError(2, reply);
  if (!Has(params, "access")) return ReplyError(0, reply);
  // Types other than 1 to 4, and the type the user has, change nothing.
  return ReplyError(folder->SetUserAccess(user, Flag(params, "access")) ? 0 : 3, reply);
}

}  // namespace apiv1
