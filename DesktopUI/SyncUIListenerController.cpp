// The UI-listener registry: double registration, the fan-out of the UI
// operations, and the per-folder activity that the seconds tick turns into
// syncing signals and transfer progress.
#include "DesktopUI/SyncUIListenerController.h"

#include <algorithm>
#include <cstring>

#include "DesktopUI/SyncUserNotifications.h"
#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// Seconds without a further local change after which a burst counts as
// finished, and the idle ticks at which a finished burst shows as syncing.
constexpr int64_t kLocalSettleSeconds = 2;
constexpr int32_t kIdleTicksSyncing = 4;

enum TransferState : int32_t { kNone = 0, kStarted = 1, kInProgress = 2, kFinished = 3 };

int64_t SecondsLeft(int64_t left, uint64_t speed) {
  if (speed == 0 || left <= 0) return 0;
  return left / static_cast<int64_t>(speed);
}

}  // namespace

// One direction of a folder's transfer, from its start (something to move,
// or bytes moving) to its end (nothing to move and no bytes moved in a
// tick). The peers' estimate of what is left is recounted only now and then
// (a file's pieces count once the file is whole), so the bytes moved since
// the start count as done too. The share done never drops within one
// transfer, and it reads 100 only once the transfer has ended.
struct SyncUIListenerController::TransferProgress {
  int64_t estimate = 0;   // the peers' estimate at the last tick
  int64_t total = 0;      // bytes to move in this transfer, as known
  int64_t done = 0;       // bytes moved in this transfer
  uint64_t counted = 0;   // the folder's moved-bytes counter at the last tick
  bool counting = false;  // `counted` has been read once
  bool running = false;
  int32_t state = kNone;  // as of the last tick
  int32_t percent = 100;

  // Bytes still to move, as far as the two sources tell.
  int64_t Left() const { return std::clamp<int64_t>(std::min(estimate, total - done), 0, total); }

  void Advance(int64_t now_estimate, uint64_t moved_counter) {
    const int64_t moved = counting && moved_counter >= counted ? static_cast<int64_t>(moved_counter - counted) : 0;
    counted = moved_counter;
    counting = true;
    state = kNone;
    if (now_estimate <= 0 && moved == 0) {
      const int32_t ended = running ? kFinished : kNone;
      *this = TransferProgress{.counted = counted, .counting = true, .state = ended};
      return;
    }
    state = running ? kInProgress : kStarted;
    if (!running) percent = 0;
    running = true;
    // Bytes moved before any estimate was known belong to the total too.
    if (now_estimate > estimate) total += now_estimate - estimate + (total == 0 ? done : 0);
    estimate = std::max<int64_t>(now_estimate, 0);
    done += moved;
    if (total > 0) percent = std::max(percent, static_cast<int32_t>(100 - Left() * 100 / total));
    percent = std::min(percent, 99);
  }
};

struct SyncUIListenerController::FolderActivity {
  explicit FolderActivity(SyncFolder* f) : folder(f) {}
  SyncFolder* folder;
  int32_t local_changes = 0;
  int32_t remote_changes = 0;
  bool busy_seen = false;
  int64_t last_local_change = 0;
  bool syncing = false;
  int32_t idle_ticks = 0;  // 0: not counting
  TransferProgress down;
  TransferProgress up;
};

SyncUIListenerController* SyncUIListenerController::GetInstance() {
  static SyncUIListenerController* instance = [] {
    auto* made = new SyncUIListenerController(SyncManager::Instance());
    made->over_process_manager_ = true;
    return made;
  }();
  return instance;
}

SyncUIListenerController::SyncUIListenerController(SyncManager* manager) : manager_(manager) {
  if (!manager_) return;
  CoreLock lock;
  manager_->AddListener(this, "SyncUIListenerController");
  // Made after the folders were (on first use): follow them from now on.
  for (SyncFolder* folder : manager_->GetFolders()) ActivityOf(folder);
  RecomputeAllPaused();
}

SyncUIListenerController::~SyncUIListenerController() {
  // Its registrations are taken back while both lists still stand.
  user_notifications_.reset();
  if (manager_) manager_->RemoveListener(this);
}

void SyncUIListenerController::EnableUserNotifications(bool on) {
  CoreLock lock;
  if (on == UserNotificationsEnabled()) return;
  if (on)
    user_notifications_ = std::make_unique<SyncUserNotifications>(this, manager_);
  else
    user_notifications_.reset();
}

