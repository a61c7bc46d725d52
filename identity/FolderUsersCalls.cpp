// A folder's users controller over its key and list; the change event goes
// to the folder's own listeners, and only while the folder exists.
#include "identity/FolderUsersCalls.h"

#include <memory>

#include "crypto/ManagedFolderKey.h"
#include "identity/FolderACL.h"
#include "identity/FolderUsers.h"
#include "runtime/SyncCoreListener.h"
#include "sync/FolderUsersSeam.h"
#include "sync/SyncFolder.h"

namespace {

std::shared_ptr<FolderUsersController> MakeUsers(SyncFolder& folder) {
  if (!folder.GetKey() || folder.GetKey()->GetKind() != FolderKey::kManaged) return nullptr;
  auto acl = std::dynamic_pointer_cast<FolderACL>(folder.GetAccessList());
  if (!acl) return nullptr;
  auto key = std::static_pointer_cast<ManagedFolderKey>(folder.GetKey());
  // A controller kept beyond its folder tells nobody.
  std::weak_ptr<SyncTcpReqCallback> alive = folder.GetCallbackTarget();
  SyncFolder* target = &folder;
  return std::make_shared<FolderUsersController>(
      std::move(key), std::move(acl), [alive, target](const std::shared_ptr<FolderUser>& user, int type) {
        if (alive.expired()) return;
        target->listeners().Deliver([&](SyncCoreListener* l) { l->OnSyncFolderUserAccessChanged(target, user, type); });
      });
}

bool SetAccess(FolderUsersController& users, const std::shared_ptr<FolderUser>& user, int type) {
  return users.SetUserAccessType(user, type);
}

}  // namespace

void InstallFolderUsersCalls() {
  FolderUsersCalls calls;
  calls.make = &MakeUsers;
  calls.set_access = &SetAccess;
  SetFolderUsersCalls(calls);
}
