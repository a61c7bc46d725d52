// The sync manager's core object: life cycle, the once-a-second tick, pause
// and stop, identity, datagrams and listeners (see SyncManager.h). The state
// file lives in SyncState.cpp, folder addition in FolderAddition.cpp.
#include "core/SyncManager.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "EventNotifications/EventNotificationsController.h"
#include "core/CoreMasterFolderHost.h"
#include "core/CoreNotificationsHost.h"
#include "core/ManagedClientCoreHost.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncPacket.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/FoundationSettings.h"
#include "foundation/Random.h"
#include "foundation/SysEnv.h"
#include "foundation/codecs.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderACL.h"
#include "identity/FolderConfigCache.h"
#include "identity/IdentityDB.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "net/NetworkState.h"
#include "net/network.h"
#include "platform/CommonCrypto.h"
#include "platform/Heap.h"
#include "platform/SidebarFavorites.h"
#include "reports/ManagementClient.h"
#include "reports/Stat.h"
#include "reports/SyncLogController.h"
#include "runtime/CoreLock.h"
#include "runtime/CoreThreadMessages.h"
#include "runtime/EventCounter.h"
#include "runtime/SettingsRecords.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/settings.h"
#include "sync/FolderKeyLoader.h"
#include "sync/PeerID.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncFolder.h"
#include "sync/SyncTracker.h"
#include "sync/TrackerTcpConn.h"
#include "transfer/TorrentSession.h"
#include "transfer/diskio.h"

namespace {

// The instance pointer is read lock-free. The mutex serializes only creation and removal, so two
// first callers of Instance cannot both create a manager.
std::atomic<SyncManager*> g_instance{nullptr};
std::mutex g_instance_mutex;

// Peer activity this recent keeps the core active (seconds).
constexpr int64_t kPeerActivityWindow = 3;

// Logs the digests of a fixed block, so that a broken hash or cipher layer
// shows in the log of every run.
void RunSelfTests() {
  // The bytes 0..31 serve both as the hashed input and, below, as the AES-256 key and plaintext.
  // Every run therefore logs the same digests when the crypto layer works.
  uint8_t block[32];
  for (int i = 0; i < 32; i++) block[i] = static_cast<uint8_t>(i);

  uint8_t sha1[20];
  if (!CC_SHA1(block, sizeof block, sha1)) log_crypto_failure();
  log_info(0x8000, "test sha1: %s", hex_encode(sha1, sizeof sha1).c_str());

  uint8_t sha2[32];
  if (CC_SHA256(block, sizeof block, sha2)) {
    log_info(0x8000, "test sha2: %s", hex_encode(sha2, sizeof sha2).c_str());
  } else {
    log_crypto_failure();
    log_info(0x8000, "SHA2 test failed");
  }

  uint8_t aes[32];
  size_t moved = 0;
  // ECB with no padding option and no IV: 32 input bytes are two AES blocks, and `moved` reports
  // the bytes actually written for the hex dump.
  if (CCCrypt(kCCEncrypt, kCCAlgorithmAES, kCCOptionECBMode, block, kCCKeySizeAES256, nullptr, block, sizeof block, aes,
              sizeof aes, &moved) == kCCSuccess) {
    log_info(0x8000, "test aes: %s", hex_encode(aes, moved).c_str());
  } else {
    log_crypto_failure();
    log_info(0x8000, "test aes: failed");
  }
}

}  // namespace

// The save clock starts at construction, so the first interval-based save is counted from here.
// The master controller gets its host only after both objects exist.
SyncManager::SyncManager()
    : last_save_time_(seconds_clock()),
      access_requests_(new AccessRequestController),
      master_controller_(new MasterFolderController),
      master_host_(new CoreMasterFolderHost(*this)),
      notifications_(new EventNotificationsController(std::make_unique<CoreNotificationsHost>(*this))),
      folder_configs_(new FolderConfigCache) {
  active_warnings_.SetSource(this);
  bandwidth_.SetTarget(this);
  master_controller_->SetHost(master_host_.get());
  access_requests_->SetListeners(&listeners_);
}

