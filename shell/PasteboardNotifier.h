// Watches the desktop's clipboard: every change of its content is told as
// "PasteboardWasUpdatedNotification", except the program's own next copy
// when the copier asks for that. At most one notifier runs; the toolkit
// library reports the clipboard's changes to it (Changed, main thread).
#pragma once

#include <functional>

class PasteboardNotifier {
 public:
  static constexpr const char* kUpdated = "PasteboardWasUpdatedNotification";

  // Starts the notifier (when none runs); `post` tells the notification.
  static void startNotify(std::function<void()> post);
  static void stopNotify();
  static bool running();
  // The program's own next copy is not told (nothing when none runs).
  static void ignoreNextChange();
  // The clipboard's content changed.
  static void Changed();
};
