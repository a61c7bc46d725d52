// The tray menu as the model describes it to the toolkit: its items in
// order, each change of an item, a refresh timer and the about box. The
// toolkit side builds its menu from it and sends clicks back by item.
#pragma once

#include <string>
#include <vector>

enum class TrayItem { kOpen, kSpeed, kPause, kPreferences, kFeedback, kDebugLogging, kHelp, kAbout, kQuit };

struct TrayMenuItem {
  TrayItem id;
  std::string title;  // translated
  bool visible = true;
  bool enabled = true;
  // A check item: `checked` is its state.
  bool checkable = false;
  bool checked = false;
  // A separator goes above the item.
  bool separator_before = false;

  bool operator==(const TrayMenuItem&) const = default;
};

class TrayMenuView {
 public:
  virtual ~TrayMenuView() = default;
  // The whole menu, once.
  virtual void BuildMenu(const std::vector<TrayMenuItem>& items) = 0;
  // One item changed (any field but the id).
  virtual void UpdateItem(const TrayMenuItem& item) = 0;
  // Calls the model's OnTimer every second while running.
  virtual void RunRefreshTimer(bool running) = 0;
  // The program's about box, under its translated name.
  virtual void ShowAbout(const std::string& name) = 0;
};
