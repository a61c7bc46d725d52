// The tray icon's and menu's models against a stand-in core and a recording
// view: the icon for each state, a turn of frames while syncing and its end,
// pausing while turning, the badge from the centre's notifications; the
// menu's actions, the pause item acting on its state before the click, and
// the speed item refreshed while not paused and hidden while paused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/Localizer.h"
#include "shell/SyncStatusIcon.h"
#include "shell/TrayMenu.h"
#include "tests/shell/tray_support.h"

TEST(TrayIconLook, ChoosesTheIconForEachState) {
  const struct {
    bool dark, paused;
    int frame;
    int64_t badge;
    const char* icon;
    const char* attention;
    const char* label;
  } rows[] = {
      {false, false, 0, 0, "qvsync-tray", "qvsync-tray-badge", ""},
      {true, false, 0, 0, "qvsync-tray-dark", "qvsync-tray-dark-badge", ""},
      {false, true, 0, 0, "qvsync-tray-pause", "qvsync-tray-pause-badge", ""},
      {true, true, 0, 0, "qvsync-tray-dark-pause", "qvsync-tray-dark-pause-badge", ""},
      {false, false, 3, 0, "qvsync-tray-sync-3", "qvsync-tray-badge", ""},
      {true, false, 7, 0, "qvsync-tray-dark-sync-7", "qvsync-tray-dark-badge", ""},
      // A paused icon never shows a turning frame.
      {false, true, 3, 0, "qvsync-tray-pause", "qvsync-tray-pause-badge", ""},
      {false, false, 0, 1, "qvsync-tray", "qvsync-tray-badge", "1"},
      {false, false, 0, 9, "qvsync-tray", "qvsync-tray-badge", "9"},
      {false, false, 0, 10, "qvsync-tray", "qvsync-tray-badge", "9+"},
      {true, true, 0, 25, "qvsync-tray-dark-pause", "qvsync-tray-dark-pause-badge", "9+"},
  };
  for (const auto& r : rows) {
    StatusIconLook look = SyncStatusIcon::LookFor(r.dark, r.paused, r.frame, r.badge);
    SCOPED_TRACE(r.icon + std::string(" badge ") + std::to_string(r.badge));
    EXPECT_EQ(look.icon, r.icon);
    EXPECT_EQ(look.attention_icon, r.attention);
    EXPECT_EQ(look.label, r.label);
    EXPECT_EQ(look.status, r.badge > 0 ? TrayStatus::kAttention : TrayStatus::kActive);
  }
}

TEST(TrayIcon, TurnsWhileSyncingAndStopsAtTheEndOfATurn) {
  FakeTrayCore core;
  RecordingTrayView view;
  SyncStatusIcon icon(core, view);
  EXPECT_EQ(view.look.icon, "qvsync-tray");
  EXPECT_FALSE(view.frame_timer);

  core.syncing = true;
  icon.OnNotification("QVSyncOnFolderStartSyncing");
  icon.OnNotification("QVSyncOnFolderStartSyncing");  // already turning
  EXPECT_TRUE(view.frame_timer);
  EXPECT_EQ(view.frame_timer_starts, 1);
  EXPECT_EQ(view.frame_interval_ms, SyncStatusIcon::kTurnMs / SyncStatusIcon::kFrames);
  EXPECT_TRUE(view.held);
  std::vector<std::string> shown;
  for (int i = 0; i < SyncStatusIcon::kFrames; i++) {
    icon.OnFrame();
    shown.push_back(view.look.icon);
  }
  EXPECT_EQ(shown.front(), "qvsync-tray-sync-1");
  EXPECT_EQ(shown[SyncStatusIcon::kFrames - 2], "qvsync-tray-sync-7");
  // Still syncing at the end of the turn: the next one begins at rest.
  EXPECT_EQ(shown.back(), "qvsync-tray");
  EXPECT_TRUE(icon.rotating());

  // Syncing ended during the turn: the turn is finished, then it stops.
  core.syncing = false;
  for (int i = 0; i < SyncStatusIcon::kFrames - 1; i++) icon.OnFrame();
  EXPECT_TRUE(icon.rotating());
  icon.OnFrame();
  EXPECT_FALSE(icon.rotating());
  EXPECT_FALSE(view.frame_timer);
  EXPECT_FALSE(view.held);
  EXPECT_EQ(view.look.icon, "qvsync-tray");
  // A stray tick after the stop changes nothing.
  int looks = view.looks;
  icon.OnFrame();
  EXPECT_EQ(view.looks, looks);
}

