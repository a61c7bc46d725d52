// One window of the HTML interface on GTK (see SyncWindowController.h).
#include "gtk/SyncWindowController.h"

#include <glib/gstdio.h>

#include "desktop/JSSyncApiIDispatch.h"
#include "foundation/qvlog.h"
#include "gtk/FolderDrop.h"
#include "gtk/InterfaceWebContext.h"
#include "gtk/NavigationRules.h"
#include "gtk/PageScriptObject.h"
#include "gtk/ScriptGlue.h"
#include "http/HtmlUIStorage.h"
#include "platform/DesktopOpen.h"
#include "shell/ShellDefaults.h"

namespace {

// The shell value holding the inspector switch; every window reads it when built, and
// GetDebugTools reads it too.
constexpr char kDebugToolsKey[] = "WebKitDeveloperExtras";
// The only drag target the view accepts; OnDragMotion asks for this form of the drag's data.
constexpr char kUriList[] = "text/uri-list";

bool debug_tools_on() {
  ShellDefaults defaults(ShellDefaultsPath());
  defaults.Load();
  return defaults.GetBool(kDebugToolsKey);
}

// The page's URL: a path of the interface folder becomes its file URI.
std::string page_uri(const qstring& html) {
  std::string text(html.c_str(), html.size());
  if (!text.empty() && text[0] == '/') {
    if (gchar* uri = g_filename_to_uri(text.c_str(), nullptr, nullptr)) {
      text = uri;
      g_free(uri);
    }
  }
  return text;
}

// Owns copies of the texts so the idle callback needs nothing from the calling thread; window is a
// weak copy of alive_, so the call is dropped once the controller is gone.
struct PageCall {
  std::weak_ptr<SyncWindowController*> window;
  std::string name;
  int32_t id;
  std::string text;
};

// Text for the page's arguments: GVariant strings must be UTF-8.
std::string valid_utf8(const qstring& text) {
  // Invalid byte sequences are replaced, so the "s" inserts in run_page_call get valid UTF-8.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

gboolean run_page_call(gpointer data) {
  // Runs once on the main loop and owns the PageCall from here on.
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
  auto alive = call->window.lock();
  // The weak pointer expires when the controller is deleted, and the destructor nulls its target
  // before that.
  if (!alive || !*alive) return G_SOURCE_REMOVE;
  // The name and the texts are arguments, never part of the script's text.
  static const char kBody[] =
      "const f = window[name];\n"
      "if (typeof f !== 'function') return false;\n"
      "return f(id, text) !== undefined;";
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", call->name.c_str());
  g_variant_dict_insert(&args, "id", "i", call->id);
  g_variant_dict_insert(&args, "text", "s", call->text.c_str());
  // No callback is passed, so the value the script returns is never read.
  webkit_web_view_call_async_javascript_function((*alive)->web_view(), kBody, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

SyncWindowController* SyncWindowController::Open(const WindowInfo& info, DesktopUIWindowListener* listener) {
  // The controller owns itself: nothing frees it but OnDestroy, when its GtkWindow is destroyed.
  auto* controller = new SyncWindowController(info, listener);
  controller->Build(info);
  return controller;
}

SyncWindowController::SyncWindowController(const WindowInfo& info, DesktopUIWindowListener* listener)
    : alive_(std::make_shared<SyncWindowController*>(this)),
      listener_(listener),
      parameter_(info.parameter),
      url_(page_uri(info.html)) {
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  // In archive mode ui_root_ stays empty, and that empty value is what the content rules and
  // DecideNavigation receive.
  if (!storage.archive_mode()) ui_root_ = storage.root_path().c_str();
  // Released in the destructor after Detach.
  jsapi_ = new JSSyncApiIDispatch(this);
}

SyncWindowController::~SyncWindowController() {
  *alive_ = nullptr;
  // A pending filter save then finishes as cancelled, and OnFilterSaved returns without touching
  // the controller.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (jsapi_) {
    jsapi_->Detach();
    jsapi_->Release();
  }
  // Disconnected before the unref so OnMessage cannot reach a deleted controller.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
}

void SyncWindowController::Build(const WindowInfo& info) {
  cancel_ = g_cancellable_new();
  // The content manager and its message handler exist before the view, which takes the manager at
  // construction.
  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-with-reply-received::qvsync", G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kPageChannel, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", InterfaceWebContext(),
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Reads the saved switch, so a change made in one window applies to windows built later.
  webkit_settings_set_enable_developer_extras(settings, debug_tools_on());
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(OnTitle), this);

  // Drops are the page's business: the view's own handling never sees them.
  GtkTargetEntry target = {const_cast<char*>(kUriList), 0, 0};
  // No default flags: GTK does none of the usual drop handling, so the drag handlers below answer
  // every step themselves with gdk_drag_status and gtk_drag_finish.
  gtk_drag_dest_set(GTK_WIDGET(view_), GtkDestDefaults(0), &target, 1, GDK_ACTION_COPY);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(OnDragMotion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(OnDragLeave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragData), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // A default size is set only when both dimensions are positive.
  if (info.width > 0 && info.height > 0) gtk_window_set_default_size(window_, info.width, info.height);
  if (!info.resizeable) {
    // A fixed window pins the view's size request to info's dimensions.
    gtk_widget_set_size_request(GTK_WIDGET(view_), info.width, info.height);
    gtk_window_set_resizable(window_, FALSE);
  } else if (info.min_width > 0 || info.min_height > 0) {
    GdkGeometry hints = {};
    // A non-positive minimum becomes 0, so giving only min_width still passes a valid height.
    hints.min_width = info.min_width > 0 ? info.min_width : 0;
    hints.min_height = info.min_height > 0 ? info.min_height : 0;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Both coordinates -1 centre the window; any other pair places it there.
  if (info.x == -1 && info.y == -1)
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  else
    gtk_window_move(window_, info.x, info.y);
  if (info.topmost) gtk_window_set_keep_above(window_, TRUE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);

  // Nothing loads before the rule that keeps resources inside the interface
  // is in place.
  WebKitUserContentFilterStore* store = InterfaceFilterStore();
  // The window is already shown, but the page waits for the async save; loading starts in
  // OnFilterSaved.
  std::string rules = InterfaceOnlyContentRules(ui_root_);
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, "interface-only", bytes, cancel_, OnFilterSaved,
                                        new std::weak_ptr<SyncWindowController*>(alive_));
  g_bytes_unref(bytes);
}

void SyncWindowController::OnFilterSaved(GObject* store, GAsyncResult* result, gpointer data) {
  // Takes ownership of the weak pointer boxed in Build.
  std::unique_ptr<std::weak_ptr<SyncWindowController*>> weak(static_cast<std::weak_ptr<SyncWindowController*>*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  // Cancellation only comes from the destructor, so the controller must not be touched.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto alive = weak->lock();
  SyncWindowController* self = alive ? *alive : nullptr;
  // A failed rule is logged and the page still loads, only without the filter.
  if (!filter) {
    log_error("Desktop window: the interface's load rule did not compile: %s", error ? error->message : "");
    g_clear_error(&error);
  }
  // If the window is gone, the filter is only released.
  if (self) self->StartLoading(filter);
  if (filter) webkit_user_content_filter_unref(filter);
}

void SyncWindowController::StartLoading(WebKitUserContentFilter* filter) {
  // Added before Publish and the load, so the first request already passes through the filter.
  if (filter) webkit_user_content_manager_add_filter(content_, filter);
  Publish();
  webkit_web_view_load_uri(view_, url_.c_str());
}

void SyncWindowController::Publish() {
  // Removes the previous script first so reloads do not stack copies; without jsapi_ the page gets
  // no object.
  webkit_user_content_manager_remove_all_scripts(content_);
  if (!jsapi_) return;
  // Rebuilt from jsapi_ at each call, so values match the moment the document starts.
  std::string source = PageObjectScript("qvsync", PageMembersOf(jsapi_));
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

gboolean SyncWindowController::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  // Responses get WebKit's default handling; only navigation and new-window actions are judged.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  NavigationVerdict verdict = DecideNavigation(target, self->ui_root_);
  // A page opens no windows of its own ("opennewwindow" is the way).
  if (verdict == NavigationVerdict::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Opened in the desktop's handler and refused here; any verdict other than the three is ignored
  // silently.
  if (verdict == NavigationVerdict::kOpenOutside) {
    OpenUrl(target);
  } else if (verdict == NavigationVerdict::kRefuse) {
    log_info(0x400, "Desktop window: refused to load %s", target.c_str());
  }
  webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit the decision has been made.
  return TRUE;
}

void SyncWindowController::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Every document gets its own object, with the values of this moment.
  if (event == WEBKIT_LOAD_STARTED) static_cast<SyncWindowController*>(data)->Publish();
}

void SyncWindowController::OnTitle(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  const char* title = webkit_web_view_get_title(self->view_);
  self->SetTitle(qstring(title ? title : ""));
}

gboolean SyncWindowController::OnMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                         gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  // Every message is answered, with undefined when the bridge is gone.
  JSCValue* answer =
      self->jsapi_ ? CallFromPage(self->jsapi_, message) : jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void SyncWindowController::Activate() { gtk_window_present(window_); }

JSSyncApiIDispatch* SyncWindowController::GetJsApi() { return jsapi_; }

void SyncWindowController::Close() {
  // As when the user closes it: the listener hears of it before it goes.
  gtk_window_close(window_);
}

WindowFrame SyncWindowController::GetFrame() {
  WindowFrame frame;
  // With no window the frame keeps its default values.
  if (!window_) return frame;
  gtk_window_get_position(window_, &frame.x, &frame.y);
  gtk_window_get_size(window_, &frame.width, &frame.height);
  return frame;
}

qstring SyncWindowController::GetParameter() { return parameter_; }

void SyncWindowController::SetTitle(const qstring& title) { gtk_window_set_title(window_, title.c_str()); }

void SyncWindowController::SetDebugTools(bool on) {
  ShellDefaults defaults(ShellDefaultsPath());
  defaults.Load();
  // The switch applies to this view even when saving fails.
  if (!defaults.SetBool(kDebugToolsKey, on)) log_error("Desktop window: the web inspector switch was not saved");
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), on);
}

// Reports the saved value, not this view's setting.
bool SyncWindowController::GetDebugTools() { return debug_tools_on(); }

bool SyncWindowController::CallFunction(const qstring& name, int32_t event_id, const qstring& text) {
  // Texts are copied and made valid on the calling thread; the idle callback owns the copy.
  auto* call = new PageCall{alive_, valid_utf8(name), event_id, valid_utf8(text)};
  // Always later: a core thread never waits for the page.
  g_idle_add(run_page_call, call);
  // True even if the page has no such function or the window closes first.
  return true;
}

void SyncWindowController::SendDragEvent(int32_t id) {
  if (!jsapi_) return;
  std::vector<qstring> paths;
  // Event ids: 0 entered, 1 left, 2 dropped.
  for (const auto& p : drag_list_) paths.emplace_back(p.c_str());
  jsapi_->SendPathListEvent(id, paths);
}

bool SyncWindowController::DragEntered(const std::vector<std::string>& uris) {
  // FoldersOfDrag fills drag_list_ and decides; a drag that is not taken tells the page nothing.
  drag_taken_ = FoldersOfDrag(uris, &drag_list_);
  if (drag_taken_) SendDragEvent(0);
  return drag_taken_;
}

void SyncWindowController::DragLeft() {
  // Event 1 reaches the page only for a drag it was told had entered.
  if (drag_taken_) SendDragEvent(1);
  drag_taken_ = false;
}

bool SyncWindowController::DragDropped() {
  bool taken = drag_taken_;
  // The result becomes the success flag of gtk_drag_finish.
  if (taken) SendDragEvent(2);
  drag_taken_ = false;
  return taken;
}

// The drag's URIs are asked for at its first motion; the answer decides
// whether it is taken.
gboolean SyncWindowController::OnDragMotion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                            gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  // drag_known_ marks that this drag's URIs were already asked for; until OnDragData answers,
  // drag_taken_ is false and no action is offered.
  if (!self->drag_known_) {
    self->drag_known_ = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  }
  gdk_drag_status(context, self->drag_taken_ ? GDK_ACTION_COPY : GdkDragAction(0), time);
  // TRUE keeps the view a drop target for the whole drag.
  return TRUE;
}

void SyncWindowController::OnDragData(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                      GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  // Stops the web view's own handler from seeing the data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  // Data that is not a URI list yields an empty list, which is not taken.
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; u++) uris.emplace_back(*u);
    g_strfreev(list);
  }
  self->DragEntered(uris);
  gdk_drag_status(context, self->drag_taken_ ? GDK_ACTION_COPY : GdkDragAction(0), time);
}

