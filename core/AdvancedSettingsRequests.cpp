// The advanced settings by name (see AdvancedSettingsRequests.h).
#include "core/AdvancedSettingsRequests.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/SettingsTransaction.h"
#include "foundation/SockAddr.h"
#include "foundation/bencoding.h"
#include "runtime/settings.h"

namespace {

// Gathers the ids of every setting that carries the advanced flag into a new vector on each call.
// The reserve of 128 only avoids regrowth, and the order is the one CollectByFlags gives.
Vector<SettingId> AdvancedIds() {
  Vector<SettingId> ids;
  ids.reserve(128);
  Settings::CollectByFlags(ids, kSettingAdvanced);
  return ids;
}

// A heap text of the settings (free()) as a string, "" for none.
qstring Take(char* text) {
  qstring out(text ? text : "");
  free(text);
  return out;
}

// The setting's current value, typed by its type, under its key; nothing for
// a setting without a text form.
void PutTypedValue(SettingId id, BencEntity& out) {
  const qstring key = Settings::GetKeyName(id);
  char* raw = Settings::GetText(id, false, true);
  // A null text means the setting has no text form, so nothing is added under its key.
  if (!raw) return;
  qstring text = Take(raw);
  switch (Settings::GetType(id)) {
    // A boolean is read back through GetBool, not parsed from the text. Only 1 counts as true.
    case kSettingBool: out.set_bool(key.c_str(), Settings::GetBool(id) == 1); break;
    case kSettingInt32:
    case kSettingUint8:
    // The three integer types share a base-10 strtoll of the text. "250" becomes 250, and a text
    // with no leading digits becomes 0.
    case kSettingInt64: out.set_int64(key.c_str(), strtoll(text.c_str(), nullptr, 10)); break;
    default: out.set_string(key, text); break;
  }
}

}  // namespace

bool RequestValueText(const BencEntity& value, qstring* text) {
  // 32 bytes hold any int64 in decimal: at most 20 characters, counting a minus sign, plus the
  // terminator.
  char buffer[32];
  switch (value.type()) {
    case BENC_STRING: {
      size_t length = 0;
      const char* bytes = value.get_bytes(&length);
      // A null byte pointer gives the empty text. Because the length is passed, bytes after an
      // embedded NUL are kept.
      text->assign(bytes ? bytes : "", bytes ? length : 0);
      return true;
    }
    case BENC_INT:
    case BENC_INT64:
    case BENC_INT_TEXT:
      snprintf(buffer, sizeof buffer, "%" PRId64, value.as_int64());
      *text = buffer;
      return true;
    case BENC_BOOL: *text = value.as_bool() ? "true" : "false"; return true;
    case BENC_DOUBLE: {
      double x = value.as_double();
      // Only a finite whole number no larger than 9.0e15 is taken. That bound is below 2^53, so
      // the double is exact and fits an int64. For example, 3.0 gives "3", while 3.5, infinity or
      // NaN give false.
      if (!std::isfinite(x) || x != std::floor(x) || std::fabs(x) > 9.0e15) return false;
      snprintf(buffer, sizeof buffer, "%" PRId64, static_cast<int64_t>(x));
      *text = buffer;
      return true;
    }
    default: return false;
  }
}

namespace {

// "value" and "default_value" of a setting: JSON booleans for a boolean
// setting, texts otherwise; a secret's value is "".
void PutValueAndDefault(SettingId id, BencEntity& entry) {
  // The default of a boolean is true only when its text is exactly "true". Any other default text
  // reports false.
  if (Settings::GetType(id) == kSettingBool) {
    entry.set_bool("value", Settings::GetBool(id) == 1);
    entry.set_bool("default_value", Take(Settings::GetDefaultText(id, false)) == "true");
  } else {
    // A secret setting's value is never read. It goes out as the empty text, while its default is
    // still given.
    qstring value = Settings::IsSecret(id) ? qstring() : Take(Settings::GetText(id, false, true));
    entry.set_string("value", value);
    entry.set_string("default_value", Take(Settings::GetDefaultText(id, false)));
  }
}

const char* TypeName(SettingId id) {
  switch (Settings::GetType(id)) {
    case kSettingInt32:
    case kSettingUint8:
    case kSettingInt64: return "number";
    case kSettingString:
    case kSettingCString: return "string";
    case kSettingBool: return "boolean";
    // Any type not listed above, such as a future one, reports "unknown".
    default: return "unknown";
  }
}

}  // namespace

