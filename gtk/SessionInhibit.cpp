// Holding the session awake over the desktop portal (see SessionInhibit.h).
#include "gtk/SessionInhibit.h"

#include <gio/gio.h>

#include "foundation/qvlog.h"

namespace {

// The portal's bus name; Inhibit goes to the object at kPortalPath, while Close goes to the
// request object whose path the portal sends back.
const char kPortal[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
// The portal's flags: 4 suspend, 8 idle.
const guint32 kSuspendAndIdle = 4 | 8;

}  // namespace

// Shared by the holder and any reply still on its way: wanted is the last wish given to Hold,
// asking keeps a second Inhibit call from starting while one is out, handle is the request path of
// a granted hold ("" when none), and told_missing limits the log line to once per holder.
struct SessionInhibit::State {
  std::string reason;
  bool wanted = false;
  // A call to the portal is on its way.
  bool asking = false;
  std::string handle;
  bool told_missing = false;
};

namespace {

// Ends a granted hold by calling Close on its request object, with no reply callback, so a failed
// close is not seen; without a session bus nothing is sent.
void close_request(const std::string& handle) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_call(bus, kPortal, handle.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

void ask(const std::shared_ptr<SessionInhibit::State>& state);

void on_inhibit_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // The box keeps the state alive until the reply is in, also when the
  // holder has gone.
  auto* box = static_cast<std::shared_ptr<SessionInhibit::State>*>(data);
  std::shared_ptr<SessionInhibit::State> state = *box;
  delete box;
  // Cleared before anything else, so that a later Hold(true) can ask again even when this reply
  // failed.
  state->asking = false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    if (!state->told_missing) {
      state->told_missing = true;
      log_info(0x8000, "Tray: the session keeps no hold on idle and suspend while syncing (%s)",
               error ? error->message : "no answer");
    }
    if (error) g_error_free(error);
    return;
  }
  const gchar* handle = nullptr;
  // "(&o)" borrows the path from the reply, so it is copied into handle or used for Close before
  // the reply is unreferenced below.
  g_variant_get(reply, "(&o)", &handle);
  // The wish may have changed while the call was out: Hold(true), Hold(false), Hold(true) leaves
  // wanted true, and this one reply serves the latest wish.
  if (state->wanted) {
    state->handle = handle;
  } else {
    // Released while the portal was answering.
    close_request(handle);
  }
  g_variant_unref(reply);
}

void ask(const std::shared_ptr<SessionInhibit::State>& state) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (!state->told_missing) {
      state->told_missing = true;
      log_info(0x8000, "Tray: no session bus; idle and suspend are not held off while syncing");
    }
    return;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(state->reason.c_str()));
  // Set before the call goes out; the heap copy of the shared pointer passed as user data is freed
  // by on_inhibit_reply, whatever the answer.
  state->asking = true;
  g_dbus_connection_call(bus, kPortal, kPortalPath, "org.freedesktop.portal.Inhibit", "Inhibit",
                         g_variant_new("(sua{sv})", "", kSuspendAndIdle, &options), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_inhibit_reply,
                         new std::shared_ptr<SessionInhibit::State>(state));
  g_object_unref(bus);
}

}  // namespace

SessionInhibit::SessionInhibit(std::string reason) : state_(std::make_shared<State>()) {
  state_->reason = std::move(reason);
}

// A granted hold is closed here; a request still on its way is closed by its reply, which finds
// wanted false.
SessionInhibit::~SessionInhibit() { Hold(false); }

void SessionInhibit::Hold(bool hold) {
  if (hold == state_->wanted) return;
  state_->wanted = hold;
  if (hold) {
    // No second call while one is out or a hold is already granted; the pending reply stores its
    // handle because wanted is now true.
    if (!state_->asking && state_->handle.empty()) ask(state_);
    return;
  }
  if (!state_->handle.empty()) {
    close_request(state_->handle);
    state_->handle.clear();
  }
}

bool SessionInhibit::wanted() const { return state_->wanted; }

std::string SessionInhibit::handle() const { return state_->handle; }
