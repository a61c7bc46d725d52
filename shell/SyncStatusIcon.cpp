// The tray icon's model (see SyncStatusIcon.h).
#include "shell/SyncStatusIcon.h"

#include <cstring>

#include "shell/TrayCore.h"

namespace {

// The centre's names, grouped by what the icon does on them.
const char* const kStartNames[] = {"QVSyncOnFolderStartSyncing"};
// Both the pause and the resume groups re-read AllFoldersPaused, so the pause variant appears only
// once every folder is paused, while any pause name also stops the turn.
const char* const kPauseNames[] = {"QVSyncOnSyncPaused", "QVSyncOnSyncFolderPaused"};
const char* const kResumeNames[] = {"QVSyncOnSyncResumed", "QVSyncOnSyncFolderResumed"};
const char* const kBadgeNames[] = {"QVSyncOnRequestStateChanged", "QVSyncOnNotificationChanged",
                                   "QVSyncOnNewAccessRequest", "QVSyncOnConfigLoaded"};

// N is taken from the array's size, so these group arrays need no terminator, unlike
// kObservedNames.
template <size_t N>
bool is_one_of(const std::string& name, const char* const (&names)[N]) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

// This list is the four groups above combined and ended by nullptr, and the header says the icon
// follows it; a name added to a group belongs here too.
const char* const SyncStatusIcon::kObservedNames[] = {"QVSyncOnFolderStartSyncing",  "QVSyncOnSyncPaused",
                                                      "QVSyncOnSyncFolderPaused",    "QVSyncOnSyncResumed",
                                                      "QVSyncOnSyncFolderResumed",   "QVSyncOnRequestStateChanged",
                                                      "QVSyncOnNotificationChanged", "QVSyncOnNewAccessRequest",
                                                      "QVSyncOnConfigLoaded",        nullptr};

// The pause state and badge are read before the first Show, so the view starts with the core's
// current look; rotating_ is false, so no timer is started here.
SyncStatusIcon::SyncStatusIcon(TrayCore& core, StatusIconView& view) : core_(core), view_(view) {
  paused_ = core_.AllFoldersPaused();
  badge_ = core_.BadgeCount();
  Show();
}

SyncStatusIcon::~SyncStatusIcon() {
  if (rotating_) {
    view_.RunFrameTimer(false, 0);
    view_.HoldAwake(false);
  }
}

// Dark, not paused, frame 3 and badge 12 give "qvsync-tray-dark-sync-3", "qvsync-tray-dark-badge",
// "9+" and kAttention; when paused, the frame is ignored and the icon is "qvsync-tray-dark-pause".
StatusIconLook SyncStatusIcon::LookFor(bool dark, bool paused, int frame, int64_t badge) {
  std::string base = dark ? "qvsync-tray-dark" : "qvsync-tray";
  if (paused) base += "-pause";
  StatusIconLook look;
  look.icon = !paused && frame > 0 ? base + "-sync-" + std::to_string(frame) : base;
  look.attention_icon = base + "-badge";
  if (badge >= 10)
    look.label = "9+";
  else if (badge > 0)
    look.label = std::to_string(badge);
  look.status = badge > 0 ? TrayStatus::kAttention : TrayStatus::kActive;
  return look;
}

void SyncStatusIcon::OnNotification(const std::string& name) {
  if (is_one_of(name, kStartNames)) {
    // A start while every folder is paused is ignored; StartTurning returns early while already
    // turning, so repeated starts do not reset the frame.
    if (!core_.AllFoldersPaused()) StartTurning();
  } else if (is_one_of(name, kPauseNames)) {
    paused_ = core_.AllFoldersPaused();
    // StopTurning shows the look only when it was turning; the Show that follows covers the
    // changed pause state otherwise, and it does nothing when the look is unchanged.
    StopTurning();
    Show();
  } else if (is_one_of(name, kResumeNames)) {
    // The turning waits for the next start of syncing.
    paused_ = core_.AllFoldersPaused();
    Show();
  } else if (is_one_of(name, kBadgeNames)) {
    UpdateBadge();
  }
}

void SyncStatusIcon::SetDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  Show();
}

void SyncStatusIcon::OnFrame() {
  if (!rotating_) return;
  // With 8 frames the index runs from 1 to 7 and then wraps to 0; the core is asked only at that
  // wrap, so a turn always ends on the rest icon.
  frame_ = (frame_ + 1) % kFrames;
  // At the end of a turn: another one while the core still syncs.
  if (frame_ == 0 && (!core_.IsSyncing() || core_.AllFoldersPaused())) {
    StopTurning();
    return;
  }
  Show();
}

void SyncStatusIcon::StartTurning() {
  if (rotating_) return;
  rotating_ = true;
  frame_ = 0;
  // 2000 ms over 8 frames gives one frame every 250 ms.
  view_.RunFrameTimer(true, kTurnMs / kFrames);
  view_.HoldAwake(true);
}

void SyncStatusIcon::StopTurning() {
  if (!rotating_) return;
  rotating_ = false;
  frame_ = 0;
  view_.RunFrameTimer(false, 0);
  view_.HoldAwake(false);
  Show();
}

void SyncStatusIcon::UpdateBadge() {
  badge_ = core_.BadgeCount();
  Show();
}

void SyncStatusIcon::Show() {
  StatusIconLook look = LookFor(dark_, paused_, frame_, badge_);
  // An unchanged look is not sent again, unless look_ still has its empty default icon; this makes
  // the constructor's first Show always reach the view.
  if (look == look_ && !look_.icon.empty()) return;
  look_ = look;
  view_.ShowLook(look_);
}
