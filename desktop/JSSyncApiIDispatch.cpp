// The script object of a desktop window's page: its member table and
// members, "callapi" into the action dispatcher and the route table, and the
// delivery of core events to the page.
#include "desktop/JSSyncApiIDispatch.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "DesktopUI/ApiLogMask.h"
#include "DesktopUI/SyncUIListenerController.h"
#include "DesktopUI/SyncWebInterface.h"
#include "EventNotifications/SyncNotification.h"
#include "core/SyncManager.h"
#include "desktop/DesktopUI.h"
#include "desktop/OleUtils.h"
#include "files/PlaceholderNames.h"
#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/Router.h"
#include "platform/DesktopDialogs.h"
#include "platform/DesktopOpen.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncMessageThread.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

constexpr uint32_t kApiLogMask = 0x400;
constexpr char kAppTitle[] = "Corvenloft Sync";
constexpr char kNotificationCategory[] = "Action notifications";
constexpr char kRouteNotFound[] = "{\"error\":404,\"message\":\"Resource not found.\"}";

const IDispatchExEnumerator kMembers[] = {
    {"alert", JSSyncApiIDispatch::kAlert, kMemberMethod},
    {"showchoosefolderdialog", JSSyncApiIDispatch::kShowChooseFolderDialog, kMemberMethod},
    {"showchoosefiledialog", JSSyncApiIDispatch::kShowChooseFileDialog, kMemberMethod},
    {"closewindow", JSSyncApiIDispatch::kCloseWindow, kMemberMethod},
    {"opennewwindow", JSSyncApiIDispatch::kOpenNewWindow, kMemberMethod},
    {"parameter", JSSyncApiIDispatch::kParameter, kMemberProperty},
    {"copytoclipboard", JSSyncApiIDispatch::kCopyToClipboard, kMemberMethod},
    {"shownotification", JSSyncApiIDispatch::kShowNotification, kMemberMethod},
    {"debugtools", JSSyncApiIDispatch::kDebugTools, kMemberProperty},
    {"callapi", JSSyncApiIDispatch::kCallApi, kMemberMethod},
    {"setcallback", JSSyncApiIDispatch::kSetCallback, kMemberMethod},
    {"openpath", JSSyncApiIDispatch::kOpenPath, kMemberMethod},
    {"openurl", JSSyncApiIDispatch::kOpenUrl, kMemberMethod},
    {"performancestatevent", JSSyncApiIDispatch::kPerformanceStatEvent, kMemberMethod},
    {"performancestatsetua", JSSyncApiIDispatch::kPerformanceStatSetUa, kMemberMethod},
    {"getuifile", JSSyncApiIDispatch::kGetUIFile, kMemberMethod},
    {"opensyspreferences", JSSyncApiIDispatch::kOpenSysPreferences, kMemberMethod},
    {nullptr, 0, 0},
};
// The count includes the closing null row, so it is 18 for the 17 named members; IDispatchExBase
// receives this full length.
constexpr uint64_t kMemberCount = sizeof(kMembers) / sizeof(kMembers[0]);

// Only the first script object of the process is told the folder errors
// that exist before it.
std::atomic<bool> g_first_listener_done{false};

// The reference taken in the constructor is released only when the message is destroyed. A window
// that detaches and releases its own reference before the sync thread runs Execute therefore does
// not free the object first. SetUpListener then sees the null delegate and registers nothing.
class AddDispatchToListenersMessage : public SyncThreadMessage {
 public:
  explicit AddDispatchToListenersMessage(JSSyncApiIDispatch* object) : object_(object) { object_->AddRef(); }
  ~AddDispatchToListenersMessage() override { object_->Release(); }
  void Execute() override { object_->SetUpListener(); }

 private:
  JSSyncApiIDispatch* object_;
};

// The named arguments of a member, read from the page's one object and
// cleared when this goes.
template <uint32_t N>
struct NamedArgs {
  OleVariant v[N];
  OleResult result;
  NamedArgs(JSSyncApiIDispatch* self, OleDispParams* params, const char* const (&names)[N],
            const uint16_t (&types)[N]) {
    // Every slot is zeroed first, which makes it kVtEmpty. The destructor's clear is then harmless
    // on slots that GetNamedParams never filled.
    for (auto& x : v) OleVariantInit(&x);
    // Callers return this code unchanged when it is not kOleOk. Any slots already filled are still
    // cleared by the destructor.
    result = self->GetNamedParams(params, names, types, v, N);
  }
  ~NamedArgs() { OleClearVariants(v, N); }
  bool ok() const { return result == kOleOk; }
  // A null string reads as "", so members never pass null text on.
  const char* str(uint32_t i) const { return v[i].str ? v[i].str : ""; }
  // This reads the i4 member without checking vt. It is meaningful only for slots requested as
  // kVtI4.
  int32_t num(uint32_t i) const { return v[i].i4; }
  bool flag(uint32_t i) const { return v[i].boolean != 0; }
};

