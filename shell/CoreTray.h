// The tray's view of the running process: the sync manager's flags and
// rates, the badge counts read under the core lock, the desktop UI's
// windows, the browser for the help page, and the orderly end.
#pragma once

#include <functional>

#include "shell/TrayCore.h"

class DesktopUI;
class SyncManager;
class SyncUIListenerController;

class CoreTray : public TrayCore {
 public:
  // None owned. A null manager is the process's, found under the core lock
  // at each call: once the core's shutdown has deleted it the tray reads
  // nothing of it (not paused, not syncing, no badge, no rates). A given
  // manager must outlive the tray. A null registry makes the manager's flag
  // the all-paused state, a null desktop UI makes the window actions do
  // nothing. `quit` asks the run to end (the shell's quit request); without
  // one the application ends in order with exit code 0.
  CoreTray(SyncManager* manager, SyncUIListenerController* registry, DesktopUI* ui,
           std::function<void()> quit = nullptr)
      : manager_(manager), registry_(registry), ui_(ui), quit_(std::move(quit)) {}

  bool IsPaused() override;
  bool AllFoldersPaused() override;
  bool IsSyncing() override;
  int64_t BadgeCount() override;
  void GetRates(uint64_t* up, uint64_t* down) override;
  bool IsDebugLogging() override;
  // The "help_center" setting (a base address) followed by "/helpcenter2".
  std::string HelpPage() override;

  void PauseAll() override;
  void ResumeAll() override;
  void SetDebugLogging(bool on) override;
  void ShowMainWindow() override;
  void ShowPreferences() override;
  void ShowFeedback() override;
  void OpenPage(const std::string& url) override;
  void Quit() override;

 private:
  // The manager to read, or null; the caller holds the core lock.
  SyncManager* Manager() const;

  SyncManager* manager_;
  SyncUIListenerController* registry_;
  DesktopUI* ui_;
  std::function<void()> quit_;
};
