// A folder's discovery switches and labels (see DiscoverySettings.h).
#include "sync/DiscoverySettings.h"

#include <algorithm>

#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"

namespace {

// A key that is absent or not an integer leaves *value untouched, so the field's default stands;
// any nonzero integer reads as true.
void read_switch(const BencEntity& folder, const char* key, bool* value) {
  const BencEntity* v = folder.find(key);
  if (v && v->is_int()) *value = v->as_int64() != 0;
}

void write_switch(SyncSerializer& out, const char* key, bool value) {
  out.WriteString(key);
  out.WriteInt(value ? 1 : 0);
}

}  // namespace

void DiscoverySettings::Load(const BencEntity& folder) {
  read_switch(folder, "use_lan_broadcast", &use_lan_broadcast);
  read_switch(folder, "use_relay", &use_relay);
  read_switch(folder, "use_tracker", &use_tracker);
  // Cleared first so a second Load replaces the labels; a missing or non-list "labels" key leaves
  // them empty.
  labels.clear();
  const BencEntity* list = folder.find("labels");
  const BencList* items = list ? list->list_items() : nullptr;
  if (!items) return;
  for (const BencEntity& item : *items)
    if (item.is_string()) AddLabel(item.get_string_decoded());
}

void DiscoverySettings::Save(SyncSerializer& out) const {
  write_switch(out, "use_lan_broadcast", use_lan_broadcast);
  write_switch(out, "use_relay", use_relay);
  write_switch(out, "use_tracker", use_tracker);
  out.WriteString("labels");
  // The bencoding list markers are written by hand around the label strings.
  out.WriteRaw("l");
  for (const qstring& label : labels) out.WriteStringUtf8(label.c_str());
  out.WriteRaw("e");
}

void DiscoverySettings::AddLabel(const qstring& label) {
  // A linear search keeps first occurrences in order: loading "a", "b", "a" gives ["a", "b"].
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}
