// A window of the HTML interface as the desktop UI sees it: the description
// a window is opened from (one record of the window table "config.json"),
// the window itself, and the listener a window tells when it closes.
#pragma once

#include <cstdint>

#include "foundation/templates.h"

class DesktopUIWindow;
class JSSyncApiIDispatch;

// One window description. A record read from the table starts with these
// defaults; min-width/min-height of -1 at the end of a record become the
// width/height.
struct WindowInfo {
  qstring id;         // "main", "error", "sharewithsync", ... ("" for a window not in the table)
  qstring html;       // page path inside the interface; its URL once the window is opened
  qstring parameter;  // what the page reads back through the script property "parameter"
  int32_t x = -1;     // frame origin in screen coordinates; x = y = -1 centres the window
  int32_t y = -1;
  int32_t width = 0;  // content size
  int32_t height = 0;
  bool topmost = false;
  int32_t min_width = -1;
  int32_t min_height = -1;
  bool resizeable = true;
};

// A window's frame: its origin and its content size (the height without the
// title bar), so that it can be handed back as a WindowInfo size.
struct WindowFrame {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Told about the windows it opened: once a window exists (on the toolkit's
// main thread) and when it closes. After OnWindowClosed the window pointer
// must not be used any more.
class DesktopUIWindowListener {
 public:
  virtual ~DesktopUIWindowListener() = default;
  virtual void OnWindowClosed(DesktopUIWindow* window) = 0;
  virtual void OnWindowCreated(const qstring& /*id*/, DesktopUIWindow* /*window*/) {}
};

// The window side: a web view showing one page of the interface. Every
// operation is called on the toolkit's main thread.
class DesktopUIWindow {
 public:
  virtual ~DesktopUIWindow() = default;
  // Brings the window to the front.
  virtual void Activate() = 0;
  // The window's script object "qvsync"; null once the page is gone.
  virtual JSSyncApiIDispatch* GetJsApi() = 0;
  // Closes the window; it tells its listener.
  virtual void Close() = 0;
  virtual WindowFrame GetFrame() = 0;
};
