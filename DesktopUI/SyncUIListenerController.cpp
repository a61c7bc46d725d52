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

// One direction's bookkeeping of a tick: the bytes to move now against those
// of the last tick.
void Advance(int64_t now_left, int64_t* left, int64_t* total, int32_t* state) {
  if (now_left > *left) {
    if (*total == 0) *state = kStarted;
    *total += now_left - *left;
  }
  if (now_left > 0) {
    if (*total != 0 && *state == kNone) *state = kInProgress;
  } else {
    if (*total != 0) *state = kFinished;
    *total = 0;
  }
  *left = now_left;
}

int32_t Percent(int64_t left, int64_t total) {
  if (total <= 0) return 100;
  return static_cast<int32_t>(100 - std::clamp<int64_t>(left, 0, total) * 100 / total);
}

int64_t SecondsLeft(int64_t left, uint64_t speed) {
  if (speed == 0 || left <= 0) return 0;
  return left / static_cast<int64_t>(speed);
}

}  // namespace

struct SyncUIListenerController::FolderActivity {
  explicit FolderActivity(SyncFolder* f) : folder(f) {}
  SyncFolder* folder;
  int32_t local_changes = 0;
  int32_t remote_changes = 0;
  bool busy_seen = false;
  int64_t last_local_change = 0;
  bool syncing = false;
  int32_t down_state = kNone;
  int32_t up_state = kNone;
  int32_t idle_ticks = 0;  // 0: not counting
  int64_t down_total = 0;
  int64_t up_total = 0;
  int64_t down_left = 0;
  int64_t up_left = 0;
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
  p.down_percent = Percent(a->down_left, a->down_total);
  p.up_percent = Percent(a->up_left, a->up_total);
  p.down_seconds_left = SecondsLeft(a->down_left, stats.download_speed);
  p.up_seconds_left = SecondsLeft(a->up_left, stats.upload_speed);
  p.down_state = a->down_state;
  p.up_state = a->up_state;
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
  activity.down_state = kNone;
  activity.up_state = kNone;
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
  Advance(down, &activity.down_left, &activity.down_total, &activity.down_state);
  Advance(up, &activity.up_left, &activity.up_total, &activity.up_state);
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
