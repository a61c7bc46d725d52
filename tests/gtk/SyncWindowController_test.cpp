// A desktop window on a real web view over an in-process core: it opens our
// interface archive (ui.zip) through "qvsyncui://"; its page lists the
// folders through qvsync.callapi, sees exactly the members of the script
// object and follows core events through the object's callback; events
// reach a page's callback as they were written; dragged folders become
// events 0 and 2; an http link goes to the desktop's browser, other loads
// are refused and a path out of the interface is not found; closing tells
// the listener once. The windows of the interface's own window table show
// their task: an error with its folder, the link maker for one folder. A
// device that has not agreed to the user terms (started from the desktop
// entry, with no configuration) shows them first; agreed through the page,
// its actions work and closing the main window leaves the program running.
// Screenshots of the main and an error window are kept beside the tests
// (gtk-window.png, gtk-error-window.png). A test page of its own
// (gtk_page.zip) records the events a page is handed.
#include "gtk/SyncWindowController.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/SyncDevApiV2.h"
#include "core/ApplicationControl.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "desktop/DesktopUI.h"
#include "desktop/JSSyncApiIDispatch.h"
#include "foundation/BencJson.h"
#include "foundation/bencoding.h"
#include "gtk/GtkWindowMaker.h"
#include "gtk/InterfaceWebContext.h"
#include "gtk/UiSchemeHandler.h"
#include "http/HtmlUIStorage.h"
#include "platform/CommandRunner.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"
#include "tests/DesktopUI/action_core.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

std::vector<std::vector<std::string>> g_started;

// The windows' one web context is made with the process's first window, in
// the storage folder of that moment, and kept. The cases share the process,
// each with a storage folder of its own that goes when it ends: the context
// is made before any case, in a storage folder that outlives them all, so
// that no case's pages keep their storage in a folder already gone.
class WebContextStorage : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<TempDir>();
    ASSERT_TRUE(folder->ok());
    const qstring saved = GetStoragePath();
    SetStoragePath(folder->path().c_str());
    InterfaceWebContext();
    InterfaceFilterStore();
    SetStoragePath(saved.c_str());
  }
  void TearDown() override { folder.reset(); }
  std::unique_ptr<TempDir> folder;
};
WebContextStorage* const g_context_storage =
    static_cast<WebContextStorage*>(::testing::AddGlobalTestEnvironment(new WebContextStorage));

bool record_start(const std::vector<std::string>& argv) {
  g_started.push_back(argv);
  return true;
}

struct ClosedRecord {
  DesktopUIWindow* window;
  WindowFrame frame;
};

class RecordingListener : public DesktopUIWindowListener {
 public:
  void OnWindowClosed(DesktopUIWindow* window) override { closed.push_back({window, window->GetFrame()}); }
  void OnWindowCreated(const qstring&, DesktopUIWindow* window) override { created.push_back(window); }
  std::vector<ClosedRecord> closed;
  std::vector<DesktopUIWindow*> created;
};

std::string uri_of(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// A script's value in the page, as JSON ("undefined" when it has none).
std::string page_value(WebKitWebView* view, const std::string& script) {
  struct Answer {
    bool done = false;
    std::string json;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          a->json = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          a->json = std::string("error: ") + (error ? error->message : "");
          g_clear_error(&error);
        }
        a->done = true;
      },
      &answer);
  EXPECT_TRUE(SpinUntil([&] { return answer.done; })) << script;
  return answer.json;
}

// A script's text value in the page, decoded.
std::string page_text(WebKitWebView* view, const std::string& script) {
  std::string json = page_value(view, script);
  BencJson reader(json.c_str(), int64_t(json.size()));
  BencEntity* value = reader.result().list_at(0);
  size_t length = 0;
  const char* bytes = value && value->is_string() ? value->get_bytes(&length) : nullptr;
  EXPECT_NE(bytes, nullptr) << script << ": " << json;
  return bytes ? std::string(bytes, length) : std::string();
}

// What a load of the view ended with: finished, and the error when it failed.
struct Load {
  bool finished = false;
  bool failed = false;
  GQuark domain = 0;
  int code = 0;
};

