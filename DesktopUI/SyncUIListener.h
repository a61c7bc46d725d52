// The interface of user-interface objects: every core event (a UI listener
// is registered as a core listener too) and five operations only a user
// interface needs. Every operation has an empty body.
#pragma once

#include <memory>

#include "foundation/templates.h"
#include "runtime/SyncCoreListener.h"

class SyncFolder;
class SyncNotification;

class SyncUIListener : public SyncCoreListener {
 public:
  ~SyncUIListener() override = default;

  virtual void OnFolderStartSyncing(SyncFolder* /*folder*/) {}
  virtual void OnFolderStopSyncing(SyncFolder* /*folder*/) {}
  // A burst of file changes ended: made on this device (remote false) or
  // received from peers.
  virtual void OnFolderActivityFinished(SyncFolder* /*folder*/, bool /*remote*/) {}
  virtual void OnShowNotification(const std::shared_ptr<SyncNotification>& /*notification*/) {}
  virtual void OnShowAlert(const qstring& /*title*/, const qstring& /*text*/) {}
};
