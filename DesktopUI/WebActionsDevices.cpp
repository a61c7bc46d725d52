// The dispatcher's device, master folder and identity actions: joining and
// leaving the user's devices, the device list, the folders other devices
// have, where new folders go, the master folder's shared stores, and the
// user's identity.
#include <cstring>
#include <map>
#include <memory>

#include "DesktopUI/WebActions.h"
#include "core/FolderPlacement.h"
#include "core/NetworkSettings.h"
#include "core/SyncManager.h"
#include "crypto/SyncSecret.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "identity/ACLEntry.h"
#include "identity/FolderUsers.h"
#include "identity/IdentityDB.h"
#include "identity/MasterFolderController.h"
#include "identity/MdDeviceRecords.h"
#include "identity/MdFolderRecords.h"
#include "identity/MdSharedStorage.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// The failure text for actions that need the master folder.
const char kNoMaster[] = "Master folder not present";

SyncManager& Manager() { return *SyncManager::Instance(); }
MasterFolderController& Controller() { return Manager().GetMasterFolderController(); }
// Null when the device has no master folder; every caller below checks for that.
SyncMasterFolder* Master() { return Controller().GetMasterFolder(); }

void SetText(BencEntity& out, const char* key, const qstring& text) { out.set_string_utf8(key, text.c_str()); }

bool HasText(const char* text) { return text && *text; }

uint16_t GetMasterFolder(ActionCall& call) {
  // Fails until the manager is ready. After that, a missing master folder still answers 200, with
  // only an empty "secret".
  if (!Manager().IsReady()) return call.Fail("service folders are not loaded");
  SyncMasterFolder* master = Master();
  BencEntity* v = call.reply.set_dict("value");
  SetText(*v, "secret", master ? GetFolderSecretText(*master) : qstring());
  if (!master) return 200;
  v->set_bool("isconnectedmodeinitialized", master->IsConnectModeInitialized());
  v->set_int("status", master->GetConnectState());
  int64_t files = 0;
  int64_t size = 0;
  // The file count is discarded. The total size goes to "totalsize" and the RuzOzuredFilesStat
  // size to "size", and the second call reuses the same variables.
  master->GetFilesStat(&files, &size);
  v->set_int64("totalsize", size);
  master->RuzOzuredFilesStat(&files, &size);
  v->set_int64("size", size);
  return 200;
}

uint16_t SetMfSecret(ActionCall& call) {
  // A missing secret becomes empty text, which takes the non-link path: disconnect, then set the
  // empty secret.
  qstring text = call.Param("secret") ? call.Param("secret") : "";
  int32_t code = 0;
  // The 7 compared bytes are exactly the prefix, so any text starting with it is treated as a
  // device link.
  if (strncmp(text.c_str(), "qvsync:", 7) == 0) {
    // A device link joins through the link, without leaving first.
    CoreLock lock;
    code = Controller().ApplyLink(text);
  } else {
    std::shared_ptr<SyncSecret> secret = text.empty() ? nullptr : SyncSecret::Parse(text.c_str());
    // A non-empty text that does not parse to a valid secret gets code 201 without disconnecting.
    if (!text.empty() && (!secret || !secret->IsValid())) {
      code = 201;
    } else {
      // The current master folder is dropped first. SetSecret runs only when Disconnect returns 0
      // or 100; any other code is reported as it is.
      code = Controller().Disconnect();
      if (code == 0 || code == 100) {
        CoreLock lock;
        code = Controller().SetSecret(text, 60, 60);
      }
    }
  }
  // Always answers 200; the outcome is the "error" code in the reply.
  SetErrorFields(call.reply, code);
  return 200;
}

uint16_t DisconnectMf(ActionCall& call) {
  SetErrorFields(call.reply, Controller().Disconnect());
  return 200;
}

uint16_t ConnectDeviceLink(ActionCall& call) {
  SetText(call.reply, "value", Controller().BuildLink());
  return 200;
}

uint16_t ApplyConnectDeviceLink(ActionCall& call) {
  const char* link = call.Param("link");
  if (!link) return call.Fail("link is needed");
  CoreLock lock;
  SetErrorFields(call.reply, Controller().ApplyLink(link));
  return 200;
}