TEST(TrayIcon, PausingWhileTurningStopsAtOnceAndResumingWaitsForTheNextStart) {
  FakeTrayCore core;
  RecordingTrayView view;
  SyncStatusIcon icon(core, view);
  core.syncing = true;
  icon.OnNotification("QVSyncOnFolderStartSyncing");
  icon.OnFrame();
  icon.OnFrame();
  EXPECT_EQ(view.look.icon, "qvsync-tray-sync-2");

  core.paused = true;
  icon.OnNotification("QVSyncOnSyncPaused");
  EXPECT_FALSE(icon.rotating());
  EXPECT_FALSE(view.frame_timer);
  EXPECT_FALSE(view.held);
  EXPECT_EQ(view.look.icon, "qvsync-tray-pause");
  // No turn while paused.
  icon.OnNotification("QVSyncOnFolderStartSyncing");
  EXPECT_FALSE(icon.rotating());

  core.paused = false;
  icon.OnNotification("QVSyncOnSyncResumed");
  EXPECT_EQ(view.look.icon, "qvsync-tray");
  EXPECT_FALSE(icon.rotating());
  icon.OnNotification("QVSyncOnFolderStartSyncing");
  EXPECT_TRUE(icon.rotating());
}

TEST(TrayIcon, EndingTheIconReleasesTheHold) {
  FakeTrayCore core;
  RecordingTrayView view;
  {
    SyncStatusIcon icon(core, view);
    core.syncing = true;
    icon.OnNotification("QVSyncOnFolderStartSyncing");
    EXPECT_TRUE(view.held);
  }
  EXPECT_FALSE(view.held);
  EXPECT_FALSE(view.frame_timer);
}

TEST(TrayIcon, BadgeAndAppearanceFollowNotificationsAndTheTheme) {
  FakeTrayCore core;
  core.badge = 2;
  RecordingTrayView view;
  SyncStatusIcon icon(core, view);
  EXPECT_EQ(view.look.label, "2");
  EXPECT_EQ(view.look.status, TrayStatus::kAttention);

  const char* badge_names[] = {"QVSyncOnNewAccessRequest", "QVSyncOnRequestStateChanged", "QVSyncOnNotificationChanged",
                               "QVSyncOnConfigLoaded"};
  int64_t count = 2;
  for (const char* name : badge_names) {
    core.badge = ++count * 3;
    icon.OnNotification(name);
    EXPECT_EQ(view.look.label, core.badge >= 10 ? "9+" : std::to_string(core.badge)) << name;
  }
  core.badge = 0;
  icon.OnNotification("QVSyncOnPeerFound");  // not one the icon follows
  EXPECT_EQ(view.look.label, "9+");
  icon.OnNotification("QVSyncOnNotificationChanged");
  EXPECT_EQ(view.look.label, "");
  EXPECT_EQ(view.look.status, TrayStatus::kActive);

  icon.SetDark(true);
  EXPECT_EQ(view.look.icon, "qvsync-tray-dark");
  core.paused = true;
  icon.OnNotification("QVSyncOnSyncFolderPaused");
  EXPECT_EQ(view.look.icon, "qvsync-tray-dark-pause");
  // The same look is not sent twice.
  int looks = view.looks;
  icon.SetDark(true);
  icon.OnNotification("QVSyncOnSyncFolderPaused");
  EXPECT_EQ(view.looks, looks);
}

TEST(TrayMenuModel, BuildsTheMenuWithTranslatedTitles) {
  FakeTrayCore core;
  RecordingTrayView view;
  TrayMenu menu(core, view);
  EXPECT_EQ(view.builds, 1);
  std::vector<TrayItem> order;
  for (const TrayMenuItem& i : view.items) order.push_back(i.id);
  EXPECT_EQ(order, (std::vector<TrayItem>{TrayItem::kOpen, TrayItem::kSpeed, TrayItem::kPause, TrayItem::kPreferences,
                                          TrayItem::kFeedback, TrayItem::kDebugLogging, TrayItem::kHelp,
                                          TrayItem::kAbout, TrayItem::kQuit}));
  // The program's name stands in for its placeholder.
  for (const TrayMenuItem& i : view.items) EXPECT_EQ(i.title.find("%APPNAME%"), std::string::npos);
  EXPECT_EQ(view.Find(TrayItem::kDebugLogging)->title, "Enable Debug Logging");
  EXPECT_TRUE(view.Find(TrayItem::kPause)->checkable);
  EXPECT_FALSE(view.Find(TrayItem::kSpeed)->enabled);
  // No help page configured: no help item.
  EXPECT_FALSE(view.Find(TrayItem::kHelp)->visible);
}

