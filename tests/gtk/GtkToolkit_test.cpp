// The GTK toolkit of the desktop functions: work from another thread runs on
// the main loop's thread and the caller waits for it; the clipboard holds the
// text exactly.
#include "gtk/GtkToolkit.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtk/MainLoopPost.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

TEST(GtkToolkit, WorkFromAnotherThreadRunsOnTheMainThread) {
  GtkToolkit toolkit;
  EXPECT_TRUE(toolkit.OnMainThread());
  struct Work {
    GtkToolkit* toolkit;
    std::thread::id ran_on;
    int runs = 0;
  } work{&toolkit, {}, 0};
  std::atomic<bool> returned{false};
  std::atomic<bool> ran_before_return{false};
  std::thread caller([&] {
    EXPECT_FALSE(toolkit.OnMainThread());
    toolkit.RunOnMainThreadAndWait(
        [](void* context) {
          auto* w = static_cast<Work*>(context);
          w->ran_on = std::this_thread::get_id();
          w->runs++;
        },
        &work);
    ran_before_return = work.runs == 1;
    returned = true;
  });
  EXPECT_TRUE(SpinUntil([&] { return returned.load(); }));
  caller.join();
  EXPECT_TRUE(ran_before_return);
  EXPECT_EQ(work.ran_on, std::this_thread::get_id());

  // On the main thread the work runs at once.
  toolkit.RunOnMainThreadAndWait([](void* context) { static_cast<Work*>(context)->runs++; }, &work);
  EXPECT_EQ(work.runs, 2);
}

TEST(GtkToolkit, ClipboardHoldsTheTextExactly) {
  GtkToolkit toolkit;
  for (std::string text : {std::string("plain"), std::string("quote \" and <b>markup</b> %s"),
                           std::string("ünïcode ✓")}) {
    toolkit.SetClipboardText(text);
    gchar* read = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(read, nullptr) << text;
    EXPECT_EQ(std::string(read), text);
    g_free(read);
  }
}

// Posts from several threads run on the main loop's thread, never inside
// the post, each thread's posts in the order they were made.
TEST(MainLoopPost, PostsRunOnTheMainLoopInOrder) {
  constexpr int kThreads = 3, kEach = 200;
  std::vector<int> ran;  // thread * 1000 + sequence; only the main thread writes
  std::atomic<bool> off_main{false};
  const std::thread::id main_thread = std::this_thread::get_id();
  PostToMainLoop([&] { ran.push_back(-1); });
  EXPECT_TRUE(ran.empty()) << "work never runs inside the post";
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        PostToMainLoop([&, t, i] {
          if (std::this_thread::get_id() != main_thread) off_main = true;
          ran.push_back(t * 1000 + i);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(SpinUntil([&] { return ran.size() == 1 + kThreads * kEach; }));
  EXPECT_FALSE(off_main);
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.front(), -1);
  std::vector<int> next(kThreads, 0);
  for (size_t k = 1; k < ran.size(); k++) {
    int t = ran[k] / 1000, i = ran[k] % 1000;
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
    next[static_cast<size_t>(t)] = i + 1;
  }
}

}  // namespace
