// The user's hidden master folder: a synchronised folder whose files are the
// records of the user's folders, devices and identities, shared by every
// device of one identity. Each device reads what the others wrote, merges it
// into its lists and writes back only what changed. It is also a core
// listener. Everything runs on the sync thread under the core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/qvlog.h"
#include "identity/IdentityDB.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdDeviceRecords.h"
#include "identity/MdFolderRecords.h"
#include "identity/MdNotification.h"
#include "identity/MdSerializable.h"
#include "identity/MdSharedStorage.h"
#include "runtime/SyncCoreListener.h"
#include "runtime/SyncThreadMessage.h"
#include "sync/SyncFolder.h"

class FolderACL;

// Category of the master folder's log lines.
constexpr uint32_t kMasterFolderLogMask = 0x2000;

class SyncMasterFolder : public SyncFolder, public SyncCoreListener {
 public:
  using FolderInfo = MdFolderInfo;
  using DeviceInfo = MdDeviceInfo;
  using FolderMode = MdFolderMode;
  using InviteInfo = MdInviteInfo;
  using RequestInfo = MdRequestInfo;

  // The flags of one area.
  struct AreaState {
    bool loaded = false;
    bool loading = false;
    bool saving = false;
    bool reload = false;
    bool save = false;
  };

  explicit SyncMasterFolder(MasterFolderHost* host);
  // A folder object at a directory with its key, without a files controller.
  SyncMasterFolder(MasterFolderHost* host, const char* path, std::shared_ptr<FolderKey> key);
  ~SyncMasterFolder() override;

  int32_t GetFolderType() const override { return kSyncFolderMaster; }
  // ---- creation and the state file ----
  void Init(const qstring& path, const qstring& requested_path, std::shared_ptr<FolderKey> key,
            ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options) override;
  bool Load(BencEntity& dict, ListenerRegistry<SyncCoreListener>& listeners,
            std::string_view raw = std::string_view()) override;
  bool Save(SyncSerializer& out) override;
  int32_t GetStateNotifyInterval() const override;
  void SecondsTick() override;

  // The common start of a created or loaded master folder.
  bool Init();
  // Rebuilds the records from the local folders, reloads every area and
  // announces the master folder.
  void InitWithCurrentFolders();
  void ReloadAll();
  // The guard of the loads and saves: false (with a line) while the master
  // folder is disconnected, the manager not ready, the identity missing or an
  // incompatible device known.
  bool CheckReady(const char* operation) const;
  void SaveChanged();
  // The idle part of the seconds tick (after the folder's own tick).
  void TickMaster();

  bool IsReady() const { return initialized_; }
  bool IsDisconnected() const { return disconnected_; }
  bool IsWaitingIdentity() const { return waiting_identity_; }
  bool IsIncompatible() const { return incompatible_; }
  bool IsAlreadyConnected() const { return already_connected_; }
  bool IsConnectModeInitialized() const { return connect_mode_initialized_; }
  int32_t GetConnectState() const { return connect_state_; }
  void SetConnectModeInitialized(bool on);

  std::vector<FolderInfo>& GetFolders();
  std::vector<DeviceInfo>& GetDevices();
  IdentityDB* GetIdentityDB();
  FolderInfo* FindFolderInfo(int64_t id);
  DeviceInfo* FindDeviceInfo(const PeerID& id);
  DeviceInfo* GetCurrentDevice();
  // The id of the record of the folder with that share id, or 0.
  uint64_t FindRecordFolderId(const Vector<uint8_t>& share_id) const;

  qstring GetFullPath(const qstring& relative) const;
  // Creates a missing directory (relative to the root) with its parents and
  // reports it; nothing below the root is followed if it is a link.
  void EnsureDirectory(const qstring& relative);
  void UpdateDefaultMode();
  void UpdateDeviceSpace();
  void UpdateDeviceAddress();

