// People: this device's owner, the identities it knows, the users of a
// managed folder and the access requests other users sent, which the owner
// answers by granting an access level.
#include <cstring>
#include <memory>

#include "api/AccessRequestRecords.h"
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "api/FolderUserRecords.h"
#include "core/SyncManager.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "http/SyncApiCommon.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderUsers.h"
#include "identity/IdentityDB.h"
#include "identity/MasterFolderController.h"
#include "identity/UserIdentity.h"
#include "sync/SyncFolder.h"

namespace {

// Writes the two fields a client sees for any identity, "id" and "username", into the given
// dictionary; getOwner, postOwner, getUsers and getUsersById all share this shape.
void IdentityToJson(const UserIdentity& identity, BencEntity& out) {
  out.set_string("id", identity.GetId());
  out.set_string("username", identity.GetUserName());
}

// Equal only when both sizes match and the bytes match; two empty vectors compare equal without
// calling memcmp, so their begin() pointers are never read.
bool SameBytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.begin(), b.begin(), size_t(a.size())) == 0);
}

}  // namespace

// Lists every user of a managed folder except this device's own user. A folder without a users
// controller still succeeds, with an empty "users" list, because the list is set before that
// check.
int apiv2::getFolderUsers(ApiCall& call) {
  if (int status = call.CheckParams({"#fid"})) return status;
  SyncFolder* folder = call.FindFolder();
  if (!folder) return call.Error(9, "Folder not found", 404);
  BencEntity* list = call.Data().set_list("users");
  std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
  if (!users) return call.Success();
  // This device's own user is left out (none without an identity).
  const std::shared_ptr<UserIdentity>& own = SyncManager::Instance()->GetIdentity();
  for (const auto& user : users->GetUsers()) {
    // Users are matched to the owner by raw id bytes rather than by text, so the owner drops out
    // however the id would be printed.
    if (own && SameBytes(user->GetId(), own->GetIdBytes())) continue;
    FolderUserToJson(*user, *list->list_append_dict());
  }
  return call.Success();
}

// A folder without a users controller gets the same 404 as an unknown user id, so a client cannot
// tell the two apart.
int apiv2::getFolderUser(ApiCall& call) {
  if (int status = call.CheckParams({"#fid", "#uid"})) return status;
  SyncFolder* folder = call.FindFolder();
  if (!folder) return call.Error(9, "Folder not found", 404);
  qstring uid;
  call.ReadString("#uid", &uid, true);
  std::shared_ptr<FolderUsersController> users = folder->GetUsersController();
  std::shared_ptr<FolderUser> user = users ? users->FindUser(uid.c_str()) : nullptr;
  if (!user) return call.Error(9, "User ID not found for folder", 404);
  FolderUserToJson(*user, call.Data());
  return call.Success();
}

// An unknown folder is reported as an invalid "id" value rather than the 404 used by the other
// folder routes.
int apiv2::getFolderAccessrequests(ApiCall& call) {
  if (int status = call.CheckParams({"#fid"})) return status;
  SyncFolder* folder = call.FindFolder();
  if (!folder) {
    call.InvalidValue("id");
    return call.status();
  }
  BencEntity* list = call.Data().set_list("requests");
  // Access requests are kept in one manager-wide list, so each request is tested against this
  // folder; only requests of this folder object are listed, decided or not, and the false flag is
  // passed to AccessRequestToJson.
  for (const auto& r : SyncManager::Instance()->GetAccessRequests().GetRequests())
    if (r->folder() == folder) AccessRequestToJson(*r, false, *list->list_append_dict());
  return call.Success();
}