void AddDevice(BencEntity& out, SyncMasterFolder& master, const MdDeviceInfo& device) {
  SetText(out, "id", device.peer_id.ToBase32());
  SetText(out, "name", device.name);
  out.set_int("defaultsynclevel", device.def_mode);
  out.set_int("devicetype", device.type);
  // The packed version keeps its parts at bits 24 and up, bits 16 to 23, and the low byte. For
  // example, 0x02030007 gives "2.3.7", and bits 8 to 15 are not shown.
  SetText(out, "syncversion",
          string_fmt("%d.%d.%d", int(device.cur_version >> 24), int((device.cur_version >> 16) & 0xFF),
                     int(device.cur_version & 0xFF)));
  SetText(out, "ipaddress", device.ip);
  SetText(out, "macaddress", device.mac);
  out.set_int64("totalspace", device.total_space);
  out.set_int64("freespace", device.free_space);
  out.set_int64("usedbysync", device.used_by_sync);
  // This device is always online and is not looked up as a peer. Its peer fields, like those of an
  // unknown peer, fall back to 0 or empty text.
  bool self = device.peer_id == SyncManager::GetMyPeerId();
  out.set_bool("self", self);
  std::shared_ptr<SyncPeer> peer = self ? nullptr : master.FindPeer(device.peer_id);
  out.set_bool("online", self || (peer && peer->HasAddress()));
  out.set_int64("lastseen", peer ? peer->GetLastSeen() : 0);
  out.set_int64("lastsynccompleted", peer ? peer->last_sync_completed : 0);
  SetText(out, "syncerrmsg", peer ? peer->sync_error : qstring());
  out.set_int("syncerr", peer ? peer->sync_error_code : 0);
  SetText(out, "userid", peer ? peer->GetIdString() : qstring());
  SetText(out, "devicename", peer ? peer->GetDisplayName() : qstring());
  BencEntity* folders = out.set_list("folders");
  for (const MdFolderMode& mode : device.folder_modes) {
    BencEntity* item = folders->list_append_dict();
    item->set_int64("id", mode.id);
    item->set_int("mode", mode.mode);
    item->set_bool("added", mode.added);
  }
}

uint16_t GetMfDevices(ActionCall& call) {
  BencEntity* list = call.reply.set_list("value");
  SyncMasterFolder* master = Master();
  // Without a master folder, "value" is an empty list.
  if (!master) return 200;
  for (const MdDeviceInfo& device : master->GetDevices()) AddDevice(*list->list_append_dict(), *master, device);
  return 200;
}

uint16_t RenameDevice(ActionCall& call) {
  const char* peer_text = call.Param("peerid");
  const char* name = call.Param("name");
  if (!HasText(peer_text)) return call.Fail("peerid is needed");
  if (!HasText(name)) return call.Fail("name is needed");
  SyncMasterFolder* master = Master();
  if (!master) return call.Fail(kNoMaster);
  PeerID peer;
  peer.FromString(peer_text);
  master->RenameDevice(peer, name);
  return 200;
}

uint16_t GetDisconnectedFolders(ActionCall& call) {
  BencEntity* list = call.reply.set_list("value");
  SyncMasterFolder* master = Master();
  if (!master) return 200;
  for (const MdFolderInfo& info : master->GetFolders()) {
    // Uses the same test as the folder list: the record is not removed and no running folder has
    // its id.
    if (info.IsRemoved() || Manager().FindFolderById(static_cast<uint64_t>(info.id))) continue;
    BencEntity* item = list->list_append_dict();
    SetText(*item, "folderid", string_fmt("%Ld", info.id));
    SetText(*item, "name", info.name);
  }
  return 200;
}

