// The sync manager answering the event notifications (see CoreNotificationsHost.h).
#include "core/CoreNotificationsHost.h"

#include "core/LanguageFiles.h"
#include "core/SyncManager.h"
#include "identity/MasterFolderController.h"

// Each answer is forwarded to the sync manager held by reference, so the manager must outlive this
// host.
bool CoreNotificationsHost::IsStateLoaded() const { return manager_.IsReady(); }

const std::vector<SyncFolder*>& CoreNotificationsHost::GetFolders() const { return manager_.GetFolders(); }

std::shared_ptr<UserIdentity> CoreNotificationsHost::GetIdentity() const { return manager_.GetIdentity(); }

// The master folder is reached through the manager's master folder controller and may be null when
// there is none.
SyncMasterFolder* CoreNotificationsHost::GetMasterFolder() const {
  return manager_.GetMasterFolderController().GetMasterFolder();
}

bool CoreNotificationsHost::AddListener(SyncCoreListener* listener, const char* name) {
  return manager_.AddListener(listener, name);
}

bool CoreNotificationsHost::RemoveListener(SyncCoreListener* listener) { return manager_.RemoveListener(listener); }

// This hands out the manager's own registry, so listeners reached through it are the same ones
// that AddListener and RemoveListener change.
ListenerRegistry<SyncCoreListener>& CoreNotificationsHost::Listeners() { return manager_.listeners(); }

// The code comes from the currently published language table, not from the manager.
qstring CoreNotificationsHost::GetLanguageCode() const { return GetCurrentLanguageCode(); }