SyncManager::~SyncManager() {
  // The client leaves the listener list while it still exists.
  managed_client_.reset();
  active_warnings_.SetSource(nullptr);
  ClearFolders();
  // Its producers leave the listener list, which goes before it.
  notifications_.reset();
  // What the start-up wiring pointed at this manager is left pointing at
  // nothing.
  if (RegisteredFolderHost() == this) SetFolderHost(nullptr);
  SyncMessageThread* thread = SyncMessageThread::ExistingInstance();
  if (thread && thread->host() == this) thread->SetHost(nullptr);
}

// Fast path: an acquire load that pairs with the release store below, so a non-null pointer is
// seen with the manager fully constructed. The load under the mutex catches a manager created by a
// thread that won the lock first.
SyncManager* SyncManager::Instance() {
  SyncManager* m = g_instance.load(std::memory_order_acquire);
  if (m) return m;
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  m = g_instance.load(std::memory_order_relaxed);
  if (!m) {
    m = new SyncManager;
    g_instance.store(m, std::memory_order_release);
  }
  return m;
}

// Never creates a manager. It is null before the first Instance call and after DeleteInstance.
SyncManager* SyncManager::ExistingInstance() { return g_instance.load(std::memory_order_acquire); }

void SyncManager::DeleteInstance() {
  SyncManager* m;
  {
    // Taken out under the core lock: a reader on another thread (the
    // desktop's tray) that looks the manager up under that lock either
    // finishes with it first or no longer finds it.
    CoreLock core;
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    // The pointer is cleared before the manager is destroyed, and the destruction happens outside
    // both locks. A later Instance call creates a fresh manager.
    m = g_instance.exchange(nullptr, std::memory_order_acq_rel);
  }
  delete m;
}

void SyncManager::SetCommandLine(int argc, const char* const* argv) {
  // A second call replaces the parsed arguments rather than adding to them.
  command_line_.Clear();
  command_line_.Parse(argc, argv);
}

// ---------------------------------------------------------------------------
// Life cycle

void SyncManager::Start() { Start(SyncMessageThread::Instance()); }

void SyncManager::Start(SyncMessageThread* thread) {
  RunSelfTests();
  // Transfers take and free megabytes of buffers a second: kept, not given
  // back page by page (see Heap.h).
  heap_keep_freed(size_t{8} << 20);

  // A result below 1 means the limit could not be raised. file_limit_ then keeps its previous
  // value, and the log shows the current soft limit, or -1 when that cannot be read either.
  int64_t limit = raise_open_file_limit();
  if (limit < 1) {
    struct rlimit rl;
    int64_t current = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<int64_t>(rl.rlim_cur) : -1;
    log_info(0x8000, "failed to raise file limit, using default %d", current);
  } else {
    file_limit_ = limit;
    log_info(0x8000, "File limit: %d", limit);
  }

  // The thread's host (this manager) and its disk completions are the start-
  // up wiring's.
  sync_thread_object_ = thread;
  // The result is kept so that the sync thread's state can be read later; StopSyncThread clears
  // it.
  sync_thread_started_ = thread->Start(&sync_thread_);
  if (!sync_thread_started_) log_error("SyncManager: the sync thread could not be started");

  // Each Start applies the current setting: the profiler writer is started when it is enabled and
  // stopped otherwise.
  if (g_settings.profiler_enabled)
    ProfilerThread::Instance()->Start(&profiler_thread_);
  else
    ProfilerThread::Instance()->Stop(&profiler_thread_);

  // The core lock is taken only here. Nothing before this line runs under it.
  CoreLock lock;
  active_warnings_.UpdateNetwork();
}

void SyncManager::StopSyncThread() {
  // Before Start has set a thread object, stopping does nothing.
  if (!sync_thread_object_) return;
  sync_thread_object_->Stop(&sync_thread_);
  sync_thread_started_ = false;
}

void SyncManager::LoadState() {
  // When the configuration does not load, the history is not loaded either. The process ends only
  // if the exit hook is set; otherwise the manager simply continues unloaded.
  if (!LoadConfig()) {
    // The core main decides how the process ends.
    if (hooks_.exit_process) hooks_.exit_process(1);
    return;
  }
  SyncLogController::Instance()->LoadHistory();
}

