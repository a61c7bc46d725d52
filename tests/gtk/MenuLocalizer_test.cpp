// Menus translated in place: labels with a translation change, the rest
// keep their text (special names replaced), and submenus only when asked.
#include "gtk/MenuLocalizer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "shell/Localizer.h"

namespace {

GtkWidget* item(GtkWidget* menu, const char* label) {
  GtkWidget* i = gtk_menu_item_new_with_label(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), i);
  return i;
}
std::string label(GtkWidget* i) { return gtk_menu_item_get_label(GTK_MENU_ITEM(i)); }

TEST(MenuLocalizer, ItemsAndSubmenusTakeTheirTranslations) {
  Localizer::Instance().ReplaceDictionary(
      {{"Open Sync", "Sync öffnen"}, {"Preferences", "Einstellungen"}, {"More", "Mehr"}, {"Pause", "Pausieren"}});
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  GtkWidget* open = item(menu, "Open Sync");
  GtkWidget* about = item(menu, "About %APPNAME%");
  GtkWidget* unknown = item(menu, "Not in the dictionary");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* more = item(menu, "More");
  GtkWidget* sub = gtk_menu_new();
  GtkWidget* pause = item(sub, "Pause");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(more), sub);

  LocalizeMenu(menu, false);
  EXPECT_EQ(label(open), "Sync öffnen");
  EXPECT_EQ(label(about), "About Corvenloft Sync");
  EXPECT_EQ(label(unknown), "Not in the dictionary");
  EXPECT_EQ(label(more), "Mehr");
  EXPECT_EQ(label(pause), "Pause");

  LocalizeMenu(menu, true);
  EXPECT_EQ(label(pause), "Pausieren");
  EXPECT_EQ(label(open), "Sync öffnen");

  // Not a menu: left alone.
  LocalizeMenu(open, true);
  LocalizeMenu(nullptr, true);
  g_object_unref(menu);
  // The process's later menus are English again.
  Localizer::Instance().ReplaceDictionary({});
}

}  // namespace
