// The tray of the graphical run on AyatanaAppIndicator (see TrayIndicator.h).
#include "gtk/TrayIndicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "foundation/qvlog.h"
#include "gtk/SessionInhibit.h"
#include "shell/Localizer.h"
#include "shell/ProgramFolder.h"
#include "shell/StatusIconView.h"
#include "shell/SyncStatusIcon.h"
#include "shell/TrayMenu.h"
#include "shell/TrayMenuView.h"

namespace {

// The panel's appearance as far as GTK tells it: a theme that prefers its
// dark variant, or one named as a dark theme.
bool theme_is_dark() {
  // Without settings the panel counts as light.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  // Lowercased so "Adwaita-Dark" matches "-dark"; "Adwaita" counts as dark only when the dark
  // variant is preferred.
  std::transform(theme.begin(), theme.end(), theme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto ends_with = [&](const char* tail) {
    std::string t(tail);
    return theme.size() >= t.size() && theme.compare(theme.size() - t.size(), t.size(), t) == 0;
  };
  return prefer_dark || ends_with("-dark") || ends_with(":dark");
}

}  // namespace

// The view both models draw on: the indicator, its menu, the timers and the
// hold on the session.
struct TrayIndicator::Parts : public StatusIconView, public TrayMenuView {
  // Every Parts holds the session with the reason "syncing".
  Parts(const std::string& id, const std::string& icon_folder) : inhibit("syncing") {
    // The about box and a panel without the StatusNotifier protocol find
    // the icons through the default theme too.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder.c_str());
    indicator = app_indicator_new_with_path(id.c_str(), "qvsync-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            icon_folder.c_str());
    app_indicator_set_title(indicator, Localizer::Instance().Translate("%APPNAME%"));
    menu = gtk_menu_new();
    // Sinks the floating reference so the menu stays owned here whatever the indicator does with
    // it; the destructor destroys it, then drops the reference.
    g_object_ref_sink(menu);
  }

  // Timers go first so no callback runs on a Parts being torn down; the indicator is made passive
  // before its reference is dropped.
  ~Parts() override {
    if (frame_source) g_source_remove(frame_source);
    if (refresh_source) g_source_remove(refresh_source);
    GtkSettings* settings = gtk_settings_get_default();
    for (gulong handler : theme_handlers) g_signal_handler_disconnect(settings, handler);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }

  // StatusIconView.
  void ShowLook(const StatusIconLook& look) override {
    app_indicator_set_icon_full(indicator, look.icon.c_str(), "");
    app_indicator_set_attention_icon_full(indicator, look.attention_icon.c_str(), "");
    // "9+" is the label guide, the widest label the panel should leave room for.
    app_indicator_set_label(indicator, look.label.c_str(), "9+");
    app_indicator_set_status(indicator, look.status == TrayStatus::kAttention ? APP_INDICATOR_STATUS_ATTENTION
                                                                              : APP_INDICATOR_STATUS_ACTIVE);
  }
  void RunFrameTimer(bool running, int interval_ms) override {
    // The old timer is always removed, so a new call replaces its interval.
    if (frame_source) g_source_remove(frame_source);
    frame_source = 0;
    if (!running) return;
    frame_source = g_timeout_add(
        static_cast<guint>(interval_ms),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Parts*>(data);
          // icon is null during teardown, and ticks then do nothing.
          if (self->icon) self->icon->OnFrame();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Repeated wishes are harmless; SessionInhibit ignores a Hold that matches the current wish.
  void HoldAwake(bool hold) override { inhibit.Hold(hold); }

  // TrayMenuView.
  void BuildMenu(const std::vector<TrayMenuItem>& items) override {
    for (const TrayMenuItem& item : items) {
      // No separator before the first item, since widgets is still empty then.
      if (item.separator_before && !widgets.empty())
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      GtkWidget* widget = item.checkable ? gtk_check_menu_item_new_with_label(item.title.c_str())
                                         : gtk_menu_item_new_with_label(item.title.c_str());
      // Stored as id + 1, so an id of 0 is stored as 1 and read back as 0, while missing data
      // reads as -1.
      g_object_set_data(G_OBJECT(widget), "qvsync-tray-item", GINT_TO_POINTER(static_cast<int>(item.id) + 1));
      gulong handler = g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                                          auto* self = static_cast<Parts*>(data);
                                          int id =
                                              GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "qvsync-tray-item")) - 1;
                                          if (self->tray_menu) self->tray_menu->Activate(static_cast<TrayItem>(id));
                                        }),
                                        this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      widgets[item.id] = {widget, handler};
      // Called after the widget is in widgets, so the lookup in UpdateItem finds it.
      UpdateItem(item);
    }
    gtk_widget_show_all(menu);
    // show_all made every item visible, so each item's own visibility is applied again.
    for (const TrayMenuItem& item : items) gtk_widget_set_visible(widgets[item.id].widget, item.visible);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The icon becomes active only once it has a menu.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
  void UpdateItem(const TrayMenuItem& item) override {
    auto found = widgets.find(item.id);
    // Items not built by BuildMenu are ignored.
    if (found == widgets.end()) return;
    GtkWidget* widget = found->second.widget;
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.title.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_widget_set_visible(widget, item.visible);
    if (item.checkable) {
      // The state shown follows the model; setting it is not a click.
      g_signal_handler_block(widget, found->second.handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      g_signal_handler_unblock(widget, found->second.handler);
    }
  }
  void RunRefreshTimer(bool running) override {
    if (refresh_source) g_source_remove(refresh_source);
    refresh_source = 0;
    if (!running) return;
    // One-second ticks for the menu model while it asks for them.
    refresh_source = g_timeout_add_seconds(
        1,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Parts*>(data);
          if (self->tray_menu) self->tray_menu->OnTimer();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  void ShowAbout(const std::string& name) override {
    // Without a parent window the dialog stands alone.
    gtk_show_about_dialog(nullptr, "program-name", name.c_str(), "logo-icon-name", "qvsync-tray", nullptr);
  }

  void WatchTheme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    auto changed = +[](GObject*, GParamSpec*, gpointer data) {
      auto* self = static_cast<Parts*>(data);
      if (self->icon) self->icon->SetDark(theme_is_dark());
    };
    // Handler ids are kept for the destructor; both properties feed theme_is_dark.
    theme_handlers.push_back(g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), this));
    theme_handlers.push_back(
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this));
  }

