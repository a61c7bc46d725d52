// The settings file "settings.dat": one bencoded dictionary in the storage
// folder holding what differs from the defaults, loaded once at start-up and
// rewritten through the guarded writer so that a crash never loses it.
#include <cstdlib>
#include <cstring>

#include "core/gui/settings.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "net/network.h"

namespace {

// MarkLoaded sets this and only ResetForTest clears it; FillTables itself leaves it alone.
bool g_loaded = false;
void (*g_loaded_handler)() = nullptr;

template <typename T>
T& field(const SettingsTable& t, const SettingsEntry& e) {
  // Each row's field is a byte offset into its table's record. The record address plus that offset
  // is reinterpreted as a T, so T must match the row's type code.
  return *reinterpret_cast<T*>(static_cast<char*>(t.record) + e.field);
}

// The blob is left null and zero-length, so a second free, or a reload that finds no data, does
// not touch freed memory.
void free_blob(SettingBlob& b) {
  free(b.data);
  b.data = nullptr;
  b.length = 0;
}

// One row from the dictionary (null: no usable file) or its default.
void load_row(const SettingsTable& t, const SettingsEntry& e, const BencEntity* dict) {
  // With a null dict every row gets its default; with a dict, a missing name also gets its
  // default, except for the binary rows below.
  const BencEntity* value = dict ? dict->find(e.name) : nullptr;
  switch (e.type()) {
    case kSettingString: {
      size_t n = 0;
      const char* s = value ? value->get_bytes(&n) : nullptr;
      // An empty stored text reads as the default.
      field<qstring>(t, e) = s && n ? qstring(s, n) : qstring(e.def_text);
      break;
    }
    case kSettingInt32:
    case kSettingUint8:
    case kSettingBool:
    case kSettingInt64: {
      // A stored value that is not an integer falls back to the default. With kZeroIsDefault a
      // stored 0 does too: a stored 0 with a default of 100 loads 100. The casts below cut wider
      // values, so 300 in a uint8 row becomes 44.
      int64_t v = value && value->is_int() ? value->as_int64() : e.def;
      if (v == 0 && (e.extra & kZeroIsDefault)) v = e.def;
      if (e.type() == kSettingInt32) field<int32_t>(t, e) = static_cast<int32_t>(v);
      if (e.type() == kSettingUint8) field<uint8_t>(t, e) = static_cast<uint8_t>(v);
      if (e.type() == kSettingBool) field<bool>(t, e) = v != 0;
      if (e.type() == kSettingInt64) field<int64_t>(t, e) = v;
      break;
    }
    case kSettingFixedBinary: {
      size_t n = 0;
      const char* s = value ? value->get_bytes(&n) : nullptr;
      // A fixed binary is taken only if its stored length equals e.extra exactly. Otherwise, and
      // when there is no dict, the field keeps its current bytes; ResetForTest zeroes them first.
      if (dict && s && n == e.extra) memcpy(&field<uint8_t>(t, e), s, n);
      break;
    }
    case kSettingBinary: {
      // Without a dict the blob keeps its value. With one, it is freed and refilled, so a missing
      // or empty entry leaves it empty.
      if (!dict) break;
      SettingBlob& b = field<SettingBlob>(t, e);
      free_blob(b);
      size_t n = 0;
      const char* s = value ? value->get_bytes(&n) : nullptr;
      if (s && n) {
        b.data = static_cast<uint8_t*>(malloc(n));
        memcpy(b.data, s, n);
        b.length = n;
      }
      break;
    }
    case kSettingCString: {
      const char* s = value ? value->get_bytes() : nullptr;
      // A missing value takes the default text, or "" when there is none, so the copy is always
      // made from a real string.
      if (!s) s = e.def_text ? e.def_text : "";
      string_assign_dup(&field<char*>(t, e), s);
      break;
    }
  }
}

// A file of an older version names this device by "cid" only.
void computer_id_from_cid(BencEntity* dict) {
  // A computer_id that is already set wins. "cid" is used only when it is exactly 24 bytes long:
  // bytes 4 to 15, twelve in all, become the id in base64.
  if (g_settings.computer_id && *g_settings.computer_id) return;
  size_t n = 0;
  const char* cid = dict->get_bytes("cid", &n);
  if (!cid || n != 24) return;
  char* text = base64_encode(cid + 4, 12, nullptr, false, true);
  free(g_settings.computer_id);
  g_settings.computer_id = text;
}

}  // namespace

void Settings::FillTables(BencEntity* dict) {
  // Every row is written under the network lock, and PublishFoundationSettings also runs while the
  // lock is held.
  NetworkLock lock;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++) load_row(t, t.rows[r], dict);
  if (dict) computer_id_from_cid(dict);
  PublishFoundationSettings();
}

void Settings::MarkLoaded() { g_loaded = true; }

bool Settings::IsLoaded() { return g_loaded; }

void Settings::SetLoadedHandler(void (*handler)()) { g_loaded_handler = handler; }

void Settings::ResetForTest() {
  NetworkLock lock;
  g_loaded = false;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++) {
      const SettingsEntry& e = t.rows[r];
      // Blobs are freed and fixed binaries zeroed here because FillTables(nullptr) leaves those
      // two kinds untouched. It resets every other row to its default.
      if (e.type() == kSettingBinary) free_blob(field<SettingBlob>(t, e));
      if (e.type() == kSettingFixedBinary) memset(&field<uint8_t>(t, e), 0, e.extra);
    }
  FillTables(nullptr);
}
