// The GTK clipboard watched for the notifier (see ClipboardWatch.h).
#include "gtk/ClipboardWatch.h"

#include <gtk/gtk.h>

#include "shell/PasteboardNotifier.h"

// Registers for the default clipboard's "owner-change" signal for as long as this object lives;
// each change of owner reaches the notifier.
ClipboardWatch::ClipboardWatch() {
  // The lambda captures nothing, so unary + turns it into a plain function pointer that G_CALLBACK
  // can cast.
  handler_ =
      g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                       G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer) { PasteboardNotifier::Changed(); }), nullptr);
}

ClipboardWatch::~ClipboardWatch() {
  // A handler id of 0 means nothing was connected.
  if (handler_) g_signal_handler_disconnect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), handler_);
}
