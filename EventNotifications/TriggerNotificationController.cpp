// The usage tips (see TriggerNotificationController.h).
#include "EventNotifications/TriggerNotificationController.h"

#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/TipTable.h"
#include "EventNotifications/TriggerEventNotification.h"
#include "foundation/qvlog.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/settings.h"

namespace {

constexpr uint32_t kLogMask = 0x80000;

}  // namespace

bool TriggerNotificationController::IsTipPeriod() const {
  NotificationsHost& host = keeper_.host();
  // The time check runs first. For example, installed 31 days ago gives 2678400 seconds, above
  // 2592000, so there are no tips whatever the state.
  return NotificationsNow() - Settings::GetInstallTime() <= tips::kPeriod && host.IsStateLoaded() &&
         host.GetMasterFolder() != nullptr;
}

std::shared_ptr<TriggerEventNotification> TriggerNotificationController::FindTip(uint64_t tip_id) const {
  SyncMasterFolder* master = keeper_.host().GetMasterFolder();
  if (!master) return nullptr;
  for (const auto& n : master->GetNotifications()) {
    auto tip = std::dynamic_pointer_cast<TriggerEventNotification>(n);
    if (tip && tip->GetTriggerId() == tip_id) return tip;
  }
  return nullptr;
}

void TriggerNotificationController::CreateTip(uint64_t tip_id, int64_t base) {
  if (!tips::HasText(tip_id)) {
    log_info(kLogMask, "Trigger notifications: can't create notification with invalid id = %Lu", tip_id);
    // An id without text is a caller error: it is logged and asserted, and no tip is made.
    qv_assert(!"a tip without a text");
    return;
  }
  auto tip = std::make_shared<TriggerEventNotification>();
  if (base == 0) base = NotificationsNow();
  // For example, base 1000 gives start 605800 and exp 2593000.
  tip->SetTrigger(tip_id, base + tips::kStartDelay, base + tips::kPeriod);
  bool added = keeper_.AddNotification(tip);
  log_info(kLogMask, "Trigger notifications: create notification %Lu, added = %d", tip_id, added ? 1 : 0);
}

void TriggerNotificationController::MarkTipUsed(uint64_t tip_id, const char* where) {
  std::shared_ptr<TriggerEventNotification> tip = FindTip(tip_id);
  if (!tip) return;
  log_info(kLogMask, "Trigger notifications: %s: mark notification used %Lu", where, tip_id);
  tip->MarkUsed();
}

void TriggerNotificationController::OnSyncFolderAdded(SyncFolder* folder) {
  // Service folders neither create tips nor mark them used.
  if (!IsTipPeriod() || folder->IsServiceFolder()) return;
  // The selective sync tip is made only once. If a running folder already syncs selectively, the
  // tip is marked used at once, once for each such folder.
  if (!FindTip(tips::kSelectiveSync)) {
    CreateTip(tips::kSelectiveSync, 0);
    for (SyncFolder* f : keeper_.host().GetFolders())
      if (f->IsSelectiveSync()) MarkTipUsed(tips::kSelectiveSync, "OnSyncFolderAdded");
  }
  // Adding a folder is what the advanced guide suggests, so the guide is marked used if present.
  MarkTipUsed(tips::kAdvancedGuide, "OnSyncFolderAdded");
}

void TriggerNotificationController::OnSyncFolderRemoved(SyncFolder*, bool) {
  // Acts only in the first week after installation. When no user folders are left, the guide is
  // based on the install time, so it starts exactly one week after installation and expires 30
  // days after it. When folders remain, it is marked used.
  if (!IsTipPeriod() || NotificationsNow() - Settings::GetInstallTime() >= tips::kStartDelay) return;
  size_t count = 0;
  for (SyncFolder* f : keeper_.host().GetFolders())
    if (!f->IsServiceFolder()) count++;
  if (count == 0 && !FindTip(tips::kAdvancedGuide))
    CreateTip(tips::kAdvancedGuide, Settings::GetInstallTime());
  else if (count != 0)
    MarkTipUsed(tips::kAdvancedGuide, "OnSyncFolderRemoved");
}

void TriggerNotificationController::OnSyncFolderSelectiveSyncModeChanged(SyncFolder*, bool selective, bool) {
  // Only a switch to selective counts. A missing tip is logged, not created.
  if (!selective || !IsTipPeriod()) return;
  if (FindTip(tips::kSelectiveSync))
    MarkTipUsed(tips::kSelectiveSync, "OnSyncFolderSelectiveSyncModeChanged");
  else
    log_info(kLogMask, "Trigger notifications: selective sync changed: no notification id %d",
             static_cast<int>(tips::kSelectiveSync));
}
