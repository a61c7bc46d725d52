// The desktop functions' toolkit on GTK 3: the clipboard, the folder and file
// pickers, alerts and questions, and work handed to the GTK main loop's thread. The
// graphical run installs it (SetDesktopToolkit) on the thread that runs
// the GTK main loop, after gtk_init.
#pragma once

#include <string>
#include <thread>

#include "platform/DesktopToolkit.h"

class GtkToolkit : public DesktopToolkit {
 public:
  // The calling thread is taken as the main loop's thread.
  GtkToolkit();

  bool OnMainThread() override;
  // Posts the work to the default main context and waits until it has run
  // (at once when called on the main thread).
  void RunOnMainThreadAndWait(void (*work)(void* context), void* context) override;
  // The program's own copy: the clipboard notifier ignores the change it
  // makes (shell/PasteboardNotifier.h).
  void SetClipboardText(const std::string& text) override;
  std::string ChooseFolder() override;
  std::string ChooseFile(const std::string& extension) override;
  void Alert(const std::string& title, const std::string& text, const std::string& button) override;
  // A question dialog; "no" is the default and what closing it means.
  bool Ask(const std::string& title, const std::string& text, const std::string& yes, const std::string& no) override;

 private:
  std::thread::id main_;
};
