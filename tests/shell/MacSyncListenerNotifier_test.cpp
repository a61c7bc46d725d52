// The shell's notifier: core events reach the observers of their name only
// on the main loop (a queue the test runs), in the order they happened, with
// the folder copied when the event happened; removed observers and a gone
// notifier are never called; alerts and desktop notifications leave the
// core's thread at once. Also the query parameters of a link.
#include "shell/MacSyncListenerNotifier.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventNotifications/SyncNotification.h"
#include "foundation/EventNotification.h"
#include "platform/HeadlessToolkit.h"
#include "platform/Localize.h"
#include "runtime/FolderPaths.h"
#include "shell/MacNotifications.h"
#include "shell/QueryDictionary.h"
#include "sync/SyncFolder.h"

namespace {

// The main loop of the tests: posted work waits until the test runs it.
class QueueLoop {
 public:
  MainLoopPoster poster() {
    return [this](std::function<void()> work) {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    };
  }
  // Runs what is queued, including work queued meanwhile; the count run.
  size_t Run() {
    size_t ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return ran;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
      ran++;
    }
  }
  size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

std::unique_ptr<SyncFolder> MakeFolder(const char* path, uint64_t id) {
  return std::make_unique<SyncFolder>(path, nullptr, kFolderAccessReadWrite, id);
}

class AnyNotification : public EventNotification {
 public:
  bool IsSame(const std::shared_ptr<EventNotification>&) const override { return false; }
};

// "name", "name info <id> <path>" or "name object <id> <path>".
std::string Describe(const ShellNotification& n) {
  std::string out = n.name;
  if (n.user_info) out += " info " + std::to_string(n.user_info->folder_id) + " " + n.user_info->path;
  if (n.object) out += " object " + std::to_string(n.object->folder_id) + " " + n.object->path;
  return out;
}

TEST(MacSyncListenerNotifier, EventsReachTheObserversOfTheirNameOnTheMainLoopInOrder) {
  QueueLoop loop;
  MacSyncListenerNotifier notifier(loop.poster());
  std::vector<std::string> seen;
  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::string> names = {kOnSettingsLoaded,
                                    kOnConfigLoaded,
                                    kOnSyncPaused,
                                    kOnSyncResumed,
                                    kOnSyncFolderCreated,
                                    kOnSyncFolderAdded,
                                    kOnSyncFolderDestroyed,
                                    kOnSyncFolderRemoved,
                                    kOnSyncFolderCheckFolderPath,
                                    kOnSyncFolderPermissionChanged,
                                    kOnSelectiveSyncModeChanged,
                                    kOnSyncFolderPaused,
                                    kOnSyncFolderResumed,
                                    kOnSyncFolderMoved,
                                    kOnPeerFound,
                                    kOnPeerLost,
                                    kOnNewAccessRequest,
                                    kOnRequestStateChanged,
                                    kOnNotificationChanged,
                                    kOnFolderStartSyncing,
                                    kOnFolderStopSyncing};
  for (const std::string& name : names) {
    notifier.AddObserver(name, [&](const ShellNotification& n) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      seen.push_back(Describe(n));
    });
  }
  // An observer of one name hears that name only.
  std::vector<std::string> paused_only;
  notifier.AddObserver(kOnSyncPaused, [&](const ShellNotification& n) { paused_only.push_back(n.name); });

  auto folder = MakeFolder("/home/ann/Photos/", 7);
  std::thread core([&] {
    notifier.OnSettingsLoaded();
    notifier.OnConfigLoaded();
    notifier.OnSyncPaused();
    notifier.OnSyncResumed();
    notifier.OnSyncFolderCreated(folder.get());
    notifier.OnSyncFolderAdded(folder.get());
    notifier.OnSyncFolderDestroyed(folder.get());
    notifier.OnSyncFolderRemoved(folder.get(), false);
    notifier.OnSyncFolderCheckFolderPath(folder.get(), "/home/ann/");
    notifier.OnSyncFolderPermissionChanged(folder.get());
    notifier.OnSyncFolderSelectiveSyncModeChanged(folder.get(), true, true);
    notifier.OnSyncFolderPaused(folder.get());
    notifier.OnSyncFolderResumed(folder.get());
    notifier.OnSyncFolderMoved(folder.get());
    notifier.OnPeerFound(folder.get(), nullptr);
    notifier.OnPeerLost(folder.get(), nullptr);
    notifier.OnNewAccessRequest(nullptr);
    notifier.OnRequestStateChanged(nullptr);
    notifier.OnNotificationChanged(AnyNotification());
    notifier.OnFolderStartSyncing(folder.get());
    notifier.OnFolderStopSyncing(folder.get());
    // Events the shell does not follow post nothing.
    notifier.OnSecondsTick(5);
    notifier.OnFolderActivityFinished(folder.get(), true);
    notifier.OnLocalFileAdded("a.txt", folder.get());
  });
  core.join();
  EXPECT_TRUE(seen.empty()) << "nothing is delivered on the core's thread";

