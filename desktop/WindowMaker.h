// How windows of the HTML interface come to exist: a maker that the toolkit
// library of the graphical run registers (tests register a recording one).
// Without a maker no window opens.
#pragma once

#include <functional>

#include "desktop/DesktopUIWindow.h"

class DesktopWindowMaker {
 public:
  virtual ~DesktopWindowMaker() = default;
  // Whether the caller is the toolkit's main thread.
  virtual bool OnMainThread() = 0;
  // On the main thread: opens a window from `info` whose closing it tells to
  // `listener`; null when it could not.
  virtual DesktopUIWindow* MakeWindow(DesktopUIWindowListener* listener, const WindowInfo& info) = 0;
  // Runs `task` on the main thread later; never waits for it.
  virtual void PostToMainThread(std::function<void()> task) = 0;
};

// Installs the maker (not owned; it must outlive its use); null removes it.
void SetDesktopWindowMaker(DesktopWindowMaker* maker);
DesktopWindowMaker* GetDesktopWindowMaker();

// Opens a window. On the main thread the window is made, the listener's
// OnWindowCreated has run, and the window is returned. From any other thread
// a copy of the description is handed to the main thread, where the same
// happens later, and the result is null at once (so a core thread never
// waits for the toolkit). Null without a maker or when the window could not
// be made.
DesktopUIWindow* ShowWindowWithInfo(DesktopUIWindowListener* listener, const WindowInfo& info);
