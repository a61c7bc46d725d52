// Running the default main context until something has happened (see
// gtk_display_support.h); kept apart from the toolkit tests' main so that
// other test programs using GLib's main loop can link it.
#include <glib.h>

#include <chrono>

#include "tests/gtk/gtk_display_support.h"

bool SpinUntil(const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A tick wakes the loop so the deadline is seen without other events.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}