void SyncManager::SecondsTick() {
  // This must run under the core lock. Once shutdown has begun, every tick does nothing at all.
  ASSERT_CORE_LOCKED();
  if (shutting_down_) return;
  int64_t now = seconds_clock();

  if (NetworkState::GetInstance()->IsWifiOrWired()) SyncDiscovery::SetupMulticastMembership();

  // A folder's tick may change the list: walk a copy and skip what left.
  std::vector<SyncFolder*> folders = folders_.All();
  for (SyncFolder* folder : folders) {
    if (!folders_.Contains(folder)) continue;
    // While stopped, folder ticks and discovery are skipped, but rescans, saves, listeners and the
    // other housekeeping below still run.
    if (!stopped_) folder->SecondsTick();
  }
  if (!stopped_) SyncDiscovery::TickAll();
  StartPeriodicRescan(now);
  access_requests_->ExpireUndecided(now);

  UpdateActivity(now);
  // A requested save is forced first. The interval-based or change-based save below then runs in
  // the same tick.
  if (TakeStateSaveRequest()) ForceConfigSave();
  // A new reservation of the event counter is written at once, whatever the
  // interval: numbers beyond the stored value must never be needed.
  const bool saved = EventCounter::SaveNeeded() ? SaveConfig() : SaveConfigIfChanged();
  if (!saved) log_info(0x8000, "SyncManager::SecondsTick: failes to save configuration file");

  // Listeners receive the same `now` that was used for this tick's rescan and activity decisions.
  listeners_.Deliver([now](SyncCoreListener* l) { l->OnSecondsTick(now); });

  master_controller_->SecondsTick();
  if (managed_client_) managed_client_->SecondsTick();
  notifications_->Housekeeping();
  Stat::Tick();
  if (DebugOptions* options = DebugOptions::get()) options->reload();
  if (hooks_.scanner_tick) hooks_.scanner_tick();
  bandwidth_.Tick();
}

// BeginTurn and EndTurn are meant as a pair around one turn of the sync thread. turn_sample_ holds
// the open sample between them.
void SyncManager::BeginTurn() { turn_sample_ = Profiler::BeginSample(kProfileSyncTurn); }

void SyncManager::EndTurn() { Profiler::EndSample(turn_sample_, 0); }

// At most one full rescan starts per second, of the healthy folder whose
// last full scan is the oldest, and only while no other scan runs.
void SyncManager::StartPeriodicRescan(int64_t now) {
  bool scan_running = false;
  SyncFilesController* oldest = nullptr;
  int64_t oldest_time = 0;
  for (SyncFolder* folder : folders_) {
    SyncFilesController* c = folder->GetFilesController().get();
    // Folders without a files controller, or with an error code, neither block nor receive a
    // rescan.
    if (!c || c->GetErrorCode() != 0) continue;
    if (c->IsPeriodicScanRunning() || c->IsTrashScanRunning()) scan_running = true;
    int64_t last = c->GetLastFullScanTime();
    // A scan stamped now or later is never chosen. Example: with interval 3600, a folder last
    // scanned at now-4000 starts a scan; one scanned at exactly now-3600 does not. An interval of
    // 0 disables rescans.
    if (last < now && (!oldest || last < oldest_time)) {
      oldest = c;
      oldest_time = last;
    }
  }
  int64_t interval = g_settings.folder_rescan_interval;
  if (oldest && !scan_running && interval != 0 && now - oldest_time > interval) oldest->StartPeriodicScan();
}

void SyncManager::UpdateActivity(int64_t now) {
  NetworkLock lock;
  // The totals are rebuilt every tick. They stay zero unless a peer was recently active or
  // transfers exist.
  for (int64_t& v : transfer_status_) v = 0;
  bool transfers = TorrentSession::Instance()->HasTransfers();
  // A last_peer_activity_ of 0 means no activity was ever noted. Example: activity at now-2 is
  // recent, but at now-3 it is not.
  bool recent_peer = last_peer_activity_ != 0 && now - last_peer_activity_ < kPeerActivityWindow;
  if (recent_peer || transfers) {
    for (SyncFolder* folder : folders_) {
      int64_t s[6];
      folder->GetTransferStatus(s);
      // Slots 0 to 3 are summed over folders; slots 4 and 5 take the largest folder value.
      for (int i = 0; i < 4; i++) transfer_status_[i] += s[i];
      for (int i = 4; i < 6; i++) transfer_status_[i] = std::max(transfer_status_[i], s[i]);
    }
  }
  // Pause or stop forces inactivity. Otherwise any download or upload rate, or any transfer, makes
  // the manager active; failing those, only recent peer activity does.
  if (stopped_ || paused_) {
    active_ = false;
  } else if (transfer_status_[kTransferDownloadRate] != 0 || transfer_status_[kTransferUploadRate] != 0 || transfers) {
    active_ = true;
    RestartIdleClock();
  } else {
    active_ = recent_peer;
    if (active_) RestartIdleClock();
  }
  if (!active_) {
    // The first idle tick after a restart only starts the count.
    if (last_idle_check_ != 0 && now > last_idle_check_) idle_seconds_ += now - last_idle_check_;
    last_idle_check_ = now;
  }
}