Load load_and_wait(WebKitWebView* view, const char* uri) {
  Load load;
  auto changed = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Load*>(data)->finished = true;
  };
  auto failed = +[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
    auto* l = static_cast<Load*>(data);
    l->failed = true;
    l->domain = error->domain;
    l->code = error->code;
    return TRUE;  // no error page
  };
  gulong on_changed = g_signal_connect(view, "load-changed", G_CALLBACK(changed), &load);
  gulong on_failed = g_signal_connect(view, "load-failed", G_CALLBACK(failed), &load);
  webkit_web_view_load_uri(view, uri);
  EXPECT_TRUE(SpinUntil([&] { return load.finished; })) << uri;
  g_signal_handler_disconnect(view, on_changed);
  g_signal_handler_disconnect(view, on_failed);
  return load;
}

bool title_is(WebKitWebView* view, const std::string& want) {
  return SpinUntil([&] {
    const char* title = webkit_web_view_get_title(view);
    return title && want == title;
  });
}

// Keeps a picture of the view's visible part beside the tests (to be
// looked at) and checks that it is not blank: text and lines are drawn.
void SaveScreenshot(WebKitWebView* view, const char* name) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(SpinUntil([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  std::string png = std::string(QV_TEST_BINARY_DIR) + "/tests/" + name;
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, png.c_str()), CAIRO_STATUS_SUCCESS);
  EXPECT_GE(cairo_image_surface_get_width(shot.surface), 400);
  cairo_surface_flush(shot.surface);
  const unsigned char* pixels = cairo_image_surface_get_data(shot.surface);
  int stride = cairo_image_surface_get_stride(shot.surface);
  int dark = 0;
  for (int y = 0; y < cairo_image_surface_get_height(shot.surface); y++)
    for (int x = 0; x < cairo_image_surface_get_width(shot.surface); x++)
      if (pixels[y * stride + x * 4 + 1] < 100) dark++;
  EXPECT_GT(dark, 500);
  cairo_surface_destroy(shot.surface);
}

// The desktop UI object, recording the windows it is told of.
class WindowRecordingUI : public DesktopUI {
 public:
  using DesktopUI::DesktopUI;
  void OnWindowCreated(const qstring& id, DesktopUIWindow* window) override {
    made.push_back(window);
    DesktopUI::OnWindowCreated(id, window);
  }
  void OnWindowClosed(DesktopUIWindow* window) override {
    closed++;
    DesktopUI::OnWindowClosed(window);
  }
  std::vector<DesktopUIWindow*> made;
  int closed = 0;
};

class DesktopWindow : public ActionCoreTest {
 protected:
  void SetUp() override {
    ActionCoreTest::SetUp();
    g_started.clear();
    set_command_spawner(record_start);
    // The interface's pages reach the developer API through "callapi".
    routes_ = SyncDevApiV2::RegisterRoutes();
    CoreLock lock;
    for (const char* name : {"Photos", "Papers <b>&amp;"}) {
      std::string path = dir.path() + "/" + name;
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      qstring key = SyncSecret::GenerateV2();
      manager->AddFolderToList(
          new SyncFolder(path.c_str(), CreateUnmanagedFolderKey(key.c_str()), kFolderAccessReadWrite, next_id_++));
      folders.push_back(path);
    }
  }
  void TearDown() override {
    if (routes_) SyncDevApiV2::UnregisterRoutes();
    set_command_spawner(nullptr);
    ActionCoreTest::TearDown();
  }

  // Our interface in a main window, once its page has drawn the folder list.
  SyncWindowController* OpenInterface() {
    SyncWindowController* window = Open("ui.zip", "index.html");
    WebKitWebView* view = window->web_view();
    EXPECT_TRUE(title_is(view, "qvsync")) << webkit_web_view_get_uri(view);
    EXPECT_TRUE(
        SpinUntil([&] { return page_value(view, "document.querySelectorAll('#folders tr.folder').length") == "2"; }));
    return window;
  }

