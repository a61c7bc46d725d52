// The tray's view of the running process (see CoreTray.h).
#include "shell/CoreTray.h"

#include <strings.h>

#include "DesktopUI/SyncUIListenerController.h"
#include "EventNotifications/EventNotificationsController.h"
#include "core/ApplicationControl.h"
#include "core/SyncManager.h"
#include "desktop/DesktopUI.h"
#include "identity/AccessRequestController.h"
#include "platform/DesktopOpen.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "sync/SyncFolder.h"

// The flags change on the core's threads: each is read under the core lock,
// which is also what keeps the process's manager from being deleted while
// it is read (it leaves the process under that lock).
SyncManager* CoreTray::Manager() const { return manager_ ? manager_ : SyncManager::ExistingInstance(); }

bool CoreTray::IsPaused() {
  CoreLock lock;
  SyncManager* manager = Manager();
  return manager && manager->IsPaused();
}

bool CoreTray::AllFoldersPaused() {
  CoreLock lock;
  SyncManager* manager = Manager();
  if (!manager) return false;
  // The registry reads the manager too.
  return registry_ ? registry_->IsPaused() : manager->IsPaused();
}

bool CoreTray::IsSyncing() {
  CoreLock lock;
  SyncManager* manager = Manager();
  return manager && manager->IsActive();
}

int64_t CoreTray::BadgeCount() {
  CoreLock lock;
  SyncManager* manager = Manager();
  if (!manager) return 0;
  return manager->GetAccessRequests().GetPendingCount() +
         static_cast<int64_t>(manager->GetEventNotifications().CountNewNotifications());
}

void CoreTray::GetRates(uint64_t* up, uint64_t* down) {
  *up = 0;
  *down = 0;
  CoreLock lock;
  SyncManager* manager = Manager();
  if (!manager) return;
  for (SyncFolder* folder : manager->GetFolders()) {
    *up += folder->GetStatistics().upload_speed;
    *down += folder->GetStatistics().download_speed;
  }
}

bool CoreTray::IsDebugLogging() {
  CoreLock lock;
  SyncManager* manager = Manager();
  return manager && manager->IsDebugLogging();
}

std::string CoreTray::HelpPage() {
  std::string base;
  {
    CoreLock lock;
    base = g_settings.help_center.c_str();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string page = base + "/helpcenter2";
  // Nothing but a web page is offered (no other scheme, no blanks).
  const bool web = strncasecmp(page.c_str(), "http://", 7) == 0 || strncasecmp(page.c_str(), "https://", 8) == 0;
  if (base.empty() || !web || !IsOpenableUrl(page)) return std::string();
  return page;
}

void CoreTray::PauseAll() {
  CoreLock lock;
  if (SyncManager* manager = Manager()) manager->PauseAll();
}

void CoreTray::ResumeAll() {
  CoreLock lock;
  if (SyncManager* manager = Manager()) manager->ResumeAll();
}

void CoreTray::SetDebugLogging(bool on) {
  CoreLock lock;
  if (SyncManager* manager = Manager()) manager->SetDebugLogging(on);
}

void CoreTray::ShowMainWindow() {
  if (ui_) ui_->ShowMainWindow();
}

void CoreTray::ShowPreferences() {
  if (ui_) ui_->ShowPreferences();
}

void CoreTray::ShowFeedback() {
  if (ui_) ui_->ShowFeedback();
}

void CoreTray::OpenPage(const std::string& url) { ::OpenUrl(url); }

void CoreTray::Quit() {
  if (quit_)
    quit_();
  else
    TerminateApplication(0, "quit from the tray menu");
}
