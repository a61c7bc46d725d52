// A window maker for tests: it records every window description it is asked
// for and makes stand-in windows that count what is done to them. Whether the
// caller counts as the toolkit's main thread is the test's choice; work
// posted to the main thread waits until RunPosted.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "desktop/WindowMaker.h"

class RecordingWindow : public DesktopUIWindow {
 public:
  RecordingWindow(DesktopUIWindowListener* listener, const WindowInfo& info) : listener_(listener), info_(info) {
    frame_ = {info.x, info.y, info.width, info.height};
  }
  void Activate() override { activations_++; }
  JSSyncApiIDispatch* GetJsApi() override { return js_api_; }
  // Like a real window: the listener hears of it, once.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (listener_) listener_->OnWindowClosed(this);
  }
  WindowFrame GetFrame() override { return frame_; }

  const WindowInfo& info() const { return info_; }
  DesktopUIWindowListener* listener() const { return listener_; }
  int activations() const { return activations_; }
  bool closed() const { return closed_; }
  void set_frame(const WindowFrame& frame) { frame_ = frame; }
  void set_js_api(JSSyncApiIDispatch* api) { js_api_ = api; }

 private:
  DesktopUIWindowListener* listener_;
  WindowInfo info_;
  WindowFrame frame_;
  JSSyncApiIDispatch* js_api_ = nullptr;
  int activations_ = 0;
  bool closed_ = false;
};

class RecordingWindowMaker : public DesktopWindowMaker {
 public:
  RecordingWindowMaker() { SetDesktopWindowMaker(this); }
  ~RecordingWindowMaker() override { SetDesktopWindowMaker(nullptr); }

  bool OnMainThread() override { return main_thread; }
  DesktopUIWindow* MakeWindow(DesktopUIWindowListener* listener, const WindowInfo& info) override {
    shown.push_back(info);
    if (refuse) return nullptr;
    windows.push_back(std::make_unique<RecordingWindow>(listener, info));
    windows.back()->set_js_api(js_api);
    return windows.back().get();
  }
  void PostToMainThread(std::function<void()> task) override { posted.push_back(std::move(task)); }

  // Runs the work posted so far as the main thread would.
  void RunPosted() {
    std::vector<std::function<void()>> tasks;
    tasks.swap(posted);
    bool was = main_thread;
    main_thread = true;
    for (auto& task : tasks) task();
    main_thread = was;
  }
  RecordingWindow* last() { return windows.empty() ? nullptr : windows.back().get(); }

  bool main_thread = true;
  bool refuse = false;                   // make no window
  JSSyncApiIDispatch* js_api = nullptr;  // the script object of the windows made
  std::vector<WindowInfo> shown;
  std::vector<std::unique_ptr<RecordingWindow>> windows;
  std::vector<std::function<void()>> posted;
};
