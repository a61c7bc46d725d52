// The developer API's one event dispatcher: a core listener (registered as
// "apiv2" when the first events request is parked) that turns core events
// into event records {"id", "type", "typename", fields of the type} and
// answers parked requests with {"data": {"events": [...], "id": last id},
// "status": 0}. Events of the master folder are left out.
#pragma once

#include <cstdint>

#include "foundation/templates.h"
#include "http/ApiEventDispatcher.h"

class V2EventDispatcher : public SyncApiEvents::EventDispatcher {
 public:
  enum Type : int32_t {
    kTick = 1,
    kSyncPaused = 2,
    kSyncResumed = 3,
    kDeviceNameChanged = 4,
    kFolderCreated = 5,
    kFolderAdded = 6,
    kFolderDestroyed = 7,
    kFolderRemoved = 8,
    kFolderPermissionChanged = 9,
    kFolderSelectiveSyncModeChanged = 10,
    kFolderInviteGenerated = 11,
    kFolderPaused = 12,
    kFolderResumed = 13,
    kFolderMoved = 14,
    kFolderUserAccessChanged = 15,
    kPeerFound = 16,
    kPeerLost = 17,
    kPeerFolderSyncError = 18,
    kLocalFileAdded = 20,
    kLocalFileChanged = 21,
    kLocalFileRemoved = 22,
    kRemoteFileAdded = 23,
    kRemoteFileChanged = 24,
    kRemoteFileRemoved = 25,
    kFileDownloadCompleted = 26,
    kNewAccessRequest = 27,
    kDeleteAccessRequest = 28,
    kRequestStateChanged = 29,
    kRequestApproved = 30,
    kRequestRejected = 31,
    kRequestExpired = 32,
    kNewShareAdded = 33,
    kLinkShareAdded = 34,
  };

  static V2EventDispatcher& Instance();
  // "EVENT_..." of the type, or "UNKNOWN(%d)".
  static qstring TypeName(int32_t type);
  // Network-loop turn hook: parked requests past their time limit are
  // answered on each second tick.
  static void TurnHook(void* context, bool second_tick, uint32_t elapsed_ms);

  // Whether events reach this dispatcher as a core listener (tests).
  bool Listening() const { return listening_; }
  // Tests: registration goes to this function instead of the sync manager.
  void SetRegistrar(bool (*registrar)(SyncCoreListener* listener)) { registrar_ = registrar; }

  void OnSyncPaused() override;
  void OnSyncResumed() override;
  void OnDeviceNameChanged(const char* name) override;
  void OnSyncFolderAdded(SyncFolder* folder) override;
  void OnSyncFolderDestroyed(SyncFolder* folder) override;
  void OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) override;
  void OnSyncFolderPermissionChanged(SyncFolder* folder) override;
  void OnSyncFolderPaused(SyncFolder* folder) override;
  void OnSyncFolderResumed(SyncFolder* folder) override;
  void OnSyncFolderMoved(SyncFolder* folder) override;
  void OnLocalFileAdded(const char* path, SyncFolder* folder) override;
  void OnLocalFileChanged(const char* path, SyncFolder* folder) override;
  void OnLocalFileRemoved(const char* path, SyncFolder* folder) override;
  void OnRemoteFileAdded(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnRemoteFileChanged(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) override;
  void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
  void OnAccessRequestDeleted(const std::shared_ptr<AccessRequest>& request) override;
  void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override;
  void OnRequestApproved(SyncFolder* folder) override;
  void OnRequestRejected(SyncFolder* folder) override;
  void OnRequestExpired(SyncFolder* folder) override;
  void OnNewShareAdded(SyncFolder* folder, int32_t error, bool read_only) override;
  void OnLinkShareAdded(SyncFolder* folder, int32_t error) override;

 protected:
  void AppendEvent(Waiter& waiter, const BencEntity& data) override;
  void SendEvents(Waiter& waiter, uint32_t last_id) override;
  void OnFirstWaiter() override;

 private:
  // Records one event (its fields filled by `fill`) and posts the delivery.
  template <typename Fill>
  void Raise(int32_t type, Fill&& fill);
  void RaiseFolder(int32_t type, SyncFolder* folder);
  void RaiseFile(int32_t type, const char* path, SyncFolder* folder, const PeerID* peer);
  void RaiseRequest(int32_t type, const std::shared_ptr<AccessRequest>& request);

  bool listening_ = false;
  bool (*registrar_)(SyncCoreListener* listener) = nullptr;
};