// Every way the setting changes (the preferences, the API's client settings,
// the generic settings methods) ends here.
void SyncUIListenerController::OnSettingsLoaded() { EnableUserNotifications(g_settings.notify_complete); }

bool SyncUIListenerController::AddListener(SyncUIListener* listener, const char* name) {
  if (!listener) return false;
  CoreLock lock;
  if (!listeners_.Add(listener, name)) return false;
  return manager_ ? manager_->AddListener(listener, name) : true;
}

bool SyncUIListenerController::RemoveListener(SyncUIListener* listener) {
  CoreLock lock;
  bool found = listeners_.Remove(listener);
  // A listener taken off after the core's shutdown has no manager to leave.
  bool gone = over_process_manager_ && SyncManager::ExistingInstance() != manager_;
  bool core = manager_ && !gone ? manager_->RemoveListener(listener) : true;
  return found && core;
}

SyncUIListener* SyncUIListenerController::FindListener(const char* name) const {
  SyncUIListener* found = nullptr;
  listeners_.ForEachRegistration([&](SyncUIListener* listener, const char* registered) {
    if (!found && name && strcmp(registered, name) == 0) found = listener;
  });
  return found;
}

bool SyncUIListenerController::TransferActive() const { return manager_ && manager_->IsActive(); }

bool SyncUIListenerController::IsPaused() const {
  if (!activities_.empty()) return all_paused_;
  return manager_ && manager_->IsPaused();
}

FolderProgress SyncUIListenerController::GetFolderProgress(const SyncFolder* folder) {
  CoreLock lock;
  FolderProgress p;
  const FolderActivity* a = FindActivity(folder);
  if (!a) return p;
  const SyncFolder::Statistics& stats = a->folder->GetStatistics();
  p.down_percent = a->down.percent;
  p.up_percent = a->up.percent;
  p.down_seconds_left = SecondsLeft(a->down.Left(), stats.download_speed);
  p.up_seconds_left = SecondsLeft(a->up.Left(), stats.upload_speed);
  p.down_state = a->down.state;
  p.up_state = a->up.state;
  return p;
}

void SyncUIListenerController::OnShowNotification(const std::shared_ptr<SyncNotification>& notification) {
  FanOut([&](SyncUIListener* l) { l->OnShowNotification(notification); });
}

void SyncUIListenerController::OnShowAlert(const qstring& title, const qstring& text) {
  FanOut([&](SyncUIListener* l) { l->OnShowAlert(title, text); });
}

// ---------------------------------------------------------------------------
// Folder activity

SyncUIListenerController::FolderActivity* SyncUIListenerController::FindActivity(const SyncFolder* folder) const {
  for (const auto& a : activities_)
    if (a->folder == folder) return a.get();
  return nullptr;
}

SyncUIListenerController::FolderActivity* SyncUIListenerController::ActivityOf(SyncFolder* folder) {
  if (!folder || folder->IsServiceFolder()) return nullptr;
  if (FolderActivity* a = FindActivity(folder)) return a;
  activities_.push_back(std::make_unique<FolderActivity>(folder));
  return activities_.back().get();
}

void SyncUIListenerController::RecomputeAllPaused() {
  if (!manager_) return;
  bool any = false;
  for (SyncFolder* f : manager_->GetFolders()) {
    if (f->IsServiceFolder()) continue;
    if (!f->GetState().IsPaused()) {
      all_paused_ = false;
      return;
    }
    any = true;
  }
  all_paused_ = any || manager_->IsPaused();
}

void SyncUIListenerController::OnSyncFolderCreated(SyncFolder* folder) {
  ActivityOf(folder);
  RecomputeAllPaused();
}

void SyncUIListenerController::OnSyncFolderAdded(SyncFolder*) { RecomputeAllPaused(); }
void SyncUIListenerController::OnSyncFolderRemoved(SyncFolder*, bool) { RecomputeAllPaused(); }
void SyncUIListenerController::OnSyncFolderPaused(SyncFolder*) { RecomputeAllPaused(); }
void SyncUIListenerController::OnSyncFolderResumed(SyncFolder*) { RecomputeAllPaused(); }

void SyncUIListenerController::OnSyncFolderDestroyed(SyncFolder* folder) {
  for (auto it = activities_.begin(); it != activities_.end(); ++it) {
    if ((*it)->folder != folder) continue;
    activities_.erase(it);
    return;
  }
  if (!manager_ || !manager_->IsShuttingDown()) RecomputeAllPaused();
}

