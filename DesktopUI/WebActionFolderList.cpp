// The "getsyncfolders" list (see WebActionFolderList.h).
#include "DesktopUI/WebActionFolderList.h"

#include <cstring>

#include "DesktopUI/ActionFolderProgress.h"
#include "DesktopUI/WebActions.h"
#include "core/FolderFacts.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "files/SyncFilesController.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "identity/ACLEntry.h"
#include "identity/FolderUsers.h"
#include "identity/MasterFolderController.h"
#include "identity/MdFolderRecords.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// Every text field in this file's replies goes through here, written as UTF-8 from the qstring.
void SetText(BencEntity& out, const char* key, const qstring& text) { out.set_string_utf8(key, text.c_str()); }

// Online, or reached once at an address still known.
bool IsListedPeer(const SyncPeer& peer) { return peer.HasAddress() || peer.GetLastAddress().port != 0; }

// Fills one peer's row of a folder. Some fields depend on whether the peer is online now, and the
// file counts are taken only when there is something to transfer.
void AddPeer(BencEntity& out, const SyncFolder& folder, const SyncPeer& peer) {
  bool online = peer.HasAddress();
  // A peer with no current address is reported as direct. So "direct" can be false only for an
  // online peer that IsDirect rejects.
  out.set_bool("direct", !online || peer.IsDirect());
  SetText(out, "name", peer.GetDisplayName());
  out.set_bool("isonline", online);
  out.set_int64("updiff", peer.up_estimate);
  out.set_int64("downdiff", peer.down_estimate);
  SetText(out, "id", peer.GetId().ToHex());
  SetText(out, "userid", peer.GetIdString());
  out.set_int64("lastsynctime", peer.last_sync_completed);
  // "lastseentime" is present only for offline peers; an online peer's row has no such key.
  if (!online) out.set_int64("lastseentime", peer.GetLastSeen());
  out.set_int64("lastsenttime", peer.GetLastDataSent());
  out.set_int64("lastreceivedtime", peer.GetLastDataRecv());
  // Only codes from 1 to 300 are shown. Code 0, negative codes and anything above 300 leave
  // "error" and "error_str" out entirely.
  if (peer.sync_error_code >= 1 && peer.sync_error_code <= 300) {
    out.set_int("error", peer.sync_error_code);
    SetText(out, "error_str", peer.sync_error);
  }
  // The file walk runs only when the estimates do not sum to zero. With up 0 and down 0, "upfiles"
  // and "downfiles" are absent rather than zero.
  if (peer.up_estimate + peer.down_estimate != 0) {
    int64_t up = 0;
    int64_t down = 0;
    folder_facts::CountPeerFiles(folder, peer, &up, &down);
    out.set_int64("upfiles", up);
    out.set_int64("downfiles", down);
  }
}

// A managed folder's users: this device's own as the folder's "access",
// the others listed.
void AddUsers(BencEntity& out, SyncFolder& folder) {
  std::shared_ptr<FolderUsersController> users = folder.GetUsersController();
  // Returns before "users" is created, so a folder with no users controller, or one with no users,
  // has no "users" key at all.
  if (!users || users->GetUsers().empty()) return;
  // With no own user, `own` is empty. The non-empty check on the id below then keeps any user from
  // matching it.
  const Vector<uint8_t> own = users->GetOwnUser() ? users->GetOwnUser()->GetId() : Vector<uint8_t>();
  BencEntity* list = out.set_list("users");
  for (const auto& user : users->GetUsers()) {
    const Vector<uint8_t> id = user->GetId();
    // The id must be non-empty, the same length and the same bytes as this device's own user. That
    // one user's access type goes to the folder row's own "access" instead of the list.
    if (id.size() != 0 && id.size() == own.size() && memcmp(id.begin(), own.begin(), size_t(id.size())) == 0) {
      out.set_int("access", user->GetAccessType());
      continue;
    }
    BencEntity* item = list->list_append_dict();
    SetText(*item, "id", base32_encode(id));
    item->set_int("access", user->GetAccessType());
    const auto& access = user->access();
    SetText(*item, "name", access && access->GetIdentity() ? access->GetIdentity()->GetUserName() : qstring());
  }
}

