// The shell's desktop notifications (see MacNotifications.h).
#include "shell/MacNotifications.h"

#include "EventNotifications/SyncNotification.h"
#include "foundation/Random.h"
#include "foundation/qvlog.h"

namespace {
constexpr uint32_t kLogNotify = 0x2;
}

MacNotifications::MacNotifications() {
  // Ids of an earlier run must not name this run's notifications: they start
  // at a random point (kept below 2^62, so they never wrap).
  uint64_t start = 0;
  if (random_bytes(&start, sizeof(start)) != sizeof(start)) start = 0;
  next_id_ = (start >> 2) | 1;
}

MacNotifications& MacNotifications::sharedInstance() {
  static MacNotifications* instance = new MacNotifications();
  return *instance;
}

void MacNotifications::SetPresenter(NotificationPresenter* presenter) {
  std::lock_guard<std::mutex> lock(mutex_);
  presenter_ = presenter;
}

uint64_t MacNotifications::ShowNotificatin(std::shared_ptr<SyncNotification> notification) {
  if (!notification) return 0;
  uint64_t id = 0;
  NotificationPresenter* presenter = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    presenter = presenter_;
    if (!presenter) {
      log_debug(kLogNotify, "Notification \"%s\" not shown: no desktop notifications in this run",
                notification->category().c_str());
      return 0;
    }
    id = next_id_++;
    kept_[id] = notification;
    order_.push_back(id);
    // The oldest go first; a closed one's id may still wait in the order.
    while (kept_.size() > kMaxKept && !order_.empty()) {
      kept_.erase(order_.front());
      order_.pop_front();
    }
    if (order_.size() > 4 * kMaxKept) {
      std::deque<uint64_t> live;
      for (uint64_t k : order_)
        if (kept_.count(k)) live.push_back(k);
      order_.swap(live);
    }
  }
  // Outside the lock: a presenter may answer at once (tests do).
  presenter->Show(id, notification->title(), notification->text(), notification->category());
  return id;
}

bool MacNotifications::OnClicked(uint64_t id) {
  std::shared_ptr<SyncNotification> notification;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kept_.find(id);
    if (it == kept_.end()) {
      log_info(kLogNotify, "A click on a notification that is no longer shown does nothing");
      return false;
    }
    notification = it->second;
  }
  // The action may show further notifications.
  notification->Perform();
  return true;
}

void MacNotifications::OnClosed(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.erase(id);
}

void MacNotifications::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
  order_.clear();
}

size_t MacNotifications::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}
