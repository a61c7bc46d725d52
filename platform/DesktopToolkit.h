// What the desktop functions need of a graphical toolkit: the clipboard,
// the two pickers, the alert, a yes/no question, and running work on the toolkit's main thread.
// The toolkit library of the graphical run implements it; until one is
// installed the headless stand-in answers (see HeadlessToolkit.h).
#pragma once

#include <string>

class DesktopToolkit {
 public:
  virtual ~DesktopToolkit() = default;
  // Whether the caller is the toolkit's main thread.
  virtual bool OnMainThread() = 0;
  // Runs work(context) on the main thread and returns when it has run.
  virtual void RunOnMainThreadAndWait(void (*work)(void* context), void* context) = 0;

  virtual void SetClipboardText(const std::string& text) = 0;
  // A folder the user picked (may create folders); "" when cancelled.
  virtual std::string ChooseFolder() = 0;
  // One existing file with the extension; "" when cancelled.
  virtual std::string ChooseFile(const std::string& extension) = 0;
  // A modal alert with one button; the text is shown literally.
  virtual void Alert(const std::string& title, const std::string& text, const std::string& button) = 0;
  // A modal question with two buttons; true only when the user chose
  // `yes` (closing it is "no"). The text is shown literally. Main thread.
  virtual bool Ask(const std::string& title, const std::string& text, const std::string& yes,
                   const std::string& no) = 0;
};

// Installs the toolkit (not owned; it must outlive its use); null restores
// the headless stand-in.
void SetDesktopToolkit(DesktopToolkit* toolkit);
DesktopToolkit& GetDesktopToolkit();