uint16_t AddDisconnectedFolder(ActionCall& call) {
  const char* id_text = call.Param("folderid");
  uint64_t id = 0;
  // Only a non-numeric id gets this message. A missing or empty id falls through to
  // FindFolderInfoParam, which fails with "can't find".
  if (HasText(id_text) && !ParseFolderId(id_text, &id)) return call.Fail("'folderid' parameter must be a number");
  MdFolderInfo* info = FindFolderInfoParam(call);
  if (!info) return call.Fail("can't find folder by folderid");
  BencEntity* v = call.reply.set_dict("value");
  qstring path;
  int32_t error = 0;
  // A chosen path must pass the directory policy and resolve to a non-empty path. Otherwise the
  // folder is not added and kPlacementPathRefused is reported.
  if (const char* given = call.Param("path"); HasText(given)) {
    // A folder made at a chosen path goes where the directory policy allows.
    if (!Manager().CheckFolderPathPolicy(given, 0, &path) || path.empty()) error = kPlacementPathRefused;
  }
  SyncFolder* folder = nullptr;
  if (error == 0)
    folder = Master()->AddFolder(info->id, ParseBoolParam(call.Param("selectivesync")), &error, path,
                                 ParseBoolParam(call.Param("force")) ? 1 : 0);
  // The path and the statistics event happen only on success. Errors go inside "value", with
  // status 200.
  if (folder) {
    SetText(*v, "path", folder->GetPath());
    Stat::SendEvent("syncMD", "dFolderAdded", nullptr, false, Stat::kSourceBasic);
  }
  if (error != 0) SetErrorFields(*v, error);
  return 200;
}

uint16_t GetFoldersStoragePath(ActionCall& call) {
  qstring path = MasterFolderController::GetFoldersStoragePath();
  SetText(call.reply, "value", path);
  call.reply.set_int64("available_space", get_free_disk_space_for_path(path.c_str()));
  return 200;
}

uint16_t SetFoldersStoragePath(ActionCall& call) {
  const char* path = call.Param("path");
  if (!HasText(path)) return call.Fail("path is needed");
  qstring resolved;
  // A non-zero code is reported with status 200 and no "path".
  if (int32_t code = ApplyFoldersStoragePath(Manager(), path, &resolved)) {
    SetErrorFields(call.reply, code);
    return 200;
  }
  SetText(call.reply, "path", resolved);
  return 200;
}

uint16_t DefaultSyncLevel(ActionCall& call) {
  // -1 marks that there is no master folder.
  call.reply.set_int("value", Master() ? Controller().GetDefaultSyncLevel() : -1);
  return 200;
}

uint16_t SetDefaultSyncLevel(ActionCall& call) {
  const char* text = call.Param("synclevel");
  if (!HasText(text)) return call.Fail("'synclevel' parameter is required");
  int64_t level = 0;
  // The range is checked before the cast so that large values fail instead of wrapping. For
  // example, 4294967296 is rejected rather than becoming 0. The controller can also refuse the
  // level.
  if (parse_int64(text, &level) != kParseOk || level < INT32_MIN || level > INT32_MAX ||
      !Controller().SetDefaultSyncLevel(static_cast<int32_t>(level)))
    return call.Fail("'defaultsynclevel' value is invalid");
  // Network settings are applied again only after the level is accepted.
  ApplyNetworkSettings(false, true);
  return 200;
}

using Store = MdSharedStorage& (SyncMasterFolder::*)();

// The member pointer picks the store, so one reader and one writer serve both local storage and
// commands.
uint16_t ReadStore(ActionCall& call, Store store) {
  SyncMasterFolder* master = Master();
  if (!master) return call.Fail("No master folder");
  SetText(call.reply, "value", (master->*store)().ExportJson());
  return 200;
}

uint16_t WriteStore(ActionCall& call, Store store) {
  SyncMasterFolder* master = Master();
  if (!master) return call.Fail("No master folder");
  const char* value = call.Param("value");
  // ApplyJsonChangeFailed returns true on failure, so a missing value or a rejected change fails
  // the call.
  if (!value || (master->*store)().ApplyJsonChangeFailed(value)) return call.Fail("Failed to set data");
  return 200;
}