TEST(TrayMenuModel, ActionsReachTheCore) {
  FakeTrayCore core;
  core.help = "https://help.example.com/helpcenter2";
  RecordingTrayView view;
  TrayMenu menu(core, view);
  EXPECT_TRUE(view.Find(TrayItem::kHelp)->visible);
  const struct {
    TrayItem item;
    const char* action;
  } rows[] = {
      {TrayItem::kOpen, "main window"},
      {TrayItem::kPreferences, "preferences"},
      {TrayItem::kFeedback, "feedback"},
      {TrayItem::kHelp, "open https://help.example.com/helpcenter2"},
      {TrayItem::kDebugLogging, "debug on"},
      {TrayItem::kDebugLogging, "debug off"},
      {TrayItem::kQuit, "quit"},
  };
  for (const auto& r : rows) {
    core.actions.clear();
    menu.Activate(r.item);
    EXPECT_EQ(core.actions, std::vector<std::string>{r.action});
    if (r.item == TrayItem::kDebugLogging) {
      EXPECT_EQ(view.Find(TrayItem::kDebugLogging)->title,
                core.debug ? "Disable Debug Logging" : "Enable Debug Logging");
    }
  }
  core.actions.clear();
  menu.Activate(TrayItem::kSpeed);
  menu.Activate(TrayItem::kAbout);
  EXPECT_TRUE(core.actions.empty());
  ASSERT_EQ(view.about.size(), 1u);
  EXPECT_FALSE(view.about[0].empty());

  // The help page was taken away: the item goes, and a late click opens nothing.
  core.help.clear();
  menu.OnTimer();
  EXPECT_FALSE(view.Find(TrayItem::kHelp)->visible);
  menu.Activate(TrayItem::kHelp);
  EXPECT_TRUE(core.actions.empty());
}

TEST(TrayMenuModel, PauseItemActsOnItsStateBeforeTheClick) {
  FakeTrayCore core;
  RecordingTrayView view;
  TrayMenu menu(core, view);
  EXPECT_FALSE(view.Find(TrayItem::kPause)->checked);
  menu.Activate(TrayItem::kPause);
  EXPECT_EQ(core.actions, std::vector<std::string>{"pause"});
  EXPECT_TRUE(view.Find(TrayItem::kPause)->checked);

  // Resumed elsewhere (the web interface) and the menu not told yet: the item
  // still shows paused, so the click resumes (nothing changes in the core).
  core.paused = false;
  core.actions.clear();
  menu.Activate(TrayItem::kPause);
  EXPECT_EQ(core.actions, std::vector<std::string>{"resume"});
  EXPECT_FALSE(view.Find(TrayItem::kPause)->checked);

  // Paused elsewhere and told: the item follows and the click resumes.
  core.paused = true;
  menu.OnNotification("QVSyncOnSyncPaused");
  EXPECT_TRUE(view.Find(TrayItem::kPause)->checked);
  core.actions.clear();
  menu.Activate(TrayItem::kPause);
  EXPECT_EQ(core.actions, std::vector<std::string>{"resume"});
}

TEST(TrayMenuModel, SpeedIsRefreshedWhileNotPausedAndHiddenWhilePaused) {
  FakeTrayCore core;
  core.up = 1536;
  RecordingTrayView view;
  TrayMenu menu(core, view);
  EXPECT_TRUE(view.refresh_timer);
  EXPECT_TRUE(view.Find(TrayItem::kSpeed)->visible);
  EXPECT_EQ(view.Find(TrayItem::kSpeed)->title, "1.5 kB/s up, 0.0 kB/s down");

  core.down = 2048;
  int updates = view.updates;
  menu.OnTimer();
  EXPECT_EQ(view.Find(TrayItem::kSpeed)->title, "1.5 kB/s up, 2.0 kB/s down");
  EXPECT_EQ(view.updates, updates + 1);
  // Nothing changed: nothing sent.
  menu.OnTimer();
  EXPECT_EQ(view.updates, updates + 1);

  core.paused = true;
  menu.OnNotification("QVSyncOnSyncPaused");
  EXPECT_FALSE(view.Find(TrayItem::kSpeed)->visible);
  EXPECT_FALSE(view.refresh_timer);
  EXPECT_FALSE(menu.timer_running());
  // A tick already on its way while paused changes nothing.
  core.up = 99999;
  updates = view.updates;
  menu.OnTimer();
  EXPECT_EQ(view.updates, updates);

  core.paused = false;
  menu.OnNotification("QVSyncOnSyncResumed");
  EXPECT_TRUE(view.Find(TrayItem::kSpeed)->visible);
  EXPECT_TRUE(view.refresh_timer);
  EXPECT_EQ(view.Find(TrayItem::kSpeed)->title, "97.6 kB/s up, 2.0 kB/s down");
}

TEST(TrayMenuModel, SpeedTextGoesThroughTheTranslation) {
  Localizer::Instance().ReplaceDictionary({{"%z/s up, %z/s down", "hoch %z/s, runter %z/s"}});
  EXPECT_EQ(TrayMenu::SpeedText(1024, 0), "hoch 1.0 kB/s, runter 0.0 kB/s");
  Localizer::Instance().ReplaceDictionary({});
  EXPECT_EQ(TrayMenu::SpeedText(1024, 0), "1.0 kB/s up, 0.0 kB/s down");
}
