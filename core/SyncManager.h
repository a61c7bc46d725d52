// The root object of the core: the list of synchronised folders, the device
// name, the pause and stop states, the user identity, the event counter, the
// registry of core listeners and the core state file "sync.dat". It starts
// the sync thread and runs the core's once-a-second tick on it.
//
// Everything here runs on a thread that holds the core lock; the operations
// documented as "locks" take it themselves, and HandleUdpPacket is the one
// entry used without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/BandwidthSchedule.h"
#include "core/CommandLine.h"
#include "core/ProfilerWriter.h"
#include "core/UpgradeMigration.h"
#include "foundation/ActiveWarnings.h"
#include "foundation/Mutex.h"
#include "foundation/Thread.h"
#include "foundation/bencoding.h"
#include "foundation/templates.h"
#include "runtime/FolderPaths.h"
#include "runtime/ListenerRegistry.h"
#include "runtime/SyncCoreListener.h"
#include "runtime/SyncMessageThread.h"
#include "sync/FolderHost.h"
#include "sync/FolderRegistry.h"

class AccessRequestController;
class CoreMasterFolderHost;
class ManagedClientCoreHost;
class CoreLock;
class EventNotificationsController;
class FolderConfigCache;
class FolderKey;
class IdentityDB;
class ManagedClient;
class MasterFolderController;
class PeerID;
class SyncFolder;
class SyncPeer;
class SyncSerializer;
class UserIdentity;
struct SockAddr;

// Parts of the process that the manager calls but that sit above it; the
// start-up wiring sets them (volume_id only in tests); a missing entry does
// nothing.
struct SyncManagerHooks {
  // The folder scanner: pending changes once a second, and its stop.
  void (*scanner_tick)() = nullptr;
  void (*scanner_stop)() = nullptr;
  // The identifier of the storage folder's volume ("" when unknown); the
  // platform's look-up when not set.
  qstring (*volume_id)() = nullptr;
  // Where the manager ends the process when the state file cannot be taken
  // over (its upgrade backup failed); the core main installs the process's
  // exit. When not set the manager stays not ready and never writes the
  // state file.
  void (*exit_process)(int code) = nullptr;
  // Asks for the ordered shutdown with this exit code and message (the core
  // main sets it); when not set, a fresh state that cannot be saved is only
  // logged.
  void (*stop_process)(int code, const char* message) = nullptr;
  // The core is up (the state file is loaded): the desktop logic of a
  // graphical run starts its work. Outside the core lock; optional.
  void (*core_up)() = nullptr;
};

// What a start says whose fresh state files cannot be saved (for the
// console, the log and the exit message): run on, it would give the device a
// new identity at every start.
qstring UnsavedStateText(const char* storage_folder);

// An addition request of the user interface or the API.
struct AddFolderRequest {
  qstring path;
  qstring key;   // a folder key text, or empty
  qstring link;  // a share link, or empty
  bool managed = false;
  bool selective = false;
  bool v3 = false;  // a new key is of the third generation
  uint32_t flags = 0;
};

