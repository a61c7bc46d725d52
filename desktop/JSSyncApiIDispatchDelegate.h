// What the script object of a window asks of that window: closing it, the
// parameter its page reads, its title, the web inspector switch, calling a
// page function with an event, bringing it forward and its frame. The
// toolkit's window implements it next to DesktopUIWindow (the operations of
// the same name share one body); tests implement it to record.
#pragma once

#include <cstdint>

#include "desktop/DesktopUIWindow.h"
#include "foundation/templates.h"

class JSSyncApiIDispatch;

class JSSyncApiIDispatchDelegate {
 public:
  virtual void Close() = 0;
  virtual qstring GetParameter() = 0;
  virtual void SetTitle(const qstring& title) = 0;
  virtual void SetDebugTools(bool on) = 0;
  virtual bool GetDebugTools() = 0;
  // Calls the page's global function `name` with (event id, text) later, on
  // the window's thread, without waiting for it; the text is handed over as
  // it is.
  virtual bool CallFunction(const qstring& name, int32_t event_id, const qstring& text) = 0;
  virtual void Activate() = 0;
  virtual JSSyncApiIDispatch* GetJsApi() = 0;
  virtual WindowFrame GetFrame() = 0;

 protected:
  ~JSSyncApiIDispatchDelegate() = default;
};
