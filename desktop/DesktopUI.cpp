// The desktop UI object (see DesktopUI.h).
#include "desktop/DesktopUI.h"

#include <cstring>

#include "EventNotifications/FolderUIData.h"
#include "core/ApplicationControl.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "desktop/JSSyncApiIDispatch.h"
#include "desktop/WindowMaker.h"
#include "desktop/WindowTable.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "http/HtmlUIStorage.h"
#include "identity/MasterFolderController.h"
#include "net/ParsedURL.h"
#include "platform/SidebarFavorites.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncCoreListener.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"

namespace {

// The window table's file name inside the interface files; LoadTable reads it through the storage,
// so after Init sets a root path it comes from that folder.
constexpr char kTableFile[] = "config.json";

// The setting is read on every call, not cached, so each entry point follows the setting's current
// value.
bool Graphical() { return g_settings.gui_run; }

// The main window's last frame as the setting keeps it: four int32.
WindowFrame SavedMainFrame() {
  WindowFrame frame;
  // A setting of any other size fails to compile, so the memcpy below always copies exactly the
  // setting's bytes.
  static_assert(sizeof g_settings.mainWndLocation == sizeof(int32_t) * 4);
  int32_t v[4];
  memcpy(v, g_settings.mainWndLocation, sizeof v);
  // The order is x, y, width, height, the same order SaveMainFrame writes.
  frame.x = v[0], frame.y = v[1], frame.width = v[2], frame.height = v[3];
  return frame;
}

void SaveMainFrame(const WindowFrame& frame) {
  int32_t v[4] = {frame.x, frame.y, frame.width, frame.height};
  memcpy(g_settings.mainWndLocation, v, sizeof v);
  // The frame is written to disk only once settings have been loaded; before that it stays in
  // memory. A failed save is logged and not retried.
  if (Settings::IsLoaded() && !Settings::Save()) log_error("DesktopUI: the main window's frame was not saved");
}

// {"value": text} through the JSON writer, so that any text gives valid JSON.
qstring ValueJson(const qstring& text) {
  BencEntity dict;
  dict.init_dict();
  dict.set_string_utf8("value", text.c_str());
  // For example, the text a"b gives a value key holding a"b, with the quote escaped by the writer.
  return dict.to_json_string();
}

}  // namespace

DesktopUI* DesktopUI::GetInstance() {
  // Never destroyed: windows and core threads may still reach it at exit.
  static DesktopUI* instance = [] {
    // The manager may be null here; the constructor then registers nothing.
    auto* made = new DesktopUI(SyncManager::ExistingInstance(), &HtmlUIStorage::GetInstance());
    // With this flag, SetUIVisible looks the manager up on each call instead of using manager_.
    made->over_process_manager_ = true;
    return made;
  }();
  return instance;
}

DesktopUI::DesktopUI(SyncManager* manager, HtmlUIStorage* storage) : manager_(manager), storage_(storage) {
  // registered_ keeps AddListener's answer, so the destructor removes the listener only when it
  // was added.
  if (Graphical() && manager_) registered_ = manager_->AddListener(this, "DesktopUI");
}

DesktopUI::~DesktopUI() {
  if (registered_) manager_->RemoveListener(this);
}

void DesktopUI::SetUIVisible(bool visible) {
  // The process's object follows the process's manager, found under the core
  // lock: the core's shutdown deletes it while windows may still close.
  CoreLock lock;
  SyncManager* manager = over_process_manager_ ? SyncManager::ExistingInstance() : manager_;
  if (manager) manager->SetUIVisible(visible);
}

void DesktopUI::Init(const char* ui_path) {
  if (!Graphical()) return;
  // Without a folder the files come from the archive set up at start-up.
  if (ui_path && *ui_path) storage_->SetRootPath(ui_path);
  // Only one of the two flags is set here. FindWindowInfo calls Init only while both are false, so
  // a failed load is not retried from there.
  if (LoadTable()) {
    initialized_ = true;
  } else {
    init_failed_ = true;
  }
}

