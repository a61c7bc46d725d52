// The session-bus stand-ins of the tray tests (see tray_bus_support.h).
#include "tests/gtk/tray_bus_support.h"

#include "tests/gtk/gtk_display_support.h"

namespace {

// Introspection data for the watcher: only this one interface is registered. Its three properties
// are served by the get-property handler below, and RegisterStatusNotifierHost is accepted with an
// empty reply but not recorded.
const char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Inhibit (interfaces[0]) is registered once at the portal's path. Request (interfaces[1]) is
// registered again for each Inhibit call, at the handle path that call returns.
const char kPortalXml[] = R"(<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

// Owns a name on the connection and waits until the bus says whether it did.
guint own_name(GDBusConnection* bus, const char* name, bool* owned, bool* lost) {
  // Kept on the heap because the name callbacks fire later from the main loop; the destroy notify
  // frees it once the name is unowned.
  struct Flags {
    bool* owned;
    bool* lost;
  };
  guint id = g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<Flags*>(data)->owned = true; },
      [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<Flags*>(data)->lost = true; },
      new Flags{owned, lost}, [](gpointer data) { delete static_cast<Flags*>(data); });
  // The id is returned even when neither callback fired in time, so callers must check `owned`
  // rather than the id.
  SpinUntil([&] { return *owned || *lost; }, 20);
  return id;
}

}  // namespace

bool FakeWatcher::Start() {
  // This holds a reference to the shared session connection, released in the destructor.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return false;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The lambdas capture nothing so they convert to the vtable's function pointers; per-object
  // state comes through the user-data pointer, which is `this`.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        // Only item registrations are recorded; any other method, RegisterStatusNotifierHost
        // included, falls through to the empty reply.
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // An item may give its object path (its sender is then the bus
          // name) or a bus name (then the path is the protocol's default).
          RegisteredItem item;
          // For example, sender ":1.5" passing "/tray/1" gives {":1.5", "/tray/1"}, while
          // "org.example.App" gives {"org.example.App", "/StatusNotifierItem"}.
          if (service[0] == '/') {
            item = {sender, service};
          } else {
            item = {service, "/StatusNotifierItem"};
          }
          self->items.push_back(item);
          // The signal carries the bus name and path run together, e.g. ":1.5/StatusNotifierItem";
          // a null destination broadcasts it.
          g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                        "StatusNotifierItemRegistered",
                                        g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
        }
        // Each method, recorded or not, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer data) -> GVariant* {
        auto* self = static_cast<FakeWatcher*>(data);
        // The host is always reported present and the version is 0; any other property name is
        // answered with the item list.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The list uses the same joined bus-name-and-path strings as the registration signal.
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const RegisteredItem& item : self->items)
          g_variant_builder_add(&list, "s", (item.bus_name + item.path).c_str());
        return g_variant_builder_end(&list);
      },
      nullptr,
      {}};
  // No free function is given, so the registration must end before this object does; the
  // destructor unregisters it.
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // The name is owned only after the object is registered, so a client that sees the name already
  // finds the object.
  name_ = own_name(bus_, "org.kde.StatusNotifierWatcher", &owned_, &lost_);
  // This is false when registration failed, or when the name was lost or not granted within the
  // wait.
  return object_ != 0 && owned_;
}

FakeWatcher::~FakeWatcher() {
  // Name first, then object, then the connection reference the other two were made on.
  if (name_) g_bus_unown_name(name_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (bus_) g_object_unref(bus_);
}

bool FakePortal::Start() {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return false;
  // Static so the captureless Inhibit handler can reach interfaces[1] when it registers Request
  // objects; it is parsed once per process and kept.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
  // Close appends the request's object path to `closed`; the object itself stays registered until
  // the destructor.
  static const GDBusInterfaceVTable request_vtable = {
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<FakePortal*>(data)->closed.push_back(path);
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr,
      nullptr,
      {}};
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        guint32 flags = 0;
        // Passing null for the string and the options skips them; only the flags are kept.
        g_variant_get(params, "(&su@a{sv})", nullptr, &flags, nullptr);
        self->inhibit_flags.push_back(flags);
        // Numbered by the count after the push, so the first Inhibit gets ".../request/1/t1", the
        // second "t2", and so on.
        std::string path = "/org/freedesktop/portal/desktop/request/1/t" + std::to_string(self->inhibit_flags.size());
        // The id is kept so the destructor can unregister every request, closed or not.
        self->requests_.push_back(g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[1],
                                                                    &request_vtable, self, nullptr, nullptr));
        // The Request object exists before the reply goes out, so a Close sent right after the
        // answer finds it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      },
      nullptr,
      nullptr,
      {}};
  object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
  name_ = own_name(bus_, "org.freedesktop.portal.Desktop", &owned_, &lost_);
  return object_ != 0 && owned_;
}

