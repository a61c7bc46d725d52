// The tray indicator on a session bus of the test's own, read back the way a
// panel reads it: a minimal StatusNotifierWatcher takes the item's
// registration, and the item's properties give the icon names for the
// normal, dark, pause, syncing and badge looks. While the icon turns, the
// desktop portal (a stand-in) holds idle and suspend off until the turn
// ends. The menu goes out over dbusmenu: a click on an item reaches the core.
#include "gtk/TrayIndicator.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/SyncStatusIcon.h"
#include "shell/TrayMenu.h"
#include "tests/gtk/gtk_display_support.h"
#include "tests/gtk/tray_bus_support.h"
#include "tests/shell/tray_support.h"

namespace {

const char kItem[] = "org.kde.StatusNotifierItem";

std::string IconFolder() { return std::string(QV_TEST_BINARY_DIR) + "/tray-icons"; }

class TrayIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watcher.Start());
    ASSERT_TRUE(portal.Start());
  }
  // The registered item, once there is one.
  bool Registered() {
    if (!SpinUntil([&] { return !watcher.items.empty(); }, 30)) return false;
    item = watcher.items.front();
    return true;
  }
  std::string Property(const char* name) { return ReadStringProperty(item, kItem, name); }
  // Waits until the property reads `value` (the item changes on the main
  // loop); the last value read.
  std::string WaitFor(const char* name, const std::string& value) {
    std::string now;
    SpinUntil([&] { return (now = Property(name)) == value; }, 30);
    return now;
  }

  FakeWatcher watcher;
  FakePortal portal;
  FakeTrayCore core;
  RegisteredItem item;
};

}  // namespace

TEST_F(TrayIndicatorTest, PanelReadsTheIconForEachLook) {
  TrayIndicator tray(core, "qvsync-tray-test-looks", IconFolder());
  ASSERT_TRUE(Registered());
  EXPECT_EQ(Property("IconName"), "qvsync-tray");
  EXPECT_EQ(Property("IconThemePath"), IconFolder());
  EXPECT_EQ(Property("Status"), "Active");

  // The dark theme is followed while running.
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(WaitFor("IconName", "qvsync-tray-dark"), "qvsync-tray-dark");
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  EXPECT_EQ(WaitFor("IconName", "qvsync-tray"), "qvsync-tray");

  core.paused = true;
  tray.OnNotification("QVSyncOnSyncPaused");
  EXPECT_EQ(WaitFor("IconName", "qvsync-tray-pause"), "qvsync-tray-pause");
  core.paused = false;
  tray.OnNotification("QVSyncOnSyncResumed");
  EXPECT_EQ(WaitFor("IconName", "qvsync-tray"), "qvsync-tray");

  // Syncing: the frames of a turn, with idle and suspend held off.
  core.syncing = true;
  tray.OnNotification("QVSyncOnFolderStartSyncing");
  std::string frame;
  EXPECT_TRUE(SpinUntil([&] { return (frame = Property("IconName")).rfind("qvsync-tray-sync-", 0) == 0; }, 30))
      << frame;
  EXPECT_TRUE(SpinUntil([&] { return portal.inhibit_flags.size() == 1; }, 30));
  EXPECT_EQ(portal.inhibit_flags, std::vector<uint32_t>{4 | 8});
  EXPECT_TRUE(tray.holding_awake());
  // Syncing over: the turn ends, the icon rests, the hold is closed.
  core.syncing = false;
  EXPECT_TRUE(SpinUntil([&] { return !tray.icon().rotating(); }, 30));
  EXPECT_EQ(WaitFor("IconName", "qvsync-tray"), "qvsync-tray");
  EXPECT_FALSE(tray.holding_awake());
  EXPECT_TRUE(SpinUntil([&] { return portal.closed.size() == 1; }, 30));

  // The badge: the count as the label, the attention icon shown.
  core.badge = 3;
  tray.OnNotification("QVSyncOnNewAccessRequest");
  EXPECT_EQ(WaitFor("Status", "NeedsAttention"), "NeedsAttention");
  EXPECT_EQ(Property("AttentionIconName"), "qvsync-tray-badge");
  EXPECT_EQ(Property("XAyatanaLabel"), "3");
  core.badge = 0;
  tray.OnNotification("QVSyncOnNotificationChanged");
  EXPECT_EQ(WaitFor("Status", "Active"), "Active");
}

TEST_F(TrayIndicatorTest, MenuClicksOverDbusmenuReachTheCore) {
  TrayIndicator tray(core, "qvsync-tray-test-menu", IconFolder());
  ASSERT_TRUE(Registered());
  std::string menu_path = Property("Menu");
  ASSERT_FALSE(menu_path.empty());
  auto layout = [&]() -> GVariant* {
    GVariant* reply = CallAndWait(item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return nullptr;
    GVariant* root = g_variant_get_child_value(reply, 1);
    g_variant_unref(reply);
    return root;
  };
  auto click = [&](const std::string& label) { return ClickMenuItem(item, label); };

  ASSERT_TRUE(click("Preferences"));
  EXPECT_TRUE(SpinUntil([&] { return !core.actions.empty(); }, 30));
  EXPECT_EQ(core.actions, std::vector<std::string>{"preferences"});

  // The pause item pauses; the speed item is gone while paused.
  GVariant* root = layout();
  ASSERT_TRUE(root);
  EXPECT_GE(FindMenuItem(root, "0.0 kB/s up, 0.0 kB/s down"), 0);
  g_variant_unref(root);
  core.actions.clear();
  ASSERT_TRUE(click("Pause Syncing"));
  EXPECT_TRUE(SpinUntil([&] { return !core.actions.empty(); }, 30));
  EXPECT_EQ(core.actions, std::vector<std::string>{"pause"});
  EXPECT_FALSE(tray.menu().item(TrayItem::kSpeed).visible);
  // A second click acts on the paused state: it resumes.
  core.actions.clear();
  ASSERT_TRUE(click("Pause Syncing"));
  EXPECT_TRUE(SpinUntil([&] { return !core.actions.empty(); }, 30));
  EXPECT_EQ(core.actions, std::vector<std::string>{"resume"});

  core.actions.clear();
  ASSERT_TRUE(click(tray.menu().item(TrayItem::kQuit).title.c_str()));
  EXPECT_TRUE(SpinUntil([&] { return !core.actions.empty(); }, 30));
  EXPECT_EQ(core.actions, std::vector<std::string>{"quit"});
}