void SyncWindowController::OnDragLeave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  // Stops the web view's own leave handling.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK also reports a leave just before a drop; the drop ends the drag
  // instead, so the leave is sent once the loop is idle again.
  g_idle_add(
      [](gpointer alive) -> gboolean {
        std::unique_ptr<std::weak_ptr<SyncWindowController*>> weak(
            static_cast<std::weak_ptr<SyncWindowController*>*>(alive));
        auto strong = weak->lock();
        // A drop in the meantime clears drag_known_, so leave then drop in one loop turn sends
        // only event 2, while a plain leave resets the flag and sends event 1.
        if (strong && *strong && (*strong)->drag_known_) {
          (*strong)->drag_known_ = false;
          (*strong)->DragLeft();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<SyncWindowController*>(self->alive_));
}

gboolean SyncWindowController::OnDragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  // Cleared so the pending leave does nothing and the next drag asks for its URIs again.
  self->drag_known_ = false;
  // Nothing is deleted at the source.
  gtk_drag_finish(context, self->DragDropped(), FALSE, time);
  return TRUE;
}

void SyncWindowController::TellClosed() {
  // Both delete-event and destroy call this, so the listener hears once whichever comes first.
  if (told_closed_) return;
  told_closed_ = true;
  if (listener_) listener_->OnWindowClosed(this);
}

gboolean SyncWindowController::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  // The frame is still there for the listener to keep.
  static_cast<SyncWindowController*>(data)->TellClosed();
  // FALSE lets GTK go on to destroy the window.
  return FALSE;
}

void SyncWindowController::OnDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<SyncWindowController*>(data);
  self->TellClosed();
  // Nulled before the controller deletes itself.
  self->window_ = nullptr;
  delete self;
}
