// The core's event interface. A component that wants to hear what happens in
// the core (settings, folders, peers, files, access requests, the master
// folder, notifications) derives from SyncCoreListener, overrides the
// handlers it needs and registers itself with the sync manager; every handler
// has an empty body. Handlers are called synchronously, in registration
// order, on the thread that raises the event, with the core lock held; a
// handler must not block.
//
// The order of the handlers is fixed: implementers and the UI listener
// interface that extends this one rely on it.
#pragma once

#include <cstdint>
#include <memory>

class SyncFolder;
class SyncMasterFolder;
class SyncPeer;
class SyncFileEntry;
class PeerID;
class AccessRequest;
class MasterInvite;
class EventNotification;
class FolderUser;

class SyncCoreListener {
 public:
  virtual ~SyncCoreListener() = default;

  // "settings.dat" has been read.
  virtual void OnSettingsLoaded() {}
  // The core state file has been read (or there was none), the folders made
  // and the master folder initialised.
  virtual void OnConfigLoaded() {}
  // Once per run, just before the first ordinary folder of the state file is
  // made, or after reading when there was none.
  virtual void OnBeforeFoldersLoaded() {}
  virtual void OnSecondsTick(int64_t /*now*/) {}
  virtual void OnSyncPaused() {}
  virtual void OnSyncResumed() {}
  // Only when the value changed.
  virtual void OnDebugLoggingChanged(bool /*on*/) {}
  virtual void OnDeviceNameChanged(const char* /*name*/) {}
  virtual void OnIdentitySet() {}
  // Not raised by the core.
  virtual void OnNewIdentityAdded() {}

  // Folders.
  // The sync manager entered the folder into its list; every global
  // registration is copied into the folder's list just before its listener
  // hears this.
  virtual void OnSyncFolderCreated(SyncFolder* /*folder*/) {}
  virtual void OnSyncFolderAdded(SyncFolder* /*folder*/) {}
  // Not raised by the core.
  virtual void OnServiceFolderAdded(SyncFolder* /*folder*/) {}
  virtual void OnSyncFolderDestroyed(SyncFolder* /*folder*/) {}
  virtual void OnSyncFolderRemoved(SyncFolder* /*folder*/, bool /*from_all_devices*/) {}
  virtual void OnSyncFolderCheckFolderPath(SyncFolder* /*folder*/, const char* /*root_path*/) {}
  virtual void OnSyncFolderPermissionChanged(SyncFolder* /*folder*/) {}
  // The new flag is passed in both flag arguments.
  virtual void OnSyncFolderSelectiveSyncModeChanged(SyncFolder* /*folder*/, bool /*selective*/,
                                                    bool /*selective_again*/) {}
  virtual void OnSyncFolderInviteGenerated(SyncFolder* /*folder*/, const std::shared_ptr<MasterInvite>& /*invite*/) {}
  virtual void OnSyncFolderPaused(SyncFolder* /*folder*/) {}
  virtual void OnSyncFolderResumed(SyncFolder* /*folder*/) {}
  virtual void OnSyncFolderMoved(SyncFolder* /*folder*/) {}
  virtual void OnSyncFolderUserAccessChanged(SyncFolder* /*folder*/, const std::shared_ptr<FolderUser>& /*user*/,
                                             int32_t /*access_type*/) {}
  virtual void OnSyncFolderError(SyncFolder* /*folder*/, int32_t /*error*/) {}
  // The folder's error became "disk full".
  virtual void OnDiskFull(SyncFolder* /*folder*/) {}
  virtual void OnLowDiskSpace(SyncFolder* /*folder*/) {}

  // Peers.
  virtual void OnPeerFound(SyncFolder* /*folder*/, SyncPeer* /*peer*/) {}
  virtual void OnPeerLost(SyncFolder* /*folder*/, SyncPeer* /*peer*/) {}
  virtual void OnPeerFolderSyncError(SyncFolder* /*folder*/, SyncPeer* /*peer*/) {}