// Only existence is tested: any kind of entry counts, and a failing stat for any reason reads as
// absent.
bool path_exists(const qstring& path) {
  struct stat st;
  return lstat_path(path.c_str(), &st) == 0;
}

// A members' answer that needs a result variant: without one the effect
// still took place, and the caller's fault is reported.
bool have_result(OleVariant* result) {
  qv_assert(result != nullptr);
  return result != nullptr;
}

// The JSON text when it is one object.
bool parse_object(const char* text, BencEntity* out) {
  BencJson reader(text, -1);
  BencEntity& documents = reader.result();
  // The reader yields a list of top-level documents, and only the first one is used; it must be a
  // dictionary. For example, `{"a":1}` succeeds, while `[1]` or `3` fails. On failure `out` is
  // left untouched, so a caller's prepared empty dictionary stays empty.
  if (reader.last_status() != JsonParser::kOk || documents.list_size() < 1 || !documents.list_at(0)->is_dict()) {
    return false;
  }
  *out = std::move(*documents.list_at(0));
  return true;
}

// A route call's path without its query (which may carry keys).
qstring route_path(const char* action) {
  const char* q = strchr(action, '?');
  // For example, "/x/y?k=v" gives "/x/y". An action without '?' is returned whole.
  return q ? string_from_range(action, size_t(q - action)) : qstring(action);
}

// "path?query" with the query masked.
qstring mask_route(const char* action) {
  const char* q = strchr(action, '?');
  if (!q) return action;
  // The length includes the '?' itself. For "/a?k=v", q - action is 2, so "/a?" is kept, and the
  // masked form of "k=v" is appended after it.
  qstring masked = string_from_range(action, size_t(q - action + 1));
  masked += MaskQueryForLog(q + 1);
  return masked;
}

}  // namespace

JSSyncApiIDispatch::JSSyncApiIDispatch(JSSyncApiIDispatchDelegate* delegate)
    : IDispatchExBase(kMembers, kMemberCount), delegate_(delegate) {
  // Until this message runs on the sync thread, core events do not reach this object.
  SyncMessageThread::PostMessage(new AddDispatchToListenersMessage(this));
}

JSSyncApiIDispatch::~JSSyncApiIDispatch() {
  if (SyncManager* m = SyncManager::ExistingInstance()) m->RemoveListener(this);
}

void JSSyncApiIDispatch::Detach() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The delegate is cleared under the mutex, so a send already in progress finishes first. Every
    // later SendEvent sees null and returns false.
    delegate_ = nullptr;
  }
  // The listener is removed only after the delegate is cleared. An event arriving between the two
  // steps is therefore refused rather than delivered.
  if (SyncManager* m = SyncManager::ExistingInstance()) m->RemoveListener(this);
}

void JSSyncApiIDispatch::SetUpListener() {
  {
    // The mutex is released before CoreLock is taken, so it is never held while waiting for the
    // core lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!delegate_) {
      log_info(kApiLogMask, "JSSyncApiIDispatch::SetUpListener do not add listener, delegate is NULL");
      return;
    }
  }
  CoreLock core;
  SyncManager* manager = SyncManager::ExistingInstance();
  if (!manager) return;
  manager->AddListener(this, "JSSyncApiIDispatch");
  // `exchange` returns the previous value, so only the first object to get this far with a manager
  // runs the loop below. An object that returned earlier, with no delegate or no manager, does not
  // set the flag.
  if (g_first_listener_done.exchange(true)) return;
  for (SyncFolder* folder : FolderRegistry::Instance()) {
    const int32_t error = folder->GetError();
    // Only these four error codes are replayed, as if they had just been raised, so that the page
    // learns of them.
    if (error == kErrorFolderMissing || error == kErrorNoPermission || error == kErrorServiceFiles ||
        error == kErrorDatabase) {
      OnSyncFolderError(folder, error);
    }
  }
}

OleResult JSSyncApiIDispatch::Invoke(int32_t id, const OleGuid& iid, uint32_t locale, uint16_t flags,
                                     OleDispParams* params, OleVariant* result, OleExcepInfo* excep,
                                     uint32_t* arg_err) {
  // Invoke forwards unchanged to the virtual Dispatch, so a subclass overriding Dispatch also
  // changes what the page's calls do.
  return Dispatch(id, iid, locale, flags, params, result, excep, arg_err);
}

