// The GTK clipboard's changes of owner, reported to the clipboard notifier
// (shell/PasteboardNotifier.h) while this object lives. Main thread only.
#pragma once

class ClipboardWatch {
 public:
  ClipboardWatch();
  ~ClipboardWatch();
  ClipboardWatch(const ClipboardWatch&) = delete;
  ClipboardWatch& operator=(const ClipboardWatch&) = delete;

 private:
  unsigned long handler_ = 0;
};