  EXPECT_EQ(loop.Run(), names.size());
  const std::string f = "7 /home/ann/Photos/";
  const std::vector<std::string> want = {
      "QVSyncOnSettingsLoaded",
      "QVSyncOnConfigLoaded",
      "QVSyncOnSyncPaused",
      "QVSyncOnSyncResumed",
      "QVSyncOnSyncFolderCreated",
      "QVSyncOnSyncFolderAdded info " + f,
      "QVSyncOnSyncFolderDestroyed",
      "QVSyncOnSyncFolderRemoved info " + f,
      "QVSyncOnSyncFolderCheckFolderPath",
      "QVSyncOnSyncFolderPermissionChanged info " + f,
      "QVSyncOnSelectiveSyncModeChanged info " + f,
      "QVSyncOnSyncFolderPaused info " + f,
      "QVSyncOnSyncFolderResumed info " + f,
      "QVSyncOnSyncFolderMoved info " + f,
      "QVSyncOnPeerFound",
      "QVSyncOnPeerLost",
      "QVSyncOnNewAccessRequest",
      "QVSyncOnRequestStateChanged",
      "QVSyncOnNotificationChanged",
      "QVSyncOnFolderStartSyncing object " + f,
      "QVSyncOnFolderStopSyncing object " + f,
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(paused_only, std::vector<std::string>{"QVSyncOnSyncPaused"});
}

TEST(MacSyncListenerNotifier, FolderEventsCarryTheFolderAsItWasWhenTheEventHappened) {
  QueueLoop loop;
  MacSyncListenerNotifier notifier(loop.poster());
  std::vector<std::string> seen;
  for (const char* name : {kOnSyncFolderRemoved, kOnFolderStartSyncing})
    notifier.AddObserver(name, [&](const ShellNotification& n) { seen.push_back(Describe(n)); });
  auto folder = MakeFolder("/home/ann/Work/", 18446744073709551615u);
  notifier.OnFolderStartSyncing(folder.get());
  notifier.OnSyncFolderRemoved(folder.get(), true);
  // The folder is gone before the main loop runs.
  folder.reset();
  loop.Run();
  const std::vector<std::string> want = {
      "QVSyncOnFolderStartSyncing object 18446744073709551615 /home/ann/Work/",
      "QVSyncOnSyncFolderRemoved info 18446744073709551615 /home/ann/Work/",
  };
  EXPECT_EQ(seen, want);
}

TEST(MacSyncListenerNotifier, OrderHoldsForEventsFromManyThreads) {
  QueueLoop loop;
  MacSyncListenerNotifier notifier(loop.poster());
  // Folder id = thread * 1000 + sequence.
  std::vector<uint64_t> seen;
  notifier.AddObserver(kOnSyncFolderMoved, [&](const ShellNotification& n) {
    ASSERT_TRUE(n.user_info);
    seen.push_back(n.user_info->folder_id);
  });
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::unique_ptr<SyncFolder>> folders;
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kEach; i++) folders.push_back(MakeFolder("/f/", static_cast<uint64_t>(t * 1000 + i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) notifier.OnSyncFolderMoved(folders[static_cast<size_t>(t * kEach + i)].get());
    });
  }
  // The main loop runs while the threads post.
  while (seen.size() < static_cast<size_t>(kThreads * kEach)) {
    loop.Run();
    std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  loop.Run();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (uint64_t id : seen) {
    int t = static_cast<int>(id / 1000), i = static_cast<int>(id % 1000);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
    next[static_cast<size_t>(t)] = i + 1;
  }
}

