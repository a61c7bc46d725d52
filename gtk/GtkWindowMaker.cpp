// The window maker of the graphical run (see GtkWindowMaker.h).
#include "gtk/GtkWindowMaker.h"

#include <glib.h>

#include <memory>

#include "gtk/SyncWindowController.h"

// Records the constructing thread; OnMainThread compares each later caller with it.
GtkWindowMaker::GtkWindowMaker() : main_(std::this_thread::get_id()) {}

bool GtkWindowMaker::OnMainThread() { return std::this_thread::get_id() == main_; }

DesktopUIWindow* GtkWindowMaker::MakeWindow(DesktopUIWindowListener* listener, const WindowInfo& info) {
  return SyncWindowController::Open(info, listener);
}

// The task moves to the heap because the idle callback takes only a pointer; the callback runs it
// once, then its unique_ptr deletes it.
void GtkWindowMaker::PostToMainThread(std::function<void()> task) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
        (*run)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)));
}