// The fingerprint comes from the "#ufp" path parameter when present, otherwise from the
// "fingerprint" field. Errors are collected first, and the first recorded status is returned
// before anything changes.
int apiv2::patchFolderAccessrequest(ApiCall& call) {
  if (int status = call.CheckParams({"#fid", "#ufp", "fingerprint", "status"})) return status;
  if (!call.params.find("#fid")) return SyncApiCommon::MissingParam("id", call.reply);
  SyncFolder* folder = call.Folder();
  if (!folder) return call.status();
  qstring fingerprint;
  if (call.params.find("#ufp") == nullptr) {
    call.ReadString("fingerprint", &fingerprint, true);  // reports the missing name
  } else if (call.ReadString("#ufp", &fingerprint, true) != 0 || base32_decode(fingerprint.c_str()).empty()) {
    call.InvalidValue("fingerprint");
  }
  uint64_t status = 0;
  // Status values 0 to 4 pass; 5 or more marks "status" invalid. A missing or unreadable status
  // has already been recorded by ReadUInt64.
  if (call.ReadUInt64("status", &status, true) == 0 && status > 4) call.InvalidValue("status");
  if (call.status()) return call.status();
  AccessRequestController& requests = SyncManager::Instance()->GetAccessRequests();
  // An answer that reached no request says so rather than claim success.
  if (requests.UpdateRequestStatus(folder, base32_decode(fingerprint.c_str()), static_cast<int32_t>(status)) == 0)
    return call.Error(9, "Access request not found", 404);
  call.Data();
  return call.Success();
}

// Only requests still waiting for an answer are listed, from every folder, with the true flag for
// AccessRequestToJson.
int apiv2::getAccessrequests(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  BencEntity* list = call.Data().set_list("requests");
  for (const auto& r : SyncManager::Instance()->GetAccessRequests().GetRequests())
    if (r->undecided()) AccessRequestToJson(*r, true, *list->list_append_dict());
  return call.Success();
}

int apiv2::getOwner(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  const std::shared_ptr<UserIdentity>& identity = SyncManager::Instance()->GetIdentity();
  if (!identity) return call.Error(9, "Owner not associated with this installation", 404);
  IdentityToJson(*identity, call.Data());
  return call.Success();
}

// An empty username removes the identity and succeeds. Otherwise the new identity must be valid
// and accepted by the manager, and then a master folder is set up for it; the reply is 201 only
// when all of these succeed.
int apiv2::postOwner(ApiCall& call) {
  if (int status = call.CheckParams({"username"})) return status;
  qstring name;
  call.ReadString("username", &name, true);
  if (call.status()) return call.status();
  if (name.empty()) {
    SyncManager::Instance()->SetIdentity(nullptr);
    return call.Success();
  }
  SyncManager* manager = SyncManager::Instance();
  auto identity = std::make_shared<UserIdentity>(name.c_str());
  if (!identity->IsValid()) return call.Error(209, "Could not create valid identity.", 400);
  if (manager->SetIdentity(identity) != 0) return call.Error(209, "Can not apply identity.", 400);
  IdentityToJson(*identity, call.Data());
  // The identity comes with its master folder, or not at all.
  int32_t code = manager->GetMasterFolderController().SetSecret(qstring(), 60, 60);
  if (code != 0 && code != 601) {
    manager->SetIdentity(nullptr);
    return call.CoreError(code, 400);
  }
  return call.Success(201);
}

int apiv2::getUsers(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  IdentityDB* db = SyncManager::Instance()->GetIdentityDB();
  if (!db) return call.Error(205, "Identity is not created", 400);
  BencEntity* list = call.Data().set_list("users");
  // The callback returns true for every identity and ignores its bool argument, so every identity
  // in the database is appended.
  db->ForEachIdentity([list](const std::shared_ptr<UserIdentity>& identity, bool) {
    BencEntity* record = list->list_append_dict();
    IdentityToJson(*identity, *record);
    return true;
  });
  return call.Success();
}

int apiv2::getUsersById(ApiCall& call) {
  if (int status = call.CheckParams({"#uid"})) return status;
  qstring id;
  call.ReadString("#uid", &id, true);
  if (call.status()) return call.status();
  IdentityDB* db = SyncManager::Instance()->GetIdentityDB();
  // A missing identity database is reported as the same 404 as an unknown user id.
  std::shared_ptr<UserIdentity> identity = db ? db->FindIdentity(id.c_str(), false) : nullptr;
  if (!identity) return call.Error(9, "Could not find user with that user ID", 404);
  BencEntity& data = call.Data();
  IdentityToJson(*identity, data);
  // The device name is always the fixed text "device".
  data.set_string_utf8("devicename", "device");
  return call.Success();
}
