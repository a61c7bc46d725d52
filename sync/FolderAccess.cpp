// A managed folder's side of its access list: the folder listens to the
// list, forgets peers whose user lost access, follows its own user's write
// right with the files controller's strategy, and reaches its users
// controller through the calls the identity layer registers.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/FolderAccessList.h"
#include "crypto/ManagedFolderKey.h"
#include "files/FilesControllerStrategy.h"
#include "files/FolderJournal.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/UsageReports.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderUsersSeam.h"
#include "sync/SyncFolder.h"

namespace {

// Strategy access modes.
constexpr int32_t kReadWriteMode = 0;
constexpr int32_t kReadOnlyMode = 1;

const ManagedFolderKey* ManagedKey(const std::shared_ptr<FolderKey>& key) {
  if (!key || key->GetKind() != FolderKey::kManaged) return nullptr;
  return static_cast<const ManagedFolderKey*>(key.get());
}

std::string Bytes(const Vector<uint8_t>& id) {
  return std::string(reinterpret_cast<const char*>(id.begin()), size_t(id.size()));
}

}  // namespace

void SyncFolder::SetAccessList(std::shared_ptr<StoredAccessList> list) {
  if (access_list_) access_list_->SetListener(nullptr);
  access_list_ = std::move(list);
  if (access_list_) access_list_->SetListener(this);
}

std::shared_ptr<FolderUsersController> SyncFolder::GetUsersController() {
  const FolderUsersCalls& calls = GetFolderUsersCalls();
  if (!ManagedKey(key_) || !access_list_ || !calls.make) return nullptr;
  return calls.make(*this);
}

bool SyncFolder::SetUserAccess(const std::shared_ptr<FolderUser>& user, int type) {
  const FolderUsersCalls& calls = GetFolderUsersCalls();
  std::shared_ptr<FolderUsersController> users = GetUsersController();
  if (!users || !user || !calls.set_access) return false;
  if (!calls.set_access(*users, user, type)) return false;
  usage_report_event("syncMF", "changePermission");
  return true;
}

void SyncFolder::OnACLChanged() {
  ASSERT_CORE_LOCKED();
  if (!access_list_) return;
  // A peer whose user holds no valid access entry any more (revoked, or left
  // out of the list) is forgotten: it must not go on merging or moving files
  // on the strength of a connection made before.
  std::vector<PeerID> gone;
  for (const auto& peer : peers_)
    if (peer->HasAddress() && !peer->GetUserId().empty() && !access_list_->HasValidAccess(peer->GetUserId()))
      gone.push_back(peer->GetId());
  for (const PeerID& id : gone) {
    PeerLog(id, "the peer's user has no access to the folder any more");
    if (discovery_)
      discovery_->RemovePeer(id);
    else
      OnPeerLost(id);
  }
  ScheduleAllPeerTasks("OnACLChanged");
  // Whatever changed the list (a merge, the owner's own change) may have
  // changed this device's write right.
  if (change_strategy_task_) change_strategy_task_->Schedule("ACL changed");
  ExpireInvites();
}

void SyncFolder::OnACLUsersChanged(const std::set<std::string>& users) {
  ASSERT_CORE_LOCKED();
  const ManagedFolderKey* key = ManagedKey(key_);
  if (!key || !access_list_) return;
  // Those users' versions are checked again against the list as it is now.
  if (controller_) controller_->QueueRecheckFilesForUsers(users);
  if (users.count(Bytes(key->GetUserId())) == 0) return;
  if (change_strategy_task_) change_strategy_task_->Schedule("ACL changed");
  // Access granted again ends the access-revoked state; a change that left
  // this device without access keeps it.
  if (state_.GetError() == kFolderErrorAccessRevoked && access_list_->HasValidAccess(key->GetUserId()))
    state_.SetError(0);
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(this); });
}

bool SyncFolder::ChangeKeyKind(const std::shared_ptr<FolderKey>& key) {
  ASSERT_CORE_LOCKED();
  if (!key || !key->IsValid() || !key_ || key->GetKind() != FolderKey::kUnmanaged ||
      key_->GetKind() != FolderKey::kUnmanaged)
    return true;
  const Vector<uint8_t> mine = key_->GetShareId();
  const Vector<uint8_t> theirs = key->GetShareId();
  if (mine.size() != theirs.size() || memcmp(mine.begin(), theirs.begin(), size_t(mine.size())) != 0) return true;
  pending_key_ = key;
  if (TakePendingKey()) return true;
  if (change_strategy_task_) change_strategy_task_->ScheduleSoon("key change", 1);
  return false;
}

bool SyncFolder::TakePendingKey() {
  if (!pending_key_) return true;
  if (pending_key_->CanWrite() == (key_ && key_->CanWrite())) {
    pending_key_.reset();
    return true;
  }
  if (controller_ && (controller_->RunningJobs() != 0 || controller_->IsBusy())) {
    journal_->Write("Reschedule key change, FC is busy");
    return false;
  }
  journal_->Write("Change folder key, can write: %d", pending_key_->CanWrite() ? 1 : 0);
  key_ = std::move(pending_key_);
  pending_key_.reset();
  if (controller_) {
    controller_->ChangeKey(key_);
    if (controller_->GetStrategy()) access_mode_ = controller_->GetStrategy()->GetAccessMode();
  } else {
    access_mode_ = key_->CanWrite() ? kReadWriteMode : kReadOnlyMode;
  }
  RequestStateSave();
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(this); });
  return true;
}

bool SyncFolder::ChangeStrategy() {
  ASSERT_CORE_LOCKED();
  if (pending_key_) return TakePendingKey();
  const ManagedFolderKey* key = ManagedKey(key_);
  if (!key || !controller_ || !controller_->GetStrategy()) return true;
  const AccessListEntry* write = key->FindWriteEntry();
  // A write entry that starts later: look again each second until it does.
  if (write && write->GetTime() > seconds_clock()) return false;
  const int32_t wanted = write ? kReadWriteMode : kReadOnlyMode;
  const int32_t current = controller_->GetStrategy()->GetAccessMode();
  if (current == wanted) return true;
  // The strategy may change only between jobs, and not while a merge's
  // entries are being applied.
  if (controller_->RunningJobs() != 0 || controller_->IsBusy()) {
    journal_->Write("Reschedule strategy change, FC is busy");
    return false;
  }
  journal_->Write("Change strategy of files controller, old: %d new: %d", current, wanted);
  controller_->ChangeStrategy();
  access_mode_ = controller_->GetStrategy()->GetAccessMode();
  return true;
}
