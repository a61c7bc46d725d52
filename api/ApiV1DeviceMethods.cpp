// The version-1 identity, device and access-request methods. The device
// methods work on the master folder that links the user's devices; while
// there is none they answer {"error": 602} once their parameters are
// present.
#include <memory>

#include "api/ApiV1Handlers.h"
#include "api/SyncApi.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"
#include "foundation/strutil.h"
#include "identity/AccessRequestController.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "sync/PeerID.h"

namespace apiv1 {
namespace {

// Codes sent inside a reply as {"error": N}: no master folder, no manager yet, and a username the
// identity refused.
constexpr int32_t kNoMasterFolder = 602;
constexpr int32_t kNotInitialised = 207;
constexpr int32_t kInvalidIdentity = 209;
// The result of a request naming an unknown device or folder.
constexpr int kUnknown = 3;

// Null until the manager exists: ExistingInstance does not create it, so every method that uses
// this answers kNotInitialised or kNoMasterFolder before then.
MasterFolderController* Controller() {
  SyncManager* manager = SyncManager::ExistingInstance();
  return manager ? &manager->GetMasterFolderController() : nullptr;
}

// Non-null only when both the controller and its master folder exist; get_my_devices relies on
// this to use the controller once the master is known.
SyncMasterFolder* Master() {
  MasterFolderController* controller = Controller();
  return controller ? controller->GetMasterFolder() : nullptr;
}

bool HasMasterFolder() { return Master() != nullptr; }

// Unlike Controller, this uses Instance() rather than ExistingInstance(), so it is reached only
// through the access-request methods.
AccessRequestController& Requests() { return SyncManager::Instance()->GetAccessRequests(); }

// The key text with its address, as folders show it.
qstring KeyText(const FolderKey* key) {
  // Only an unmanaged key that holds a secret gives text; a managed key, no key or no secret gives
  // an empty string, so "secret" is left empty and RecordDict omits it.
  if (!key || key->GetKind() != FolderKey::kUnmanaged || !key->GetSecret()) return qstring();
  return key->GetSecret()->GetText();
}

// The device record named by "peerid" (hexadecimal or Base32), or null.
MdDeviceInfo* FindDevice(SyncMasterFolder& master, const BencEntity& params) {
  PeerID id;
  id.FromString(Text(params, "peerid").c_str());
  return master.FindDeviceInfo(id);
}

MdFolderInfo* FindRecord(SyncMasterFolder& master, const BencEntity& params) {
  uint64_t id = 0;
  // "id" must be an unsigned decimal; text such as "abc" or "-1" finds no record.
  if (parse_uint64(Text(params, "id").c_str(), &id) != kParseOk) return nullptr;
  return master.FindFolderInfo(static_cast<int64_t>(id));
}

BencEntity DeviceDict(const MdDeviceInfo& d) {
  BencEntity r;
  r.init_dict();
  r.set_string_utf8("name", d.name.c_str());
  r.set_string_utf8("peerid", d.peer_id.ToBase32().c_str());
  r.set_int("def_mode", d.def_mode);
  r.set_string_utf8("ip", d.ip.c_str());
  r.set_string_utf8("mac", d.mac.c_str());
  r.set_int64("total_space", d.total_space);
  r.set_int64("free_space", d.free_space);
  r.set_int64("used_by_sync", d.used_by_sync);
  char version[32];
  // The version is shown from the top byte, the second byte and the lowest byte; for example,
  // 0x02050003 gives "2.5.3".
  snprintf(version, sizeof(version), "%u.%u.%u", d.cur_version >> 24, (d.cur_version >> 16) & 0xFF,
           d.cur_version & 0xFF);
  r.set_string_utf8("version", version);
  r.set_int("type", d.type);
  BencEntity* modes = r.set_list("folder_modes");
  for (const MdFolderMode& m : d.folder_modes) {
    BencEntity* item = modes->list_append_dict();
    item->set_int64("id", m.id);
    item->set_int("mode", m.mode);
    item->set_int("added", m.added ? 1 : 0);
  }
  return r;
}

BencEntity RecordDict(const MdFolderInfo& f) {
  BencEntity r;
  r.init_dict();
  r.set_int64("id", f.id);
  r.set_string_utf8("name", f.name.c_str());
  r.set_string_utf8("share_id", f.key ? base32_encode(f.key->GetShareId()).c_str() : "");
  r.set_int("status", f.status);
  if (qstring text = KeyText(f.key.get()); !text.empty()) {
    r.set_string_utf8("secret", text.c_str());
    r.set_string_utf8("type", SyncApi::AccessName(static_cast<int>(f.key->GetSecret()->GetType())));
  }
  return r;
}

// Shared body of the local-storage and commands setters; the member pointer picks which store of
// the master folder is changed. A missing "data" returns 2 without writing a reply, before the
// lock is taken.
int SetStore(MdSharedStorage& (SyncMasterFolder::*store)(), BencEntity& params, qstring& reply) {
  if (!Has(params, "data")) return 2;
  CoreLock lock;
  SyncMasterFolder* master = Master();
  if (!master) return ReplyError(kNoMasterFolder, reply);
  // A text that is no JSON object, a key that cannot be stored or a value
  // of another kind is refused (the log tells which); members before the
  // failing one stay applied.
  if ((master->*store)().ApplyJsonChangeFailed(Text(params, "data").c_str())) return 3;
  return ReplyError(0, reply);
}

// Shared body of the two store getters: the chosen store's entries are copied under "data" with
// "error": 0, all under the core lock.
int GetStore(MdSharedStorage& (SyncMasterFolder::*store)(), qstring& reply) {
  CoreLock lock;
  SyncMasterFolder* master = Master();
  if (!master) return ReplyError(kNoMasterFolder, reply);
  BencEntity r;
  r.init_dict();
  (master->*store)().ExportEntries(*r.set_dict("data"));
  r.set_int("error", 0);
  return Reply(r, reply);
}

// Stops at the first missing name; used so that a request lacking any required parameter gets 2
// before any lookup is made.
bool HasAll(const BencEntity& params, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!Has(params, name)) return false;
  return true;
}

}  // namespace

