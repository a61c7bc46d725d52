// The listener that turns folder problems and access decisions into desktop
// notifications (a title, a text and a click action). It shows nothing
// itself: each notification goes to the registry, which hands it to every UI
// listener (the shell's presents it). It exists only while the user wants
// notifications; the registry makes and ends it.
#pragma once

#include <memory>

#include "DesktopUI/SyncUIListener.h"

class SyncManager;
class SyncUIListenerController;

class SyncUserNotifications : public SyncUIListener {
 public:
  // Registers with the registry as "SyncUserNotifications"; the destructor
  // takes the registration back. `manager` (may be null) answers the active
  // warnings.
  SyncUserNotifications(SyncUIListenerController* registry, SyncManager* manager);
  ~SyncUserNotifications() override;
  SyncUserNotifications(const SyncUserNotifications&) = delete;
  SyncUserNotifications& operator=(const SyncUserNotifications&) = delete;

  void OnSyncFolderError(SyncFolder* folder, int32_t error) override;
  void OnDiskFull(SyncFolder* folder) override;
  void OnPeerFolderSyncError(SyncFolder* folder, SyncPeer* peer) override;
  void OnFileLocked(SyncFolder* folder, SyncFileEntry* entry) override;
  void OnFileRenamedLocally(SyncFileEntry* entry, SyncFolder* folder) override;
  void OnFileTooLarge(SyncFolder* folder, SyncFileEntry* entry) override;
  void OnInvalidModificationTime(SyncFileEntry* entry, SyncFolder* folder) override;
  // Someone asks, through an invitation, for access to a folder of ours.
  void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
  void OnRequestApproved(SyncFolder* folder) override;
  void OnRequestRejected(SyncFolder* folder) override;

 private:
  // An error notification about the folder that opens the main window.
  void ShowError(const SyncFolder* folder, const qstring& title, const qstring& text);

  SyncUIListenerController* registry_;
  SyncManager* manager_;
};
