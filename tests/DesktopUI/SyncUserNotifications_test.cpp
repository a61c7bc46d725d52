// Desktop notifications made from core events, through a registry over a
// manager of the test's own and a recording UI listener: one row per event
// with its category, title, text and click action (an access request only
// while it is new and names a folder); the setting that makes
// and ends the listener; and a click after the folder has gone.
#include "DesktopUI/SyncUserNotifications.h"

#include <string>
#include <vector>

#include "DesktopUI/SyncUIListenerController.h"
#include "EventNotifications/SyncNotification.h"
#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "identity/AccessRequest.h"
#include "platform/CommandRunner.h"
#include "platform/Localize.h"
#include "sync/SyncPeer.h"
#include "tests/common/temp_dir.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/test_identities.h"

namespace {

// One notification as the shell would get it; the action by its class.
struct Shown {
  // Each text is copied from the notification when it is shown; the notification itself is kept so
  // a test can call Perform on it later.
  std::string category, title, text, action, argument;
  std::shared_ptr<SyncNotification> notification;
};

// Stands in for the desktop shell. It records every notification it gets, in order, and names the
// action by the first of the two notification classes that the object casts to, or "other" if it
// casts to neither.
class Shell : public SyncUIListener {
 public:
  void OnShowNotification(const std::shared_ptr<SyncNotification>& n) override {
    std::string action = dynamic_cast<SyncNotificationOpenMainWindow*>(n.get()) ? "main window"
                         : dynamic_cast<SyncNotificationOpenPath*>(n.get())     ? "open path"
                                                                                : "other";
    shown.push_back({n->category(), n->title(), n->text(), action, n->argument(), n});
  }
  std::vector<Shown> shown;
};

// Each call makes a new key object from the same fixed text. Entries built with separate calls
// therefore still use the same key.
std::shared_ptr<FolderKey> key() {
  uint8_t raw[20];
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(i * 5 + 1);
  return CreateUnmanagedFolderKey(("A" + std::string(base32_encode(raw, 20))).c_str());
}

// A path of one token, meaning a name directly below the folder's root.
PathVector path_of(const char* name) {
  PathVector path;
  path.tokens.emplace_back(name);
  return path;
}

// A files controller with a tree the test fills with files still to come.
class PendingFiles : public SyncFilesController {
 public:
  // The tree's root is the test's directory, so pending entries belong to the fixture's main
  // folder.
  explicit PendingFiles(const std::string& root) { SetUp(root.c_str(), key(), false, nullptr, nullptr); }
  void AddPending(const char* name) {
    // Only the first byte of the hash is set. Each call adds one more entry, and the tree keeps
    // the earlier ones, so the disk-full rows read 1 file and then 2 files.
    uint8_t hash[20] = {1};
    SyncFileEntry entry(*key(), path_of(name), GetRootPath(), hash, 1, 100, SyncFileEntry::kFile);
    GetTree()->AddOrUpdateEntry(entry);
  }
};

class TestFolder : public SyncFolder {
 public:
  TestFolder(const char* path, uint64_t id) : SyncFolder(path, nullptr, kFolderAccessReadWrite, id) {}
  // Sets the base class's protected flag. The rows show that events on such a folder produce no
  // notification.
  void SetService() { is_service_folder_ = true; }
};

// Marks the English text it translates, so a row shows that its texts went
// through the translation before the values were filled in.
const char* translate(const char* english) {
  // Each English text gets one stored "~" + text entry. A text that was asked for before is found
  // again rather than stored a second time.
  static std::vector<std::string>* kept = new std::vector<std::string>;
  for (const std::string& k : *kept)
    if (k.compare(1, std::string::npos, english) == 0 && k[0] == '~') return k.c_str();
  kept->push_back(std::string("~") + english);
  return kept->back().c_str();
}

class UserNotificationsTest : public SyncManagerTest {
 protected:
  // The shell is registered before the folders are added. The service folder lies below the main
  // folder's directory and has id 101.
  void SetUp() override {
    SyncManagerTest::SetUp();
    registry.AddListener(&shell, "shell");
    folder = Add(dir.path().c_str(), 100);
    service = Add((dir.path() + "/.service").c_str(), 101);
    service->SetService();
  }
  void TearDown() override {
    // Switches notifications off before the shell and the manager go, so the listener made by
    // EnableUserNotifications does not stay on the core's list.
    registry.EnableUserNotifications(false);
    registry.RemoveListener(&shell);
    SyncManagerTest::TearDown();
  }
  TestFolder* Add(const char* path, uint64_t id) {
    auto* f = new TestFolder(path, id);
    CoreLock lock;
    manager.AddFolderToList(f);
    return f;
  }
  // Raises the event the way the core does: to every core listener.
  template <typename Fn>
  void Raise(Fn fn) {
    // Takes the core lock the way the core does when it delivers. Every listener on the manager's
    // list is called, including the one added by EnableUserNotifications.
    CoreLock lock;
    manager.listeners().Deliver(fn);
  }
  void Tick() {
    clock.advance_seconds(1);
    CoreLock lock;
    registry.OnSecondsTick(seconds_clock());
  }

