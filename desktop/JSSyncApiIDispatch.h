// The script object "qvsync" of a desktop window's page. Its 17 members show
// alerts, pickers and notifications, open and close windows, copy text, open
// paths and links, hand the page its window parameter, switch the web
// inspector, record start-up timings, read interface files and, above all,
// call the core: "callapi" runs an action of the HTML interface's dispatcher
// or a route of the developer API. It is also a core listener: core events
// reach the page through the function the page names with "setcallback";
// until then events that may wait are kept, in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "DesktopUI/SyncUIEventCallbackListener.h"
#include "desktop/IDispatchExBase.h"
#include "desktop/JSSyncApiIDispatchDelegate.h"
#include "foundation/templates.h"

class JSSyncApiIDispatch : public IDispatchExBase, public SyncUIEventCallbackListener {
 public:
  // Member ids of the table.
  enum Member : int32_t {
    kAlert = 256,
    kShowChooseFolderDialog = 257,
    kCloseWindow = 258,
    kOpenNewWindow = 259,
    kCopyToClipboard = 260,
    kParameter = 261,
    kShowNotification = 262,
    kDebugTools = 263,
    kCallApi = 264,
    kSetCallback = 265,
    kOpenPath = 266,
    kOpenUrl = 267,
    kPerformanceStatEvent = 268,
    kPerformanceStatSetUa = 269,
    kShowChooseFileDialog = 270,
    kGetUIFile = 271,
    kOpenSysPreferences = 272,
  };
  // Events of folders dragged over the window.
  static constexpr int32_t kEventDragEntered = 0;
  static constexpr int32_t kEventDragExited = 1;
  static constexpr int32_t kEventDropped = 2;

  struct DeferredEvent {
    int32_t id;
    qstring json;
  };

  // One reference, the window's. Posts the registration as a core listener
  // to the sync thread (the message holds a reference until it has run).
  explicit JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate);

  // The window is going: no delegate any more (later events are refused) and
  // no core listener. The window then releases its reference.
  void Detach();
  // Registers the core listener (sync thread, core lock held); nothing when
  // the window has gone already. The first object of the process also hears
  // the folder errors that exist already.
  void SetUpListener();

  OleResult Invoke(int32_t id, const OleGuid& iid, uint32_t locale, uint16_t flags, OleDispParams* params,
                   OleVariant* result, OleExcepInfo* excep, uint32_t* arg_err) override;
  // The members; -1 for an id outside the table.
  virtual OleResult Dispatch(int32_t id, const OleGuid& iid, uint32_t locale, uint16_t flags, OleDispParams* params,
                             OleVariant* result, OleExcepInfo* excep, uint32_t* arg_err);

  // An event for the page: delivered at once when the page has named its
  // callback; else kept when it may wait, or refused.
  bool SendEvent(uint32_t id, const qstring& json, bool can_deferred) override;
  // {"value": [paths...]}, never kept.
  void SendPathListEvent(int32_t id, const std::vector<qstring>& paths);

  // The "callapi" member's work: the JSON reply for an action name (type 4:
  // params is a JSON object; else a query text) or a route path (type: the
  // route's method index).
  qstring CallApi(int32_t type, const char* action, const char* params);

 protected:
  ~JSSyncApiIDispatch() override;

 private:
  // Sends with mutex_ held.
  bool send_locked(uint32_t id, const qstring& json, bool can_deferred);
  OleResult set_callback(const char* name);
  OleResult open_path(const char* path, OleVariant* result);

  // Guards the delegate, the callback name and the kept events: the page's
  // calls come on the window's thread, core events on core threads.
  std::mutex mutex_;
  std::vector<DeferredEvent> deferred_;
  JSSyncApiIDispatchDelegate* delegate_;
  qstring callback_;
  qstring last_logged_reply_;  // the window's thread only
};
