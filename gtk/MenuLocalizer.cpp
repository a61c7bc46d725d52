// Menus translated in place (see MenuLocalizer.h).
#include "gtk/MenuLocalizer.h"

#include <gtk/gtk.h>

#include <cstring>

#include "shell/Localizer.h"

namespace {

// The translation, or null when it is the text itself.
const char* changed(const char* text) {
  // Null or empty text is never looked up, and a translation equal to the text also yields null,
  // so callers skip the setter.
  if (!text || !*text) return nullptr;
  const char* translated = Localizer::Instance().Translate(text);
  return translated && strcmp(translated, text) != 0 ? translated : nullptr;
}

}  // namespace

void LocalizeMenu(GtkWidget* menu, bool recursively) {
  if (!menu || !GTK_IS_MENU_SHELL(menu)) return;
  // Only a GtkMenu has a title; a menu bar goes straight to its items.
  if (GTK_IS_MENU(menu)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (const char* title = changed(gtk_menu_get_title(GTK_MENU(menu)))) gtk_menu_set_title(GTK_MENU(menu), title);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // The list is newly allocated but its items are not, so g_list_free releases only the list.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) {
    if (!GTK_IS_MENU_ITEM(i->data)) continue;
    GtkMenuItem* item = GTK_MENU_ITEM(i->data);
    if (const char* label = changed(gtk_menu_item_get_label(item))) gtk_menu_item_set_label(item, label);
    // A null submenu ends the recursion at the first check.
    if (recursively) LocalizeMenu(gtk_menu_item_get_submenu(item), true);
  }
  g_list_free(items);
}