// The folder's figures shown, which the list's totals add up.
ProgressFigures AddFolder(BencEntity& out, SyncFolder& folder) {
  SetText(out, "folderid", string_fmt("%Lu", folder.GetId()));
  const FolderKey* key = folder.GetKey().get();
  // Only unmanaged keys add secret fields; a managed key or a missing key adds nothing here.
  AddKeyFields(out, key);
  // The figures are read once and used both for the row and as the return value. This keeps the
  // list's "speed" totals equal to the sums of the rows shown.
  const ProgressFigures progress = ReadActionFolderProgress(&folder);
  folder_facts::AddActivityMembers(out, folder, progress);
  // "has_key" needs a valid key, not just any key. "ismanaged" below is written only in that case.
  bool has_key = key && key->IsValid();
  out.set_bool("has_key", has_key);
  const auto& controller = folder.GetFilesController();
  // "locked_files" appears only when at least one file is locked.
  if (controller && controller->GetLockedCount() > 0) out.set_int("locked_files", controller->GetLockedCount());
  int64_t total_files = 0;
  int64_t total_size = 0;
  // The file count is read but not sent; only the total size reaches the reply.
  folder.GetFilesStat(&total_files, &total_size);
  out.set_int64("total_size", total_size);
  out.set_int64("available_space", get_free_disk_space_for_path(folder.GetPath().c_str()));
  // No key, or a key that cannot write, gives false.
  out.set_bool("iswritable", key && key->CanWrite());
  // This build has no disabled folder state, so "disabled" is never present.
  out.set_int("synclevel", folder.IsSelectiveSync() ? 1 : 2);
  if (has_key) out.set_bool("ismanaged", key->GetKind() == FolderKey::kManaged);
  BencEntity* peers = out.set_list("peers");
  // Only peers that IsListedPeer accepts get a row; peers with neither a current nor a remembered
  // address are left out.
  for (const auto& peer : folder.GetPeers())
    if (IsListedPeer(*peer)) AddPeer(*peers->list_append_dict(), folder, *peer);
  AddUsers(out, folder);
  return progress;
}

// A master folder record that is not running on this device. Its "synclevel" 0 sets it apart from
// running folders, which report 1 or 2.
void AddRecord(BencEntity& out, const MdFolderInfo& info) {
  SetText(out, "folderid", string_fmt("%Ld", info.id));
  SetText(out, "name", info.name);
  out.set_int64("date_added", info.create_time);
  out.set_int("synclevel", 0);
  if (info.key && info.key->IsValid()) out.set_bool("ismanaged", info.key->GetKind() == FolderKey::kManaged);
}

}  // namespace

uint16_t GetSyncFolders(ActionCall& call) {
  SyncManager* manager = SyncManager::Instance();
  SyncMasterFolder* master = manager->GetMasterFolderController().GetMasterFolder();
  BencEntity* folders = call.reply.set_list("folders");
  // Before the manager is ready, no running folders are listed and there is no "speed" dict. The
  // master folder's records are still listed and "loading" is true.
  if (manager->IsReady()) {
    // The totals are the sums of the rates the rows show.
    int64_t up = 0;
    int64_t down = 0;
    for (SyncFolder* folder : manager->GetFolders()) {
      // Service folders and the master folder itself are not user folders and are left out of both
      // the list and the totals.
      if (folder->IsServiceFolder() || folder == master) continue;
      const ProgressFigures shown = AddFolder(*folders->list_append_dict(), *folder);
      up += shown.up_speed;
      down += shown.down_speed;
    }
    BencEntity* speed = call.reply.set_dict("speed");
    speed->set_int64("upspeed", up);
    speed->set_int64("downspeed", down);
  }
  if (master) {
    // A record appears only when it is not removed and no running folder has its id, so a folder
    // is never listed both as running and as a record.
    for (const MdFolderInfo& info : master->GetFolders())
      if (!info.IsRemoved() && !manager->FindFolderById(static_cast<uint64_t>(info.id)))
        AddRecord(*folders->list_append_dict(), info);
  }
  call.reply.set_bool("loading", !manager->IsReady());
  BencEntity* state = call.reply.set_list("corestate");
  // Each active warning code becomes one "corestate" entry with its message. An empty refresh
  // leaves an empty list.
  for (int32_t code : manager->GetActiveWarnings().Refresh()) {
    BencEntity* item = state->list_append_dict();
    item->set_int("error", code);
    qstring message;
    get_error_message(message, code);
    SetText(*item, "message", message);
  }
  return 200;
}