class SyncManager : public SyncThreadHost,
                    public FolderHost,
                    public ActiveWarningsSource,
                    public BandwidthTarget,
                    public VersionFixupHandler {
 public:
  // A manager of its own (tests); the core uses Instance().
  SyncManager();
  ~SyncManager() override;
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // The process's manager, created on first use.
  static SyncManager* Instance();
  // The process's manager when it exists, else null.
  static SyncManager* ExistingInstance();
  // Deletes the process's manager (the end of the run). It stops being the
  // process's manager under the core lock, before it is deleted.
  static void DeleteInstance();

  SyncManagerHooks& hooks() { return hooks_; }

  // Keeps a parsed copy of the command line (argv must outlive the manager).
  void SetCommandLine(int argc, const char* const* argv);
  const CommandLine& GetCommandLine() const { return command_line_; }

  // ---- Life cycle -------------------------------------------------------
  // Self-tests, open-file limit, the sync thread and the profiler. The
  // thread's host (this manager) and its disk completions are set by the
  // start-up wiring (a test sets those of its own thread object). The second
  // form runs a given sync thread object (tests).
  void Start();
  void Start(SyncMessageThread* thread);
  // The open-file limit the core works with (0 when it could not be raised).
  int64_t GetFileLimit() const { return file_limit_; }
  // Stops and joins the sync thread (the end of the headless run).
  void StopSyncThread();
  // The sync thread's start: "sync.dat", then the event history.
  void LoadState() override;
  // The once-a-second tick (sync thread, core lock held).
  void SecondsTick() override;
  // A profiler sample around every turn of the sync thread.
  void BeginTurn() override;
  void EndTurn() override;
  // Shuts the core object down, once (core main thread).
  void DoShutdown();
  bool IsReady() const { return ready_; }
  bool IsShuttingDown() const { return shutting_down_; }
  // A management console client exists (the configuration names a server).
  bool HasManagedClient() const { return managed_client_ != nullptr; }
  ManagedClient* GetManagedClient() const { return managed_client_.get(); }

  // ---- Core state file ("sync.dat") ---------------------------------------
  // Loads it (sync thread, once, before its loop). False when the start
  // cannot go on: a state file of an older version could not be backed up.
  bool LoadConfig();
  // Writes it now.
  bool SaveConfig();
  // The periodic save: writes when the content changed and the save interval
  // has passed.
  bool SaveConfigIfChanged();
  // The next tick writes the file when it changed.
  void ForceConfigSave() { last_save_time_ = 0; }
  // The state of a first start.
  void StartWithEmptyConfig();
  // The dictionary body, from "version" to "SIT" (no "d", "stat" or "e").
  bool SerializeConfig(SyncSerializer& out);
  // Takes over a state dictionary (core lock held).
  void ParseConfig(BencEntity& dict);
  // The parse step of one candidate file.
  enum class StateParse { kParsed, kUnreadable, kBackupFailed };
  StateParse ParseConfigFile(const void* data, size_t length);
  // The path of "sync.dat" in the storage folder.
  static qstring GetConfigPath();

  // ---- Configuration, device, identity ------------------------------------
  // Replaces the headless configuration; it is registered as the core
  // listener "SyncConfig".
  void SetConfig(std::shared_ptr<SyncCoreListener> config);
  const std::shared_ptr<SyncCoreListener>& GetConfig() const { return config_; }
  // Locks.
  void SetDeviceName(const char* name);
  // The name a first start gives the device (the configured one, so that the
  // very first "sync.dat" already carries it); the computer's name when empty.
  void SetFirstStartDeviceName(const char* name) { first_start_device_name_ = name ? name : ""; }
  const qstring& GetDeviceName() const override { return device_name_; }
  // Draws a new device identifier and stores it in the settings.
  void MakeNewPeerId();
  // Makes the id this device's own, in the settings too.
  void StorePeerId(const PeerID& id);
  static PeerID GetMyPeerId();
  // The core's event counter (EventCounter): the next number.
  int64_t NextEventId();
  int32_t SetIdentity(std::shared_ptr<UserIdentity> identity);
  const std::shared_ptr<UserIdentity>& GetIdentity() const { return identity_; }
  // Locks.
  void AddIdentityToDB(const std::shared_ptr<UserIdentity>& identity);
  IdentityDB* GetIdentityDB();
  MasterFolderController& GetMasterFolderController() const { return *master_controller_; }
  EventNotificationsController& GetEventNotifications() const { return *notifications_; }
  AccessRequestController& GetAccessRequests() const { return *access_requests_; }
  ActiveWarnings& GetActiveWarnings() { return active_warnings_; }

  // ---- Folders ------------------------------------------------------------
  // The running folders: the manager fills the process's registry and owns
  // the folder objects in it.
  const std::vector<SyncFolder*>& GetFolders() const { return folders_.All(); }
  SyncFolder* FindFolderByShareId(const Vector<uint8_t>& share_id) const;
  bool HasFolderWithShareId(const Vector<uint8_t>& share_id) const { return FindFolderByShareId(share_id) != nullptr; }
  SyncFolder* FindFolderById(uint64_t id, int64_t* index = nullptr) const;
  SyncFolder* FindFolderByPath(const char* path) const;
  SyncFolder* FindFolderForFile(const char* path) const;
  std::shared_ptr<SyncPeer> FindPeer(const PeerID& peer, const Vector<uint8_t>& share_id) const;
  int64_t CountActiveFolders() const;
  int64_t CountSyncedFiles() const;
  // Enters a folder into the list (once): sorted by priority, given copies
  // of the listener registrations, announced to the listeners. Takes
  // ownership.
  void AddFolderToList(SyncFolder* folder);

  // ---- Pause, stop, blocks ------------------------------------------------
  // Locks.
  void PauseAll();
  void ResumeAll();
  void StopAll();
  void StartAll();
  bool IsPaused() const { return paused_; }
  bool IsStopped() const { return stopped_; }
  bool IsActive() const { return active_; }
  int64_t GetIdleSeconds() const { return idle_seconds_; }
  // The bandwidth schedule's flags, handed to every folder not paused.
  bool UploadsBlocked() const override { return uploads_blocked_; }
  void SetUploadsBlocked(bool blocked) override;
  bool DownloadsBlocked() const override { return downloads_blocked_; }
  void SetDownloadsBlocked(bool blocked) override;
  Scheduler& GetBandwidthScheduler() { return bandwidth_; }
  // Records the time of peer activity (a transfer was found for a peer).
  void NotePeerActivity();
  // The combined transfer status of the last tick.
  const int64_t* GetTransferStatus() const { return transfer_status_; }

  // ---- Debug logging, UI, tracker -----------------------------------------
  // Locks.
  void SetDebugLogging(bool on);
  bool IsDebugLogging() const;
  void SetUIVisible(bool visible);
  void EnableOwnTracker();
  bool OwnTrackerEnabled() const { return own_tracker_ != nullptr; }

  // ---- Datagrams ----------------------------------------------------------
  // Network thread: a datagram of ours is posted to the sync thread.
  bool HandleUdpPacket(const SockAddr& from, const void* bytes, size_t length);
  // Sync thread: offers the parsed datagram to local discovery.
  void ProcessPacket(const void* bytes, size_t length, const SockAddr& from);

  // ---- Listeners ----------------------------------------------------------
  bool AddListener(SyncCoreListener* listener, const char* name);
  bool RemoveListener(SyncCoreListener* listener);
  ListenerRegistry<SyncCoreListener>& listeners() { return listeners_; }

  // ---- Folder addition, removal and path checks ---------------------------
  int32_t CheckNewFolder(const char* path, const FolderKey* key, int32_t mode, const SyncFolder* ignored,
                         bool selective, bool from_link);
  SyncFolder* AddFolder(const AddFolderRequest& request, int32_t* error);
  SyncFolder* AddFolderWithSecret(const char* path, const char* key_text, int32_t* error, uint32_t flags,
                                  bool read_only, int32_t folder_type, uint64_t folder_id, bool v3);
  SyncFolder* AddFolderFromLink(const char* link, int32_t* error, uint32_t flags, const char* path, bool read_only);
  SyncFolder* TryAddFolder(const char* path, int32_t* error, uint32_t flags, bool flag);
  SyncFolder* CreateFolder(const char* path, const std::shared_ptr<FolderKey>& key, int32_t* error, uint32_t flags,
                           int32_t mode, int32_t folder_type, uint64_t folder_id, bool key_generated);
  // Locks.
  bool RemoveFolder(SyncFolder* folder, bool from_all_devices, bool flag);
  bool RemoveFolderById(uint64_t id, bool from_all_devices, bool flag);
  // The directory root; "/" when there is none, unless `force`.
  qstring GetDirectoryRoot(bool force) const;
  // Accepted when empty or an existing folder.
  bool SetDirectoryRoot(const char* path);
  void SetDirectoryRootPolicy(int32_t policy) { directory_policy_.policy = policy; }
  void SetDirectoryWhitelist(std::vector<qstring> names) { directory_policy_.whitelist = std::move(names); }
  bool CheckFolderPathPolicy(const char* path, int32_t mode, qstring* resolved) const override;

  // ---- FolderHost: what a folder asks of the core ---------------------------
  int32_t CheckNewFolder(const char* path, const FolderKey* key, int32_t mode, const SyncFolder* ignored,
                         bool selective) override {
    return CheckNewFolder(path, key, mode, ignored, selective, false);
  }
  bool IsPathOfOtherFolder(const qstring& path, const SyncFolder* self) override;
  bool IsGloballyPaused() const override { return paused_; }
  bool IsGloballyStopped() const override { return stopped_; }
  void OnPeerClockDifference(int64_t remote_time) override;
  void OnExternalPortSeen(uint16_t port) override { external_seen_port_ = port; }
  // This device's port as a tracker last saw it (0 until one did).
  uint16_t ExternallySeenPort() const { return external_seen_port_; }

  // ---- Version fix-ups of an older state file ------------------------------
  void AddFoldersStoragePathToFavorites() override;
  void AddAccessListIdentitiesToDB() override;

  // ---- ActiveWarningsSource ----------------------------------------------
  // Warning 11 counts once some folder has announced to a tracker.
  bool TrackerClientEnabled() override;
  bool AnyTrackerConnected() override;
  bool HasFolders() override { return !folders_.empty(); }
  bool AllFolderConfigListsAvailable() override;
  bool NetworkReachable() override;

 private:
  void UpdateActivity(int64_t now);
  void RestartIdleClock();
  void StartPeriodicRescan(int64_t now);
  void RemoveFolderFromList(SyncFolder* folder);
  // A folder object of the type, or null when this build cannot make one.
  SyncFolder* MakeFolderObject(int32_t folder_type);
  void TellBeforeFoldersLoaded();
  void ParseFolders(BencEntity* list, CoreLock& lock);
  const qstring& CurrentVolumeId();
  // "d" and the body into `out`, its digest into `digest`.
  bool SerializeBody(SyncSerializer& out, uint8_t digest[20]);
  // Appends "stat" and "e" and writes the file.
  bool WriteConfigFile(SyncSerializer& out);
  void ClearFolders();
  // Once, after the state file was read (or there was none): the client of
  // the configured management server, its saved context ("SIT", null:
  // none) and its first connect.
  void StartManagedClient(const BencEntity* sit);

  SyncManagerHooks hooks_;
  CommandLine command_line_;

  std::shared_ptr<SyncCoreListener> config_;
  qstring device_name_;
  qstring first_start_device_name_;
  FolderRegistry& folders_ = FolderRegistry::Instance();
  // Stored folder dictionaries that this build cannot run (managed
  // folders): their bytes as read, written back unchanged so that
  // nothing is lost.
  std::vector<std::string> unloaded_folders_;
  // The raw folder entries of the state file being parsed.
  std::vector<std::string_view> stored_folder_bytes_;
  int64_t transfer_status_[6] = {};

  bool active_ = false;
  std::atomic<bool> stopped_{false};  // read by the network thread too
  bool paused_ = false;
  bool uploads_blocked_ = false;
  bool downloads_blocked_ = false;
  int64_t last_save_time_;
  Thread sync_thread_;
  SyncMessageThread* sync_thread_object_ = nullptr;
  int64_t file_limit_ = 0;
  // The volume of the storage folder, looked up once per run.
  qstring volume_id_;
  bool volume_id_known_ = false;
  Thread profiler_thread_;
  ProfilerSample turn_sample_;
  bool sync_thread_started_ = false;
  bool listeners_told_ = false;
  bool ready_ = false;
  std::atomic<bool> shutting_down_{false};
  bool shutdown_event_sent_ = false;

  int64_t last_peer_activity_ = 0;
  int64_t idle_seconds_ = 0;
  int64_t last_idle_check_ = 0;

  struct OwnTracker {
    RecursiveMutex mutex;
    std::map<qstring, int64_t> peers;
    std::map<qstring, int64_t> shares;
  };
  std::unique_ptr<OwnTracker> own_tracker_;

  // The event counter's value in the text being written.
  int64_t serialized_event_id_ = 0;
  std::shared_ptr<UserIdentity> identity_;
  // A stored identity this build cannot use, and the management context
  // while no management client runs (no server configured, or the client
  // refused to start): written back as read, so that nothing is lost.
  std::shared_ptr<UserIdentity> stored_identity_;
  BencEntity stored_management_state_;
  std::unique_ptr<AccessRequestController> access_requests_;
  DirectoryPolicy directory_policy_;
  bool ui_visible_ = false;
  int64_t ui_visible_changed_ = 0;
  std::unique_ptr<MasterFolderController> master_controller_;
  // What master folder objects ask of this manager.
  std::unique_ptr<CoreMasterFolderHost> master_host_;
  std::unique_ptr<EventNotificationsController> notifications_;
  std::unique_ptr<FolderConfigCache> folder_configs_;
  // The management client, when the configuration names a server, and what
  // it asks of this manager.
  std::unique_ptr<ManagedClientCoreHost> managed_host_;
  std::unique_ptr<ManagedClient> managed_client_;
  ActiveWarnings active_warnings_;
  std::atomic<uint16_t> external_seen_port_{0};
  Scheduler bandwidth_;
  uint8_t save_digest_[20] = {};
  // The state file could not be backed up before its upgrade: it is never
  // written over.
  bool state_backup_failed_ = false;

  ListenerRegistry<SyncCoreListener> listeners_;
};
