// The clipboard notifier on the GTK clipboard: each change is told once, the
// program's own copy after ignoreNextChange is not, and nothing is told once
// the notifier stopped; the core's copy to the clipboard (a folder key for
// the user to paste) is the program's own and is not told, from any thread.
#include "gtk/ClipboardWatch.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "gtk/GtkToolkit.h"
#include "platform/DesktopDialogs.h"
#include "shell/PasteboardNotifier.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

// Counts the clipboard's changes of owner; connected after the watch, so
// when it has seen a change, so has the watch.
struct OwnerChanges {
  OwnerChanges() {
    handler =
        g_signal_connect(clipboard, "owner-change",
                         G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer n) { ++*static_cast<int*>(n); }), &seen);
  }
  ~OwnerChanges() { g_signal_handler_disconnect(clipboard, handler); }
  // Runs `change` and waits until the clipboard reports it.
  template <typename F>
  bool After(F change) {
    const int before = seen;
    change();
    return SpinUntil([&] { return seen > before; });
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  int seen = 0;
  gulong handler = 0;
};

TEST(ClipboardWatch, ChangesAreToldExceptTheIgnoredOne) {
  int told = 0;
  PasteboardNotifier::startNotify([&] { ++told; });
  ClipboardWatch watch;
  OwnerChanges changes;
  auto copy = [&](const char* text) {
    return changes.After([&] { gtk_clipboard_set_text(changes.clipboard, text, -1); });
  };
  ASSERT_TRUE(copy("first"));
  EXPECT_EQ(told, 1);
  PasteboardNotifier::ignoreNextChange();
  ASSERT_TRUE(copy("our own"));
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(copy("third"));
  EXPECT_EQ(told, 2);

  PasteboardNotifier::stopNotify();
  ASSERT_TRUE(copy("after stop"));
  EXPECT_EQ(told, 2);
  // Not running: an ignore request is not kept for a later start.
  PasteboardNotifier::ignoreNextChange();
  PasteboardNotifier::startNotify([&] { ++told; });
  ASSERT_TRUE(copy("restarted"));
  EXPECT_EQ(told, 3);
  PasteboardNotifier::stopNotify();
}

TEST(ClipboardWatch, TheProgramsOwnCopyIsNotTold) {
  GtkToolkit toolkit;
  SetDesktopToolkit(&toolkit);
  int told = 0;
  PasteboardNotifier::startNotify([&] { ++told; });
  ClipboardWatch watch;
  OwnerChanges changes;

  ASSERT_TRUE(changes.After([] { CopyTextToClipboard("the folder's key"); }));
  EXPECT_EQ(told, 0);
  // From a core thread, which waits for the main loop to copy.
  std::atomic<bool> copied{false};
  std::thread core;
  ASSERT_TRUE(changes.After([&] {
    core = std::thread([&] {
      CopyTextToClipboard("a link");
      copied = true;
    });
  }));
  ASSERT_TRUE(SpinUntil([&] { return copied.load(); }));
  core.join();
  EXPECT_EQ(told, 0);
  // A copy made elsewhere is told.
  ASSERT_TRUE(changes.After([&] { gtk_clipboard_set_text(changes.clipboard, "someone else's", -1); }));
  EXPECT_EQ(told, 1);

  PasteboardNotifier::stopNotify();
  SetDesktopToolkit(nullptr);
}

}  // namespace