TEST(MacSyncListenerNotifier, RemovedObserversAndAGoneNotifierAreNeverCalled) {
  QueueLoop loop;
  std::vector<std::string> seen;
  {
    MacSyncListenerNotifier notifier(loop.poster());
    uint64_t a = notifier.AddObserver(kOnSyncPaused, [&](const ShellNotification&) { seen.push_back("a"); });
    uint64_t b = 0;
    // The first observer of "resumed" removes the second: the second is not
    // called for the notification being delivered either.
    notifier.AddObserver(kOnSyncResumed, [&](const ShellNotification&) {
      seen.push_back("remover");
      notifier.RemoveObserver(b);
    });
    b = notifier.AddObserver(kOnSyncResumed, [&](const ShellNotification&) { seen.push_back("b"); });
    notifier.AddObserver(kOnSyncResumed, [&](const ShellNotification&) { seen.push_back("c"); });
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(notifier.AddObserver(kOnSyncPaused, nullptr), 0u);

    // Removed after the event was queued: not called.
    notifier.OnSyncPaused();
    notifier.RemoveObserver(a);
    notifier.RemoveObserver(a);  // twice is harmless
    notifier.OnSyncResumed();
    notifier.OnSyncResumed();
    loop.Run();
    EXPECT_EQ(seen, (std::vector<std::string>{"remover", "c", "remover", "c"}));

    seen.clear();
    notifier.AddObserver(kOnConfigLoaded, [&](const ShellNotification&) { seen.push_back("config"); });
    notifier.OnConfigLoaded();
  }
  // The notifier went with its notification still queued.
  EXPECT_EQ(loop.queued(), 1u);
  loop.Run();
  EXPECT_TRUE(seen.empty());
}

TEST(MacSyncListenerNotifier, AlertsAndNotificationsLeaveTheCoreThreadAtOnce) {
  HeadlessToolkit toolkit;
  SetDesktopToolkit(&toolkit);
  set_localize_source([](const char* e) -> const char* { return std::string(e) == "Ok" ? "Gut" : nullptr; });
  QueueLoop loop;
  {
    MacNotifications notifications;
    struct Presenter : NotificationPresenter {
      void Show(uint64_t, const std::string& title, const std::string&, const std::string&) override {
        shown.push_back(title);
      }
      std::vector<std::string> shown;
    } presenter;
    notifications.SetPresenter(&presenter);
    MacSyncListenerNotifier notifier(loop.poster(), &notifications);

    struct Note : SyncNotification {
      Note() : SyncNotification("File received", "Photos", "a.jpg was added", "/p/a.jpg", 0, {}) {}
    };
    notifier.OnShowNotification(std::make_shared<Note>());
    EXPECT_EQ(presenter.shown, std::vector<std::string>{"Photos"});
    EXPECT_EQ(notifications.kept(), 1u);

    // The text is shown as it is; the alert waits for the main loop.
    notifier.OnShowAlert("Disk full", "100%s used %@");
    EXPECT_TRUE(toolkit.Calls().empty());
    loop.Run();
    EXPECT_EQ(toolkit.Calls(), std::vector<std::string>{"alert Disk full|100%s used %@|Gut"});
    notifications.SetPresenter(nullptr);
  }
  set_localize_source(nullptr);
  SetDesktopToolkit(nullptr);

  // Without a main loop nothing is posted, and nothing breaks.
  MacSyncListenerNotifier idle(nullptr);
  idle.AddObserver(kOnSyncPaused, [](const ShellNotification&) { ADD_FAILURE(); });
  idle.OnSyncPaused();
  idle.OnShowAlert("t", "x");
}

TEST(QueryDictionary, ReadsTheParametersAfterTheFirstQuestionMark) {
  using Dict = std::map<std::string, std::string>;
  struct Case {
    const char* url;
    Dict want;
  } cases[] = {
      {"qvsync://open?a=1&b=2&b=3&c", {{"a", "1"}, {"b", "3"}}},
      // An escaped "=" splits after decoding: three parts, dropped.
      {"qvsync://open?k=x%3Dy&n=1", {{"n", "1"}}},
      // An escaped "&" cuts the value.
      {"qvsync://open?k=x%26y=2", {{"k", "x"}, {"y", "2"}}},
      {"qvsync://open?name=My+Photos%20%C3%A9", {{"name", "My Photos \xC3\xA9"}}},
      {"qvsync://open", {}},
      {"", {}},
      {"qvsync://open?", {}},
      // Empty pieces and leading "?" of a piece are passed over; a later
      // "?" inside a piece is kept.
      {"qvsync://open??&&a=1&&?b=2?x&=v&e=", {{"a", "1"}, {"b", "2?x"}, {"", "v"}, {"e", ""}}},
      // Only the text before the first "?" is dropped.
      {"x?y?a=1", {{"y?a", "1"}}},
      // A "%" without two hexadecimal digits stays.
      {"u?p=50%&q=%zz", {{"p", "50%"}, {"q", "%zz"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryDictionary(c.url), c.want) << c.url;
}

}  // namespace
