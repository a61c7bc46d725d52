// The tray menu's model: its items and titles (through the translations),
// the live transfer speed "%z/s up, %z/s down" refreshed each second while
// synchronisation is not paused (hidden while it is), the pause item's
// state, the debug-logging title, the help item only where a help page is
// configured, and the action of each item.
#pragma once

#include <string>
#include <vector>

#include "shell/TrayMenuView.h"

class TrayCore;

class TrayMenu {
 public:
  // The notification names after which the menu reads the core again
  // (null-terminated).
  static const char* const kObservedNames[];

  // Builds the view's menu at once. Neither is owned.
  TrayMenu(TrayCore& core, TrayMenuView& view);
  // Stops the timer.
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // An item was clicked. The pause item acts on its state as shown before
  // the click: a checked (paused) item resumes.
  void Activate(TrayItem id);
  // The refresh timer fired.
  void OnTimer();
  // A notification of the centre by name; other names are ignored.
  void OnNotification(const std::string& name);

  const TrayMenuItem& item(TrayItem id) const;
  bool timer_running() const { return timer_running_; }

  // The speed text for the rates, through the translation of its format.
  static std::string SpeedText(uint64_t up, uint64_t down);

 private:
  // Reads the core again and tells the view what changed.
  void Refresh();
  TrayMenuItem& Item(TrayItem id);

  TrayCore& core_;
  TrayMenuView& view_;
  std::vector<TrayMenuItem> items_;
  bool built_ = false;
  bool timer_running_ = false;
};
