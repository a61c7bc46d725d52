// The desktop UI object of the graphical run: it owns the windows of the HTML
// interface. It reads the window table from the interface files, opens
// windows by identifier through ShowWindowWithInfo, keeps the main window and
// the open error windows, saves and restores the main window's frame, and
// turns a few shell and core events into page events or windows. In the
// headless run every operation does nothing and answers false or null.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "desktop/DesktopUIWindow.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"
#include "runtime/SyncCoreListener.h"

class HtmlUIStorage;
class SyncManager;

class DesktopUI : public DesktopUIWindowListener, public SyncCoreListener {
 public:
  static constexpr const char* kMainWindowId = "main";
  // Page event ids this object sends.
  static constexpr int32_t kEventOpenLink = 4;
  static constexpr int32_t kEventPreferences = 11;
  static constexpr int32_t kEventFeedback = 25;
  static constexpr int32_t kEventSharePath = 42;

  // The process's object over the process's manager (made before it, at
  // start-up) and interface files, made on first use.
  static DesktopUI* GetInstance();

  // In the graphical run registers itself with the manager (when there is
  // one) as the core listener "DesktopUI"; the destructor takes that back.
  DesktopUI(SyncManager* manager, HtmlUIStorage* storage);
  ~DesktopUI() override;
  DesktopUI(const DesktopUI&) = delete;
  DesktopUI& operator=(const DesktopUI&) = delete;

  // Once at start-up: a non-empty path makes the interface files come from
  // that folder; then the window table is loaded.
  void Init(const char* ui_path);
  // The table's record with exactly this id (loading the table once if Init
  // has not run); null when none or when the table failed to load.
  const WindowInfo* FindWindowInfo(const qstring& id);
  // Opens the table's window `id` with the page parameter. The window on the
  // toolkit's main thread; null elsewhere (it opens later) or on failure.
  DesktopUIWindow* OpenWindow(const qstring& id, const qstring& parameter);
  // A window that is not in the table.
  DesktopUIWindow* OpenNewWindow(const qstring& html, const qstring& parameter, int32_t width, int32_t height,
                                 bool topmost);
  // Brings the main window forward or opens it at its saved frame; true when
  // a main window is known.
  bool ShowMainWindow();
  // True when a main window existed.
  bool CloseAllWindows();

  // Delivers a page event to the main window. With `open` it is kept (a newer
  // one replaces it), the main window is shown, and it goes to the page once
  // the window exists; true. Without `open` and without a main window: false.
  virtual bool SendEvent(int32_t id, const qstring& json, bool open);
  bool ShowPreferences() { return SendEvent(kEventPreferences, qstring(), true); }
  bool ShowFeedback() { return SendEvent(kEventFeedback, qstring(), true); }

  // The error page for a code ("error/<code>" with the folder and file when
  // given); an open one for the same code is brought forward instead.
  bool ShowErrorWindow(int32_t code, const qstring& folder, const qstring& file);
  bool OpenShareWindow(uint64_t folder_id);
  // The page shares this path (event 42, the path unchanged).
  void SendSharePathEvent(const qstring& path);
  // The page opens this link (event 4); an unescaped "f" parameter is escaped.
  bool OpenLinkInUI(const qstring& link);
  // One interface file; true when at least one byte was read.
  bool GetUIFile(const char* path, Vector<uint8_t>* out);

  // DesktopUIWindowListener.
  void OnWindowCreated(const qstring& id, DesktopUIWindow* window) override;
  void OnWindowClosed(DesktopUIWindow* window) override;

  // Core events.
  void OnSyncFolderAdded(SyncFolder* folder) override;
  void OnInvalidatedFilesCountChanged(SyncFolder* folder, int32_t count) override;
  void OnDeviceListChanged() override;

  DesktopUIWindow* main_window() const { return main_window_; }
  bool table_failed() const { return init_failed_; }

 protected:
  // Hands an event to the window's script object.
  virtual bool DeliverEvent(DesktopUIWindow* window, int32_t id, const qstring& json, bool can_deferred);

 private:
  bool LoadTable();
  DesktopUIWindow* Show(const WindowInfo& info);
  // Tells the manager whether the interface is visible.
  void SetUIVisible(bool visible);

  SyncManager* manager_;
  // The process's object: it tells whatever manager the process has then.
  bool over_process_manager_ = false;
  HtmlUIStorage* storage_;
  bool registered_ = false;
  bool initialized_ = false;
  bool init_failed_ = false;
  bool main_opening_ = false;
  std::vector<WindowInfo> windows_;
  DesktopUIWindow* main_window_ = nullptr;
  int32_t pending_event_id_ = -1;
  qstring pending_event_value_;
  RecursiveMutex mutex_;  // guards error_windows_
  std::map<int32_t, DesktopUIWindow*> error_windows_;
};
