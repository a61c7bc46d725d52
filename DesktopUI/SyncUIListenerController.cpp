// The UI-listener registry: double registration, the fan-out of the UI
// operations, and the per-folder activity that the seconds tick turns into
// syncing signals and transfer progress.
#include "DesktopUI/SyncUIListenerController.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "DesktopUI/SyncUserNotifications.h"
#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// Seconds without a further local change after which a burst counts as
// finished, and the idle ticks at which a finished burst shows as syncing.
constexpr int64_t kLocalSettleSeconds = 2;
constexpr int32_t kIdleTicksSyncing = 4;

enum TransferState : int32_t { kNone = 0, kStarted = 1, kInProgress = 2, kFinished = 3 };

int64_t SecondsLeft(int64_t left, int64_t speed) {
  if (speed <= 0 || left <= 0) return 0;
  return left / speed;
}

}  // namespace

// One direction of a transfer (a folder's, or one peer's within it), from
// its start (something to move, or bytes moving) to its end (nothing to move
// and no bytes moved in a tick). The peers' estimate of what is left is
// recounted only now and then (a file's pieces count once the file is
// whole), so the bytes moved since the start count as done too. The share
// done never drops within one transfer, and it reads 100 only once the
// transfer has ended.
struct SyncUIListenerController::TransferProgress {
  int64_t estimate = 0;  // the peers' estimate at the last tick
  int64_t total = 0;     // bytes to move in this transfer, as known
  int64_t done = 0;      // bytes moved in this transfer
  bool running = false;
  int32_t state = kNone;  // as of the last tick
  int32_t percent = 100;

  // Bytes still to move, as far as the two sources tell.
  int64_t Left() const { return std::clamp<int64_t>(std::min(estimate, total - done), 0, total); }