  SyncWindowController* Open(const char* archive, const char* page) {
    HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
    storage.LoadArchive((std::string(QV_TEST_BINARY_DIR) + "/" + archive).c_str());
    WindowInfo info;
    info.id = "main";
    info.html = storage.GetUrl(page);
    info.parameter = "route=folders";
    info.width = 820;
    info.height = 520;
    return SyncWindowController::Open(info, &listener);
  }

  // Closes as the user would and waits until the window is gone.
  void CloseAndWait(SyncWindowController* window) {
    size_t before = listener.closed.size();
    window->Close();
    ASSERT_TRUE(SpinUntil([&] { return listener.closed.size() > before; }));
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  RecordingListener listener;
  std::vector<std::string> folders;
  uint64_t next_id_ = 71;
  bool routes_ = false;
};

TEST_F(DesktopWindow, ThePageListsTheFoldersThroughItsScriptObject) {
  SyncWindowController* window = OpenInterface();
  WebKitWebView* view = window->web_view();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "qvsyncui://sync/index.html");

  // The list came through "callapi" (there is no web server here), each
  // name and path as text.
  EXPECT_EQ(page_value(view,
                       "Array.from(document.querySelectorAll('#folders tr.folder')).map(r => "
                       "[r.querySelector('.name').textContent, r.querySelector('.path').textContent])"),
            "[[\"Photos\",\"" + folders[0] + "\"],[\"Papers <b>&amp;\",\"" + folders[1] + "\"]]");
  EXPECT_EQ(page_value(view, "document.querySelectorAll('#folders b').length"), "0");

  // Exactly the table of the script object, and nothing of the native side.
  const std::string members =
      "[\"alert\",\"showchoosefolderdialog\",\"showchoosefiledialog\",\"closewindow\",\"opennewwindow\","
      "\"parameter\",\"copytoclipboard\",\"shownotification\",\"debugtools\",\"callapi\",\"setcallback\","
      "\"openpath\",\"openurl\",\"performancestatevent\",\"performancestatsetua\",\"getuifile\","
      "\"opensyspreferences\"]";
  EXPECT_EQ(page_value(view, "Object.keys(window.qvsync)"), members);
  EXPECT_EQ(page_value(view,
                       "(() => { const names = []; for (const n in window.qvsync) names.push(n); "
                       "return names; })()"),
            members);
  EXPECT_EQ(page_value(view, "qvsync.parameter"), "\"route=folders\"");
  EXPECT_EQ(page_value(view, "typeof qvsync.Dispatch + typeof qvsync.SendEvent + typeof qvsync.obj"),
            "\"undefinedundefinedundefined\"");

  // Core events reach the page through the object's callback: kept until
  // the page named it, then they move the page.
  JSSyncApiIDispatch* bridge = window->GetJsApi();
  ASSERT_NE(bridge, nullptr);
  EXPECT_TRUE(bridge->SendEvent(11, qstring(), true));
  // The view follows the hash in a task of its own.
  EXPECT_TRUE(SpinUntil([&] {
    return page_value(view, "location.hash") == "\"#/preferences\"" &&
           page_value(view, "document.getElementById('preferences-view').hidden") == "false";
  }));
  // That view is drawn from actions, also through "callapi".
  EXPECT_TRUE(SpinUntil([&] {
    return page_value(view, "document.querySelectorAll('#advanced-settings tr.advanced').length > 0") == "true";
  }));
  const std::string odd = dir.path() + "/a \\\"b\" <i>";
  BencEntity share;
  share.init_dict();
  share.set_string_utf8("value", odd.c_str());
  EXPECT_TRUE(bridge->SendEvent(42, share.to_json_string(), true));
  EXPECT_TRUE(SpinUntil([&] { return page_value(view, "location.hash") == "\"#/\""; }));
  // The path arrives whole, as text.
  EXPECT_EQ(page_text(view, "document.getElementById('add-path').value"), odd);
  // A link handed to the program fills the link form, where the user
  // chooses the folder's place.
  const std::string link = "qvsync://#n=A%20b&k=\"quoted\"";
  BencEntity open_link;
  open_link.init_dict();
  open_link.set_string_utf8("value", link.c_str());
  EXPECT_TRUE(bridge->SendEvent(4, open_link.to_json_string(), true));
  EXPECT_TRUE(SpinUntil([&] { return page_value(view, "location.hash") == "\"#/links\""; }));
  EXPECT_EQ(page_text(view, "document.getElementById('add-link-text').value"), link);

