// The core listener that turns core events into the numbered UI events of
// the web pages: each handler builds the event's JSON text and hands it to
// SendEvent, which each kind of page implements (a browser's web session
// queues it for the page's next poll). Texts that carry names, paths or a
// peer's words are written by the JSON writer, so no quote or control
// character in them can change the event's shape.
#pragma once

#include <cstdint>

#include "foundation/templates.h"
#include "runtime/SyncCoreListener.h"

class SyncUIEventCallbackListener : public SyncCoreListener {
 public:
  // UI event ids.
  enum EventId : uint32_t {
    kEventPaused = 3,
    kEventAccessRequest = 5,
    kEventRequestApproved = 6,
    kEventRequestRejected = 7,
    kEventRequestExpired = 8,
    kEventMessage = 12,
    kEventDebugLogging = 13,
    kEventAccessRequestDeleted = 15,
    kEventIdentityUpdated = 16,
    kEventMasterFolderDisconnected = 17,
    kEventIncompatibleDevice = 19,
    kEventFoldersChangesApplied = 20,
    kEventDevicesLoaded = 21,
    kEventPeerSyncError = 22,
    kEventNotificationChanged = 38,
    kEventLocalStorageChanged = 41,
    kEventIdentitySet = 43,
    kEventMasterFolderConnectTimeout = 44,
    kEventMasterFolderSyncTimeout = 45,
  };
  // The folder error codes that reach the page, and the peer error of a
  // clock difference.
  static constexpr int32_t kErrorFolderMissing = 100;
  static constexpr int32_t kErrorNoPermission = 101;
  static constexpr int32_t kErrorServiceFiles = 103;
  static constexpr int32_t kErrorDatabase = 110;
  static constexpr int32_t kErrorTimeDifference = 300;

  ~SyncUIEventCallbackListener() override = default;

  // Takes one event: its id, its JSON text (empty for events without a
  // value) and whether a page that cannot take it now may get it later.
  // Whether the event was taken.
  virtual bool SendEvent(uint32_t id, const qstring& json, bool can_deferred) = 0;

  void OnSyncPaused() override;
  void OnSyncResumed() override;
  void OnDebugLoggingChanged(bool on) override;
  void OnIdentitySet() override;
  void OnSyncFolderError(SyncFolder* folder, int32_t error) override;
  void OnLowDiskSpace(SyncFolder* folder) override;
  void OnPeerFolderSyncError(SyncFolder* folder, SyncPeer* peer) override;
  void OnFileLocked(SyncFolder* folder, SyncFileEntry* entry) override;
  void OnFileRenamedLocally(SyncFileEntry* entry, SyncFolder* folder) override;
  void OnFileTooLarge(SyncFolder* folder, SyncFileEntry* entry) override;
  void OnInvalidModificationTime(SyncFileEntry* entry, SyncFolder* folder) override;
  // A new request is told as a change of its state.
  void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
  void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override;
  void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) override;
  void OnRequestApproved(SyncFolder* folder) override;
  void OnRequestRejected(SyncFolder* folder) override;
  void OnRequestExpired(SyncFolder* folder) override;
  // Carries the master key: the page builds the user's device link from it
  // (log lines of events mask every "secret").
  void OnIdentityUpdated(SyncMasterFolder* master) override;
  void OnMasterFolderDisconnected() override;
  void OnIncompatibleDeviceDetected(const PeerID& device) override;
  void OnFoldersChangesApplied() override;
  void OnDevicesLoaded() override;
  void OnLocalStorageChanged() override;
  void OnMasterFolderConnectTimeout() override;
  void OnMasterFolderSyncTimeout() override;
  void OnNotificationChanged(const EventNotification& notification) override;

 protected:
  // What the handlers ask of the core (the sync manager's, by default).
  virtual bool WarningActive(int32_t code);
  virtual bool IsMasterFolder(const SyncFolder* folder);

 private:
  // {"value": text}, the text localised and filled first.
  void SendMessage(const qstring& text, bool can_deferred);
  void SendFolderEvent(uint32_t id, const SyncFolder* folder);
  // {"folder": its id, "fingerprint": the requester's identity id}.
  void SendRequestEvent(uint32_t id, const AccessRequest* request);
};