uint16_t MdLocalStorage(ActionCall& call) { return ReadStore(call, &SyncMasterFolder::GetLocalStorage); }
uint16_t SetMdLocalStorage(ActionCall& call) { return WriteStore(call, &SyncMasterFolder::GetLocalStorage); }
uint16_t MdCommands(ActionCall& call) { return ReadStore(call, &SyncMasterFolder::GetCommands); }
uint16_t SetMdCommands(ActionCall& call) { return WriteStore(call, &SyncMasterFolder::GetCommands); }

void AddIdentity(BencEntity& out, const UserIdentity& identity) {
  SetText(out, "id", identity.GetId());
  SetText(out, "username", identity.GetUserName());
  // The device name is always the fixed text "device".
  SetText(out, "devicename", "device");
}

uint16_t UserIdentityAction(ActionCall& call) {
  std::shared_ptr<UserIdentity> identity;
  const char* id = call.Param("id");
  // With an id, the identity comes from the identity database. With no database or no match,
  // "value" is an empty dict.
  if (HasText(id)) {
    IdentityDB* db = Manager().GetIdentityDB();
    if (db) identity = db->FindIdentity(id, false);
  } else {
    identity = Manager().GetIdentity();
  }
  BencEntity* v = call.reply.set_dict("value");
  if (identity) AddIdentity(*v, *identity);
  return 200;
}

uint16_t SetUserIdentity(ActionCall& call) {
  const char* name = call.Param("username");
  if (!name) return call.Fail("'username' parameter is required");
  // An empty user name clears the identity instead of creating one.
  if (!*name) {
    // Leaving the identity: there is nothing to leave without one.
    if (Manager().GetIdentity()) Manager().SetIdentity(nullptr);
    return 200;
  }
  auto identity = std::make_shared<UserIdentity>(name);
  if (!identity->IsValid())
    return call.Fail(
        "Sync is having trouble generating your certificate. Please check that your user account has sufficient "
        "permissions.");
  if (Manager().SetIdentity(identity) != 0) return call.Fail("Can not apply identity.");
  return 200;
}

uint16_t UserIdentities(ActionCall& call) {
  // Ordered by id, each once.
  std::map<qstring, std::shared_ptr<UserIdentity>> known;
  // The own identity goes in first with [], so it wins. The later emplace calls never replace an
  // id already present.
  if (const auto& own = Manager().GetIdentity()) known[own->GetId()] = own;
  for (SyncFolder* folder : Manager().GetFolders()) {
    // Service folders are skipped; only user folders' users are gathered.
    if (folder->IsServiceFolder()) continue;
    std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
    if (!users) continue;
    for (const auto& user : users->GetUsers()) {
      const auto& access = user->access();
      std::shared_ptr<UserIdentity> identity = access ? access->GetIdentity() : nullptr;
      if (identity) known.emplace(identity->GetId(), identity);
    }
  }
  BencEntity* list = call.reply.set_list("value");
  for (const auto& [id, identity] : known) AddIdentity(*list->list_append_dict(), *identity);
  return 200;
}

// Maps this group's action names to their handlers.
const ActionRow kRows[] = {
    {"getmasterfolder", GetMasterFolder},
    {"setmfsecret", SetMfSecret},
    {"disconnectmf", DisconnectMf},
    {"connectdevicelink", ConnectDeviceLink},
    {"applyconnectdevicelink", ApplyConnectDeviceLink},
    {"getmfdevices", GetMfDevices},
    {"renamedevice", RenameDevice},
    {"getdisconnectedfolders", GetDisconnectedFolders},
    {"adddisconnectedfolder", AddDisconnectedFolder},
    {"getfoldersstoragepath", GetFoldersStoragePath},
    {"setfoldersstoragepath", SetFoldersStoragePath},
    {"defaultsynclevel", DefaultSyncLevel},
    {"setdefaultsynclevel", SetDefaultSyncLevel},
    {"useridentity", UserIdentityAction},
    {"setuseridentity", SetUserIdentity},
    {"useridentities", UserIdentities},
    {"mdlocalstorage", MdLocalStorage},
    {"setmdlocalstorage", SetMdLocalStorage},
    {"mdcommands", MdCommands},
    {"setmdcommands", SetMdCommands},
};

}  // namespace

std::span<const ActionRow> DeviceActions() { return kRows; }
