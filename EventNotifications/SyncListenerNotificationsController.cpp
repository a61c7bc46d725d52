// Notifications made from core events (see SyncListenerNotificationsController.h).
#include "EventNotifications/SyncListenerNotificationsController.h"

#include "EventNotifications/ACLEventNotification.h"
#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/FolderErrorNotification.h"
#include "crypto/ManagedFolderKey.h"
#include "foundation/qvlog.h"
#include "identity/ACLEntry.h"
#include "identity/FolderACL.h"
#include "identity/FolderUsers.h"
#include "identity/UserIdentity.h"
#include "sync/FolderState.h"
#include "sync/SyncFolder.h"

namespace {

constexpr uint32_t kLogMask = 0x80000;

// Byte-for-byte equality of two ids. Sizes are compared first, and two empty ids match without
// memcmp touching their storage.
bool SameBytes(const Vector<uint8_t>& a, const Vector<uint8_t>& b) {
  return a.size() == b.size() && (a.empty() || memcmp(a.begin(), b.begin(), static_cast<size_t>(a.size())) == 0);
}

}  // namespace

// Shared tail of both access handlers: builds the access notification from the folder, the
// access-list entry (which may be null) and the access level, then hands it to the keeper. Whether
// the keeper took it is only logged.
void SyncListenerNotificationsController::AddAccessNotification(SyncFolder* folder, const AccessListEntry* entry,
                                                                int access) {
  auto n = std::make_shared<ACLEventNotification>();
  n->Init(folder, entry, access);
  bool added = keeper_.AddNotification(n);
  log_info(kLogMask, "Listener notifications: create notification for new folder acceess %d id = %s, added = %d",
           access, n->GetId().c_str(), added ? 1 : 0);
}

void SyncListenerNotificationsController::OnSyncFolderPermissionChanged(SyncFolder* folder) {
  // Only a managed key carries an access list; a folder with any other key ends here with a log
  // line.
  auto key = std::dynamic_pointer_cast<ManagedFolderKey>(folder->GetKey());
  if (!key) {
    log_info(kLogMask, "Listener notifications: Permissions are changed for unmanaged folder %Lu", folder->GetId());
    return;
  }
  std::shared_ptr<UserIdentity> me = keeper_.host().GetIdentity();
  qv_assert(me);
  // Where the assertion does not stop the program, a missing identity still ends the handler here.
  if (!me) return;
  auto acl = std::dynamic_pointer_cast<FolderACL>(key->GetACL());
  const AccessListEntry* entry = acl ? acl->FindLatestEntryForUser(me->GetIdBytes()) : nullptr;
  int access = FolderUser::kNone;
  // A revoked folder keeps access at kNone and is reported even when the list holds no entry for
  // this user, so the entry passed on may be null. Otherwise an entry is required, and the level
  // is the one the folder's users give this user.
  if (folder->GetError() != kFolderErrorAccessRevoked) {
    if (!entry) {
      log_info(kLogMask, "Listener notifications: Failed to find ACL entry for folder %Lu", folder->GetId());
      return;
    }
    FolderUsersController users(key, acl, nullptr);
    access = users.GetOwnUser()->GetAccessType();
  }
  AddAccessNotification(folder, entry, access);
}

void SyncListenerNotificationsController::OnSyncFolderUserAccessChanged(SyncFolder* folder,
                                                                        const std::shared_ptr<FolderUser>& user,
                                                                        int32_t access_type) {
  std::shared_ptr<UserIdentity> me = keeper_.host().GetIdentity();
  // A change for another user, or a call with no folder, user or identity, makes nothing.
  if (!folder || !user || !me || !SameBytes(user->GetId(), me->GetIdBytes())) return;
  // The newest of the user's entries stands behind the change.
  const AccessListEntry* entry = nullptr;
  // Only a strictly newer time replaces the pick, so on equal times the earlier of access, write,
  // authority is kept. With all three null the entry stays null.
  for (const AccessListEntry* e : {static_cast<const AccessListEntry*>(user->access().get()),
                                   static_cast<const AccessListEntry*>(user->write().get()),
                                   static_cast<const AccessListEntry*>(user->authority().get())})
    if (e && (!entry || e->GetTime() > entry->GetTime())) entry = e;
  AddAccessNotification(folder, entry, access_type);
}

void SyncListenerNotificationsController::OnDiskFull(SyncFolder* folder) {
  auto n = std::make_shared<FolderErrorNotification>();
  // When Init refuses the folder, no notification is made and nothing is logged.
  if (!n->Init(folder, FolderErrorNotification::kDiskFull)) return;
  bool added = keeper_.AddNotification(n);
  log_info(kLogMask,
           "Listener notifications: create notification for disk full event folder = %Lu, id = %s, added = %d",
           folder->GetId(), n->GetId().c_str(), added ? 1 : 0);
}
