// Work handed to the GTK main loop (see MainLoopPost.h).
#include "gtk/MainLoopPost.h"

#include <glib.h>

#include <utility>

void PostToMainLoop(std::function<void()> work) {
  if (!work) return;
  // Idle sources of one priority are dispatched in the order they were
  // added: one priority for all keeps the posts in order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}