  // A change goes the same way (a PATCH of the API), and the web port's log
  // download, which a window cannot reach, is not offered.
  page_value(view, "document.getElementById('pause-all').click(); 1");
  EXPECT_TRUE(SpinUntil([&] {
    CoreLock lock;
    return manager->IsPaused();
  }));
  EXPECT_EQ(page_value(view, "document.getElementById('log-link').hidden"), "true");
  // Page storage lives in the storage folder the context was made in.
  const std::string wstorage = g_context_storage->folder->path() + "/wstorage";
  const gchar* base = webkit_website_data_manager_get_base_data_directory(
      webkit_web_context_get_website_data_manager(InterfaceWebContext()));
  EXPECT_EQ(std::string(base ? base : ""), wstorage);
  struct stat st;
  EXPECT_EQ(stat(wstorage.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // The web inspector follows the page's switch, and is remembered.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  page_value(view, "qvsync.debugtools = true; 1");
  EXPECT_TRUE(SpinUntil([&] { return webkit_settings_get_enable_developer_extras(settings); }));
  EXPECT_TRUE(window->GetDebugTools());
  EXPECT_TRUE(SpinUntil([&] { return page_value(view, "qvsync.debugtools") == "true"; }));

  // The screenshot, of the folder list.
  page_value(view, "location.hash = '#/'; 1");
  EXPECT_TRUE(SpinUntil([&] {
    return page_value(view, "document.getElementById('folders-view').hidden") == "false" &&
           page_value(view, "document.querySelectorAll('#folders tr.folder').length") == "2";
  }));
  SaveScreenshot(view, "gtk-window.png");
  CloseAndWait(window);
}

TEST_F(DesktopWindow, EventsAndDraggedFoldersReachThePage) {
  SyncWindowController* window = Open("tests/gtk_page.zip", "index.html");
  WebKitWebView* view = window->web_view();
  ASSERT_TRUE(title_is(view, "ready 2"));
  JSSyncApiIDispatch* bridge = window->GetJsApi();
  ASSERT_NE(bridge, nullptr);

  // The text arrives as the writer made it: escapes are not doubled.
  const std::string text = R"({"value":"C:\\dir \"quoted\" ü"})";
  EXPECT_TRUE(bridge->SendEvent(5, qstring(text.c_str()), false));
  std::string file = dir.path() + "/notes.txt";
  {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  EXPECT_FALSE(window->DragEntered({uri_of(folders[0]), uri_of(file)}));
  EXPECT_FALSE(window->DragDropped());
  EXPECT_TRUE(window->DragEntered({uri_of(folders[0]), uri_of(folders[1])}));
  EXPECT_TRUE(window->DragDropped());
  ASSERT_TRUE(SpinUntil([&] { return page_value(view, "window.received.length") == "3"; }));
  EXPECT_EQ(page_value(view, "window.received[0][0]"), "5");
  // Parsed as sent: one backslash and the quotes, nothing doubled.
  EXPECT_EQ(page_value(view, "JSON.parse(window.received[0][1]).value"), R"("C:\\dir \"quoted\" ü")");
  std::string paths = "{\"value\":[\"" + folders[0] + "\",\"" + folders[1] + "\"]}";
  EXPECT_EQ(page_value(view, "window.received.slice(1).map(r => [r[0], JSON.parse(r[1])])"),
            "[[0," + paths + "],[2," + paths + "]]");
  CloseAndWait(window);
}

TEST_F(DesktopWindow, LoadsStayInsideTheInterface) {
  SyncWindowController* window = OpenInterface();
  WebKitWebView* view = window->web_view();
  struct Case {
    const char* target;
    bool opened_outside;
    // The page navigates, or the view is asked to load (a page's navigation
    // to a local file WebKit refuses itself, before any decision of ours).
    bool by_page;
  } cases[] = {
      {"http://example.com/a?b=1", true, true},
      {"https://example.com/", true, true},
      {"file:///etc/passwd", false, false},
      {"ftp://example.com/", false, true},
      {"data:text/html,<title>x</title>", false, true},
  };
  LogCapture log;
  for (const auto& c : cases) {
    g_started.clear();
    log.Clear();
    if (c.by_page)
      page_value(view, std::string("location.href = '") + c.target + "'; 1");
    else
      webkit_web_view_load_uri(view, c.target);
    // Each waits for its own decision: the browser started, or the refusal
    // logged (only then can "nothing started" be told).
    if (c.opened_outside) {
      ASSERT_TRUE(SpinUntil([&] { return !g_started.empty(); })) << c.target;
      ASSERT_EQ(g_started.size(), 1u) << c.target;
      EXPECT_EQ(g_started[0], (std::vector<std::string>{"xdg-open", c.target}));
    } else {
      ASSERT_TRUE(SpinUntil([&] { return log.Count(std::string("refused to load ") + c.target) > 0; }))
          << c.target << "\n"
          << log.Text();
      EXPECT_TRUE(g_started.empty()) << c.target;
    }
    // The window stays on the interface and still follows it.
    page_value(view, "location.hash = '#after'; 1");
    ASSERT_TRUE(SpinUntil([&] {
      return std::string(webkit_web_view_get_uri(view)) == "qvsyncui://sync/index.html#after";
    })) << c.target
        << " " << webkit_web_view_get_uri(view);
    page_value(view, "location.hash = ''; 1");
  }
  EXPECT_EQ(page_value(view, "document.title"), "\"qvsync\"");

  // A path that leaves the interface's files is not found, also when the
  // archive holds a file of that name.
  for (const char* uri : {"qvsyncui://sync/../x", "qvsyncui://sync/..%2Fapp.js"}) {
    Load load = load_and_wait(view, uri);
    EXPECT_TRUE(load.failed) << uri;
    EXPECT_EQ(load.domain, UiSchemeErrorQuark()) << uri;
    EXPECT_EQ(load.code, 404) << uri;
  }
  CloseAndWait(window);
}

// Windows asked for through the maker: made at once on the main thread (the
// listener hears of it first), later when asked from another thread.
TEST_F(DesktopWindow, TheMakerOpensWindowsOnTheMainThread) {
  GtkWindowMaker maker;
  SetDesktopWindowMaker(&maker);
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  storage.LoadArchive((std::string(QV_TEST_BINARY_DIR) + "/ui.zip").c_str());
  WindowInfo info;
  info.id = "main";
  info.html = storage.GetUrl("index.html");
  info.width = 500;
  info.height = 400;
  DesktopUIWindow* made = ShowWindowWithInfo(&listener, info);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(listener.created.size(), 1u);
  EXPECT_EQ(listener.created[0], made);

  DesktopUIWindow* from_thread = made;
  std::thread other([&] { from_thread = ShowWindowWithInfo(&listener, info); });
  other.join();
  EXPECT_EQ(from_thread, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return listener.created.size() == 2; }));
  for (DesktopUIWindow* window : listener.created) CloseAndWait(static_cast<SyncWindowController*>(window));
  EXPECT_EQ(listener.closed.size(), 2u);
  SetDesktopWindowMaker(nullptr);
}