bool JSSyncApiIDispatch::SendEvent(uint32_t id, const qstring& json, bool can_deferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_locked(id, json, can_deferred);
}

bool JSSyncApiIDispatch::send_locked(uint32_t id, const qstring& json, bool can_deferred) {
  if (log_debug_wanted(kApiLogMask)) {
    log_debug(kApiLogMask, "API: callback id=%d, value=\"%s\", can_deferred=%d, _delegate=0x%x", int32_t(id),
              MaskJsonForLog(json.c_str()), int(can_deferred), uint64_t(reinterpret_cast<uintptr_t>(delegate_)));
  }
  // Without a delegate the event is dropped and not kept, even when it may wait.
  if (!delegate_) return false;
  // The text goes to the page as the JSON writer made it.
  if (!callback_.empty()) return delegate_->CallFunction(callback_, int32_t(id), json);
  if (!can_deferred) return false;
  // Kept events are queued in arrival order. set_callback later delivers them in that same order,
  // ahead of any newer event.
  deferred_.push_back({int32_t(id), json});
  return true;
}

void JSSyncApiIDispatch::SendPathListEvent(int32_t id, const std::vector<qstring>& paths) {
  BencEntity event;
  event.init_dict();
  // For example, paths {"a","b"} become {"value":["a","b"]}. Because can_deferred is false, the
  // event is lost if the page has not yet named its callback.
  BencEntity* list = event.set_list("value");
  for (const qstring& path : paths) list->list_append_string(path.c_str());
  SendEvent(uint32_t(id), event.to_json_string(), false);
}

OleResult JSSyncApiIDispatch::set_callback(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty name is accepted. The kept events are then sent with nothing to receive them, and
  // send_locked drops them.
  callback_ = name;
  // Held under the mutex throughout, so that an event raised meanwhile
  // cannot overtake the kept ones.
  std::vector<DeferredEvent> kept;
  kept.swap(deferred_);
  // Each event is resent with can_deferred false, so none is queued a second time. If the delegate
  // has gone, they are all dropped.
  for (const DeferredEvent& e : kept) send_locked(uint32_t(e.id), e.json, false);
  return kOleOk;
}

qstring JSSyncApiIDispatch::CallApi(int32_t type, const char* action, const char* params) {
  // Null action and params become "", so an empty action is never treated as a route.
  action = action ? action : "";
  params = params ? params : "";
  const bool route = action[0] == '/';
  // Calls to the "log" action are never logged. For "setlocalstorage" only the name is logged,
  // never its params.
  const bool logged = log_debug_wanted(kApiLogMask) && strcmp(action, "log") != 0;
  if (logged) {
    if (strcmp(action, "setlocalstorage") == 0) {
      log_debug(kApiLogMask, "API: --> %s", action);
    } else if (route) {
      log_debug(kApiLogMask, "API: --> %s(%s)", route_path(action), mask_route(action));
    } else {
      log_debug(kApiLogMask, "API: --> %s(%s)", action, type == 4 ? MaskJsonForLog(params) : MaskQueryForLog(params));
    }
  }

  qstring reply_text;
  if (route) {
    BencEntity request;
    request.init_dict();
    // Empty params, or params that do not parse as one object, leave the request as an empty
    // dictionary.
    if (*params) parse_object(params, &request);
    qstring content_type;
    // The type is widened without a sign, so a type of -1 reaches the router as 0xFFFFFFFF.
    int status = Router::Dispatch(action, uint64_t(uint32_t(type)), 1, request, content_type, reply_text, nullptr);
    // A status of 0 means no route matched. Any other status keeps whatever text the router wrote.
    if (status == 0) reply_text = kRouteNotFound;
  } else {
    BencEntity parsed;
    const BencEntity* dictionary = nullptr;
    if (type == 4) {
      // If the text is not a single JSON object, ProcessAction receives a null dictionary.
      if (parse_object(params, &parsed)) dictionary = &parsed;
    } else {
      // The '?' prefix makes the text a query for the parser; for example, "a=1&b=2" becomes
      // "?a=1&b=2".
      qstring text = "?";
      text += params;
      parsed = BencEntity::from_query_string(text.data(), false);
      dictionary = parsed.get_dict("");
    }
    BencEntity reply;
    reply.init_dict();
    SyncWebInterface::ProcessAction(action, dictionary, reply, true);
    reply_text = reply.to_json_string();
  }

  // A reply is logged only when it differs from the last one logged, so the same answer to
  // repeated polling appears once.
  if (logged && reply_text != last_logged_reply_) {
    last_logged_reply_ = reply_text;
    log_debug(kApiLogMask, "API: <-- %s(%s)", route ? route_path(action) : qstring(action),
              MaskJsonForLog(reply_text.c_str()));
  }
  return reply_text;
}