  // ---- folder modes and the folders of this device ----
  // Makes the local folders follow the records: this device's folder modes,
  // else its default sync level; joins records of one folder. True when it
  // ran to its end.
  bool ApplyFoldersChanges();
  // Moves this device's traces of folder id `from` to `to`.
  void ChangeInternalFolderId(int64_t from, int64_t to);
  // Creates the local folder of a record (below the folders storage path
  // when `path` is empty). Null with *error: 3 for a record that is not
  // usable, 200 when the folder is here already, else the creation's code.
  SyncFolder* AddFolderToCurrentDevice(FolderInfo& record, bool selective, int32_t* error, const qstring& path,
                                       uint32_t flags);
  SyncFolder* AddFolder(int64_t folder_id, bool selective, int32_t* error, const qstring& path, uint32_t flags);
  // Sets a device's folder mode (0 not added, 1 selective, 2 all; -1 this
  // device's default level). False for an unknown folder or device, a
  // removed record, and a mode that adds nothing to this device.
  bool AddFolderToDevice(int64_t folder_id, const PeerID& peer, int32_t mode);
  bool AddFolderToDevice(const FolderInfo& folder, const DeviceInfo& device, int32_t mode);
  // Enters a local folder into the records, with this device's mode.
  void AddNewFolder(SyncFolder* folder);
  // The first live record of the folder with that share id, or null.
  FolderInfo* FindFolderInfoByShareId(const Vector<uint8_t>& share_id);
  FolderInfo* FindFolderInfoByKey(const FolderKey* key);
  // The mode file another device wrote for this one is known but not here.
  bool IsWaitingForFolderModeFile(int64_t folder_id) const;
  // Mode 1 is selective, 2 is not; anything else logs and is not.
  bool GetSelectiveSyncFlag(int32_t mode) const;

  // ---- events, removal and disconnect ----
  // A record file of the master folder arrived complete, or a peer removed
  // one (paths relative to the root); the end of a batch of remote changes.
  void OnRecordFileArrived(const qstring& relative);
  void OnRecordFileRemoved(const qstring& relative);
  void OnRemoteBatchProcessed();
  void RemoveFolderFromAllDevices(int64_t folder_id);
  void RemoveFolder(int64_t folder_id, bool from_all_devices);
  void RemoveFolderFromDevice(int64_t folder_id, const PeerID& peer);
  // The folder-mode side of a removal.
  void RemoveFolderIdFromDevice(int64_t folder_id, const PeerID& peer);
  void RenameDevice(const PeerID& peer, const qstring& name);
  // Marks this device gone in its record; true once disconnected.
  bool DisconnectFromMyDevices();
  void SetAOD(bool on);
  // The folder's removal, then its whole directory.
  void Remove(bool from_all_devices, bool remove_files) override;
  // Saves what is pending and stops listening.
  void Shutdown();
  void SetConnectState(int32_t state) { connect_state_ = state; }
  bool IsRemovedFilesPending() const { return removed_files_pending_; }

  // ---- the areas ----
  bool LoadFolders();
  bool SaveFolders();
  bool LoadDevices();
  bool SaveDevices();
  bool SaveDevice(DeviceInfo& device);
  void CleanSelfFolderModes();
  bool LoadIdentity();
  void TryLoadIdentity();
  bool SaveIdentity();
  bool LoadIdentityDB();
  bool SaveIdentityDB();

  // Notifications shared by the user's devices (the event notifications
  // make them from files and take new ones through `source`).
  void SetNotificationSource(MdNotificationSource source) { notification_source_ = std::move(source); }
  bool LoadNotifications();
  // False when a write failed; a notification not ready yet keeps the
  // area's save requested.
  bool SaveNotifications();
  // Appends unless one the same is listed (false then).
  bool AddNotification(std::shared_ptr<MdNotification> notification);
  const std::vector<std::shared_ptr<MdNotification>>& GetNotifications() const { return notifications_; }
  // The interface's two shared stores; saves are false when a write failed.
  bool LoadLocalStorage();
  bool LoadCommands();
  bool SaveLocalStorage();
  bool SaveCommands();
  // The stores, read first when their area was not loaded yet (after a
  // start nothing else reads them).
  MdSharedStorage& GetLocalStorage();
  MdSharedStorage& GetCommands();

  // A record of the area became dirty.
  void RequestSave(uint32_t area);
  // Files of the area arrived (the file events raise these).
  void RequestReload(uint32_t area);
  void SetReloadCountdown(int32_t value) { reload_countdown_ = value; }
  int32_t GetReloadCountdown() const { return reload_countdown_; }
  const AreaState& Area(uint32_t area) const { return areas_[area]; }

