// The core's desktop notifications as the shell shows them. Every shown
// notification is kept under an id of its own, never handed out twice in a
// process, until the desktop closes it or newer ones push it out (at most
// kMaxKept are kept); a click runs the notification's action only while its
// id is kept, so a click on a closed, pushed-out or unknown notification
// (one of an earlier run among them) does nothing. The desktop's side is a
// presenter: libnotify in the graphical run, a recording one in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class SyncNotification;

class NotificationPresenter {
 public:
  virtual ~NotificationPresenter() = default;
  // Shows the texts under the id; called on any thread, shows on the main
  // thread without making the caller wait. A click comes back through
  // MacNotifications::OnClicked and a closing through OnClosed, on the main
  // thread.
  virtual void Show(uint64_t id, const std::string& title, const std::string& text, const std::string& category) = 0;
};

class MacNotifications {
 public:
  static constexpr size_t kMaxKept = 101;

  MacNotifications();
  // The process's instance (the one the core's listener shows through).
  static MacNotifications& sharedInstance();

  // Not owned; null: notifications are logged and dropped. Set it before
  // the first notification and clear it before the presenter goes.
  void SetPresenter(NotificationPresenter* presenter);

  // Keeps the notification and shows it (any thread); its id, 0 when there
  // is nothing to show it with.
  uint64_t ShowNotificatin(std::shared_ptr<SyncNotification> notification);
  // A click (main thread): runs the action of a kept notification; false,
  // and nothing done, for an id not kept.
  bool OnClicked(uint64_t id);
  // The desktop closed the notification: its id is forgotten.
  void OnClosed(uint64_t id);
  // Forgets every notification (shutdown).
  void Clear();

  size_t kept() const;

 private:
  mutable std::mutex mutex_;
  NotificationPresenter* presenter_ = nullptr;
  uint64_t next_id_;
  std::map<uint64_t, std::shared_ptr<SyncNotification>> kept_;
  std::deque<uint64_t> order_;  // oldest first; may hold ids already closed
};