FakePortal::~FakePortal() {
  if (name_) g_bus_unown_name(name_);
  // Request objects are unregistered before the portal object and the connection.
  for (guint id : requests_) g_dbus_connection_unregister_object(bus_, id);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (bus_) g_object_unref(bus_);
}

GVariant* CallAndWait(const std::string& bus_name, const std::string& path, const char* interface, const char* method,
                      GVariant* args) {
  // Each call takes its own reference to the session connection and drops it before returning.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  struct Answer {
    bool done = false;
    GVariant* value = nullptr;
  };
  // Left behind when no answer comes in time (the test fails then): the
  // late reply must find it.
  auto* answer = new Answer;
  // Timeout of 10000 ms; a floating `args`, as the callers here build with g_variant_new, is
  // consumed by the call.
  g_dbus_connection_call(
      bus, bus_name.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        // The error is discarded: a failed call leaves `value` null but still marks the answer
        // done.
        a->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        a->done = true;
      },
      answer);
  GVariant* value = nullptr;
  // On success the caller owns the reply; when the wait gives up, null is returned and the Answer
  // stays allocated for the late callback.
  if (SpinUntil([&] { return answer->done; }, 30)) {
    value = answer->value;
    delete answer;
  }
  g_object_unref(bus);
  return value;
}

std::string ReadStringProperty(const RegisteredItem& item, const char* interface, const char* name) {
  // Properties.Get answers "(v)": the value boxed in a variant.
  GVariant* reply = CallAndWait(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", interface, name));
  // An unanswered or failed call yields "".
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // Object paths are accepted as well because the item's Menu property is one; any other type
  // yields "".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// Depth-first, pre-order search: the node's own label is checked before its children, in order,
// and the first match wins. With prefix, "Quit" matches "Quit now" through rfind at position 0.
int32_t FindMenuItem(GVariant* layout, const std::string& label, bool prefix) {
  int32_t id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The '@' formats hand back new references to the properties and children, released at the end.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int32_t found = -1;
  const gchar* text = nullptr;
  // Entries with no "label" never match; "&s" borrows the text from `props`.
  if (g_variant_lookup(props, "label", "&s", &text) &&
      (prefix ? std::string(text).rfind(label, 0) == 0 : label == text))
    found = id;
  // The loop stops at the first child subtree that yields an id.
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children are an "av", so each entry is unwrapped from its variant to reach the "(ia{sv}av)"
    // tuple.
    GVariant* child = g_variant_get_variant(boxed);
    found = FindMenuItem(child, label, prefix);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

bool ClickMenuItem(const RegisteredItem& item, const std::string& label, bool prefix) {
  const char kMenu[] = "com.canonical.dbusmenu";
  std::string menu;
  int32_t id = -1;
  // Retried because an indicator fills its menu after registering; the Menu path is read once and
  // kept across retries.
  SpinUntil(
      [&] {
        if (menu.empty()) menu = ReadStringProperty(item, "org.kde.StatusNotifierItem", "Menu");
        if (menu.empty()) return false;
        // Parent 0 with depth -1 asks for the whole tree, and an empty property list asks for
        // every property. The reply is "(u(ia{sv}av))", whose child 1 is the layout.
        GVariant* reply = CallAndWait(item.bus_name, menu, kMenu, "GetLayout",
                                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return false;
        GVariant* root = g_variant_get_child_value(reply, 1);
        id = FindMenuItem(root, label, prefix);
        g_variant_unref(root);
        g_variant_unref(reply);
        return id >= 0;
      },
      30);
  // `id` stays -1 when the wait gave up before the entry appeared.
  if (id < 0) return false;
  // dbusmenu Event: the entry id, "clicked", an int32 0 as data, and timestamp 0.
  GVariant* reply = CallAndWait(item.bus_name, menu, kMenu, "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply) g_variant_unref(reply);
  // Any answer counts as success; its content is not checked.
  return reply != nullptr;
}
