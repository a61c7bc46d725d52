// What the keeper of the event notifications asks of the application core
// above it: whether the state file was read, the running folders, the user
// identity, the master folder, the core listeners and the interface
// language. The core installs one; tests give their own.
#pragma once

#include <memory>
#include <vector>

#include "foundation/templates.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SyncCoreListener.h"

class SyncFolder;
class SyncMasterFolder;
class UserIdentity;

class NotificationsHost {
 public:
  virtual ~NotificationsHost() = default;
  virtual bool IsStateLoaded() const = 0;
  virtual const std::vector<SyncFolder*>& GetFolders() const = 0;
  virtual std::shared_ptr<UserIdentity> GetIdentity() const = 0;
  // Null while the device has no master folder.
  virtual SyncMasterFolder* GetMasterFolder() const = 0;
  // Registers a core listener with the core and every running folder.
  virtual bool AddListener(SyncCoreListener* listener, const char* name) = 0;
  virtual bool RemoveListener(SyncCoreListener* listener) = 0;
  // The core listeners, for telling them a notification changed.
  virtual ListenerRegistry<SyncCoreListener>& Listeners() = 0;
  virtual qstring GetLanguageCode() const { return "en"; }
};
