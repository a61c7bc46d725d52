// The version-1 identity, device and access-request methods. The device
// methods work on the master folder that links the user's devices; while
// there is none they answer {"error": 602} once their parameters are
// present. Joining a master folder by key, and the records a master folder
// holds, come with the master folder itself: until then those paths answer
// an error, never success.
#include <memory>

#include "api/ApiV1Handlers.h"
#include "core/SyncManager.h"
#include "foundation/codecs.h"
#include "foundation/strutil.h"
#include "identity/MasterFolderController.h"
#include "identity/UserIdentity.h"
#include "sync/PeerID.h"

namespace apiv1 {
namespace {

constexpr int32_t kNoMasterFolder = 602;
constexpr int32_t kMasterFolderExists = 601;
constexpr int32_t kNoIdentity = 205;
constexpr int32_t kNotInitialised = 207;
constexpr int32_t kInvalidIdentity = 209;
// A step that needs the master folder's records, which are not kept yet.
constexpr int32_t kNotAvailable = 1;

MasterFolderController* Controller() {
  SyncManager* manager = SyncManager::ExistingInstance();
  return manager ? &manager->GetMasterFolderController() : nullptr;
}

bool HasMasterFolder() {
  MasterFolderController* controller = Controller();
  return controller && controller->GetMasterFolder() != nullptr;
}

// The answer of a device method once its parameters are present.
int MasterFolderAnswer(qstring& reply) {
  return ReplyError(HasMasterFolder() ? kNotAvailable : kNoMasterFolder, reply);
}

bool HasAll(const BencEntity& params, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!Has(params, name)) return false;
  return true;
}

}  // namespace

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
  qstring name = string_trim(Text(params, "username"));
  auto identity = std::make_shared<UserIdentity>(name.c_str());
  if (!identity->IsValid()) return ReplyError(kInvalidIdentity, reply);
  return ReplyError(manager->SetIdentity(identity), reply);
}

int connect_my_devices(BencEntity& params, qstring& reply) {
  if (!Has(params, "secret")) return 2;
  SyncManager* manager = SyncManager::ExistingInstance();
  if (!manager || !manager->IsReady()) return ReplyError(kNotInitialised, reply);
  if (HasMasterFolder()) return ReplyError(kMasterFolderExists, reply);
  if (Text(params, "secret").empty() && !manager->GetIdentity()) return ReplyError(kNoIdentity, reply);
  return ReplyError(kNotAvailable, reply);
}

int disconnect_my_devices(BencEntity&, qstring& reply) {
  MasterFolderController* controller = Controller();
  if (!controller) return ReplyError(kNotInitialised, reply);
  return ReplyError(controller->Disconnect(), reply);
}

int get_my_devices(BencEntity&, qstring& reply) { return MasterFolderAnswer(reply); }

int set_my_devices(BencEntity& params, qstring& reply) {
  bool has_path = Has(params, "storage_path"), has_level = Has(params, "sync_level");
  if (!has_path && !has_level) return 2;
  MasterFolderController* controller = Controller();
  if (!controller) return ReplyError(kNotInitialised, reply);
  // The level is checked before anything changes: a refused request leaves
  // the storage path as it was.
  int32_t level = 0;
  if (has_level && (!StrictInt32(Text(params, "sync_level").c_str(), &level) || level < 0 || level > 2)) return 3;
  if (has_path) controller->SetFoldersStoragePath(Text(params, "storage_path"));
  if (!has_level) return ReplyError(0, reply);
  if (!HasMasterFolder()) return ReplyError(kNoMasterFolder, reply);
  if (!controller->SetDefaultSyncLevel(level)) return 3;
  return ReplyError(0, reply);
}

int add_to_device(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"peerid", "id", "mode"})) return 2;
  return MasterFolderAnswer(reply);
}

int remove_from_device(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"peerid", "id"})) return 2;
  return MasterFolderAnswer(reply);
}

int set_remote_device_name(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"peerid", "name"})) return 2;
  return MasterFolderAnswer(reply);
}

int get_peerid(BencEntity&, qstring& reply) {
  PeerID id = SyncManager::GetMyPeerId();
  BencEntity r;
  r.init_dict();
  r.set_int("error", 0);
  r.set_string_utf8("peerid", base32_encode(id.data(), PeerID::kSize).c_str());
  return Reply(r, reply);
}

int set_local_storage(BencEntity& params, qstring& reply) {
  if (!Has(params, "data")) return 2;
  return MasterFolderAnswer(reply);
}

int get_local_storage(BencEntity&, qstring& reply) { return MasterFolderAnswer(reply); }

int set_md_commands(BencEntity& params, qstring& reply) {
  if (!Has(params, "data")) return 2;
  return MasterFolderAnswer(reply);
}

int get_md_commands(BencEntity&, qstring& reply) { return MasterFolderAnswer(reply); }

int get_requests(BencEntity&, qstring& reply) {
  // No access request is kept yet.
  BencEntity r;
  r.init_dict();
  r.set_list("requests");
  r.set_int("error", 0);
  return Reply(r, reply);
}

int approve_request(BencEntity& params, qstring& reply) {
  if (!HasAll(params, {"folder_id", "user_id", "invite", "permissions"})) return 2;
  (void)reply;
  // No request can match while none is kept.
  return 3;
}

}  // namespace apiv1
