// One window of the HTML interface on GTK: a GtkWindow around a web view
// that shows one interface page. It publishes the page's script object
// "qvsync" (the window's script bridge) at the start of every document,
// keeps loads inside the interface (http and https links open in the
// desktop's browser, everything else is refused), hands folders dragged onto
// it to the page, calls page functions for core events and tells its
// listener (the desktop UI) once when it closes. It is the desktop UI's
// window and the bridge's delegate. Main thread only, except CallFunction.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/DesktopUIWindow.h"
#include "desktop/JSSyncApiIDispatchDelegate.h"

class SyncWindowController final : public DesktopUIWindow, public JSSyncApiIDispatchDelegate {
 public:
  // Opens the window described by `info` (its html is the page's URL or, for
  // an interface folder, the page's path); it lives until it closes.
  static SyncWindowController* Open(const WindowInfo& info, DesktopUIWindowListener* listener);

  // Both faces.
  void Activate() override;
  JSSyncApiIDispatch* GetJsApi() override;
  void Close() override;
  WindowFrame GetFrame() override;

  // The bridge's delegate.
  qstring GetParameter() override;
  void SetTitle(const qstring& title) override;
  // The web inspector: remembered in the shell's values, for every window.
  void SetDebugTools(bool on) override;
  bool GetDebugTools() override;
  // Any thread: the call is made later on the main thread; true.
  bool CallFunction(const qstring& name, int32_t event_id, const qstring& text) override;

  // A drag over the window with these URIs entered (true: it is taken, the
  // page got event 0 with the folders), left (event 1) or was dropped
  // (event 2; true when it had been taken).
  bool DragEntered(const std::vector<std::string>& uris);
  void DragLeft();
  bool DragDropped();

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  SyncWindowController(const WindowInfo& info, DesktopUIWindowListener* listener);
  ~SyncWindowController();
  void Build(const WindowInfo& info);
  void Publish();
  void StartLoading(WebKitUserContentFilter* filter);
  void TellClosed();
  void SendDragEvent(int32_t id);

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void OnTitle(GObject*, GParamSpec*, gpointer);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer);
  static void OnDestroy(GtkWidget*, gpointer);
  static void OnFilterSaved(GObject*, GAsyncResult*, gpointer);
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void OnDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);

  // Lets work posted from other threads see whether the window still exists.
  std::shared_ptr<SyncWindowController*> alive_;
  DesktopUIWindowListener* listener_;
  JSSyncApiIDispatch* jsapi_ = nullptr;
  qstring parameter_;
  std::string url_;
  std::string ui_root_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GCancellable* cancel_ = nullptr;
  bool told_closed_ = false;
  std::vector<std::string> drag_list_;
  bool drag_taken_ = false;
  bool drag_known_ = false;
};
