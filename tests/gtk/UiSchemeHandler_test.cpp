// The "qvsyncui" scheme in a real web view: a page of the interface folder
// loads through it, and a request for a missing or refused path fails with
// the scheme's 404 error (also when the path would reach a file outside the
// interface's files).
#include "gtk/UiSchemeHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "http/HtmlUIStorage.h"
#include "tests/common/file_io.h"
#include "tests/common/temp_dir.h"
#include "tests/gtk/gtk_display_support.h"

namespace {

struct Load {
  bool finished = false;
  bool failed = false;
  GQuark domain = 0;
  int code = 0;
};

void on_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Load*>(data)->finished = true;
}

gboolean on_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* load = static_cast<Load*>(data);
  load->failed = true;
  load->domain = error->domain;
  load->code = error->code;
  // No error page: its own load would mix with the next case's.
  return TRUE;
}

TEST(UiSchemeHandler, ServesTheInterfaceAndRefusesTheRest) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string root = dir / "ui";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  write_file(root + "/index.html", "<html><head><title>interface page</title></head><body>ok</body></html>");
  write_file(dir / "x", "<html><head><title>outside</title></head></html>");
  write_file(dir / "index.html", "<html><head><title>outside</title></head></html>");
  HtmlUIStorage::GetInstance().SetRootPath(root.c_str());

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  RegisterUiScheme(context);
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  struct Case {
    const char* uri;
    const char* title;  // null: the load fails with 404
  } cases[] = {
      {"qvsyncui://sync/index.html", "interface page"},
      {"qvsyncui://sync/missing.html", nullptr},
      {"qvsyncui://sync/../x", nullptr},
      {"qvsyncui://sync/..%2Findex.html", nullptr},
      {"qvsyncui://sync/%2e%2e/x", nullptr},
  };
  for (const auto& c : cases) {
    Load load;
    gulong changed = g_signal_connect(view, "load-changed", G_CALLBACK(on_changed), &load);
    gulong failed = g_signal_connect(view, "load-failed", G_CALLBACK(on_failed), &load);
    webkit_web_view_load_uri(view, c.uri);
    ASSERT_TRUE(SpinUntil([&] { return load.finished; })) << c.uri;
    g_signal_handler_disconnect(view, changed);
    g_signal_handler_disconnect(view, failed);
    if (c.title) {
      EXPECT_FALSE(load.failed) << c.uri;
      EXPECT_TRUE(SpinUntil([&] {
        const char* title = webkit_web_view_get_title(view);
        return title && std::string(title) == c.title;
      })) << c.uri;
    } else {
      EXPECT_TRUE(load.failed) << c.uri;
      EXPECT_EQ(load.domain, UiSchemeErrorQuark()) << c.uri;
      EXPECT_EQ(load.code, 404) << c.uri;
    }
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
}

}  // namespace