bool DesktopUI::LoadTable() {
  Vector<uint8_t> bytes;
  // A result of 0 means the file was read; any other value is logged as the error.
  int error = storage_->GetFile(kTableFile, &bytes);
  std::vector<WindowInfo> table;
  if (error != 0) {
    log_error("DesktopUI: the window table \"%s\" could not be read (error %d)", kTableFile, error);
  } else if (!ReadWindowTable(reinterpret_cast<const char*>(bytes.begin()), bytes.size(), &table)) {
    log_error("DesktopUI: the window table \"%s\" is not a valid table", kTableFile);
  } else {
    // windows_ is replaced only on success, so a failed read leaves the earlier table in place.
    windows_.swap(table);
    return true;
  }
  qv_assert(false);
  return false;
}

const WindowInfo* DesktopUI::FindWindowInfo(const qstring& id) {
  if (!Graphical()) return nullptr;
  // The interface files were set up at start-up: the first lookup loads the
  // table from them when Init has not run.
  if (!initialized_ && !init_failed_) Init("");
  // After a failed load, every lookup answers null, and OpenWindow then logs and asserts.
  if (init_failed_) return nullptr;
  // This is a linear search: the first record with that exact id wins. The returned pointer stays
  // valid until the table is replaced.
  for (const WindowInfo& info : windows_)
    if (info.id == id) return &info;
  return nullptr;
}

DesktopUIWindow* DesktopUI::Show(const WindowInfo& info) { return ShowWindowWithInfo(this, info); }

DesktopUIWindow* DesktopUI::OpenWindow(const qstring& id, const qstring& parameter) {
  if (!Graphical()) return nullptr;
  const WindowInfo* found = FindWindowInfo(id);
  if (!found) {
    log_error("DesktopUI: no window \"%s\" in the window table", id.c_str());
    qv_assert(false);
    return nullptr;
  }
  // The record is copied so the table keeps its page path; only the copy gets the URL and the
  // parameter, so the same record can be opened again.
  WindowInfo info = *found;
  info.html = storage_->GetUrl(found->html.c_str());
  info.parameter = parameter;
  return Show(info);
}

DesktopUIWindow* DesktopUI::OpenNewWindow(const qstring& html, const qstring& parameter, int32_t width, int32_t height,
                                          bool topmost) {
  if (!Graphical()) return nullptr;
  WindowInfo info;
  info.html = storage_->GetUrl(html.c_str());
  info.parameter = parameter;
  // The minimum size equals the opening size, so such a window cannot be made smaller than it
  // opens.
  info.width = info.min_width = width;
  info.height = info.min_height = height;
  info.topmost = topmost;
  return Show(info);
}

bool DesktopUI::ShowMainWindow() {
  // While a main window is being made, repeated calls return false instead of opening a second
  // one.
  if (!Graphical() || main_opening_) return false;
  if (main_window_) {
    main_window_->Activate();
    // OnWindowCreated runs again here, so an event stored by SendEvent since the last delivery
    // reaches the page.
    OnWindowCreated(kMainWindowId, main_window_);
  } else {
    main_opening_ = true;
    WindowFrame saved = SavedMainFrame();
    // A frame with zero width or height in the setting, such as one never saved, leaves the
    // table's frame as it is.
    if (saved.width > 0 && saved.height > 0) {
      FindWindowInfo(kMainWindowId);  // loads the table when needed
      // The record in windows_ itself is changed, so later opens of "main" use the saved frame
      // too.
      for (WindowInfo& info : windows_)
        if (info.id == kMainWindowId) {
          info.x = saved.x, info.y = saved.y, info.width = saved.width, info.height = saved.height;
          break;
        }
    }
    DesktopUIWindow* window = OpenWindow(kMainWindowId, qstring());
    // main_opening_ stays true here; OnWindowCreated clears it.
    if (window) {
      main_window_ = window;
    } else {
      // Nothing is coming (no maker, or it failed on its own thread): a later
      // request may try again.
      DesktopWindowMaker* maker = GetDesktopWindowMaker();
      // With a maker off its main thread, the window arrives later through OnWindowCreated, so the
      // flag stays set.
      if (!maker || maker->OnMainThread()) main_opening_ = false;
    }
  }
  SetUIVisible(true);
  // This is false while the window is still being made on another thread.
  return main_window_ != nullptr;
}