void SyncManager::RestartIdleClock() {
  // Zeroing last_idle_check_ makes the next idle tick start a new count rather than add the time
  // that passed while active.
  idle_seconds_ = 0;
  last_idle_check_ = 0;
}

void SyncManager::NotePeerActivity() { last_peer_activity_ = seconds_clock(); }

void SyncManager::DoShutdown() {
  // The shutdown event is sent once, even when DoShutdown runs more than once.
  if (!shutdown_event_sent_) {
    shutdown_event_sent_ = true;
    Stat::SendShutdownEvent();
  }
  // This is set before the core lock is taken. Any SecondsTick that runs afterwards returns at
  // once.
  shutting_down_ = true;

  CoreLock lock;
  master_controller_->StopTransfer();
  TorrentSession::Instance()->RemoveAllTorrentFiles();
  // Only a manager that reached the ready state saves its configuration at shutdown.
  if (ready_ && !SaveConfig()) log_info(0x8000, "SyncManager::DoShutdown: failed to save configuration file");
  SyncLogController* history = SyncLogController::Instance();
  if (!history->SaveHistory()) log_debug(0x8000, "SyncManager::DoShutdown: the event history was not saved");
  RemoveListener(history);
  master_controller_->Shutdown();
  ClearFolders();
  if (hooks_.scanner_stop) hooks_.scanner_stop();
  // The profiler writer is stopped after the core lock is released. It writes its queued samples
  // first.
  lock.Unlock();

  ProfilerThread::Instance()->Stop(&profiler_thread_);
  log_write("Shutdown. Saving config sync.dat");
}

void SyncManager::ClearFolders() {
  // The list is emptied before any folder is stopped. Lookups made during teardown therefore no
  // longer find these folders.
  std::vector<SyncFolder*> folders = folders_.TakeAll();
  // The master folder listens to the others: it goes last.
  std::stable_partition(folders.begin(), folders.end(),
                        [](SyncFolder* f) { return f->GetFolderType() != kSyncFolderMaster; });
  // stable_partition keeps the original order among the other folders and places every master
  // folder after them.
  for (SyncFolder* folder : folders) {
    // What the peers had of the files is kept for the next run.
    folder->SaveAvailability();
    folder->Stop();
    delete folder;
  }
}

// ---------------------------------------------------------------------------
// Pause and stop

void SyncManager::PauseAll() {
  CoreLock lock;
  // A repeated pause does nothing. Listeners hear of the pause before the folders are paused, and
  // folders already paused are left as they are.
  if (paused_) return;
  paused_ = true;
  listeners_.Deliver([](SyncCoreListener* l) { l->OnSyncPaused(); });
  for (SyncFolder* folder : folders_)
    if (!folder->IsPaused()) folder->Pause(false);
  RestartIdleClock();
}

void SyncManager::ResumeAll() {
  CoreLock lock;
  if (!paused_) return;
  paused_ = false;
  // Every folder is unpaused, including any that were paused before PauseAll. Listeners are told
  // only after the folders are unpaused.
  for (SyncFolder* folder : folders_) folder->Unpause(false);
  RestartIdleClock();
  listeners_.Deliver([](SyncCoreListener* l) { l->OnSyncResumed(); });
}

void SyncManager::StopAll() {
  CoreLock lock;
  // A repeated stop does nothing. Torrent files are removed before the folders are stopped.
  if (stopped_) return;
  stopped_ = true;
  folder_configs_->StopActivity();
  TorrentSession::Instance()->RemoveAllTorrentFiles();
  for (SyncFolder* folder : folders_) folder->Stop();
  RestartIdleClock();
}

void SyncManager::StartAll() {
  CoreLock lock;
  if (!stopped_) return;
  stopped_ = false;
  // Every folder in the list is started again.
  for (SyncFolder* folder : folders_) folder->Start();
  RestartIdleClock();
}