  // `moved`: the bytes moved since the last tick.
  void Advance(int64_t now_estimate, int64_t moved) {
    state = kNone;
    if (now_estimate <= 0 && moved == 0) {
      *this = TransferProgress{.state = running ? kFinished : kNone};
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

// A peer's rates: the bytes its counters moved over the last few ticks,
// divided by the time those ticks spanned; 0 when the last tick moved
// nothing that way, so a peer shown moving nothing shows no rate either.
struct SyncUIListenerController::RateWindow {
  static constexpr size_t kTicks = 5;
  struct Reading {
    uint64_t ms;
    uint64_t received;
    uint64_t sent;
  };
  std::deque<Reading> readings;
  int64_t down = 0;
  int64_t up = 0;

  void Add(uint64_t ms, uint64_t received, uint64_t sent) {
    // Counters that went back belong to a new peer record: start over.
    if (!readings.empty() && (received < readings.back().received || sent < readings.back().sent)) readings.clear();
    const bool received_now = !readings.empty() && received != readings.back().received;
    const bool sent_now = !readings.empty() && sent != readings.back().sent;
    readings.push_back({ms, received, sent});
    while (readings.size() > kTicks + 1) readings.pop_front();
    const Reading& first = readings.front();
    const uint64_t span = ms - first.ms;
    down = span && received_now ? static_cast<int64_t>((received - first.received) * 1000 / span) : 0;
    up = span && sent_now ? static_cast<int64_t>((sent - first.sent) * 1000 / span) : 0;
  }
};

// One peer of a folder: both directions of its transfer with it, measured
// on the bytes the peer's own counters moved.
struct SyncUIListenerController::PeerActivity {
  PeerID id;
  TransferProgress down;
  TransferProgress up;
  uint64_t received = 0;  // the peer's counters at the last tick
  uint64_t sent = 0;
  bool counting = false;  // the counters have been read once
  RateWindow rates;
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
  // In the folder's peer order; the folder's rates are their sums.
  std::vector<PeerActivity> peers;
  int64_t down_speed = 0;
  int64_t up_speed = 0;
};

const PeerProgress* FolderProgress::FindPeer(const PeerID& id) const {
  for (const PeerProgress& p : peers)
    if (p.id == id) return &p;
  return nullptr;
}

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
  p.down_percent = a->down.percent;
  p.up_percent = a->up.percent;
  p.down_left = a->down.Left();
  p.up_left = a->up.Left();
  p.down_speed = a->down_speed;
  p.up_speed = a->up_speed;
  p.down_seconds_left = SecondsLeft(p.down_left, p.down_speed);
  p.up_seconds_left = SecondsLeft(p.up_left, p.up_speed);
  p.down_state = a->down.state;
  p.up_state = a->up.state;
  for (const PeerActivity& peer : a->peers) {
    PeerProgress& q = p.peers.emplace_back();
    q.id = peer.id;
    q.down_percent = peer.down.percent;
    q.up_percent = peer.up.percent;
    q.down_left = peer.down.Left();
    q.up_left = peer.up.Left();
    q.down_speed = peer.rates.down;
    q.up_speed = peer.rates.up;
    q.down_seconds_left = SecondsLeft(q.down_left, q.down_speed);
    q.up_seconds_left = SecondsLeft(q.up_left, q.up_speed);
  }
  return p;
}

PeerProgress SyncUIListenerController::GetPeerProgress(const SyncFolder* folder, const PeerID& peer) {
  FolderProgress progress = GetFolderProgress(folder);
  if (const PeerProgress* found = progress.FindPeer(peer)) return *found;
  PeerProgress none;
  none.id = peer;
  return none;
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
  // Each peer's estimates count while transfers are active and the peer is
  // online; the bytes moved are its own counters'. The folder's figures are
  // the sums of the same readings.
  const bool active = TransferActive();
  const uint64_t now_ms = get_milliseconds();
  int64_t down = 0;
  int64_t up = 0;
  int64_t received = 0;
  int64_t sent = 0;
  bool transferring = false;
  {
    CoreLock lock;
    std::vector<std::shared_ptr<SyncPeer>> peers = folder->GetPeers();
    std::vector<PeerActivity> followed;
    followed.reserve(peers.size());
    for (const auto& peer : peers) {
      PeerActivity p;
      auto known = std::find_if(activity.peers.begin(), activity.peers.end(),
                                [&](const PeerActivity& a) { return a.id == peer->GetId(); });
      if (known != activity.peers.end()) p = std::move(*known);
      p.id = peer->GetId();
      uint64_t peer_received = 0;
      uint64_t peer_sent = 0;
      {
        // The peer wire counts on the network thread.
        NetworkLock network;
        peer_received = static_cast<uint64_t>(peer->rate().GetTotalReceived());
        peer_sent = static_cast<uint64_t>(peer->rate().GetTotalSent());
      }
      const bool counted = p.counting && peer_received >= p.received && peer_sent >= p.sent;
      const int64_t peer_down = counted ? static_cast<int64_t>(peer_received - p.received) : 0;
      const int64_t peer_up = counted ? static_cast<int64_t>(peer_sent - p.sent) : 0;
      p.received = peer_received;
      p.sent = peer_sent;
      p.counting = true;
      const bool counts = active && peer->HasAddress();
      const int64_t down_estimate = counts ? std::max<int64_t>(peer->down_estimate, 0) : 0;
      const int64_t up_estimate = counts ? std::max<int64_t>(peer->up_estimate, 0) : 0;
      if (counts && (peer->down_estimate != 0 || peer->up_estimate != 0)) transferring = true;
      p.down.Advance(down_estimate, peer_down);
      p.up.Advance(up_estimate, peer_up);
      p.rates.Add(now_ms, peer_received, peer_sent);
      down += down_estimate;
      up += up_estimate;
      received += peer_down;
      sent += peer_up;
      followed.push_back(std::move(p));
    }
    activity.peers = std::move(followed);
  }
  activity.down.Advance(down, received);
  activity.up.Advance(up, sent);
  activity.down_speed = 0;
  activity.up_speed = 0;
  for (const PeerActivity& p : activity.peers) {
    activity.down_speed += p.rates.down;
    activity.up_speed += p.rates.up;
  }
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