// Without a manager or an identity, both fields are empty strings and the reply has no "error"
// field.
int get_identity(BencEntity&, qstring& reply) {
  SyncManager* manager = SyncManager::ExistingInstance();
  std::shared_ptr<UserIdentity> identity = manager ? manager->GetIdentity() : nullptr;
  BencEntity r;
  r.init_dict();
  r.set_string_utf8("username", identity ? identity->GetUserName().c_str() : "");
  r.set_string_utf8("id", identity ? identity->GetId().c_str() : "");
  return Reply(r, reply);
}

int set_identity(BencEntity& params, qstring& reply) {
  if (!Has(params, "username")) return 2;
  SyncManager* manager = SyncManager::ExistingInstance();
  if (!manager) return ReplyError(kNotInitialised, reply);
  // Surrounding spaces are trimmed before validation, so "  ann " and "ann" make the same
  // identity. The reply carries SetIdentity's own result code.
  qstring name = string_trim(Text(params, "username"));
  auto identity = std::make_shared<UserIdentity>(name.c_str());
  if (!identity->IsValid()) return ReplyError(kInvalidIdentity, reply);
  return ReplyError(manager->SetIdentity(identity), reply);
}

int connect_my_devices(BencEntity& params, qstring& reply) {
  if (!Has(params, "secret")) return 2;
  MasterFolderController* controller = Controller();
  if (!controller) return ReplyError(kNotInitialised, reply);
  // The secret is trimmed first. Only when it is accepted (code 0) and both "storage_path" and
  // "sync_level" are given does set_my_devices write the reply; otherwise the SetSecret code is
  // returned as it is.
  int32_t code = controller->SetSecret(string_trim(Text(params, "secret")), 60, 60);
  if (code == 0 && Has(params, "storage_path") && Has(params, "sync_level")) return set_my_devices(params, reply);
  return ReplyError(code, reply);
}

