// The registered window maker and the opening of a window through it.
#include "desktop/WindowMaker.h"

#include <atomic>

#include "foundation/qvlog.h"

namespace {

// Keeps one process-wide maker pointer and routes window requests through it. On the toolkit's
// main thread the window is made at once; from any other thread the request is posted to the main
// thread. MakeAndTell makes the window and tells the listener.
std::atomic<DesktopWindowMaker*> g_maker{nullptr};

DesktopUIWindow* MakeAndTell(DesktopWindowMaker* maker, DesktopUIWindowListener* listener, const WindowInfo& info) {
  DesktopUIWindow* window = maker->MakeWindow(listener, info);
  if (!window) {
    log_info(0x400, "ShowWindowWithInfo: the window \"%s\" could not be made", info.id.c_str());
    return nullptr;
  }
  if (listener) listener->OnWindowCreated(info.id, window);
  return window;
}

}  // namespace

void SetDesktopWindowMaker(DesktopWindowMaker* maker) { g_maker.store(maker); }

DesktopWindowMaker* GetDesktopWindowMaker() { return g_maker.load(); }

DesktopUIWindow* ShowWindowWithInfo(DesktopUIWindowListener* listener, const WindowInfo& info) {
  DesktopWindowMaker* maker = g_maker.load();
  if (!maker) return nullptr;
  if (maker->OnMainThread()) return MakeAndTell(maker, listener, info);
  // The lambda copies info, but the maker and listener must still be valid when the main thread
  // runs it.
  maker->PostToMainThread([maker, listener, info] { MakeAndTell(maker, listener, info); });
  return nullptr;
}
