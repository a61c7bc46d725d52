// The graphical run's shell services wired as one, under the test's own
// display and session bus: the notifier registered with the registry while
// they run (and only when they made it), a file-manager plugin on the link's
// socket whose removal from every device waits for the user's "yes", the
// folder list published when the notifier tells of a new folder, paths
// opened with the program reaching the desktop logic, and clipboard changes
// told as the shell's own notification.
#ifdef QV_GRAPHICAL_RUN

#include "mac/Graphical/ShellParts.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <vector>

#include "DesktopUI/SyncUIListenerController.h"
#include "desktop/SyncDesktopLogic.h"
#include "gtk/MainLoopPost.h"
#include "platform/HeadlessToolkit.h"
#include "shell/ExtensionLinkServer.h"
#include "shell/MacSyncListenerNotifier.h"
#include "shell/PasteboardNotifier.h"
#include "startup/InstanceChannel.h"
#include "tests/common/temp_dir.h"
#include "tests/core/sync_manager_support.h"
#include "tests/desktop/file_actions_core.h"
#include "tests/gtk/gtk_display_support.h"
#include "tests/tools/extension_link_client.h"

namespace {

using Lines = std::vector<std::string>;

class ShellPartsTest : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    SetDesktopToolkit(&toolkit);
    // A folder that is not synchronised, to be opened with the program.
    core.directories = {"/shared"};
    options.storage_folder = storage.path();
    options.registry = &registry;
    options.logic = &logic;
  }
  void TearDown() override {
    SetDesktopToolkit(nullptr);
    SyncManagerTest::TearDown();
  }
  size_t CallsStartingWith(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : toolkit.Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Runs the main loop a little, for work that must not happen.
  void SpinAWhile() {
    int turns = 0;
    SpinUntil([&] { return ++turns > 20; }, 1);
  }

  HeadlessToolkit toolkit;
  TempDir storage;
  SyncManager manager;
  SyncUIListenerController registry{&manager};
  FileActionsCore core;
  SyncDesktopLogic logic{&core};
  ShellParts::Options options;
};

TEST_F(ShellPartsTest, TheServicesHearTheCoreThroughTheNotifierWhileTheyRun) {
  ShellParts parts;
  ASSERT_TRUE(parts.Start(options));
  ASSERT_TRUE(parts.running());
  EXPECT_FALSE(parts.Start(options)) << "one start at a time";
  MacSyncListenerNotifier* notifier = parts.notifier();
  ASSERT_NE(notifier, nullptr);

  // Registered: the core's alerts reach the toolkit on the main loop.
  registry.OnShowAlert("Disk full", "no space");
  EXPECT_TRUE(SpinUntil([&] { return CallsStartingWith("alert Disk full|no space|") == 1; }, 20));

  // A plugin on the link's socket: removing from every device waits for
  // the user's word, and "no" removes nothing.
  ExtensionLinkClient plugin;
  ASSERT_TRUE(plugin.Connect(std::string(ExtensionLinkServer::SocketPath(storage.path().c_str()).c_str())));
  const std::vector<std::string> paths = {"/s/a.txt"};
  ASSERT_TRUE(plugin.Send("FeOnExtToRemoveCompletelyNotification", &paths));
  EXPECT_TRUE(SpinUntil([&] { return CallsStartingWith("ask ") == 1; }, 20));
  EXPECT_TRUE(core.Take().empty());
  toolkit.ScriptAnswer(true);
  ASSERT_TRUE(plugin.Send("FeOnExtToRemoveCompletelyNotification", &paths));
  EXPECT_TRUE(SpinUntil([&] { return CallsStartingWith("ask ") == 2; }, 20));
  EXPECT_EQ(core.Take(), Lines{"remove all a.txt"});

  // A new folder: the plugin gets the folder list.
  bool told = false;
  notifier->AddObserver(kOnSyncFolderCreated, [&](const ShellNotification&) { told = true; });
  notifier->OnSyncFolderCreated(nullptr);
  EXPECT_TRUE(SpinUntil([&] { return told; }, 20));
  std::string name;
  BencEntity payload;
  bool listed = false;
  while (!listed && plugin.Receive(&name, &payload, 2000)) listed = name == "FeOnSyncFoldersChangedNotification";
  EXPECT_TRUE(listed);

  // A folder opened with the program is offered for sharing (the run hands
  // the parts' receiver to the start-up wiring, which sets it).
  SetInstancePathReceiver(ShellParts::OpenPath);
  HandleInstanceArguments({"/shared"});
  SetInstancePathReceiver(nullptr);
  EXPECT_EQ(core.Take(), Lines{"share path /shared"});

  // The clipboard's changes are told by name.
  EXPECT_TRUE(PasteboardNotifier::running());
  bool clipboard = false;
  notifier->AddObserver(PasteboardNotifier::kUpdated, [&](const ShellNotification&) { clipboard = true; });
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied elsewhere", -1);
  EXPECT_TRUE(SpinUntil([&] { return clipboard; }, 20));

  parts.Stop();
  EXPECT_FALSE(parts.running());
  EXPECT_EQ(parts.notifier(), nullptr);
  EXPECT_FALSE(PasteboardNotifier::running());
  EXPECT_TRUE(plugin.Closed(5000)) << "the link ends with the services";
  // No longer registered: an alert goes nowhere.
  registry.OnShowAlert("Later", "not shown");
  SpinAWhile();
  EXPECT_EQ(CallsStartingWith("alert Later"), 0u);
}

// The run's notifier, given or found registered under "MacSyncListener",
// is observed and not registered a second time; the services' observers go
// at the stop.
TEST_F(ShellPartsTest, TheRunsOwnNotifierIsUsedAndNotRegisteredAgain) {
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "given" : "found registered");
    MacSyncListenerNotifier run_notifier(PostToMainLoop);
    if (given)
      options.notifier = &run_notifier;
    else
      ASSERT_TRUE(registry.AddListener(&run_notifier, kMacSyncListenerName));
    options.file_manager_link = false;
    ShellParts parts;
    ASSERT_TRUE(parts.Start(options));
    EXPECT_EQ(parts.notifier(), &run_notifier);
    // One alert for one registration (none when the run did not register).
    const std::string title = given ? "Given" : "Found";
    registry.OnShowAlert(title.c_str(), "once");
    // The alert reaches the toolkit through a post to the main loop.
    if (!given) EXPECT_TRUE(SpinUntil([&] { return CallsStartingWith("alert " + title) > 0; }, 20));
    SpinAWhile();
    EXPECT_EQ(CallsStartingWith("alert " + title), given ? 0u : 1u);
    // The services tell through it.
    int clipboard = 0;
    run_notifier.AddObserver(PasteboardNotifier::kUpdated, [&](const ShellNotification&) { clipboard++; });
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), title.c_str(), -1);
    EXPECT_TRUE(SpinUntil([&] { return clipboard == 1; }, 20));
    parts.Stop();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied again", -1);
    SpinAWhile();
    EXPECT_EQ(clipboard, 1) << "the clipboard is no longer watched";
    if (!given) {
      EXPECT_TRUE(registry.RemoveListener(&run_notifier)) << "the run's registration stays the run's";
    }
    options.notifier = nullptr;
  }
}

}  // namespace

#endif  // QV_GRAPHICAL_RUN
