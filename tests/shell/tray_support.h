// Stand-ins for the tray models' tests: a core whose state the test sets and
// which records the actions asked of it, and a view that records what the
// models show.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/StatusIconView.h"
#include "shell/TrayCore.h"
#include "shell/TrayMenuView.h"

// Each getter returns a field the test sets directly. IsPaused and AllFoldersPaused both read
// `paused`, so here the two never differ.
class FakeTrayCore : public TrayCore {
 public:
  bool IsPaused() override { return paused; }
  bool AllFoldersPaused() override { return paused; }
  bool IsSyncing() override { return syncing; }
  int64_t BadgeCount() override { return badge; }
  void GetRates(uint64_t* u, uint64_t* d) override {
    *u = up;
    *d = down;
  }
  bool IsDebugLogging() override { return debug; }
  std::string HelpPage() override { return help; }

  // Records the action and also changes `paused`. A model that reads IsPaused after a click
  // therefore sees the click's effect. A second pause still records "pause".
  void PauseAll() override {
    actions.push_back("pause");
    paused = true;
  }
  void ResumeAll() override {
    actions.push_back("resume");
    paused = false;
  }
  // Stores the new state as well, so a menu rebuilt after the click reads it back through
  // IsDebugLogging.
  void SetDebugLogging(bool on) override {
    actions.push_back(on ? "debug on" : "debug off");
    debug = on;
  }
  void ShowMainWindow() override { actions.push_back("main window"); }
  void ShowPreferences() override { actions.push_back("preferences"); }
  void ShowFeedback() override { actions.push_back("feedback"); }
  void OpenPage(const std::string& url) override { actions.push_back("open " + url); }
  void Quit() override { actions.push_back("quit"); }

  bool paused = false;
  bool syncing = false;
  int64_t badge = 0;
  uint64_t up = 0;
  uint64_t down = 0;
  bool debug = false;
  std::string help;
  // The action names in call order. Tests clear this between clicks to compare one click at a
  // time.
  std::vector<std::string> actions;
};

// One object serves as both the icon's view and the menu's view.
class RecordingTrayView : public StatusIconView, public TrayMenuView {
 public:
  void ShowLook(const StatusIconLook& l) override {
    look = l;
    // Counts every look sent, so a test can compare counts to show a repeated look was not sent
    // again.
    looks++;
  }
  // The interval and the start count change only when the timer starts. Stopping keeps the last
  // interval.
  void RunFrameTimer(bool running, int interval_ms) override {
    frame_timer = running;
    if (running) {
      frame_interval_ms = interval_ms;
      frame_timer_starts++;
    }
  }
  void HoldAwake(bool hold) override { held = hold; }

  void BuildMenu(const std::vector<TrayMenuItem>& built) override {
    items = built;
    builds++;
  }
  // Replaces the item with the same id, if there is one. `updates` grows even when no id matches.
  void UpdateItem(const TrayMenuItem& item) override {
    for (TrayMenuItem& i : items)
      if (i.id == item.id) i = item;
    updates++;
  }
  void RunRefreshTimer(bool running) override { refresh_timer = running; }
  void ShowAbout(const std::string& name) override { about.push_back(name); }

  // Points into `items`. The next BuildMenu invalidates the pointer. Returns nullptr for an id
  // that was not built.
  const TrayMenuItem* Find(TrayItem id) const {
    for (const TrayMenuItem& i : items)
      if (i.id == id) return &i;
    return nullptr;
  }

  StatusIconLook look;
  int looks = 0;
  bool frame_timer = false;
  int frame_interval_ms = 0;
  int frame_timer_starts = 0;
  bool held = false;
  std::vector<TrayMenuItem> items;
  int builds = 0;
  int updates = 0;
  bool refresh_timer = false;
  std::vector<std::string> about;
};