// A graphical run for one test: the toolkit's window maker, the run flag and
// the interface archive, each put back as it was at the end.
class GraphicalRunScope {
 public:
  GraphicalRunScope() : gui_run_(g_settings.gui_run) {
    SetDesktopWindowMaker(&maker_);
    g_settings.gui_run = true;
    HtmlUIStorage::GetInstance().LoadArchive((std::string(QV_TEST_BINARY_DIR) + "/ui.zip").c_str());
  }
  ~GraphicalRunScope() {
    g_settings.gui_run = gui_run_;
    SetDesktopWindowMaker(nullptr);
  }
  GraphicalRunScope(const GraphicalRunScope&) = delete;
  GraphicalRunScope& operator=(const GraphicalRunScope&) = delete;
  HtmlUIStorage* storage() { return &HtmlUIStorage::GetInstance(); }

 private:
  GtkWindowMaker maker_;
  const bool gui_run_;
};

// The desktop UI object opens the windows of the interface's own table
// ("config.json" in ui.zip): an error window shows its code's text and its
// folder, a share window the link maker with its folder chosen; neither
// shows the main window's navigation.
TEST_F(DesktopWindow, TheInterfacesWindowTableOpensTheTasksPages) {
  GraphicalRunScope run;
  {
    WindowRecordingUI ui(nullptr, run.storage());
    ui.Init("");
    for (const char* id : {"main", "error", "sharewithsync"}) EXPECT_NE(ui.FindWindowInfo(id), nullptr) << id;

    ASSERT_TRUE(ui.ShowErrorWindow(401, folders[0].c_str(), qstring()));
    ASSERT_TRUE(ui.OpenShareWindow(72));
    std::vector<SyncWindowController*> windows;
    for (DesktopUIWindow* w : ui.made) windows.push_back(static_cast<SyncWindowController*>(w));
    ASSERT_EQ(windows.size(), 2u);
    SyncWindowController* share = nullptr;
    for (SyncWindowController* window : windows) {
      WebKitWebView* view = window->web_view();
      ASSERT_TRUE(title_is(view, "qvsync"));
      ASSERT_TRUE(SpinUntil([&] {
        const std::string hash = page_value(view, "location.hash");
        return hash == "\"#/error\"" || hash == "\"#/links\"";
      }));
      EXPECT_EQ(page_value(view, "getComputedStyle(document.querySelector('nav')).display"), "\"none\"");
      if (page_value(view, "location.hash") == "\"#/error\"") {
        EXPECT_EQ(page_text(view, "document.getElementById('error-text').textContent"), "The folder does not exist.");
        EXPECT_EQ(page_text(view, "document.getElementById('error-folder').textContent"), folders[0]);
        EXPECT_EQ(page_value(view, "document.getElementById('error-file').hidden"), "true");
        SaveScreenshot(view, "gtk-error-window.png");
      } else {
        share = window;
        // The second folder ("Papers ...") has id 72.
        EXPECT_TRUE(
            SpinUntil([&] { return page_value(view, "document.getElementById('link-folder').value") == "\"72\""; }));
      }
    }
    ASSERT_NE(share, nullptr);
    // The error window closes with the others; the share window by itself.
    ui.CloseAllWindows();
    EXPECT_TRUE(SpinUntil([&] { return ui.closed == 1; }));
    share->Close();
    EXPECT_TRUE(SpinUntil([&] { return ui.closed == 2; }));
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }
}

