// The shell's desktop notifications: each shown notification keeps an id of
// its own, a click runs the action of that notification only, and a click
// on a closed, pushed-out or unknown id does nothing.
#include "shell/MacNotifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EventNotifications/SyncNotification.h"

namespace {

struct Shown {
  uint64_t id;
  std::string title, text, category;
};

class RecordingPresenter : public NotificationPresenter {
 public:
  void Show(uint64_t id, const std::string& title, const std::string& text, const std::string& category) override {
    std::lock_guard<std::mutex> lock(mutex);
    shown.push_back({id, title, text, category});
  }
  std::mutex mutex;
  std::vector<Shown> shown;
};

// Counts its clicks; may show a further notification from its action.
class CountingNotification : public SyncNotification {
 public:
  CountingNotification(const std::string& title, std::atomic<int>* clicks, MacNotifications* then_show = nullptr)
      : SyncNotification("File received", title.c_str(), "a.txt was added", "/tmp/a.txt", 0, {}),
        clicks_(clicks),
        then_show_(then_show) {}

 private:
  void Act() const override {
    ++*clicks_;
    if (then_show_) {
      static std::atomic<int> unused{0};
      then_show_->ShowNotificatin(std::make_shared<CountingNotification>("follow-up", &unused));
    }
  }
  std::atomic<int>* clicks_;
  MacNotifications* then_show_;
};

TEST(MacNotifications, AClickRunsItsOwnNotificationUntilItIsClosed) {
  MacNotifications notifications;
  RecordingPresenter presenter;
  notifications.SetPresenter(&presenter);
  std::atomic<int> first{0}, second{0};
  uint64_t a = notifications.ShowNotificatin(std::make_shared<CountingNotification>("File received", &first));
  uint64_t b = notifications.ShowNotificatin(std::make_shared<CountingNotification>("Other", &second));
  ASSERT_NE(a, 0u);
  ASSERT_NE(a, b);
  ASSERT_EQ(presenter.shown.size(), 2u);
  EXPECT_EQ(presenter.shown[0].id, a);
  EXPECT_EQ(presenter.shown[0].title, "File received");
  EXPECT_EQ(presenter.shown[0].text, "a.txt was added");
  EXPECT_EQ(presenter.shown[0].category, "File received");

  EXPECT_TRUE(notifications.OnClicked(a));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);

  // Closed: its id is stale, and the other's action is not run in its place.
  notifications.OnClosed(a);
  EXPECT_FALSE(notifications.OnClicked(a));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
  // Ids never shown do nothing either.
  for (uint64_t unknown : {uint64_t{0}, b + 1, a - 1, ~uint64_t{0}}) EXPECT_FALSE(notifications.OnClicked(unknown));
  EXPECT_TRUE(notifications.OnClicked(b));
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(notifications.kept(), 1u);
}

TEST(MacNotifications, PushedOutNotificationsDoNotRunTheirSuccessors) {
  MacNotifications notifications;
  RecordingPresenter presenter;
  notifications.SetPresenter(&presenter);
  std::vector<std::atomic<int>> clicks(MacNotifications::kMaxKept + 2);
  std::vector<uint64_t> ids;
  for (auto& c : clicks) ids.push_back(notifications.ShowNotificatin(std::make_shared<CountingNotification>("n", &c)));
  EXPECT_EQ(notifications.kept(), MacNotifications::kMaxKept);
  // The two oldest went; a click on them runs nothing, not the notifications
  // that came after them.
  EXPECT_FALSE(notifications.OnClicked(ids[0]));
  EXPECT_FALSE(notifications.OnClicked(ids[1]));
  for (auto& c : clicks) EXPECT_EQ(c.load(), 0);
  EXPECT_TRUE(notifications.OnClicked(ids[2]));
  EXPECT_TRUE(notifications.OnClicked(ids.back()));
  EXPECT_EQ(clicks[2].load(), 1);
  EXPECT_EQ(clicks.back().load(), 1);

  // Many shown and closed in turn: the order does not grow without bound
  // and the newest stay kept.
  for (int i = 0; i < 2000; ++i) {
    std::atomic<int> unused{0};
    uint64_t id = notifications.ShowNotificatin(std::make_shared<CountingNotification>("x", &unused));
    if (i % 2) notifications.OnClosed(id);
  }
  EXPECT_LE(notifications.kept(), MacNotifications::kMaxKept);
}

TEST(MacNotifications, IdsOfAnotherRunOrWithoutPresenterDoNothing) {
  std::atomic<int> clicks{0};
  {
    MacNotifications without;
    EXPECT_EQ(without.ShowNotificatin(std::make_shared<CountingNotification>("n", &clicks)), 0u);
    EXPECT_EQ(without.ShowNotificatin(nullptr), 0u);
    EXPECT_EQ(without.kept(), 0u);
  }
  // Two runs: the earlier run's id names nothing in the later one.
  RecordingPresenter presenter;
  MacNotifications earlier, later;
  earlier.SetPresenter(&presenter);
  later.SetPresenter(&presenter);
  uint64_t old_id = earlier.ShowNotificatin(std::make_shared<CountingNotification>("old", &clicks));
  uint64_t new_id = later.ShowNotificatin(std::make_shared<CountingNotification>("new", &clicks));
  EXPECT_NE(old_id, new_id);
  EXPECT_FALSE(later.OnClicked(old_id));
  EXPECT_EQ(clicks.load(), 0);
  later.Clear();
  EXPECT_FALSE(later.OnClicked(new_id));
}

TEST(MacNotifications, ShownFromManyThreadsWithAnActionThatShowsAnother) {
  MacNotifications notifications;
  RecordingPresenter presenter;
  notifications.SetPresenter(&presenter);
  std::atomic<int> clicks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        notifications.ShowNotificatin(std::make_shared<CountingNotification>("n", &clicks, &notifications));
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> ids;
  for (auto& s : presenter.shown) ids.insert(s.id);
  EXPECT_EQ(ids.size(), 80u);
  // The action runs outside the table's lock: it can show another.
  EXPECT_TRUE(notifications.OnClicked(*ids.begin()));
  EXPECT_EQ(clicks.load(), 1);
  EXPECT_EQ(presenter.shown.size(), 81u);
  EXPECT_EQ(presenter.shown.back().title, "follow-up");
}

}  // namespace