void SyncManager::SetUploadsBlocked(bool blocked) {
  ASSERT_CORE_LOCKED();
  // The flag is stored for the manager as well. Paused folders are skipped and do not receive the
  // new value.
  uploads_blocked_ = blocked;
  for (SyncFolder* folder : folders_)
    if (!folder->IsPaused()) folder->SetUploadsBlocked(blocked);
}

void SyncManager::SetDownloadsBlocked(bool blocked) {
  ASSERT_CORE_LOCKED();
  downloads_blocked_ = blocked;
  for (SyncFolder* folder : folders_)
    if (!folder->IsPaused()) folder->SetDownloadsBlocked(blocked);
}

// ---------------------------------------------------------------------------
// Configuration, device, identity

void SyncManager::SetConfig(std::shared_ptr<SyncCoreListener> config) {
  CoreLock lock;
  // The previous configuration listener is removed before the new one is registered. Passing null
  // simply removes it.
  if (config_) RemoveListener(config_.get());
  config_ = std::move(config);
  if (config_) AddListener(config_.get(), "SyncConfig");
}

void SyncManager::OnPeerClockDifference(int64_t remote_time) {
  // The offset is stored first, because the check that follows reads it.
  active_warnings_.SetTimeOffset(remote_time);
  active_warnings_.CheckTimeDifference();
}

void SyncManager::SetDeviceName(const char* name) {
  CoreLock lock;
  // A null name is stored as empty. Listeners receive a copy taken after the assignment, not
  // device_name_ itself.
  device_name_ = name ? name : "";
  qstring copy = device_name_;
  listeners_.Deliver([&copy](SyncCoreListener* l) { l->OnDeviceNameChanged(copy.c_str()); });
}

void SyncManager::MakeNewPeerId() {
  PeerID id;
  id.Generate();
  StorePeerId(id);
}

void SyncManager::StorePeerId(const PeerID& id) {
  SettingBlob& blob = g_settings.peer_id;
  // If allocation fails, the old identifier stays in place untouched. The old buffer is freed only
  // after the new bytes have been copied.
  uint8_t* data = static_cast<uint8_t*>(malloc(PeerID::kSize));
  if (!data) return;
  memcpy(data, id.data(), PeerID::kSize);
  free(blob.data);
  blob.data = data;
  blob.length = PeerID::kSize;
  foundation_settings::set_peer_id(data);
  // A new identifier must survive a crash: a device that comes back with
  // the old one would pose as the device it was cloned from.
  if (Settings::IsLoaded() && !Settings::Save()) log_error("SyncManager: settings not saved after a new PeerID");
}

// This reads the identifier held by PeerID, not the one in the settings blob.
PeerID SyncManager::GetMyPeerId() { return PeerID::Own(); }

int64_t SyncManager::NextEventId() {
  ASSERT_CORE_LOCKED();
  // Requires the core lock. The numbers come from EventCounter, whose reservations SecondsTick
  // writes to disk at once.
  return EventCounter::Next();
}

int32_t SyncManager::SetIdentity(std::shared_ptr<UserIdentity> identity) {
  // Refusal codes are returned before anything changes: 207 when listeners have not yet been told
  // of folder loading, 2 when a master folder exists but is not ready, and 209 for an invalid
  // identity.
  if (!listeners_told_) return 207;
  SyncMasterFolder* master = master_controller_->GetMasterFolder();
  if (master && !master->IsReady()) return 2;
  if (identity && !identity->IsValid()) return 209;
  // "Same" means both identities are null or both are equal. Setting the same identity asserts and
  // changes nothing.
  bool same = identity ? (identity_ && *identity_ == *identity) : !identity_;
  if (same) {
    qv_assert(!same);
    return 0;
  }
  log_info(0x8000, "Set new identity: %s", identity ? identity->GetId().c_str() : "NULL");

  CoreLock lock;
  if (identity_) {
    // Folders that belong to the previous identity leave every device.
    std::vector<SyncFolder*> managed;
    // The folders to remove are collected first, because RemoveFolder changes folders_ while the
    // loop would still be walking it.
    for (SyncFolder* folder : folders_) {
      const std::shared_ptr<FolderKey>& key = folder->GetKey();
      if (key && (key->GetKind() == FolderKey::kManaged || key->IsInvitation())) managed.push_back(folder);
    }
    for (SyncFolder* folder : managed) RemoveFolder(folder, true, false);
  }
  identity_ = std::move(identity);
  // stored_identity_ is cleared so that the identity set here is the only one kept.
  stored_identity_.reset();  // replaced by the one set now
  SetFolderKeyIdentity(identity_);
  if (identity_) AddIdentityToDB(identity_);
  listeners_.Deliver([](SyncCoreListener* l) { l->OnIdentitySet(); });
  if (identity_) Stat::SendEvent("syncMD", "userIdentitySet");
  return 0;
}

