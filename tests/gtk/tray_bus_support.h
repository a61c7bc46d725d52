// The session-bus side of the tray tests, written here with GDBus: a
// minimal StatusNotifierWatcher that records the items registering with it,
// a desktop portal that records inhibit requests and their closing, and
// asynchronous calls answered while the main loop runs (the items under
// test live in this process, on the same main loop).
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

struct RegisteredItem {
  std::string bus_name;  // the item's connection
  std::string path;      // its object path
};

class FakeWatcher {
 public:
  // Owns "org.kde.StatusNotifierWatcher" on the session bus; false when it
  // could not.
  bool Start();
  ~FakeWatcher();
  std::vector<RegisteredItem> items;

 private:
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint name_ = 0;
  bool owned_ = false;
  bool lost_ = false;
};

class FakePortal {
 public:
  // Owns "org.freedesktop.portal.Desktop" with its Inhibit interface.
  bool Start();
  ~FakePortal();
  std::vector<uint32_t> inhibit_flags;
  std::vector<std::string> closed;
  int open_requests() const { return static_cast<int>(inhibit_flags.size() - closed.size()); }

 private:
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  std::vector<guint> requests_;
  guint name_ = 0;
  bool owned_ = false;
  bool lost_ = false;
};

// Calls a method and runs the main loop until the answer is in; null on an
// error (the caller unrefs the result).
GVariant* CallAndWait(const std::string& bus_name, const std::string& path, const char* interface, const char* method,
                      GVariant* args);
// One property of the object ("" or 0 when it cannot be read).
std::string ReadStringProperty(const RegisteredItem& item, const char* interface, const char* name);
// The id of the dbusmenu layout's item (from GetLayout's "(ia{sv}av)")
// whose label is `label`, or starts with it with `prefix`; -1 when none.
int32_t FindMenuItem(GVariant* layout, const std::string& label, bool prefix = false);
// Clicks the item's menu entry over dbusmenu, once the menu it exports
// holds it (an indicator fills its exported menu after it registers);
// false when it never does or the click is not answered.
bool ClickMenuItem(const RegisteredItem& item, const std::string& label, bool prefix = false);