void DesktopUI::OnWindowCreated(const qstring& id, DesktopUIWindow* window) {
  // Only the main window is tracked here; error windows are recorded by ShowErrorWindow instead.
  if (!Graphical() || id != kMainWindowId || !window) return;
  main_opening_ = false;
  main_window_ = window;
  {
    CoreLock lock;
    // The timing is recorded on every call for "main", including the reactivation from
    // ShowMainWindow.
    Stat::SetTiming(Stat::kMainWindowShown, get_wall_seconds());
    Stat::TryReportStartupPerformance();
  }
  if (pending_event_id_ != -1) {
    int32_t id_now = pending_event_id_;
    qstring value = pending_event_value_;
    // The pending state is cleared before delivery, so an event stored during delivery is kept,
    // not wiped.
    pending_event_id_ = -1;
    pending_event_value_.clear();
    DeliverEvent(window, id_now, value, true);
  }
}

bool DesktopUI::SendEvent(int32_t id, const qstring& json, bool open) {
  if (!Graphical()) return false;
  // With open set, an existing window still goes through the pending path: ShowMainWindow
  // activates it and calls OnWindowCreated, which delivers the event.
  if (main_window_ && !open) return DeliverEvent(main_window_, id, json, false);
  if (!open) return false;
  // Only one event is kept; a second one arriving before the window exists replaces the first.
  pending_event_id_ = id;
  pending_event_value_ = json;
  ShowMainWindow();
  // This is true even when no window could be shown; the event stays pending.
  return true;
}

void DesktopUI::OnWindowClosed(DesktopUIWindow* window) {
  if (!Graphical() || !window) return;
  if (window == main_window_) {
    WindowFrame frame = window->GetFrame();
    // A frame with no width or height is not saved, so the last saved frame remains.
    if (frame.width > 0 && frame.height > 0) SaveMainFrame(frame);
    main_window_ = nullptr;
    // Closing the main window before the first-run page was completed quits.
    if (!g_settings.is_firstrun_window_shown) TerminateApplication(0, "");
    SetUIVisible(false);
    return;
  }
  // The lock guards only the error map; main_window_ is not covered by it.
  ScopedLock<RecursiveMutex> lock(mutex_);
  // The map is keyed by code, so the window is searched for by value, and one entry is removed at
  // most.
  for (auto it = error_windows_.begin(); it != error_windows_.end(); ++it)
    if (it->second == window) {
      error_windows_.erase(it);
      break;
    }
}

bool DesktopUI::CloseAllWindows() {
  if (!Graphical()) return false;
  // The pointer is copied first because Close tells the listener, and OnWindowClosed clears
  // main_window_.
  DesktopUIWindow* main = main_window_;
  if (main) main->Close();
  std::vector<DesktopUIWindow*> errors;
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    for (const auto& [code, window] : error_windows_) errors.push_back(window);
  }
  // Windows are closed outside the lock from a copy: each Close reaches OnWindowClosed, which
  // erases from error_windows_ while a loop over the map would still be running.
  for (DesktopUIWindow* window : errors) window->Close();
  return main != nullptr;
}

