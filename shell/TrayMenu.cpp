// The tray menu's model (see TrayMenu.h).
#include "shell/TrayMenu.h"

#include "shell/Localizer.h"
#include "shell/ShellText.h"
#include "shell/TrayCore.h"

namespace {

// Through the shell's translations, with the program's name in place.
const char* Tr(const char* english) { return Localizer::Instance().Translate(english); }

// The format goes through Tr before formatting, so a translation must keep the two %z conversions
// in the same order: up first, then down.
const char kSpeedFormat[] = "%z/s up, %z/s down";

const char* debug_logging_title(bool on) { return Tr(on ? "Disable Debug Logging" : "Enable Debug Logging"); }

}  // namespace

const char* const TrayMenu::kObservedNames[] = {"QVSyncOnSyncPaused", "QVSyncOnSyncResumed", "QVSyncOnConfigLoaded",
                                                nullptr};

TrayMenu::TrayMenu(TrayCore& core, TrayMenuView& view) : core_(core), view_(view) {
  // Items are appended in menu order; a null English text leaves an empty title, which Refresh
  // fills in for the speed and debug-logging items.
  auto add = [this](TrayItem id, const char* english, bool separator_before = false) {
    TrayMenuItem item;
    item.id = id;
    item.title = english ? Tr(english) : "";
    item.separator_before = separator_before;
    items_.push_back(item);
  };
  add(TrayItem::kOpen, "Open %APPNAME%");
  add(TrayItem::kSpeed, nullptr);
  add(TrayItem::kPause, "Pause Syncing", true);
  add(TrayItem::kPreferences, "Preferences", true);
  add(TrayItem::kFeedback, "Send Feedback");
  add(TrayItem::kDebugLogging, nullptr);
  add(TrayItem::kHelp, "Help", true);
  add(TrayItem::kAbout, "About %APPNAME%");
  add(TrayItem::kQuit, "Quit %APPNAME%", true);
  // The speed is only shown, never clicked.
  Item(TrayItem::kSpeed).enabled = false;
  // Only the pause item is a check item; Refresh sets its checked state from IsPaused.
  Item(TrayItem::kPause).checkable = true;

  // The first state goes into the menu as it is built.
  Refresh();
  // Refresh has already run while built_ was false, so no UpdateItem was sent before the view had
  // a menu; that Refresh also started the timer when the core was not paused.
  view_.BuildMenu(items_);
  built_ = true;
}

TrayMenu::~TrayMenu() {
  if (timer_running_) view_.RunRefreshTimer(false);
}

const TrayMenuItem& TrayMenu::item(TrayItem id) const {
  for (const TrayMenuItem& i : items_)
    if (i.id == id) return i;
  // An id that is not in the list falls back to the first item.
  return items_.front();
}

// This reuses the const search; since items_ belongs to this object and is not const, writing
// through the result changes the stored item.
TrayMenuItem& TrayMenu::Item(TrayItem id) { return const_cast<TrayMenuItem&>(item(id)); }

std::string TrayMenu::SpeedText(uint64_t up, uint64_t down) {
  return std::string(SpecialFormat(Tr(kSpeedFormat), up, down).c_str());
}

void TrayMenu::Activate(TrayItem id) {
  switch (id) {
    case TrayItem::kOpen: core_.ShowMainWindow(); break;
    case TrayItem::kPreferences: core_.ShowPreferences(); break;
    case TrayItem::kFeedback: core_.ShowFeedback(); break;
    case TrayItem::kPause:
      // A checked item means the menu last showed the core as paused, so the click resumes; the
      // Refresh below then re-reads IsPaused.
      if (item(TrayItem::kPause).checked)
        core_.ResumeAll();
      else
        core_.PauseAll();
      break;
    case TrayItem::kDebugLogging: core_.SetDebugLogging(!core_.IsDebugLogging()); break;
    case TrayItem::kHelp: {
      std::string page = core_.HelpPage();
      // When no page is configured nothing opens; Refresh also hides the item in that case.
      if (!page.empty()) core_.OpenPage(page);
      break;
    }
    case TrayItem::kAbout: view_.ShowAbout(Tr("%APPNAME%")); break;
    case TrayItem::kQuit: core_.Quit(); return;  // the menu may be gone once the process ends
    case TrayItem::kSpeed: return;
  }
  // Every action except quit and speed ends here, so the pause check, debug title, help item and
  // timer follow the action at once.
  Refresh();
}

void TrayMenu::OnTimer() {
  // A tick that arrives after the timer was stopped is ignored.
  if (timer_running_) Refresh();
}

void TrayMenu::OnNotification(const std::string& name) {
  // This walks the null-terminated list; a match on any of the three names causes exactly one
  // Refresh.
  for (const char* const* n = kObservedNames; *n; n++) {
    if (name == *n) {
      Refresh();
      return;
    }
  }
}

void TrayMenu::Refresh() {
  const bool paused = core_.IsPaused();
  // This copies the items before any change; the loop below compares each item field by field and
  // sends only those that differ.
  std::vector<TrayMenuItem> before = items_;

  TrayMenuItem& speed = Item(TrayItem::kSpeed);
  speed.visible = !paused;
  // While paused, the speed item is hidden and keeps its last title; the rates are read only while
  // syncing is not paused.
  if (!paused) {
    uint64_t up = 0, down = 0;
    core_.GetRates(&up, &down);
    speed.title = SpeedText(up, down);
  }
  Item(TrayItem::kPause).checked = paused;
  Item(TrayItem::kDebugLogging).title = debug_logging_title(core_.IsDebugLogging());
  Item(TrayItem::kHelp).visible = !core_.HelpPage().empty();

  if (built_) {
    for (size_t i = 0; i < items_.size(); i++)
      if (!(items_[i] == before[i])) view_.UpdateItem(items_[i]);
  }
  // The timer should run exactly while not paused, so equal values mean they are out of step: for
  // example, paused false with the timer stopped starts the timer; otherwise the view is not
  // called.
  if (paused == timer_running_) {
    timer_running_ = !paused;
    view_.RunRefreshTimer(timer_running_);
  }
}
