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
  std::atomic<bool> asking{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> ran_before_return{false};
  std::thread caller([&] {
    EXPECT_FALSE(toolkit.OnMainThread());
    asking = true;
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
  // The main loop is not running while the other thread asks (nothing owns
  // its context then): the work still waits for the main thread.
  while (!asking) std::this_thread::yield();
  for (int i = 0; i < 1000 && !returned; i++) std::this_thread::yield();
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
  for (std::string text :
       {std::string("plain"), std::string("quote \" and <b>markup</b> %s"), std::string("ünïcode ✓")}) {
    toolkit.SetClipboardText(text);
    gchar* read = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(read, nullptr) << text;
    EXPECT_EQ(std::string(read), text);
    g_free(read);
  }
}

// The question dialog showing now, or null.
GtkMessageDialog* open_question() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_MESSAGE_DIALOG(w->data);
  g_list_free(windows);
  return found;
}

// The question is answered from the test through the dialog's response:
// only the "yes" button counts as yes; the text is shown as it is.
TEST(GtkToolkit, AQuestionIsYesOnlyForTheYesButton) {
  GtkToolkit toolkit;
  struct Case {
    int response;
    bool want;
  } cases[] = {{GTK_RESPONSE_YES, true},
               {GTK_RESPONSE_NO, false},
               {GTK_RESPONSE_DELETE_EVENT, false},
               {GTK_RESPONSE_CANCEL, false}};
  const std::string text = "Remove <b>a</b> & %s?";
  for (const Case& c : cases) {
    struct Answerer {
      int response;
      std::string seen_text, seen_title;
      bool markup = true;
      bool answered = false;
    } answerer{c.response, {}, {}, true, false};
    guint source = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Answerer*>(data);
          GtkMessageDialog* dialog = open_question();
          if (!dialog) return G_SOURCE_CONTINUE;
          gchar* shown = nullptr;
          gboolean markup = TRUE;
          g_object_get(dialog, "text", &shown, "use-markup", &markup, nullptr);
          a->seen_text = shown ? shown : "";
          g_free(shown);
          a->markup = markup;
          a->seen_title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
          a->answered = true;
          gtk_dialog_response(GTK_DIALOG(dialog), a->response);
          return G_SOURCE_REMOVE;
        },
        &answerer);
    const bool got = toolkit.Ask("Remove from all devices?", text, "Remove", "Cancel");
    if (!answerer.answered) g_source_remove(source);
    ASSERT_TRUE(answerer.answered) << c.response;
    EXPECT_EQ(got, c.want) << c.response;
    EXPECT_EQ(answerer.seen_text, text);
    EXPECT_FALSE(answerer.markup);
    EXPECT_EQ(answerer.seen_title, "Remove from all devices?");
    EXPECT_EQ(open_question(), nullptr) << "the dialog is gone once answered";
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
