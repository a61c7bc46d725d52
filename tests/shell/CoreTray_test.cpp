// The tray's view of a real sync manager: pausing and resuming all, the
// debug-logging switch, the total rates over the folders, the help page
// from its setting, the window actions reaching the desktop UI, and quitting
// through the orderly end with exit code 0; and the tray of the graphical
// run, which follows the process's manager, refreshing while the core's
// shutdown deletes it.
#include "shell/CoreTray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DesktopUI/SyncUIListenerController.h"
#include "core/ApplicationControl.h"
#include "desktop/DesktopUI.h"
#include "tests/core/sync_manager_support.h"

namespace {

class RatedFolder : public SyncFolder {
 public:
  RatedFolder(const char* path, uint64_t id, uint64_t up, uint64_t down)
      : SyncFolder(path, nullptr, kFolderAccessReadWrite, id) {
    statistics_.upload_speed = up;
    statistics_.download_speed = down;
  }
};

// Records the page events instead of opening windows.
class EventRecordingUI : public DesktopUI {
 public:
  EventRecordingUI() : DesktopUI(nullptr, nullptr) {}
  bool SendEvent(int32_t id, const qstring&, bool open) override {
    events.push_back(std::to_string(id) + (open ? " open" : ""));
    return true;
  }
  std::vector<std::string> events;
};

std::vector<int32_t> g_exit_codes;

class CoreTrayTest : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    g_exit_codes.clear();
    ApplicationControlCalls calls;
    calls.terminate = [](int32_t code, const char*) { g_exit_codes.push_back(code); };
    set_application_control(calls);
  }
  void TearDown() override {
    set_application_control(ApplicationControlCalls());
    SyncManagerTest::TearDown();
  }
  SyncManager manager;
  EventRecordingUI ui;
  CoreTray tray{&manager, nullptr, &ui};
};

}  // namespace

TEST_F(CoreTrayTest, PausesResumesAndSwitchesDebugLogging) {
  EXPECT_FALSE(tray.IsPaused());
  tray.PauseAll();
  EXPECT_TRUE(manager.IsPaused());
  EXPECT_TRUE(tray.IsPaused());
  EXPECT_TRUE(tray.AllFoldersPaused());
  tray.ResumeAll();
  EXPECT_FALSE(manager.IsPaused());

  const bool before = tray.IsDebugLogging();
  tray.SetDebugLogging(!before);
  EXPECT_EQ(manager.IsDebugLogging(), !before);
  tray.SetDebugLogging(before);
  EXPECT_EQ(tray.IsDebugLogging(), before);
}

TEST_F(CoreTrayTest, RatesAreSummedOverTheFolders) {
  uint64_t up = 1, down = 1;
  tray.GetRates(&up, &down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  {
    CoreLock lock;
    manager.AddFolderToList(new RatedFolder(FolderPath("a").c_str(), 11, 100, 7));
    manager.AddFolderToList(new RatedFolder(FolderPath("b").c_str(), 12, 50, 3));
  }
  tray.GetRates(&up, &down);
  EXPECT_EQ(up, 150u);
  EXPECT_EQ(down, 10u);
}

TEST_F(CoreTrayTest, HelpPageOnlyFromAWebAddressSetting) {
  const struct {
    const char* setting;
    const char* page;
  } rows[] = {
      {"", ""},
      {"https://help.example.com", "https://help.example.com/helpcenter2"},
      {"https://help.example.com/", "https://help.example.com/helpcenter2"},
      {"http://127.0.0.1:8080/docs", "http://127.0.0.1:8080/docs/helpcenter2"},
      {"mailto:help@example.com", ""},
      {"MAILTO:help@example.com", ""},
      {"file:///etc", ""},
      {"https://help example.com", ""},
  };
  for (const auto& r : rows) {
    g_settings.help_center = r.setting;
    EXPECT_EQ(tray.HelpPage(), r.page) << r.setting;
  }
  g_settings.help_center = "";
}

TEST_F(CoreTrayTest, WindowActionsReachTheDesktopUIAndQuitEndsInOrder) {
  tray.ShowPreferences();
  tray.ShowFeedback();
  EXPECT_EQ(ui.events, (std::vector<std::string>{std::to_string(DesktopUI::kEventPreferences) + " open",
                                                 std::to_string(DesktopUI::kEventFeedback) + " open"}));
  tray.Quit();
  EXPECT_EQ(g_exit_codes, std::vector<int32_t>{0});

  // Without a desktop UI the window actions do nothing.
  CoreTray bare(&manager, nullptr, nullptr);
  bare.ShowMainWindow();
  bare.ShowPreferences();
  EXPECT_EQ(ui.events.size(), 2u);
}

// The core's shutdown deletes the process's manager while the tray's
// refresh goes on (once a second, on the main thread): the tray never reads
// the freed manager (the sanitizers report any such read) and from then on
// shows nothing to do.
TEST_F(CoreTrayTest, RefreshingWhileTheCoreDeletesTheManagerReadsNothingFreed) {
  SyncManager::Instance()->PauseAll();
  CoreTray shell_tray(nullptr, SyncUIListenerController::GetInstance(), &ui);
  EXPECT_TRUE(shell_tray.IsPaused());
  EXPECT_TRUE(shell_tray.AllFoldersPaused());

  std::atomic<bool> deleted{false};
  int rounds_after = 0;
  std::thread refresh([&] {
    while (rounds_after < 3) {
      const bool was_deleted = deleted.load();
      uint64_t up = 0, down = 0;
      shell_tray.IsPaused();
      shell_tray.AllFoldersPaused();
      shell_tray.IsSyncing();
      shell_tray.BadgeCount();
      shell_tray.GetRates(&up, &down);
      shell_tray.IsDebugLogging();
      if (was_deleted) rounds_after++;
    }
  });
  SyncManager::DeleteInstance();
  deleted = true;
  refresh.join();

  uint64_t up = 1, down = 1;
  shell_tray.GetRates(&up, &down);
  EXPECT_FALSE(shell_tray.IsPaused());
  EXPECT_FALSE(shell_tray.AllFoldersPaused());
  EXPECT_FALSE(shell_tray.IsSyncing());
  EXPECT_EQ(shell_tray.BadgeCount(), 0);
  EXPECT_EQ(up + down, 0u);
  // The menu's actions have nothing to act on.
  shell_tray.PauseAll();
  shell_tray.SetDebugLogging(true);
  EXPECT_FALSE(shell_tray.IsPaused());
}