int disconnect_my_devices(BencEntity&, qstring& reply) {
  MasterFolderController* controller = Controller();
  if (!controller) return ReplyError(kNotInitialised, reply);
  return ReplyError(controller->Disconnect(), reply);
}

// The master folder's own description, its key text, storage path, connection state, default level
// and the folder and device records are all read under one lock, so they come from a single state.
int get_my_devices(BencEntity&, qstring& reply) {
  CoreLock lock;
  MasterFolderController* controller = Controller();
  SyncMasterFolder* master = Master();
  if (!master) return ReplyError(kNoMasterFolder, reply);
  BencEntity r;
  r.init_dict();
  *r.set_dict("info") = FolderDict(*master);
  r.set_string_utf8("secret", KeyText(master->GetKey().get()).c_str());
  r.set_string_utf8("storage_path", controller->GetFoldersStoragePath().c_str());
  r.set_int("connected", master->IsDisconnected() ? 0 : 1);
  r.set_int("sync_level", controller->GetDefaultSyncLevel());
  BencEntity* folders = r.set_list("folders");
  for (const MdFolderInfo& f : master->GetFolders()) folders->list_append(RecordDict(f));
  BencEntity* devices = r.set_list("devices");
  for (const MdDeviceInfo& d : master->GetDevices()) devices->list_append(DeviceDict(d));
  r.set_int("error", 0);
  return Reply(r, reply);
}

int set_my_devices(BencEntity& params, qstring& reply) {
  // Either parameter alone is enough. A path is saved even when there is no master folder yet,
  // while a level needs one: a request with both and no master saves the path and then answers
  // 602.
  bool has_path = Has(params, "storage_path"), has_level = Has(params, "sync_level");
  if (!has_path && !has_level) return 2;
  MasterFolderController* controller = Controller();
  if (!controller) return ReplyError(kNotInitialised, reply);
  // The level is checked before anything changes: a refused request leaves
  // the storage path as it was.
  int32_t level = 0;
  // Only a strict integer from 0 to 2 is a level; "3", "1.5" or "x" returns 3 without writing a
  // reply.
  if (has_level && (!StrictInt32(Text(params, "sync_level").c_str(), &level) || level < 0 || level > 2)) return 3;
  if (has_path) controller->SetFoldersStoragePath(Text(params, "storage_path"));
  if (!has_level) return ReplyError(0, reply);
  if (!HasMasterFolder()) return ReplyError(kNoMasterFolder, reply);
  // A level the controller refuses returns 3 after any new path has already been saved.
  if (!controller->SetDefaultSyncLevel(level)) return 3;
  return ReplyError(0, reply);
}

int add_to_device(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"peerid", "id", "mode"})) return 2;
  CoreLock lock;
  SyncMasterFolder* master = Master();
  if (!master) return ReplyError(kNoMasterFolder, reply);
  MdDeviceInfo* device = FindDevice(*master, params);
  MdFolderInfo* record = FindRecord(*master, params);
  uint64_t mode = 0;
  // An unknown device or folder record, an unparsable mode and a mode above 2 all return 3 without
  // a reply, while a refused addition below replies {"error": 3}.
  if (!device || !record || parse_uint64(Text(params, "mode").c_str(), &mode) != kParseOk || mode > 2) return kUnknown;
  bool done = master->AddFolderToDevice(*record, *device, static_cast<int32_t>(mode));
  return ReplyError(done ? 0 : kUnknown, reply);
}

int remove_from_device(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"peerid", "id"})) return 2;
  CoreLock lock;
  SyncMasterFolder* master = Master();
  if (!master) return ReplyError(kNoMasterFolder, reply);
  MdDeviceInfo* device = FindDevice(*master, params);
  MdFolderInfo* record = FindRecord(*master, params);
  if (!device || !record) return kUnknown;
  // The record's id and the device's own peer id are passed, not the raw parameters, so the text
  // forms the client sent do not reach the master folder.
  master->RemoveFolderFromDevice(record->id, device->peer_id);
  return ReplyError(0, reply);
}