OleResult JSSyncApiIDispatch::open_path(const char* path, OleVariant* result) {
  const qstring base = path;
  qstring shown;
  if (!base.empty()) {
    // The path, then its placeholder for the file's type, then the generic one.
    qstring candidates[3] = {base, base, base};
    candidates[1] += GetPlaceholderSuffix(base.c_str(), false);
    candidates[2] += ".qvs";
    for (const qstring& c : candidates) {
      if (path_exists(c)) {
        shown = c;
        break;
      }
    }
  }
  // An empty path, or no existing candidate, gives false. Either way the call itself returns
  // kOleOk.
  const bool revealed = !shown.empty() && RevealInFileBrowser(shown.c_str());
  if (have_result(result)) OleVariantSetBool(result, revealed);
  return kOleOk;
}

OleResult JSSyncApiIDispatch::Dispatch(int32_t id, const OleGuid&, uint32_t, uint16_t flags, OleDispParams* params,
                                       OleVariant* result, OleExcepInfo*, uint32_t*) {
  // The result is cleared first, so every early return leaves it empty.
  if (result) OleVariantClear(result);
  // Ids outside 256..272 return -1 rather than one of the named result codes.
  if (id < kAlert || id > kOpenSysPreferences) return -1;
  const bool method = (flags & kDispatchMethod) != 0;

  switch (id) {
    case kParameter: {
      // Only the exact property-get flag is accepted; a get combined with the method bit fails.
      if (flags != kDispatchPropertyGet) return kOleFail;
      qstring value;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delegate_) value = delegate_->GetParameter();
      }
      if (have_result(result)) OleVariantSetString(result, value.c_str());
      return kOleOk;
    }
    case kDebugTools: {
      // Unlike closewindow, the mutex is held across the delegate calls here.
      std::lock_guard<std::mutex> lock(mutex_);
      if (flags == kDispatchPropertyGet) {
        const bool on = delegate_ && delegate_->GetDebugTools();
        if (have_result(result)) OleVariantSetBool(result, on);
        return kOleOk;
      }
      if (flags != kDispatchPropertyPut) return kOleFail;
      // A put needs exactly one argument, and it must be a bool.
      if (!params || params->arg_count != 1 || !params->args || params->args[0].vt != kVtBool) {
        return kOleBadParamCount;
      }
      if (delegate_) delegate_->SetDebugTools(params->args[0].boolean != 0);
      return kOleOk;
    }
    default: break;
  }
  // Every remaining member needs the method bit, but other bits may accompany it; for example,
  // flags 3 passes.
  if (!method) return kOleFail;

  switch (id) {
    case kAlert: {
      if (!params || params->arg_count != 1 || !params->args || params->args[0].vt != kVtString) {
        return kOleBadParamCount;
      }
      ShowAlert(kAppTitle, params->args[0].str ? params->args[0].str : "");
      return kOleOk;
    }
    case kShowChooseFolderDialog: {
      // Null params count as no arguments.
      if (params && params->arg_count != 0) return kOleBadParamCount;
      const std::string chosen = BrowseForFolder();
      if (have_result(result)) OleVariantSetString(result, chosen.c_str());
      return kOleOk;
    }
    case kShowChooseFileDialog: {
      NamedArgs<1> a(this, params, {"filetype"}, {kVtString});
      if (!a.ok()) return a.result;
      const std::string chosen = BrowseForFile(a.str(0));
      if (have_result(result)) OleVariantSetString(result, chosen.c_str());
      return kOleOk;
    }
    case kCloseWindow: {
      if (params && params->arg_count != 0) return kOleBadParamCount;
      JSSyncApiIDispatchDelegate* delegate;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate = delegate_;
      }
      // Outside the mutex: closing the window detaches this object.
      if (delegate) delegate->Close();
      return kOleOk;
    }
    case kOpenNewWindow: {
      NamedArgs<5> a(this, params, {"filename", "parameter", "width", "height", "topmost"},
                     {kVtString, kVtString, kVtI4, kVtI4, kVtBool});
      if (!a.ok()) return a.result;
      // A window outside the window table, opened by the desktop UI object
      // (nothing in the headless run); its size is also its least size.
      DesktopUI::GetInstance()->OpenNewWindow(a.str(0), a.str(1), a.num(2), a.num(3), a.flag(4));
      return kOleOk;
    }
    case kCopyToClipboard: {
      NamedArgs<1> a(this, params, {"text"}, {kVtString});
      if (!a.ok()) return a.result;
      CopyTextToClipboard(a.str(0));
      return kOleOk;
    }
    case kShowNotification: {
      NamedArgs<4> a(this, params, {"title", "message", "type", "param"}, {kVtString, kVtString, kVtI4, kVtString});
      if (!a.ok()) return a.result;
      std::shared_ptr<SyncNotification> n;
      // Types 0 to 3 pick the kind of notification, and types 1 to 3 also pass "param" on. Any
      // other type shows nothing but still returns kOleOk.
      switch (a.num(2)) {
        case 0: n = std::make_shared<SyncNotificationDoNothing>(kNotificationCategory, a.str(0), a.str(1), 0); break;
        case 1:
          n = std::make_shared<SyncNotificationOpenPath>(kNotificationCategory, a.str(0), a.str(1), a.str(3), 0);
          break;
        case 2:
          n = std::make_shared<SyncNotificationOpenUrl>(kNotificationCategory, a.str(0), a.str(1), a.str(3), 0);
          break;
        case 3:
          n = std::make_shared<SyncNotificationOpenWindow>(kNotificationCategory, a.str(0), a.str(1), a.str(3), 0);
          break;
        default: break;
      }
      if (n) {
        // The core lock is held around the listener controller call.
        CoreLock core;
        SyncUIListenerController::GetInstance()->OnShowNotification(n);
      }
      return kOleOk;
    }
    case kCallApi: {
      NamedArgs<3> a(this, params, {"type", "action", "params"}, {kVtI4, kVtString, kVtString});
      if (!a.ok()) return a.result;
      const qstring reply = CallApi(a.num(0), a.str(1), a.str(2));
      if (have_result(result)) OleVariantSetString(result, reply.c_str());
      return kOleOk;
    }
    case kSetCallback: {
      NamedArgs<1> a(this, params, {"functionname"}, {kVtString});
      if (!a.ok()) return a.result;
      // set_callback always returns kOleOk.
      return set_callback(a.str(0));
    }
    case kOpenPath: {
      NamedArgs<1> a(this, params, {"path"}, {kVtString});
      if (!a.ok()) return a.result;
      return open_path(a.str(0), result);
    }
    case kOpenUrl: {
      NamedArgs<1> a(this, params, {"url"}, {kVtString});
      if (!a.ok()) return a.result;
      OpenUrl(a.str(0));
      return kOleOk;
    }
    case kPerformanceStatEvent: {
      NamedArgs<1> a(this, params, {"event"}, {kVtI4});
      if (!a.ok()) return a.result;
      CoreLock core;
      // Event 0 records the UI-loaded time and event 1 the first-data time. Any other value
      // records nothing.
      if (a.num(0) == 0) Stat::SetTiming(Stat::kUiLoaded, get_wall_seconds());
      if (a.num(0) == 1) Stat::SetTiming(Stat::kUiFirstData, get_wall_seconds());
      return kOleOk;
    }
    case kPerformanceStatSetUa: {
      NamedArgs<1> a(this, params, {"ua"}, {kVtString});
      if (!a.ok()) return a.result;
      CoreLock core;
      Stat::SetUserAgent(a.str(0));
      return kOleOk;
    }
    case kGetUIFile: {
      NamedArgs<1> a(this, params, {"path"}, {kVtString});
      if (!a.ok()) return a.result;
      Vector<uint8_t> bytes;
      qstring text;
      if (DesktopUI::GetInstance()->GetUIFile(a.str(0), &bytes)) {
        // The text ends at the first zero byte.
        const char* begin = reinterpret_cast<const char*>(bytes.begin());
        // The length is bounded by the buffer size, so a file with no zero byte is read whole. For
        // example, "ab\0cd" gives "ab". If the read fails, the result is an empty string.
        text = string_from_range(begin, strnlen(begin, size_t(bytes.size())));
      }
      if (have_result(result)) OleVariantSetString(result, text.c_str());
      return kOleOk;
    }
    case kOpenSysPreferences: {
      NamedArgs<1> a(this, params, {"pageid"}, {kVtI4});
      if (!a.ok()) return a.result;
      OpenDateTimePreferences(a.num(0));
      return kOleOk;
    }
    default: return -1;  // 256..272 holds no other id
  }
}