  FakeClock clock;
  SyncManager manager;
  SyncUIListenerController registry{&manager};
  Shell shell;
  TestFolder* folder = nullptr;
  TestFolder* service = nullptr;
};

}  // namespace

TEST_F(UserNotificationsTest, EachEventMakesItsNotification) {
  // 600 seconds is the limit that the clock-warning row's text gives as 10 minutes.
  g_settings.sync_max_time_diff = 600;
  registry.EnableUserNotifications(true);
  const std::string name = std::string(folder->GetName());
  const std::string main = "main window";
  const char* const kError = "Error";

  // Attached to the folder only in the "disk full, one file" row. The row after it adds to the
  // same tree.
  auto files = std::make_shared<PendingFiles>(dir.path());
  auto entry = [&](const char* n) {
    uint8_t hash[20] = {2};
    return std::make_unique<SyncFileEntry>(*key(), path_of(n), dir.path().c_str(), hash, 1, 10, SyncFileEntry::kFile);
  };
  // A name containing a format sequence. The locked-file row expects 'a%sb' verbatim.
  auto locked = entry("a%sb");
  locked->SetFlag(SyncFileEntry::kLocked, true);
  auto plain = entry("plain");
  auto sub = std::make_unique<SyncFileEntry>(*key(), path_of("sub"), dir.path().c_str(), SyncFileEntry::kFolder);
  // "a:b" written on disk as "a_b", which is the same length, produces a notification. The longer
  // "a%3Ab" produces nothing.
  auto renamed_same = entry("a:b");
  renamed_same->SetNameOnDisk("a_b");
  auto renamed_longer = entry("a:b");
  renamed_longer->SetNameOnDisk("a%3Ab");
  uint8_t id_bytes[20];
  memset(id_bytes, 0x42, sizeof id_bytes);
  // Error code 300 gives the time-difference notification, while 301 gives none. other_error has
  // the same id bytes but index 1.
  SyncPeer peer{PeerID(id_bytes), 0};
  peer.SetName("Laptop");
  peer.sync_error_code = 300;
  SyncPeer other_error{PeerID(id_bytes), 1};
  other_error.sync_error_code = 301;
  // Only asks notifies: handled is no longer new, and folderless names no folder.
  std::shared_ptr<AccessRequest> asks, handled, folderless;
  {
    CoreLock lock;
    auto ask = [&](SyncFolder* f) {
      return std::make_shared<AccessRequest>(f, ident_test::user(1), 3, 2, SockAddr(), qstring("Cinvite"));
    };
    asks = ask(folder);
    handled = ask(folder);
    handled->ClearNewRequest();
    folderless = ask(nullptr);
  }

  // before changes state just ahead of the event. An empty category means nothing may be shown.
  struct Row {
    const char* event;
    std::function<void(SyncCoreListener*)> fire;
    std::function<void()> before;
    // Empty category: nothing shown.
    std::string category = {}, title = {}, text = {}, action = {}, argument = {};
  };
  const std::string error_text = "Service files are not correct or missing.\nPlease re-add the folder.";
  // The rows run in order and their state carries forward. The files controller set in "one file"
  // is still there for "two files", and the clock warning stays active once its row has set it.
  const Row rows[] = {
      {"folder missing", [&](SyncCoreListener* l) { l->OnSyncFolderError(folder, 100); }, nullptr, kError,
       "Cannot find '" + name + "'", "Wrong location or folder was deleted.", main, "MY_SYNC"},
      {"no permission", [&](SyncCoreListener* l) { l->OnSyncFolderError(folder, 101); }, nullptr, kError,
       "Can't access '" + name + "'", "Not enough permissions to access '" + name + "'.", main, "MY_SYNC"},
      {"service files", [&](SyncCoreListener* l) { l->OnSyncFolderError(folder, 103); }, nullptr, kError,
       "Can't sync '" + name + "'", error_text, main, "MY_SYNC"},
      {"database", [&](SyncCoreListener* l) { l->OnSyncFolderError(folder, 110); }, nullptr, kError,
       "Can't sync '" + name + "'", "Database error detected.", main, "MY_SYNC"},
      {"folder error 102", [&](SyncCoreListener* l) { l->OnSyncFolderError(folder, 102); }, nullptr, ""},
      {"folder error of a service folder", [&](SyncCoreListener* l) { l->OnSyncFolderError(service, 100); }, nullptr,
       ""},
      {"disk full, no files controller", [&](SyncCoreListener* l) { l->OnDiskFull(folder); }, nullptr, kError,
       "Low disk space", "Not enough space to sync 0 files to '" + name + "'", main, "MY_SYNC"},
      {"disk full, one file", [&](SyncCoreListener* l) { l->OnDiskFull(folder); },
       [&] {
         // Before this row the folder has no files controller, which is why the row above reads 0
         // files.
         folder->SetFilesController(files);
         files->AddPending("one");
       },
       kError, "Low disk space", "Not enough space to sync 1 file to '" + name + "'", main, "MY_SYNC"},
      {"disk full, two files", [&](SyncCoreListener* l) { l->OnDiskFull(folder); }, [&] { files->AddPending("two"); },
       kError, "Low disk space", "Not enough space to sync 2 files to '" + name + "'", main, "MY_SYNC"},
      {"disk full of a service folder", [&](SyncCoreListener* l) { l->OnDiskFull(service); }, nullptr, ""},
      {"time difference", [&](SyncCoreListener* l) { l->OnPeerFolderSyncError(folder, &peer); }, nullptr, kError,
       "Time difference exceeded", "Cannot sync with 'Laptop'.", main, "MY_SYNC"},
      {"another peer error", [&](SyncCoreListener* l) { l->OnPeerFolderSyncError(folder, &other_error); }, nullptr, ""},
      {"time difference, clock warning active", [&](SyncCoreListener* l) { l->OnPeerFolderSyncError(folder, &peer); },
       [&] {
         // Moves the time offset 100000 seconds back and rechecks it. With the warning active, the
         // peer error is reported as "Invalid time".
         manager.GetActiveWarnings().SetTimeOffset(seconds_clock() - 100000);
         manager.GetActiveWarnings().CheckTimeDifference();
       },
       kError, "Invalid time",
       "Time difference with other devices is more than 10 minutes. Please correct your time settings and restart "
       "Sync.",
       main, "MY_SYNC"},
      {"file locked", [&](SyncCoreListener* l) { l->OnFileLocked(folder, locked.get()); }, nullptr, kError,
       "Can't sync 'a%sb'", "File is locked by another application.", main, "MY_SYNC"},
      {"file not locked", [&](SyncCoreListener* l) { l->OnFileLocked(folder, plain.get()); }, nullptr, ""},
      {"file locked in a service folder", [&](SyncCoreListener* l) { l->OnFileLocked(service, locked.get()); }, nullptr,
       ""},
      {"renamed, same length", [&](SyncCoreListener* l) { l->OnFileRenamedLocally(renamed_same.get(), folder); },
       nullptr, kError, "Illegal characters replaced", "'a:b' was renamed using supported symbols.", main, "MY_SYNC"},
      {"renamed, longer", [&](SyncCoreListener* l) { l->OnFileRenamedLocally(renamed_longer.get(), folder); }, nullptr,
       ""},
      {"too large", [&](SyncCoreListener* l) { l->OnFileTooLarge(folder, plain.get()); }, nullptr, kError,
       "'plain' is not synced", "File size is too large to be written on disk.", main, "MY_SYNC"},
      {"bad modification time", [&](SyncCoreListener* l) { l->OnInvalidModificationTime(plain.get(), folder); },
       nullptr, kError, "Invalid modification time", "plain can cause other files to be rewritten.", main, "MY_SYNC"},
      {"bad modification time of a folder",
       [&](SyncCoreListener* l) { l->OnInvalidModificationTime(sub.get(), folder); }, nullptr, ""},
      {"approval request", [&](SyncCoreListener* l) { l->OnNewAccessRequest(asks); }, nullptr, "Approval request",
       "Approval request", "invitee wants to access " + name + "\nClick to view details.", main, "MY_SYNC"},
      {"approval request handled already", [&](SyncCoreListener* l) { l->OnNewAccessRequest(handled); }, nullptr, ""},
      {"approval request without a folder", [&](SyncCoreListener* l) { l->OnNewAccessRequest(folderless); }, nullptr,
       ""},
      {"request approved", [&](SyncCoreListener* l) { l->OnRequestApproved(folder); }, nullptr,
       "Access request approved", "Access request approved", "You now have access to " + name, "open path",
       std::string(folder->GetPath())},
      {"request approved, service folder", [&](SyncCoreListener* l) { l->OnRequestApproved(service); }, nullptr, ""},
      {"request rejected", [&](SyncCoreListener* l) { l->OnRequestRejected(folder); }, nullptr, "Access request denied",
       "Access request denied", "Your access request for " + name + " was denied", main, "MY_SYNC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    // Cleared for each row, so each row counts only what its own event showed.
    shell.shown.clear();
    if (row.before) row.before();
    Raise(row.fire);
    if (row.category.empty()) {
      EXPECT_TRUE(shell.shown.empty());
      continue;
    }
    // At most one notification is expected per event.
    ASSERT_EQ(shell.shown.size(), 1u);
    const Shown& s = shell.shown[0];
    EXPECT_EQ(s.category, row.category);
    EXPECT_EQ(s.title, row.title);
    EXPECT_EQ(s.text, row.text);
    EXPECT_EQ(s.action, row.action);
    EXPECT_EQ(s.argument, row.argument);
  }
  // Leaves the folder without the files controller that this test gave it.
  folder->SetFilesController(nullptr);
}

TEST_F(UserNotificationsTest, TextsAreTranslatedBeforeNamesAreFilledIn) {
  // A folder name that looks like a format is data.
  TestFolder* odd = Add((dir.path() + "/50%s %n").c_str(), 102);
  // The translation is installed only around this one event and is reset before the checks, so no
  // other test sees it.
  set_localize_source(translate);
  registry.EnableUserNotifications(true);
  Raise([&](SyncCoreListener* l) { l->OnSyncFolderError(odd, 101); });
  set_localize_source(nullptr);
  ASSERT_EQ(shell.shown.size(), 1u);
  // The '~' comes first in each text, while the name inside is untouched. This shows the whole
  // template was translated before the name was put in.
  EXPECT_EQ(shell.shown[0].category, "~Error");
  EXPECT_EQ(shell.shown[0].title, "~Can't access '50%s %n'");
  EXPECT_EQ(shell.shown[0].text, "~Not enough permissions to access '50%s %n'.");
}

TEST_F(UserNotificationsTest, TheSettingMakesAndEndsTheListener) {
  // Raises one folder-missing error and returns how many notifications it produced.
  auto raise = [&] {
    shell.shown.clear();
    Raise([&](SyncCoreListener* l) { l->OnSyncFolderError(folder, 100); });
    return shell.shown.size();
  };
  // The settings load with notifications on.
  g_settings.notify_complete = true;
  // Loading the settings with notify_complete set is what makes the notifications listener.
  Raise([](SyncCoreListener* l) { l->OnSettingsLoaded(); });
  EXPECT_TRUE(registry.UserNotificationsEnabled());
  EXPECT_EQ(raise(), 1u);

  // Switched off by a path that only writes the setting: gone by the next
  // tick, from the registry's list and the core's.
  g_settings.notify_complete = false;
  // The tick notices that the setting changed and removes the listener.
  Tick();
  EXPECT_FALSE(registry.UserNotificationsEnabled());
  EXPECT_EQ(raise(), 0u);
  // Only the registry and the shell remain on the core's list.
  EXPECT_EQ(manager.listeners().size(), 2u) << "the registry and the shell only";

  // Switched on and off through the registry at once.
  g_settings.notify_complete = true;
  registry.EnableUserNotifications(true);
  // Enabling a second time adds nothing; raise still returns 1, not 2.
  registry.EnableUserNotifications(true);
  EXPECT_EQ(raise(), 1u);
  g_settings.notify_complete = false;
  // From here nothing is shown, yet UserNotificationsEnabled only reads false after the next tick.
  registry.EnableUserNotifications(false);
  EXPECT_EQ(raise(), 0u);
  Tick();
  EXPECT_FALSE(registry.UserNotificationsEnabled());
}

TEST_F(UserNotificationsTest, AClickAfterTheFolderHasGoneDoesNothing) {
  // Static so that the capture-free spawner below can reach it.
  static std::vector<std::string> started;
  started.clear();
  // Records the program and its first argument and reports success, so no process is ever started.
  set_command_spawner([](const std::vector<std::string>& argv) {
    started.push_back(argv.at(0) + " " + argv.at(1));
    return true;
  });
  registry.EnableUserNotifications(true);
  Raise([&](SyncCoreListener* l) { l->OnRequestApproved(folder); });
  ASSERT_EQ(shell.shown.size(), 1u);
  std::shared_ptr<SyncNotification> approved = shell.shown[0].notification;
  shell.shown.clear();
  EXPECT_TRUE(started.empty()) << "nothing opens before the click";
  // Performing the open-path notification runs xdg-open with the folder's path.
  approved->Perform();
  EXPECT_EQ(started, std::vector<std::string>{"xdg-open " + dir.path()});

  started.clear();
  {
    CoreLock lock;
    // Removed under the core lock, while the shell still holds the notification.
    manager.RemoveFolder(folder, false, false);
  }
  // The notification outlives its folder, and performing it now starts nothing.
  approved->Perform();  // the shell still holds it
  EXPECT_TRUE(started.empty());
  // Restores the default spawner for the tests that follow.
  set_command_spawner(nullptr);
}
