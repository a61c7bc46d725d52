// The desktop functions' toolkit on GTK 3 (see GtkToolkit.h).
#include "gtk/GtkToolkit.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "shell/PasteboardNotifier.h"

namespace {

struct MainJob {
  void (*work)(void*);
  void* context;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<MainJob*>(data);
  job->work(job->context);
  std::lock_guard<std::mutex> lock(job->mutex);
  job->done = true;
  job->done_cv.notify_all();
  return G_SOURCE_REMOVE;
}

// A modal chooser; the chosen path, or "" when cancelled.
std::string run_chooser(GtkFileChooserAction action, const char* title, GtkFileFilter* filter) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (filter) gtk_file_chooser_add_filter(chooser, filter);
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      path = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return path;
}

}  // namespace

GtkToolkit::GtkToolkit() : main_(std::this_thread::get_id()) {}

bool GtkToolkit::OnMainThread() { return std::this_thread::get_id() == main_; }

void GtkToolkit::RunOnMainThreadAndWait(void (*work)(void* context), void* context) {
  if (OnMainThread()) {
    work(context);
    return;
  }
  MainJob job{work, context, {}, {}, false};
  // A source of the default context runs where that context is iterated:
  // the main loop. (Invoking would run the work right here whenever the
  // main thread is between two iterations and the context is free.)
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, &job, nullptr);
  std::unique_lock<std::mutex> lock(job.mutex);
  job.done_cv.wait(lock, [&] { return job.done; });
}

void GtkToolkit::SetClipboardText(const std::string& text) {
  // The program's own copy (a folder key, a link): the clipboard watch
  // reports changes made elsewhere, not this one.
  PasteboardNotifier::ignoreNextChange();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
}

std::string GtkToolkit::ChooseFolder() {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose a folder", nullptr);
}

std::string GtkToolkit::ChooseFile(const std::string& extension) {
  GtkFileFilter* filter = nullptr;
  if (!extension.empty()) {
    filter = gtk_file_filter_new();
    std::string pattern = "*." + extension;
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_filter_set_name(filter, pattern.c_str());
  }
  return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, "Choose a file", filter);
}

void GtkToolkit::Alert(const std::string& title, const std::string& text, const std::string& button) {
  // "%s": the text is shown as it is, never read as a format or markup.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), button.empty() ? "OK" : button.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

bool GtkToolkit::Ask(const std::string& title, const std::string& text, const std::string& yes, const std::string& no) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), no.empty() ? "No" : no.c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), yes.empty() ? "Yes" : yes.c_str(), GTK_RESPONSE_YES);
  // Enter must not remove anything: the safe answer is the default.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
  gtk_widget_destroy(dialog);
  return confirmed;
}