void AdvancedSettingsToJson(const char* only, BencEntity& data) {
  for (SettingId id : AdvancedIds()) {
    const qstring key = Settings::GetKeyName(id);
    // The loop still walks every advanced id when `only` is set and keeps just the matching key. A
    // name that is no advanced key adds nothing.
    if (only && key != only) continue;
    BencEntity entry;
    entry.init_dict();
    PutValueAndDefault(id, entry);
    data.insert(key.c_str(), entry);
  }
}

void AdvancedSettingsToList(const char* only, BencEntity& list) {
  // An existing list is appended to, not cleared.
  if (!list.is_list()) list.init_list();
  for (SettingId id : AdvancedIds()) {
    const qstring key = Settings::GetKeyName(id);
    if (only && key != only) continue;
    BencEntity entry;
    entry.init_dict();
    entry.set_string_utf8("name", key.c_str());
    entry.set_string_utf8("type", TypeName(id));
    PutValueAndDefault(id, entry);
    list.list_append(entry);
  }
}

AdvancedChange ChangeAdvancedSettings(const BencEntity& params, BencEntity& out) {
  // Being on the advanced list is what lets the API change a row, so the
  // rows are checked as the core's own changes (not writable-only).
  std::unique_ptr<SettingsTransaction> t = SettingsTransaction::Create(SettingsTransaction::kTransactional, false);
  // When no transaction can be made, nothing is tried and `out` is left untouched.
  if (!t) return AdvancedChange::kRefused;
  for (SettingId id : AdvancedIds()) {
    const qstring key = Settings::GetKeyName(id);
    const BencEntity* value = params.find(key.c_str());
    // The loop walks settings, not parameters, so a parameter named by no advanced key is never
    // looked at.
    if (!value) continue;
    qstring text;
    const bool readable = RequestValueText(*value, &text);
    // An unreadable value is still added, with empty text, so that it has a record. Its name then
    // shows up among the refusals.
    t->Add(key.c_str(), text.c_str());
    // A value that stands for no text is refused with the rest.
    if (!readable) t->records().back()->result = kRecordInvalidType;
  }
  // No record means that no parameter named an advanced key.
  if (t->records().empty()) return AdvancedChange::kNoneNamed;

  const SockAddr any = SockAddr::any();
  if (t->Check(&any) != SettingsTransaction::kCommittable) {
    if (!out.is_dict()) out.init_dict();
    for (const auto& r : t->records()) out.set_string_utf8(r->name.c_str(), SettingRecord::ResultText(r->result));
    return AdvancedChange::kRefused;
  }
  // After the commit, values are read back from the settings. `out` therefore shows what was
  // stored, typed by PutTypedValue, rather than the request's text.
  t->Commit();
  if (!out.is_dict()) out.init_dict();
  for (const auto& r : t->records()) PutTypedValue(r->id, out);
  return AdvancedChange::kStored;
}

const qstring& AdvancedSettingKeyList() {
  // A function-local static builds the text on the first call only. Every later call returns that
  // same text unchanged.
  static const qstring list = [] {
    qstring keys;
    for (SettingId id : AdvancedIds()) {
      if (!keys.empty()) keys += ", ";
      // Each key is put in single quotes and the keys are joined by ", ". For two keys a and b the
      // result is "'a', 'b'".
      keys += "'" + Settings::GetKeyName(id) + "'";
    }
    return keys;
  }();
  return list;
}