TEST_F(DesktopWindow, TheUserTermsAreAgreedThroughThePageAndItsActionsThenWork) {
  g_settings.is_firstrun_window_shown = false;
  g_settings.agreed_userterms_version = 0;
  static std::vector<int32_t> terminations;
  terminations.clear();
  ApplicationControlCalls calls;
  calls.terminate = [](int32_t code, const char*) { terminations.push_back(code); };
  set_application_control(calls);
  GraphicalRunScope run;
  {
    WindowRecordingUI ui(manager, run.storage());
    ui.Init("");
    ASSERT_TRUE(ui.ShowMainWindow());
    ASSERT_EQ(ui.made.size(), 1u);
    WebKitWebView* view = static_cast<SyncWindowController*>(ui.made[0])->web_view();
    ASSERT_TRUE(title_is(view, "qvsync"));

    // Only the terms, until they are answered: the actions behind the other
    // views are refused meanwhile.
    ASSERT_TRUE(SpinUntil([&] { return page_value(view, "document.getElementById('terms-view').hidden") == "false"; }));
    EXPECT_EQ(page_value(view, "document.getElementById('folders-view').hidden"), "true");
    EXPECT_EQ(page_value(view, "document.querySelectorAll('#folders tr.folder').length"), "0");

    page_value(view, "document.getElementById('terms-agree').click(); 1");
    EXPECT_TRUE(SpinUntil([&] {
      CoreLock lock;
      return g_settings.is_firstrun_window_shown && g_settings.agreed_userterms_version == 1;
    }));
    EXPECT_TRUE(SpinUntil([&] { return page_value(view, "document.getElementById('terms-view').hidden") == "true"; }));
    // The page's actions now answer: the folder list, and pausing.
    EXPECT_TRUE(
        SpinUntil([&] { return page_value(view, "document.querySelectorAll('#folders tr.folder').length") == "2"; }));
    page_value(view, "document.getElementById('pause-all').click(); 1");
    EXPECT_TRUE(SpinUntil([&] {
      CoreLock lock;
      return manager->IsPaused();
    }));

    // Closing the main window now leaves the program running (before the
    // terms were answered it would have ended it).
    ui.CloseAllWindows();
    EXPECT_TRUE(SpinUntil([&] { return ui.closed == 1; }));
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(terminations, std::vector<int32_t>());
  }
  set_application_control(ApplicationControlCalls());
}

