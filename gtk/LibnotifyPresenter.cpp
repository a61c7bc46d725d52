// Desktop notifications through libnotify (see LibnotifyPresenter.h).
#include "gtk/LibnotifyPresenter.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <cstring>
#include <map>
#include <mutex>

#include "foundation/qvlog.h"

// Shared with the work posted to the main loop, which may run after the
// presenter has gone (it then shows nothing).
struct LibnotifyPresenter::State {
  MacNotifications* table = nullptr;
  bool alive = true;  // main thread only
  // The notifications on screen by id (main thread only), each holding one
  // reference.
  std::map<uint64_t, NotifyNotification*> shown;
};

namespace {

struct ShowJob {
  std::shared_ptr<LibnotifyPresenter::State> state;
  uint64_t id;
  std::string title, text, category;
};

// What a notification's signal handlers know: its id and the shared state.
struct Binding {
  std::shared_ptr<LibnotifyPresenter::State> state;
  uint64_t id;
};

void free_binding(gpointer data) { delete static_cast<Binding*>(data); }

void on_action(NotifyNotification*, char*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (b->state->alive) b->state->table->OnClicked(b->id);
}

void on_closed(NotifyNotification* n, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  std::shared_ptr<LibnotifyPresenter::State> state = b->state;
  const uint64_t id = b->id;
  if (state->alive) state->table->OnClosed(id);
  auto it = state->shown.find(id);
  if (it != state->shown.end() && it->second == n) {
    state->shown.erase(it);
    // Dropped once the signal is over: the reference frees the binding too.
    g_idle_add(
        [](gpointer object) -> gboolean {
          g_object_unref(object);
          return G_SOURCE_REMOVE;
        },
        n);
  }
}

// Whether the notification service reads bodies as markup. Asked at each
// notification: the service may be replaced while we run.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

gboolean show_on_main(gpointer data) {
  auto* job = static_cast<ShowJob*>(data);
  if (job->state->alive) {
    // Bodies carry names chosen by peers (files, devices, users): a service
    // that reads markup gets them escaped, so that they show as written and
    // never as a link, an image or styled text.
    std::string body = job->text;
    if (server_reads_body_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(job->title.c_str(), body.c_str(), nullptr);
    if (!job->category.empty()) notify_notification_set_category(n, job->category.c_str());
    notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
    notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
    notify_notification_set_hint_string(n, "desktop-entry", "qvsync");
    notify_notification_add_action(n, "default", "Open", on_action, new Binding{job->state, job->id}, free_binding);
    g_signal_connect_data(
        n, "closed", G_CALLBACK(on_closed), new Binding{job->state, job->id},
        [](gpointer d, GClosure*) { free_binding(d); }, GConnectFlags(0));
    GError* error = nullptr;
    if (notify_notification_show(n, &error)) {
      job->state->shown[job->id] = n;
    } else {
      log_error("Desktop notification \"%s\" could not be shown: %s", job->category.c_str(),
                error ? error->message : "no notification service");
      if (error) g_error_free(error);
      job->state->table->OnClosed(job->id);
      g_object_unref(n);
    }
  }
  delete job;
  return G_SOURCE_REMOVE;
}

}  // namespace

LibnotifyPresenter::LibnotifyPresenter(MacNotifications* table) : state_(std::make_shared<State>()) {
  state_->table = table;
  if (!notify_is_initted() && !notify_init("qvsync"))
    log_error("Desktop notifications: libnotify could not be started");
}

LibnotifyPresenter::~LibnotifyPresenter() {
  state_->alive = false;
  // Off the screen with us; their closings still free what they hold.
  std::map<uint64_t, NotifyNotification*> shown;
  shown.swap(state_->shown);
  for (auto& [id, n] : shown) {
    notify_notification_close(n, nullptr);
    g_object_unref(n);
  }
}

bool LibnotifyPresenter::ready() const { return notify_is_initted(); }

void LibnotifyPresenter::Show(uint64_t id, const std::string& title, const std::string& text,
                              const std::string& category) {
  // Always queued: an invocation from another thread would run at once on
  // that thread while the main loop is not iterating.
  g_idle_add_full(G_PRIORITY_DEFAULT, show_on_main, new ShowJob{state_, id, title, text, category}, nullptr);
}