  // ---- core listener ----
  void OnConfigLoaded() override;
  void OnSyncFolderAdded(SyncFolder* folder) override;
  // Nothing but the check that it is one.
  void OnServiceFolderAdded(SyncFolder* folder) override;
  // A folder joined through an approved invitation enters the records.
  void OnRequestApproved(SyncFolder* folder) override;
  void OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) override;
  void OnRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) override;
  void OnSyncFolderBusyEnd(SyncFolder* folder) override;
  void OnSyncFolderRemoved(SyncFolder* folder, bool from_all_devices) override;
  void OnSyncFolderSelectiveSyncModeChanged(SyncFolder* folder, bool selective, bool other) override;
  // A folder of the user's issued an invitation: its record keeps it, so
  // the user's other devices answer it too.
  void OnSyncFolderInviteGenerated(SyncFolder* folder, const std::shared_ptr<MasterInvite>& invite) override;
  void OnDeviceNameChanged(const char* name) override;
  void OnNewIdentityAdded() override;
  // Access requests: a decision made here is recorded for the user's other
  // devices, and a new request takes a decision recorded by one of them.
  void OnNewAccessRequest(const std::shared_ptr<AccessRequest>& request) override;
  void OnRequestStateChanged(const std::shared_ptr<AccessRequest>& request) override;

 protected:
  // The folder holds everything its connected peers offer.
  virtual bool IsUpToDate() const;

 private:
  void Construct();
  void LoadInvitesAndRequests(const qstring& folder_dir, std::vector<InviteInfo>* invites,
                              std::vector<RequestInfo>* requests);
  void MergeInvitesAndRequests(FolderInfo& p, const std::vector<InviteInfo>& invites,
                               const std::vector<RequestInfo>& requests);
  // This device's undecided request that a record of another device
  // answers takes the record's decision.
  void ApplyDecisionFromRecord(const FolderInfo& p, const RequestInfo& q);
  // For a managed key: a new access list holding the user's own entries
  // with the authorities that issued them (null otherwise).
  std::shared_ptr<FolderACL> OwnChainsList(const FolderKey& key) const;
  // The own record, built from this device's state.
  DeviceInfo MakeCurrentDevice();
  SyncFolder* FindLocalFolder(int64_t folder_id) const;
  // Logs the handler; true (with a line) while disconnected.
  bool HandlerRefuses(const char* name) const;
  void MarkAreaOfPath(const qstring& relative);
  bool HandOverNotification(std::shared_ptr<MdNotification> n);
  void DeleteNotificationFile(const qstring& id);
  bool LoadStore(uint32_t area, MdSharedStorage& store, const char* dir, const char* what);
  bool SaveStore(uint32_t area, MdSharedStorage& store, const char* dir, const char* what);
  SyncFolder* FindLocalFolderByShareId(const Vector<uint8_t>& share_id) const;
  // Step 4 of applying: one record per folder.
  void JoinDuplicateRecords();
  // The record of `a` or `b` that stays when both are of one folder.
  static bool KeepsFirst(const FolderInfo& a, const FolderInfo& b);
  template <typename F>
  void TellGlobal(F&& f);
  template <typename... A>
  void Log(const char* fmt, const A&... args) const;

  MasterFolderHost* host_;
  std::vector<FolderInfo> folders_;
  std::vector<DeviceInfo> devices_;
  IdentityDB identity_db_;
  AreaState areas_[kMdAreaCount];
  bool already_connected_ = false;
  bool connect_mode_initialized_ = false;
  int32_t reload_countdown_ = 0;
  bool incompatible_ = false;
  bool initialized_ = false;
  bool disconnected_ = false;
  int32_t connect_state_ = 0;
  int64_t last_device_refresh_ = 0;
  bool waiting_identity_ = false;
  bool listening_ = false;
  bool removed_files_pending_ = false;
  MdNotificationSource notification_source_;
  std::vector<std::shared_ptr<MdNotification>> notifications_;
  MdSharedStorage local_storage_{kMdAreaLocalStorage};
  MdSharedStorage commands_{kMdAreaCommands};
};

template <typename... A>
inline void SyncMasterFolder::Log(const char* fmt, const A&... args) const {
  if (!log_info_wanted(kMasterFolderLogMask)) return;
  qstring line("MD[%04X]: ");
  line += fmt;
  log_info(kMasterFolderLogMask, line.c_str(), GetLogId(), args...);
}

template <typename F>
inline void SyncMasterFolder::TellGlobal(F&& f) {
  host_->GlobalListeners().Deliver(std::forward<F>(f));
}

// Runs ReloadAll of a master folder on the sync thread, when the manager
// still runs that very folder.
class ReloadMyDevicesMessage : public SyncThreadMessage {
 public:
  ReloadMyDevicesMessage(MasterFolderHost* host, SyncMasterFolder* master) : host_(host), master_(master) {}
  void Execute() override;

 private:
  MasterFolderHost* host_;
  SyncMasterFolder* master_;
};

// Rounds a byte count to its leading three or four digits: up to 1000 it
// stays; above, v is cut to a multiple of 10^k for the least k that brings
// v / 10^(k-1) to at most 10009.
int64_t RoundDiskFigure(int64_t v);
// Makes the master folder's directory (0700, in the storage folder, named
// ".SyncUser" and the time) and adds the folder with the key (a new master
// key when empty) through `add`, which answers the folder or null with the
// error. The folder or null; *error the code.
using AddMasterFolderCall = SyncFolder* (*)(void* context, const char* path, const char* key, int32_t* error);
SyncMasterFolder* CreateMasterFolder(const char* key_text, int32_t* error, AddMasterFolderCall add, void* context);
