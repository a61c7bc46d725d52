// The registry of user-interface listeners. Each UI listener is registered
// here and, under the same name, as a core listener, so it hears core events
// straight from the core; the registry fans out only the operations a UI
// listener adds. Being a core listener itself, it turns each folder's file
// activity into started/stopped/finished signals, follows each folder's
// transfer progress and keeps the all-paused state of the status icon.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DesktopUI/SyncUIListener.h"
#include "core/FolderFacts.h"
#include "runtime/ListenerRegistry.h"
#include "sync/PeerID.h"

class SyncManager;
class SyncUserNotifications;

// One peer's figures within a folder's progress.
struct PeerProgress : ProgressFigures {
  PeerID id;
};

// Transfer progress of one folder as the user interface shows it: the
// figures, how far each direction has come, and the figures of each peer
// followed. The folder's rates are the sums of its peers' rates, and every
// figure of one tick comes from the same readings.
struct FolderProgress : ProgressFigures {
  // 0 none, 1 started, 2 in progress, 3 finished (as of the last tick).
  int32_t down_state = 0;
  int32_t up_state = 0;
  std::vector<PeerProgress> peers;

  // The peer's figures; null for a peer not followed (yet).
  const PeerProgress* FindPeer(const PeerID& id) const;
};

class SyncUIListenerController : public SyncUIListener {
 public:
  // The process's registry over the process's manager, made on first use.
  static SyncUIListenerController* GetInstance();

  // Registers itself with the manager as "SyncUIListenerController" and
  // follows the folders the manager already runs; the destructor takes the
  // registration back.
  explicit SyncUIListenerController(SyncManager* manager);
  ~SyncUIListenerController() override;
  SyncUIListenerController(const SyncUIListenerController&) = delete;
  SyncUIListenerController& operator=(const SyncUIListenerController&) = delete;

  // False for a null listener or one already registered; else the result of
  // the core registration. Lock the core.
  bool AddListener(SyncUIListener* listener, const char* name);
  // False when it was not registered here (the core registration is removed
  // all the same).
  bool RemoveListener(SyncUIListener* listener);
  // The first listener registered under the name, or null. Lock the core.
  SyncUIListener* FindListener(const char* name) const;

  // Makes the user-notifications listener ("notify_complete" on) or ends it.
  // The registry also follows the setting on its own: when the settings load
  // and on every seconds tick. Lock the core.
  void EnableUserNotifications(bool on);
  bool UserNotificationsEnabled() const { return user_notifications_ != nullptr; }

  // Every user folder paused (the manager's own flag while no folder has been
  // followed).
  bool IsPaused() const;
  // Locks the core. 100 %, nothing left, for a folder never followed.
  FolderProgress GetFolderProgress(const SyncFolder* folder);
  // The figures of the folder's peer as its folder's progress gives them
  // (100 %, nothing left, for a peer not followed). Locks the core.
  PeerProgress GetPeerProgress(const SyncFolder* folder, const PeerID& peer);

  // Fan-out to every registered UI listener, in registration order.
  void OnShowNotification(const std::shared_ptr<SyncNotification>& notification) override;
  void OnShowAlert(const qstring& title, const qstring& text) override;

  // Core events followed.
  void OnSettingsLoaded() override;
  void OnSecondsTick(int64_t now) override;
  void OnSyncFolderCreated(SyncFolder* folder) override;
  void OnSyncFolderAdded(SyncFolder* folder) override;
  void OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) override;
  void OnSyncFolderPaused(SyncFolder* folder) override;
  void OnSyncFolderResumed(SyncFolder* folder) override;
  void OnSyncFolderDestroyed(SyncFolder* folder) override;
  void OnLocalFileAdded(const char* path, SyncFolder* folder) override;
  void OnLocalFileRemoved(const char* path, SyncFolder* folder) override;
  void OnLocalFileChanged(const char* path, SyncFolder* folder) override;
  void OnRemoteFileAdded(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnRemoteFileChanged(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnSyncFolderBusyBegin(SyncFolder* folder) override;
  void OnSyncFolderBusyEnd(SyncFolder* folder) override;

 protected:
  // Bytes are moving (or moved within the last seconds): the manager's
  // activity flag.
  virtual bool TransferActive() const;

 private:
  struct TransferProgress;
  struct RateWindow;
  struct PeerActivity;
  struct FolderActivity;

  // Null for a service folder.
  FolderActivity* ActivityOf(SyncFolder* folder);
  FolderActivity* FindActivity(const SyncFolder* folder) const;
  void LocalChange(SyncFolder* folder);
  void RemoteChange(SyncFolder* folder);
  void RecomputeAllPaused();
  void Tick(FolderActivity& activity, int64_t now);
  template <typename Fn>
  void FanOut(Fn fn) {
    listeners_.Deliver(fn);
  }

  SyncManager* manager_;
  // Made over the process's manager, which the core's shutdown deletes
  // while this registry lives on.
  bool over_process_manager_ = false;
  ListenerRegistry<SyncUIListener> listeners_;
  std::vector<std::unique_ptr<FolderActivity>> activities_;
  bool all_paused_ = true;
  std::unique_ptr<SyncUserNotifications> user_notifications_;
};
