// The window maker of the graphical run: desktop windows are GTK windows
// (SyncWindowController), made on the thread of the GTK main loop. Installed
// with SetDesktopWindowMaker on that thread after gtk_init.
#pragma once

#include <thread>

#include "desktop/WindowMaker.h"

class GtkWindowMaker : public DesktopWindowMaker {
 public:
  // The calling thread is taken as the main loop's thread.
  GtkWindowMaker();
  bool OnMainThread() override;
  DesktopUIWindow* MakeWindow(DesktopUIWindowListener* listener, const WindowInfo& info) override;
  // Posted to the default main context; never waits.
  void PostToMainThread(std::function<void()> task) override;

 private:
  std::thread::id main_;
};