  struct Widget {
    GtkWidget* widget = nullptr;
    gulong handler = 0;
  };

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // One entry per TrayItem, with its activate handler so UpdateItem can block it.
  std::map<TrayItem, Widget> widgets;
  guint frame_source = 0;
  guint refresh_source = 0;
  std::vector<gulong> theme_handlers;
  SessionInhibit inhibit;
  // Set once both models exist; the view's callbacks reach them through these.
  SyncStatusIcon* icon = nullptr;
  TrayMenu* tray_menu = nullptr;
  // The models, made after the view they draw on and ended before it.
  std::unique_ptr<SyncStatusIcon> icon_model;
  std::unique_ptr<TrayMenu> menu_model;
};

// Parts is complete before either model is made on it; the raw pointers are set only after both
// exist.
TrayIndicator::TrayIndicator(TrayCore& core, const std::string& id, const std::string& icon_folder)
    : parts_(std::make_unique<Parts>(id, icon_folder)) {
  parts_->menu_model = std::make_unique<TrayMenu>(core, *parts_);
  parts_->icon_model = std::make_unique<SyncStatusIcon>(core, *parts_);
  parts_->icon = parts_->icon_model.get();
  parts_->tray_menu = parts_->menu_model.get();
  parts_->icon->SetDark(theme_is_dark());
  // Watched last, after the first SetDark.
  parts_->WatchTheme();
}

TrayIndicator::~TrayIndicator() {
  // Pointers are nulled before the models end, so a timer or signal firing meanwhile skips them;
  // the models end before parts_, the view they were made on.
  parts_->icon = nullptr;
  parts_->tray_menu = nullptr;
  parts_->icon_model.reset();
  parts_->menu_model.reset();
}

void TrayIndicator::OnNotification(const std::string& name) {
  // Uses the models unchecked, so it is valid only between construction and destruction.
  parts_->icon->OnNotification(name);
  parts_->tray_menu->OnNotification(name);
}

SyncStatusIcon& TrayIndicator::icon() { return *parts_->icon; }
TrayMenu& TrayIndicator::menu() { return *parts_->tray_menu; }
// Reports the wish, not whether the portal granted a hold.
bool TrayIndicator::holding_awake() const { return parts_->inhibit.wanted(); }

std::string TrayIconFolder() { return ProgramFolder() + "tray-icons"; }