bool DesktopUI::ShowErrorWindow(int32_t code, const qstring& folder, const qstring& file) {
  if (!Graphical()) return false;
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    // There is one window per code; an open one is activated instead of opening another.
    auto it = error_windows_.find(code);
    if (it != error_windows_.end()) {
      it->second->Activate();
      return true;
    }
  }
  BencEntity dict;
  dict.init_dict();
  dict.set_string_utf8("route", string_fmt("error/%d", code).c_str());
  if (!folder.empty()) dict.set_string_utf8("folder", folder.c_str());
  // For example, code 12 with folder /a and no file gives route error/12 and folder /a, with no
  // file key.
  if (!file.empty()) dict.set_string_utf8("file", file.c_str());
  DesktopUIWindow* window = OpenWindow("error", dict.to_json_string());
  // A null window (a failure, or one opening later on another thread) is not recorded in the map.
  if (!window) return false;
  ScopedLock<RecursiveMutex> lock(mutex_);
  error_windows_[code] = window;
  return true;
}

bool DesktopUI::OpenShareWindow(uint64_t folder_id) {
  if (!Graphical()) return false;
  BencEntity dict;
  dict.init_dict();
  dict.set_string_utf8("route", string_fmt("share/%Lu", folder_id).c_str());
  return OpenWindow("sharewithsync", dict.to_json_string()) != nullptr;
}

void DesktopUI::SendSharePathEvent(const qstring& path) {
  if (!Graphical()) return;
  // open is set, so the main window is shown and the event waits until it exists.
  SendEvent(kEventSharePath, ValueJson(path), true);
}

bool DesktopUI::OpenLinkInUI(const qstring& link) {
  if (!Graphical()) return false;
  // The link goes out unchanged when it has no f parameter or its f value already holds a '%'.
  qstring text = link;
  ParsedURL url(link.c_str());
  for (const auto& [name, raw] : url.query)
    if (name == "f") {
      // Any '%' marks the value as escaped, so a space in f=a b is escaped while f=a%20b is left
      // as it is.
      if (raw.find('%') == qstring::npos) {
        url.set_param("f", url_encode(raw.c_str()).c_str(), false);
        text = url.BuildURL();
      }
      // Only the first f parameter is considered.
      break;
    }
  return SendEvent(kEventOpenLink, ValueJson(text), true);
}

bool DesktopUI::GetUIFile(const char* path, Vector<uint8_t>* out) {
  if (!Graphical() || !path) return false;
  out->clear();
  // An empty file counts as a failure, just like a read error.
  return storage_->GetFile(path, out) == 0 && out->size() > 0;
}

bool DesktopUI::DeliverEvent(DesktopUIWindow* window, int32_t id, const qstring& json, bool can_deferred) {
  // A window whose page is gone has no script object, so delivery answers false.
  JSSyncApiIDispatch* page = window ? window->GetJsApi() : nullptr;
  return page && page->SendEvent(static_cast<uint32_t>(id), json, can_deferred);
}

void DesktopUI::OnSyncFolderAdded(SyncFolder* folder) {
  if (!Graphical() || !folder) return;
  qstring storage = MasterFolderController::GetFoldersStoragePath();
  // This is a byte prefix test: with storage /s, a folder /s/docs passes and /t/docs returns here.
  if (storage.empty() || folder->GetPath().compare(0, storage.size(), storage) != 0) return;
  AddToFinderFavorites(storage.c_str());  // once: a path already there is left
}

void DesktopUI::OnInvalidatedFilesCountChanged(SyncFolder* folder, int32_t count) {
  if (!Graphical() || !folder || count == 0) return;
  // The flag belongs to read-only folders.
  const auto& key = folder->GetKey();
  if (!key || key->CanWrite()) return;
  FolderUIData data = FolderUIData::Of(folder);
  // The flag is written only when it is not yet set, so repeated changes in the count write
  // nothing more.
  if (!data.GetWasRoChangesNotifShown()) data.SetWasRoChangesNotifShown(true);
}

void DesktopUI::OnDeviceListChanged() {
  if (!Graphical()) return;
  // Every change to the device list asks for the same error page; if it is already open, it is
  // brought forward.
  ShowErrorWindow(603, qstring(), qstring());
}
