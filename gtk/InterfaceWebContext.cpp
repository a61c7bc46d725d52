// The desktop windows' shared web context (see InterfaceWebContext.h).
#include "gtk/InterfaceWebContext.h"

#include <glib/gstdio.h>

#include <string>

#include "foundation/qvlog.h"
#include "foundation/templates.h"
#include "gtk/UiSchemeHandler.h"
#include "runtime/settings.h"

namespace {

// "wstorage" of the storage folder, made when missing; "" when it cannot be.
std::string page_storage() {
  qstring storage = GetStoragePath();
  std::string folder = std::string(storage.c_str(), storage.size()) + "/wstorage";
  // An existing folder counts as made; 0700 limits a new one to its owner.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    assert_failed(__FILE__, __LINE__);
    log_error("Desktop window: cannot make the page storage folder %s", folder.c_str());
    return std::string();
  }
  return folder;
}

}  // namespace

WebKitWebContext* InterfaceWebContext() {
  // Built once, on the first call, and never released; later calls get the same context.
  static WebKitWebContext* context = [] {
    std::string storage = page_storage();
    // No storage folder means an ephemeral manager that keeps nothing on disk.
    WebKitWebsiteDataManager* data =
        storage.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", storage.c_str(), "base-cache-directory",
                                              (storage + "/cache").c_str(), nullptr);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Registered before the context is handed out, so its pages can load "qvsyncui" addresses from
    // the start.
    RegisterUiScheme(made);
    return made;
  }();
  return context;
}

WebKitUserContentFilterStore* InterfaceFilterStore() {
  static WebKitUserContentFilterStore* store = [] {
    std::string storage = page_storage();
    // Without a storage folder the compiled rules go under the system's temporary directory.
    std::string folder = storage.empty() ? std::string(g_get_tmp_dir()) + "/qvsync-filters" : storage + "/filters";
    return webkit_user_content_filter_store_new(folder.c_str());
  }();
  return store;
}
