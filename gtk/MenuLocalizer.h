// Menus in the interface language: a GTK menu's title and its items' labels
// translated in place through the shell's translations (Localizer), and
// with `recursively` the items' submenus too. A label keeps its text when
// the translation is the same.
#pragma once

typedef struct _GtkWidget GtkWidget;

// `menu`: a GtkMenu or GtkMenuBar; anything else is left alone.
void LocalizeMenu(GtkWidget* menu, bool recursively);