int set_remote_device_name(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"peerid", "name"})) return 2;
  CoreLock lock;
  SyncMasterFolder* master = Master();
  if (!master) return ReplyError(kNoMasterFolder, reply);
  MdDeviceInfo* device = FindDevice(*master, params);
  qstring name = Text(params, "name");
  // An empty name is refused in the same way as an unknown device.
  if (!device || name.empty()) return kUnknown;
  master->RenameDevice(device->peer_id, name);
  return ReplyError(0, reply);
}

int get_peerid(BencEntity&, qstring& reply) {
  PeerID id = SyncManager::GetMyPeerId();
  BencEntity r;
  r.init_dict();
  r.set_int("error", 0);
  // The whole peer id, PeerID::kSize bytes, is encoded as Base32 text.
  r.set_string_utf8("peerid", base32_encode(id.data(), PeerID::kSize).c_str());
  return Reply(r, reply);
}

int set_local_storage(BencEntity& params, qstring& reply) {
  return SetStore(&SyncMasterFolder::GetLocalStorage, params, reply);
}

int get_local_storage(BencEntity&, qstring& reply) { return GetStore(&SyncMasterFolder::GetLocalStorage, reply); }

int set_md_commands(BencEntity& params, qstring& reply) {
  return SetStore(&SyncMasterFolder::GetCommands, params, reply);
}

int get_md_commands(BencEntity&, qstring& reply) { return GetStore(&SyncMasterFolder::GetCommands, reply); }

int get_requests(BencEntity&, qstring& reply) {
  BencEntity r;
  r.init_dict();
  BencEntity* list = r.set_list("requests");
  // Only the requests still waiting for an answer, of a running folder,
  // from a known requester.
  for (const auto& request : Requests().GetRequests()) {
    // Besides being undecided, a request must still have a folder and a requester identity, since
    // both are read into the reply.
    if (!request->undecided() || !request->folder() || !request->identity()) continue;
    BencEntity* item = list->list_append_dict();
    item->set_int64("folder_id", static_cast<int64_t>(request->folder()->GetId()));
    item->set_string("user_id", request->IdentityId().c_str());
    item->set_string("invite", request->invite().c_str(), static_cast<int64_t>(request->invite().size()));
  }
  r.set_int("error", 0);
  return Reply(r, reply);
}

// The first undecided request whose folder id, user id and invite text all match gets the
// decision, and the loop stops there; if no request matches, 3 is returned without a reply.
int approve_request(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"folder_id", "user_id", "invite", "permissions"})) return 2;
  uint64_t folder_id = 0, permissions = 0;
  if (parse_uint64(Text(params, "folder_id").c_str(), &folder_id) != kParseOk ||
      parse_uint64(Text(params, "permissions").c_str(), &permissions) != kParseOk)
    return kUnknown;
  // Only an access type is a decision: anything else would be handed to
  // the requester and recorded for the user's other devices.
  int32_t value = static_cast<int32_t>(static_cast<uint32_t>(permissions));
  if (value < AccessRequest::kRejected || value > AccessRequest::kMaxAccessType) return kUnknown;
  qstring user_id = Text(params, "user_id"), invite = Text(params, "invite");
  AccessRequestController& requests = Requests();
  for (const auto& request : requests.GetRequests()) {
    if (!request->undecided() || !request->folder() || request->folder()->GetId() != folder_id) continue;
    if (request->IdentityId() != user_id || request->invite() != invite) continue;
    requests.SetGrantedPermissions(request, value);
    BencEntity r;
    r.init_dict();
    r.set_int("error", 0);
    return Reply(r, reply);
  }
  return kUnknown;
}

}  // namespace apiv1
