// The clipboard notifier on the GTK clipboard: each change is told once, the
// program's own copy after ignoreNextChange is not, and nothing is told once
// the notifier stopped.
#include "gtk/ClipboardWatch.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/PasteboardNotifier.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

TEST(ClipboardWatch, ChangesAreToldExceptTheIgnoredOne) {
  int told = 0;
  PasteboardNotifier::startNotify([&] { ++told; });
  ClipboardWatch watch;
  // Connected after the watch: when it has seen a change, so has the watch.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  int seen = 0;
  gulong counter =
      g_signal_connect(clipboard, "owner-change",
                       G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer n) { ++*static_cast<int*>(n); }), &seen);
  auto copy = [&](const char* text) {
    const int before = seen;
    gtk_clipboard_set_text(clipboard, text, -1);
    return SpinUntil([&] { return seen > before; });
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
  g_signal_handler_disconnect(clipboard, counter);
}

}  // namespace