TEST_F(DesktopWindow, OpensTheInterfaceArchiveAndTellsItsClosingOnce) {
  SyncWindowController* window = Open("ui.zip", "index.html");
  WebKitWebView* view = window->web_view();
  ASSERT_TRUE(title_is(view, "qvsync"));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "qvsyncui://sync/index.html");
  EXPECT_EQ(page_value(view, "getComputedStyle(document.body).margin !== ''"), "true");
  CloseAndWait(window);
  ASSERT_EQ(listener.closed.size(), 1u);
  EXPECT_EQ(listener.closed[0].window, static_cast<DesktopUIWindow*>(window));
  EXPECT_EQ(listener.closed[0].frame.width, 820);
  EXPECT_EQ(listener.closed[0].frame.height, 520);
}

// Closed before its page has loaded: the close is told once and the load
// that was on its way finds no window.
TEST_F(DesktopWindow, ClosedWhileLoading) {
  SyncWindowController* window = Open("ui.zip", "index.html");
  CloseAndWait(window);
  ASSERT_EQ(listener.closed.size(), 1u);
  // A later window of the same process loads as usual.
  SyncWindowController* next = Open("ui.zip", "index.html");
  ASSERT_TRUE(title_is(next->web_view(), "qvsync"));
  CloseAndWait(next);
  EXPECT_EQ(listener.closed.size(), 2u);
}

// Where a window opens and whether it can be resized, from its description.
TEST_F(DesktopWindow, OpensWhereItsDescriptionSays) {
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  storage.LoadArchive((std::string(QV_TEST_BINARY_DIR) + "/ui.zip").c_str());
  struct Case {
    int32_t x, y;
    bool resizeable;
    int32_t want_x, want_y;  // the display is 1280 by 800, without a window manager
  } cases[] = {
      {-1, -1, true, (1280 - 600) / 2, (800 - 360) / 2},
      {30, 40, true, 30, 40},
      {-1, -1, false, (1280 - 600) / 2, (800 - 360) / 2},
  };
  for (const auto& c : cases) {
    WindowInfo info;
    info.html = storage.GetUrl("index.html");
    info.x = c.x;
    info.y = c.y;
    info.width = 600;
    info.height = 360;
    info.min_width = 600;
    info.min_height = 360;
    info.resizeable = c.resizeable;
    SyncWindowController* window = SyncWindowController::Open(info, &listener);
    ASSERT_TRUE(SpinUntil([&] {
      WindowFrame f = window->GetFrame();
      return f.x == c.want_x && f.y == c.want_y && f.width == 600 && f.height == 360;
    })) << c.x
        << "," << c.y << " at " << window->GetFrame().x << "," << window->GetFrame().y << " "
        << window->GetFrame().width << "x" << window->GetFrame().height;
    EXPECT_EQ(gtk_window_get_resizable(window->window()), c.resizeable);
    CloseAndWait(window);
  }
}

}  // namespace
