// The click actions of desktop notifications (see SyncNotification.h).
#include "EventNotifications/SyncNotification.h"

#include <atomic>

#include "foundation/qvlog.h"
#include "platform/DesktopOpen.h"

namespace {

constexpr uint32_t kLogNotifications = 0x80000;

// The installed interface windows, null until one is installed. The pointer is atomic so a store
// on one thread and a load on another do not race.
std::atomic<NotificationWindows*> g_windows{nullptr};

}  // namespace

// Replaces any earlier installation; passing null makes later window clicks do nothing.
void SetNotificationWindows(NotificationWindows* windows) { g_windows.store(windows); }

SyncNotification::SyncNotification(const qstring& category, const qstring& title, const qstring& text,
                                   const qstring& argument, int32_t flag, std::weak_ptr<const void> folder)
    : category_(category),
      title_(title),
      text_(text),
      argument_(argument),
      flag_(flag),
      folder_(std::move(folder)),
      // An empty handle and one whose folder has gone both read as expired:
      // only the second must stop the click.
      names_folder_(folder_.owner_before(std::weak_ptr<const void>{}) ||
                    std::weak_ptr<const void>{}.owner_before(folder_)) {}

// The folder is checked at each click, not at construction. A notification whose folder has since
// gone logs and returns without running Act, while one that names no folder always runs it.
void SyncNotification::Perform() const {
  if (names_folder_ && folder_.expired()) {
    log_info(kLogNotifications, "Notification \"%s\": its folder has gone, the click does nothing", category_.c_str());
    return;
  }
  Act();
}

// Passes an empty argument and keeps the base class's empty Act, so a click has no effect beyond
// Perform's folder check.
SyncNotificationDoNothing::SyncNotificationDoNothing(const qstring& category, const qstring& title, const qstring& text,
                                                     int32_t flag, std::weak_ptr<const void> folder)
    : SyncNotification(category, title, text, qstring(), flag, std::move(folder)) {}

SyncNotificationOpenPath::SyncNotificationOpenPath(const qstring& category, const qstring& title, const qstring& text,
                                                   const qstring& path, int32_t flag, std::weak_ptr<const void> folder)
    : SyncNotification(category, title, text, path, flag, std::move(folder)) {}

void SyncNotificationOpenPath::Act() const {
  // The path is required; an empty one is caught only by the assertion.
  qv_assert(!argument().empty());
  // The file manager is shown only an existing absolute path.
  RevealInFileBrowser(argument());
}

SyncNotificationOpenUrl::SyncNotificationOpenUrl(const qstring& category, const qstring& title, const qstring& text,
                                                 const qstring& url, int32_t flag, std::weak_ptr<const void> folder)
    : SyncNotification(category, title, text, url, flag, std::move(folder)) {}

void SyncNotificationOpenUrl::Act() const {
  qv_assert(!argument().empty());
  // Links can come from a server or another device: only web and mail links
  // are handed to the desktop.
  if (!IsOpenableUrl(argument())) {
    log_info(kLogNotifications, "Notification \"%s\": not a web or mail link, not opened", category().c_str());
    return;
  }
  OpenUrl(argument());
}

SyncNotificationOpenMainWindow::SyncNotificationOpenMainWindow(const qstring& category, const qstring& title,
                                                               const qstring& text, const qstring& argument,
                                                               int32_t flag, std::weak_ptr<const void> folder)
    : SyncNotification(category, title, text, argument, flag, std::move(folder)) {}

void SyncNotificationOpenMainWindow::Act() const {
  // The windows are read at click time, so a notification made before the interface was installed
  // works once it is. With none installed the click does nothing.
  if (NotificationWindows* windows = g_windows.load()) windows->ShowMainWindow();
}

SyncNotificationOpenWindow::SyncNotificationOpenWindow(const qstring& category, const qstring& title,
                                                       const qstring& text, const qstring& window_id, int32_t flag,
                                                       std::weak_ptr<const void> folder)
    : SyncNotification(category, title, text, window_id, flag, std::move(folder)) {}

void SyncNotificationOpenWindow::Act() const {
  // An empty identifier opens nothing, even with windows installed.
  if (argument().empty()) return;
  if (NotificationWindows* windows = g_windows.load()) windows->OpenWindow(argument());
}
