// What the tray icon and its menu ask of the core and the desktop UI, and
// the actions they start: a small interface, so that the models can be run
// against a stand-in (tests) or the process's core (CoreTray.h).
#pragma once

#include <cstdint>
#include <string>

class TrayCore {
 public:
  virtual ~TrayCore() = default;

  // The manager's pause-all flag (the menu's pause item).
  virtual bool IsPaused() = 0;
  // Every folder paused, as the status icon shows it.
  virtual bool AllFoldersPaused() = 0;
  // Files are moving (the icon keeps turning).
  virtual bool IsSyncing() = 0;
  // What waits for the user: undecided access requests plus new
  // notifications.
  virtual int64_t BadgeCount() = 0;
  // Total current rates over every folder, in bytes per second.
  virtual void GetRates(uint64_t* up, uint64_t* down) = 0;
  virtual bool IsDebugLogging() = 0;
  // The help page's address; "" when none is configured.
  virtual std::string HelpPage() = 0;

  virtual void PauseAll() = 0;
  virtual void ResumeAll() = 0;
  virtual void SetDebugLogging(bool on) = 0;
  virtual void ShowMainWindow() = 0;
  virtual void ShowPreferences() = 0;
  virtual void ShowFeedback() = 0;
  // Opens a web page with the desktop's browser.
  virtual void OpenPage(const std::string& url) = 0;
  // Ends the process in order, exit code 0.
  virtual void Quit() = 0;
};