void SyncUIListenerController::LocalChange(SyncFolder* folder) {
  FolderActivity* a = ActivityOf(folder);
  if (!a) return;
  a->local_changes++;
  a->last_local_change = seconds_clock();
}

void SyncUIListenerController::RemoteChange(SyncFolder* folder) {
  if (FolderActivity* a = ActivityOf(folder)) a->remote_changes++;
}

void SyncUIListenerController::OnLocalFileAdded(const char*, SyncFolder* folder) { LocalChange(folder); }
void SyncUIListenerController::OnLocalFileRemoved(const char*, SyncFolder* folder) { LocalChange(folder); }
void SyncUIListenerController::OnLocalFileChanged(const char*, SyncFolder* folder) { LocalChange(folder); }
void SyncUIListenerController::OnRemoteFileAdded(SyncFileEntry*, SyncFolder* folder, const PeerID&) {
  RemoteChange(folder);
}
void SyncUIListenerController::OnRemoteFileRemoved(SyncFileEntry*, SyncFolder* folder, const PeerID&) {
  RemoteChange(folder);
}
void SyncUIListenerController::OnRemoteFileChanged(SyncFileEntry*, SyncFolder* folder, const PeerID&) {
  RemoteChange(folder);
}

void SyncUIListenerController::OnSyncFolderBusyBegin(SyncFolder* folder) {
  if (FolderActivity* a = ActivityOf(folder)) a->busy_seen = true;
}

void SyncUIListenerController::OnSyncFolderBusyEnd(SyncFolder* folder) {
  FolderActivity* a = ActivityOf(folder);
  if (!a || a->remote_changes <= 0) return;
  FanOut([&](SyncUIListener* l) { l->OnFolderActivityFinished(folder, true); });
  // The fan-out may have ended the folder's activity.
  if ((a = FindActivity(folder))) {
    a->remote_changes = 0;
    a->idle_ticks = 1;
  }
}

// ---------------------------------------------------------------------------
// The seconds tick

void SyncUIListenerController::OnSecondsTick(int64_t now) {
  if (g_settings.notify_complete != UserNotificationsEnabled()) EnableUserNotifications(g_settings.notify_complete);
  // Listeners called below may end folders: walk by index over what is left.
  for (size_t i = 0; i < activities_.size(); i++) {
    SyncFolder* folder = activities_[i]->folder;
    Tick(*activities_[i], now);
    if (i < activities_.size() && activities_[i]->folder != folder) i--;
  }
}

void SyncUIListenerController::Tick(FolderActivity& activity, int64_t now) {
  SyncFolder* folder = activity.folder;
  // The core raises no local busy periods: local bursts settle by time.
  if (activity.local_changes > 0 && now - activity.last_local_change >= kLocalSettleSeconds) {
    activity.local_changes = 0;
    activity.idle_ticks = 1;
    FanOut([&](SyncUIListener* l) { l->OnFolderActivityFinished(folder, false); });
    if (!FindActivity(folder)) return;
  }
  int64_t down = 0;
  int64_t up = 0;
  bool transferring = false;
  if (TransferActive()) {
    CoreLock lock;
    std::vector<std::shared_ptr<SyncPeer>> peers = folder->GetPeers();
    for (const auto& peer : peers) {
      if (!peer->HasAddress()) continue;
      down += std::max<int64_t>(peer->down_estimate, 0);
      up += std::max<int64_t>(peer->up_estimate, 0);
      if (peer->down_estimate != 0 || peer->up_estimate != 0) transferring = true;
    }
  }
  const SyncFolder::Statistics& stats = folder->GetStatistics();
  activity.down.Advance(down, stats.bytes_received);
  activity.up.Advance(up, stats.bytes_sent);
  // Bytes still moving while the estimate reads nothing are a transfer too.
  if (activity.down.running || activity.up.running) transferring = true;
  if (activity.idle_ticks > 0) activity.idle_ticks++;
  bool syncing_now = transferring || activity.idle_ticks == kIdleTicksSyncing;
  if (syncing_now == activity.syncing) return;
  activity.syncing = syncing_now;
  if (syncing_now) {
    activity.idle_ticks = 0;
    FanOut([&](SyncUIListener* l) { l->OnFolderStartSyncing(folder); });
  } else {
    FanOut([&](SyncUIListener* l) { l->OnFolderStopSyncing(folder); });
  }
}