void SyncManager::AddIdentityToDB(const std::shared_ptr<UserIdentity>& identity) {
  CoreLock lock;
  IdentityDB* db = GetIdentityDB();
  // Without a master folder there is no database, so the identity is only logged.
  if (!db) {
    log_info(0x8000, "Unable to add identity '%s' to DB, DB is NULL", identity ? identity->GetId().c_str() : "");
    return;
  }
  db->AddIdentity(identity, false);
}

IdentityDB* SyncManager::GetIdentityDB() {
  SyncMasterFolder* master = master_controller_->GetMasterFolder();
  // Returns null when no master folder exists.
  return master ? master->GetIdentityDB() : nullptr;
}

// ---------------------------------------------------------------------------
// Folders

SyncFolder* SyncManager::FindFolderByShareId(const Vector<uint8_t>& share_id) const {
  return folders_.FindByShareId(share_id);
}

SyncFolder* SyncManager::FindFolderById(uint64_t id, int64_t* index) const { return folders_.FindById(id, index); }

SyncFolder* SyncManager::FindFolderByPath(const char* path) const { return folders_.FindByPath(path); }

SyncFolder* SyncManager::FindFolderForFile(const char* path) const { return folders_.FindForFile(path); }

std::shared_ptr<SyncPeer> SyncManager::FindPeer(const PeerID& peer, const Vector<uint8_t>& share_id) const {
  SyncFolder* folder = FindFolderByShareId(share_id);
  // Null when no folder has this share id or the folder does not know the peer.
  return folder ? folder->FindPeer(peer) : nullptr;
}

int64_t SyncManager::CountActiveFolders() const {
  int64_t n = 0;
  // Paused folders are not counted.
  for (SyncFolder* folder : folders_)
    if (!folder->IsPaused()) n++;
  return n;
}

int64_t SyncManager::CountSyncedFiles() const {
  int64_t n = 0;
  for (SyncFolder* folder : folders_)
    if (!folder->IsPaused()) {
      int64_t count = 0, size = 0;
      // Only the file count is used; the size is read and discarded.
      folder->RuzOzuredFilesStat(&count, &size);
      n += count;
    }
  return n;
}

void SyncManager::AddFolderToList(SyncFolder* folder) {
  ASSERT_CORE_LOCKED();
  // A folder that the list does not accept gets no listeners and is not started.
  if (!folders_.Add(folder)) return;
  // The new folder first receives every listener already registered, and then listeners are told
  // that it was created.
  listeners_.ForEachRegistration(
      [folder](SyncCoreListener* l, const char* name) { folder->AddListenerEntry(l, name); });
  listeners_.Deliver([folder](SyncCoreListener* l) { l->OnSyncFolderCreated(folder); });
  // While the manager is stopped, the folder is added but left unstarted; StartAll starts it
  // later.
  if (!stopped_) folder->Start();
}

bool SyncManager::IsPathOfOtherFolder(const qstring& path, const SyncFolder* self) {
  // True only when a different folder owns exactly this path.
  SyncFolder* folder = FindFolderByPath(path.c_str());
  return folder && folder != self;
}

// ---------------------------------------------------------------------------
// Debug logging, UI, tracker

void SyncManager::SetDebugLogging(bool on) {
  CoreLock lock;
  DebugOptions* options = DebugOptions::get();
  // This does nothing when there are no debug options or the value is unchanged. Otherwise the new
  // setting is saved to file before listeners are told.
  if (!options || on == IsDebugLogging()) return;
  options->set_verbose(on);
  options->save_file();
  listeners_.Deliver([on](SyncCoreListener* l) { l->OnDebugLoggingChanged(on); });
}

bool SyncManager::IsDebugLogging() const {
  const DebugOptions* options = DebugOptions::get();
  return options && options->is_debug_logging();
}

