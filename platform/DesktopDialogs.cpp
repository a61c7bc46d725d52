// Dialog functions over the installed toolkit, on its main thread.
#include "platform/DesktopDialogs.h"

#include "platform/DesktopToolkit.h"
#include "platform/Localize.h"

namespace {

// Runs f on the toolkit's main thread and waits for it.
template <typename F>
void on_main(F&& f) {
  // On the main thread the work runs inline, without posting it to the toolkit.
  DesktopToolkit& toolkit = GetDesktopToolkit();
  if (toolkit.OnMainThread()) {
    f(toolkit);
    return;
  }
  // Job points at f and the toolkit on this stack frame. The pointers stay valid because
  // RunOnMainThreadAndWait returns only after the work has run.
  struct Job {
    F* f;
    DesktopToolkit* toolkit;
  } job{&f, &toolkit};
  toolkit.RunOnMainThreadAndWait(
      [](void* context) {
        Job* j = static_cast<Job*>(context);
        (*j->f)(*j->toolkit);
      },
      &job);
}

}  // namespace

void CopyTextToClipboard(const std::string& text) {
  on_main([&](DesktopToolkit& t) { t.SetClipboardText(text); });
}

std::string BrowseForFolder() {
  std::string path;
  // The picker writes the path through the reference; it is read only after on_main has returned.
  on_main([&](DesktopToolkit& t) { path = t.ChooseFolder(); });
  return path;
}

std::string BrowseForFile(const std::string& extension) {
  std::string path;
  on_main([&](DesktopToolkit& t) { path = t.ChooseFile(extension); });
  return path;
}

void ShowAlert(const std::string& title, const std::string& text) {
  // The button text is translated on the calling thread, before the hop to the main thread.
  std::string button = LocalizeString("Ok");
  on_main([&](DesktopToolkit& t) { t.Alert(title, text, button); });
}