  // Files. Paths are logical paths within the folder; the peer id of a
  // remote change is the device that owns the change.
  virtual void OnLocalTreeChanged(SyncFolder* /*folder*/) {}
  virtual void OnRemoteFileAdded(SyncFileEntry* /*entry*/, SyncFolder* /*folder*/, const PeerID& /*owner*/) {}
  virtual void OnLocalFileAdded(const char* /*path*/, SyncFolder* /*folder*/) {}
  virtual void OnRemoteFileRemoved(SyncFileEntry* /*entry*/, SyncFolder* /*folder*/, const PeerID& /*owner*/) {}
  virtual void OnLocalFileRemoved(const char* /*path*/, SyncFolder* /*folder*/) {}
  virtual void OnLocalFileChanged(const char* /*path*/, SyncFolder* /*folder*/) {}
  virtual void OnRemoteFileChanged(SyncFileEntry* /*entry*/, SyncFolder* /*folder*/, const PeerID& /*owner*/) {}
  // Not raised by the core.
  virtual void OnSyncFolderLocalBusyBegin() {}
  virtual void OnSyncFolderLocalBusyEnd() {}
  // Around the processing of a batch of files from peers.
  virtual void OnSyncFolderBusyBegin(SyncFolder* /*folder*/) {}
  virtual void OnSyncFolderBusyEnd(SyncFolder* /*folder*/) {}
  virtual void OnFileLocked(SyncFolder* /*folder*/, SyncFileEntry* /*entry*/) {}
  virtual void OnInvalidatedFilesCountChanged(SyncFolder* /*folder*/, int32_t /*count*/) {}
  virtual void OnFileDownloadCompleted(SyncFileEntry* /*entry*/, SyncFolder* /*folder*/) {}
  virtual void OnFileRenamedLocally(SyncFileEntry* /*entry*/, SyncFolder* /*folder*/) {}
  virtual void OnFileTooLarge(SyncFolder* /*folder*/, SyncFileEntry* /*entry*/) {}
  virtual void OnInvalidModificationTime(SyncFileEntry* /*entry*/, SyncFolder* /*folder*/) {}
  // An entry was removed from this device.
  virtual void OnFileTransferStateChanged(SyncFileEntry* /*entry*/, SyncFolder* /*folder*/, bool /*flag*/) {}

  // Access requests.
  virtual void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& /*request*/) {}
  virtual void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& /*request*/) {}
  virtual void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& /*request*/) {}
  // This device's own request for a folder's key was answered.
  virtual void OnRequestApproved(SyncFolder* /*folder*/) {}
  virtual void OnRequestRejected(SyncFolder* /*folder*/) {}
  virtual void OnRequestExpired(SyncFolder* /*folder*/) {}

  // The master folder and the user's devices.
  virtual void OnMasterFolderInitialized(SyncMasterFolder* /*master*/) {}
  virtual void OnMasterFolderSet(SyncMasterFolder* /*master*/) {}
  virtual void OnIdentityUpdated(SyncMasterFolder* /*master*/) {}
  virtual void OnMasterFolderDisconnected() {}
  // A device seen for the first time.
  virtual void OnNewDeviceFound(const PeerID& /*device*/) {}
  virtual void OnFoldersChangesApplied() {}
  virtual void OnDevicesLoaded() {}
  // A device of the user's runs a version this one cannot work with.
  virtual void OnIncompatibleDeviceDetected(const PeerID& /*device*/) {}
  virtual void OnIncompatibleDeviceCleared() {}
  virtual void OnLocalStorageChanged() {}
  virtual void OnMasterFolderConnectTimeout() {}
  virtual void OnMasterFolderSyncTimeout() {}

  // Sharing from the desktop: the folder is null when sharing failed.
  virtual void OnNewShareAdded(SyncFolder* /*folder*/, int32_t /*error*/, bool /*read_only*/) {}
  virtual void OnLinkShareAdded(SyncFolder* /*folder*/, int32_t /*error*/) {}

  virtual void OnNotificationChanged(const EventNotification& /*notification*/) {}

  virtual void OnDeviceListChanged() {}
  virtual void OnDeviceDefaultModeChanged() {}
};