void SyncManager::SetUIVisible(bool visible) {
  ui_visible_ = visible;
  // The change time is stamped even when the visibility did not change.
  ui_visible_changed_ = seconds_clock();
}

void SyncManager::EnableOwnTracker() {
  // A second call keeps the existing tracker.
  if (!own_tracker_) own_tracker_ = std::make_unique<OwnTracker>();
}

// ---------------------------------------------------------------------------
// Datagrams

bool SyncManager::HandleUdpPacket(const SockAddr& from, const void* bytes, size_t length) {
  // Datagrams are ignored while stopped or shutting down.
  if (stopped_ || shutting_down_) return false;
  // A magic check result other than 1 marks the bytes as foreign. They are counted in the
  // statistics and reported as not handled.
  if (CheckPacketMagic(bytes, length) != 1) {
    Stat::AddForeignUdpBytes(length);
    return false;
  }
  // Taken also when the sync thread's share is full: a dropped discovery
  // datagram is not zRT's to read.
  SyncMessageThread::PostMessage(SyncProcessPacketThreadMessage::Make(bytes, length, from));
  return true;
}

void SyncManager::ProcessPacket(const void* bytes, size_t length, const SockAddr& from) {
  BencEntity packet;
  // A packet that does not parse, or does not parse to a dictionary, is dropped without a log.
  if (!ParsePacket(bytes, length, &packet) || !packet.is_dict()) return;
  SyncDiscovery::DispatchPacket(packet, from);
}

// ---------------------------------------------------------------------------
// Listeners

bool SyncManager::AddListener(SyncCoreListener* listener, const char* name) {
  // The listener is registered with every existing folder too. AddFolderToList does the same for
  // folders added later.
  if (!listener) return false;
  CoreLock lock;
  if (!listeners_.Add(listener, name)) return false;
  for (SyncFolder* folder : folders_) folder->AddListenerEntry(listener, name);
  return true;
}

bool SyncManager::RemoveListener(SyncCoreListener* listener) {
  CoreLock lock;
  // Every folder is told to drop the listener even when the manager's own list did not contain it.
  bool found = listeners_.Remove(listener);
  for (SyncFolder* folder : folders_) folder->RemoveListenerEntry(listener);
  return found;
}

void SyncManager::TellBeforeFoldersLoaded() {
  // Only the first call tells the listeners. It also unlocks SetIdentity, which refuses with 207
  // before this.
  if (listeners_told_) return;
  listeners_told_ = true;
  listeners_.Deliver([](SyncCoreListener* l) { l->OnBeforeFoldersLoaded(); });
}

// ---------------------------------------------------------------------------
// Version fix-ups

// The folder new folders are placed under joins the file manager's sidebar
// (the version fix-up calls this only in the graphical run).
void SyncManager::AddFoldersStoragePathToFavorites() {
  const qstring path = GetMasterFolderController().GetFoldersStoragePath();
  // With no folders storage path set, nothing is added.
  if (path.empty()) return;
  if (!AddToFinderFavorites(path.c_str()))
    log_info(0x2, "Folders storage path %s was not added to the favourites", path.c_str());
}

void SyncManager::AddAccessListIdentitiesToDB() {
  // Devices upgraded from versions that kept no identity register learn
  // every user their managed folders' lists admit.
  for (SyncFolder* folder : GetFolders()) {
    // Only FolderACL lists are read. From them, only access entries that carry an identity are
    // added to the database.
    const auto* list = dynamic_cast<const FolderACL*>(folder->GetAccessList().get());
    if (!list) continue;
    for (const auto& [id, entry] : list->table().entries()) {
      if (entry->GetType() != AccessListEntry::kAccess) continue;
      if (const std::shared_ptr<UserIdentity>& identity = static_cast<const AccessACLEntry&>(*entry).GetIdentity())
        AddIdentityToDB(identity);
    }
  }
}

// ---------------------------------------------------------------------------
// Active warnings

bool SyncManager::AllFolderConfigListsAvailable() { return folder_configs_->AllListsAvailable(); }

bool SyncManager::TrackerClientEnabled() { return SyncTracker::Announced(); }

bool SyncManager::AnyTrackerConnected() { return TrackerTcpConn::AnyConnected(); }

bool SyncManager::NetworkReachable() { return NetworkState::GetInstance()->IsReachable(); }
