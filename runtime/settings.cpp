// Typed access to the settings tables: lookup by name, value and default
// texts, changes from numbers and texts, validation with the range rules,
// and changes applied by name from a dictionary (management policies).
#include "runtime/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/FoundationSettings.h"
#include "foundation/MemoryPool.h"
#include "foundation/Profiler.h"
#include "foundation/bencoding.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "runtime/NetworkLock.h"

// The records whose fields the settings tables address: a table's record pointer plus a row's
// field offset locates each value (see field below).
MainSettings g_settings;
WebUISettings g_webui_settings;
ProxySettings g_proxy_settings;

namespace {

// Set once at start-up, before other threads read the settings.
SettingsWebServices& web_services() {
  // A function-local static, so the empty hooks exist before start-up installs real ones. The web
  // rules below reject every text while a hook is null.
  static SettingsWebServices services;
  return services;
}

// A SettingId packs the table index in its high 16 bits and the row in its low 16. For example,
// 0x20005 is row 5 of table 2. It is rejected when negative, at or past kSettingIdLimit, or when
// the row is not below that table's count.
const SettingsTable* table_of(SettingId id) {
  if (id < 0 || id >= kSettingIdLimit) return nullptr;
  const SettingsTable& t = g_settings_tables[id >> 16];
  if ((id & 0xFFFF) >= t.count) return nullptr;
  return &t;
}

// Takes the table's lock, when it has one, for a scope.
class TableLock {
 public:
  // Only tables flagged locked take the network lock. Rows of other tables are read and written
  // without any lock here.
  explicit TableLock(const SettingsTable& t) : locked_(t.locked) {
    if (locked_) network_lock();
  }
  ~TableLock() {
    if (locked_) network_unlock();
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  bool locked_;
};

template <typename T>
T& field(const SettingsTable& t, const SettingsEntry& e) {
  // The row's byte offset into its table's record, reinterpreted as T. The caller must choose the
  // T that matches the row's type.
  return *reinterpret_cast<T*>(static_cast<char*>(t.record) + e.field);
}

// Integer and boolean values widened to 64 bits.
int64_t numeric_value(const SettingsTable& t, const SettingsEntry& e) {
  // Rows that are not numeric read as 0.
  switch (e.type()) {
    case kSettingInt32: return field<int32_t>(t, e);
    case kSettingUint8: return field<uint8_t>(t, e);
    case kSettingBool: return field<bool>(t, e) ? 1 : 0;
    case kSettingInt64: return field<int64_t>(t, e);
    default: return 0;
  }
}

// Narrow rows are cut by static_cast: 300 stored in a uint8 row becomes 44. A bool row stores true
// for any nonzero value.
void set_numeric(const SettingsTable& t, const SettingsEntry& e, int64_t v) {
  switch (e.type()) {
    case kSettingInt32: field<int32_t>(t, e) = static_cast<int32_t>(v); break;
    case kSettingUint8: field<uint8_t>(t, e) = static_cast<uint8_t>(v); break;
    case kSettingBool: field<bool>(t, e) = v != 0; break;
    case kSettingInt64: field<int64_t>(t, e) = v; break;
    default: qv_assert(false); break;
  }
}

// Whether a number differs from the row's default: 32-bit rows compare as
// 32-bit values, 64-bit rows as 64-bit ones.
bool differs_from_default(const SettingsEntry& e, int64_t v) {
  // For example, a 32-bit row with default 5 and value 0x100000005 casts to 5, so it counts as
  // unchanged and gets no mark.
  if (e.type() == kSettingInt64) return v != e.def;
  return static_cast<int32_t>(v) != static_cast<int32_t>(e.def);
}

const char* string_value(const SettingsTable& t, const SettingsEntry& e) {
  // kSettingString rows hold a qstring. The other text rows hold a char* that may be null, which
  // reads as an empty text.
  if (e.type() == kSettingString) return field<qstring>(t, e).c_str();
  const char* s = field<char*>(t, e);
  return s ? s : "";
}

bool is_text_type(SettingType type) { return type == kSettingString || type == kSettingCString; }
bool is_numeric_type(SettingType type) {
  return type == kSettingInt32 || type == kSettingUint8 || type == kSettingBool || type == kSettingInt64;
}

// Case-insensitive, so "TRUE" and "True" both count.
bool is_true_word(const char* text) { return text && string_compare_ci(text, "true") == 0; }

// The value of a text for a boolean row: "true" in any case, else a decimal
// number (no number: 0).
int64_t bool_text_value(const char* text) {
  // For example, "True" gives 1, "0" gives 0 and "7" gives 7, which set_numeric then stores as
  // true.
  if (is_true_word(text)) return 1;
  return text ? string_to_int64(text) : 0;
}

// Every change of a row with a side effect goes through here.
void store_text(const SettingsTable& t, const SettingsEntry& e, const char* text) {
  if (e.type() == kSettingString) {
    field<qstring>(t, e) = text;
    return;
  }
  string_assign_dup(&field<char*>(t, e), text);
}

// Both bounds are inclusive, and a text that does not parse as a number is reported before the
// range is checked. With the port rule, "1024" is out of range, "1025" is fine and "abc" is not a
// number.
int range_rule(const char* text, int64_t low, int64_t high) {
  int64_t v;
  if (parse_int64(text, &v) != kParseOk) return kSettingNotNumber;
  return v < low || v > high ? kSettingOutOfRange : kSettingOk;
}

// The text form of a dictionary value: integers in decimal, byte strings as
// their bytes, JSON booleans as "true" or "false".
bool value_text(const BencEntity& v, qstring* out) {
  // Lists, dictionaries and other kinds return false, which makes ApplyDict skip the key.
  switch (v.type()) {
    case BENC_INT:
    case BENC_INT64: *out = qstring::adopt(format_alloc("%Ld", v.as_int64())); return true;
    case BENC_STRING:
    case BENC_INT_TEXT: *out = v.get_bytes(); return true;
    case BENC_BOOL: *out = v.as_bool() ? "true" : "false"; return true;
    default: return false;
  }
}

}  // namespace

int SettingRulePort(const char* text) { return range_rule(text, 1025, 65000); }
// "0" passes the first test. "80" fails both tests and gets the port rule's kSettingOutOfRange,
// and "x" gets kSettingNotNumber.
int SettingRulePortOrAuto(const char* text) {
  // 0, the default, is a value the user can go back to.
  return range_rule(text, 0, 0) == kSettingOk ? kSettingOk : SettingRulePort(text);
}
int SettingRuleNonNegative(const char* text) { return range_rule(text, 0, INT64_MAX); }
int SettingRulePositive(const char* text) { return range_rule(text, 1, INT64_MAX); }
int SettingRuleMinusOneOrMore(const char* text) { return range_rule(text, -1, INT64_MAX); }
int SettingRuleByte(const char* text) { return range_rule(text, 0, 255); }
int SettingRuleUpdateRate(const char* text) { return range_rule(text, 100, 19999); }
int SettingRuleDeleteAction(const char* text) { return range_rule(text, 0, 3); }
int SettingRuleProxyType(const char* text) { return range_rule(text, 0, 4); }
int SettingRuleFlag(const char* text) { return range_rule(text, 0, 1); }

// Both web rules defer to the installed validators and reject every text as out of range when none
// is set.
int SettingRuleWebUserName(const char* text) {
  SettingRangeRule rule = web_services().validate_user_name;
  return rule ? rule(text) : kSettingOutOfRange;
}

int SettingRuleWebRestrictList(const char* text) {
  SettingRangeRule rule = web_services().validate_restrict_list;
  return rule ? rule(text) : kSettingOutOfRange;
}

void Settings::SetWebServices(const SettingsWebServices& services) { web_services() = services; }

const SettingsWebServices& Settings::WebServices() { return web_services(); }

// The credential is made before the network lock is taken. Under the lock, the clear-text password
// field is emptied whether or not that succeeded. On failure the old salt and hash stay. On
// success the salt is replaced and the hash buffer is reallocated to the digest's size. A null
// password is hashed as an empty one.
bool Settings::SetWebPassword(const char* password) {
  WebCredential credential;
  auto make = web_services().make_credential;
  bool made = make && make(password ? password : "", &credential);
  NetworkLock lock;
  WebUISettings& w = g_webui_settings;
  string_assign_dup(&w.password, "");
  if (!made) {
    if (!make) log_error("Web interface: no credential maker installed; password not changed");
    return false;
  }
  string_assign_dup(&w.salt, credential.salt.c_str());
  free(w.hashword.data);
  w.hashword.data = static_cast<uint8_t*>(malloc(sizeof credential.hash));
  memcpy(w.hashword.data, credential.hash, sizeof credential.hash);
  w.hashword.length = sizeof credential.hash;
  return true;
}

// SHA-1 over the whole salt followed by the first `length` bytes of the password, so a length of 0
// hashes the salt alone. `out` must hold kDigestSize bytes.
void WebCredentialDigest(const char* salt, const char* password, size_t length, uint8_t* out) {
  SHA1Hasher hasher;
  hasher.update(salt, strlen(salt));
  if (length) hasher.update(password, length);
  memcpy(out, hasher.finish(), SHA1Hasher::kDigestSize);
}

// A stored hash counts only when its length is exactly the SHA-1 digest size.
bool Settings::HasWebPassword() {
  NetworkLock lock;
  return g_webui_settings.hashword.data && g_webui_settings.hashword.length == SHA1Hasher::kDigestSize;
}

// The stored hash is copied and the digest computed under the lock, so the comparison runs without
// it. The comparison ORs the difference of every byte instead of stopping at the first mismatch,
// so its time does not depend on where the digests differ. A missing or wrongly sized stored hash
// never matches.
bool Settings::WebPasswordMatches(const char* password, size_t length) {
  uint8_t digest[SHA1Hasher::kDigestSize];
  uint8_t stored[SHA1Hasher::kDigestSize];
  {
    NetworkLock lock;
    const WebUISettings& w = g_webui_settings;
    if (!w.hashword.data || w.hashword.length != sizeof stored) return false;
    memcpy(stored, w.hashword.data, sizeof stored);
    WebCredentialDigest(w.salt ? w.salt : "", password, length, digest);
  }
  uint8_t difference = 0;
  for (size_t i = 0; i < sizeof digest; i++) difference |= static_cast<uint8_t>(digest[i] ^ stored[i]);
  return difference == 0;
}

// Drops only the hash and leaves the salt in place. HasWebPassword is false afterwards.
void Settings::ClearWebPassword() {
  NetworkLock lock;
  free(g_webui_settings.hashword.data);
  g_webui_settings.hashword.data = nullptr;
  g_webui_settings.hashword.length = 0;
}

// Accepts only a path that exists and is a directory. A null text, a failed stat or any other file
// type is out of range.
int SettingRuleDirectory(const char* text) {
  struct stat st;
  if (!text || stat(text, &st) != 0 || !S_ISDIR(st.st_mode)) return kSettingOutOfRange;
  return kSettingOk;
}

// A linear, case-sensitive search of all three tables in order, so the first row with the name
// wins. The id is built the same way table_of takes it apart.
SettingId Settings::FindByName(const char* name) {
  if (!name) return kNoSetting;
  for (int t = 0; t < 3; t++) {
    const SettingsTable& table = g_settings_tables[t];
    for (int r = 0; r < table.count; r++)
      if (strcmp(table.rows[r].name, name) == 0) return (t << 16) | r;
  }
  return kNoSetting;
}

// An invalid id asserts and yields null. The accessors below turn that into an empty name, -1,
// false or null.
const SettingsEntry* Settings::GetEntry(SettingId id) {
  const SettingsTable* t = table_of(id);
  if (!t) {
    qv_assert(false);
    return nullptr;
  }
  return &t->rows[id & 0xFFFF];
}

qstring Settings::GetKeyName(SettingId id) {
  const SettingsEntry* e = GetEntry(id);
  return e ? qstring(e->name) : qstring();
}

int Settings::GetType(SettingId id) {
  const SettingsEntry* e = GetEntry(id);
  return e ? e->type() : -1;
}

bool Settings::IsSecret(SettingId id) {
  const SettingsEntry* e = GetEntry(id);
  return e && (e->flags & kSettingSecret);
}

// The caller owns the returned heap string. With visible_only, hidden and secret rows give "".
// Text rows are read under the table lock and numbers without it. Unless unmarked, a number that
// differs from its default gets a leading "*": an int32 row with default 10 and value 20 gives
// "*20", and a changed bool gives "*true".
char* Settings::GetText(SettingId id, bool visible_only, bool unmarked) {
  const SettingsEntry* e = GetEntry(id);
  if (!e) return nullptr;
  const SettingsTable& t = g_settings_tables[id >> 16];
  // Secrets are write-only for the interfaces.
  if (visible_only && (!(e->flags & kSettingVisible) || (e->flags & kSettingSecret))) return string_dup("");
  SettingType type = e->type();
  if (is_text_type(type)) {
    TableLock lock(t);
    return string_dup(string_value(t, *e));
  }
  if (!is_numeric_type(type)) return nullptr;
  int64_t v = numeric_value(t, *e);
  const char* mark = !unmarked && differs_from_default(*e, v) ? "*" : "";
  if (type == kSettingBool) return format_alloc("%s%s", mark, v ? "true" : "false");
  if (type == kSettingInt64) return format_alloc("%s%Ld", mark, v);
  return format_alloc("%s%d", mark, static_cast<int32_t>(v));
}

// Returns a heap string the caller owns. The hidden and secret rules match GetText's, but no "*"
// mark is added.
char* Settings::GetDefaultText(SettingId id, bool visible_only) {
  const SettingsEntry* e = GetEntry(id);
  if (!e) return nullptr;
  if (visible_only && (!(e->flags & kSettingVisible) || (e->flags & kSettingSecret))) return string_dup("");
  switch (e->type()) {
    case kSettingString:
    case kSettingCString: return string_dup(e->def_text ? e->def_text : "");
    case kSettingInt32:
    case kSettingUint8: return format_alloc("%d", static_cast<int32_t>(e->def));
    case kSettingBool: return string_dup(e->def ? "true" : "false");
    case kSettingInt64: return format_alloc("%Lu", static_cast<uint64_t>(e->def));
    default: return nullptr;
  }
}

// Returns -1 for an invalid id or a row that is not a bool, else 0 or 1. No lock is taken.
int Settings::GetBool(SettingId id) {
  const SettingsEntry* e = GetEntry(id);
  if (!e || e->type() != kSettingBool) return -1;
  return field<bool>(g_settings_tables[id >> 16], *e) ? 1 : 0;
}

// Numeric rows go through SetFromNumber, so the publishing and pool limits follow. A C-string row
// with no default text is freed to null rather than set to an empty text.
void Settings::SetDefault(SettingId id) {
  const SettingsEntry* e = GetEntry(id);
  if (!e) return;
  SettingType type = e->type();
  if (is_numeric_type(type)) {
    SetFromNumber(id, e->def);
    return;
  }
  if (!is_text_type(type)) {
    qv_assert(false);
    return;
  }
  const SettingsTable& t = g_settings_tables[id >> 16];
  TableLock lock(t);
  if (type == kSettingCString && !e->def_text)
    free_and_null(&field<char*>(t, *e));
  else
    store_text(t, *e, e->def_text);
}

// After storing, it republishes every foundation setting, not only this one, while still under the
// table lock. Only the two buffer rows resize a pool, turning MiB into bytes: 4 becomes 4 << 20 =
// 4194304.
void Settings::SetFromNumber(SettingId id, int64_t value) {
  const SettingsEntry* e = GetEntry(id);
  if (!e) return;
  if (!is_numeric_type(e->type())) {
    qv_assert(false);
    return;
  }
  const SettingsTable& t = g_settings_tables[id >> 16];
  TableLock lock(t);
  set_numeric(t, *e, value);
  PublishFoundationSettings();
  // The pools read their limits (MiB, as just published) when they are made;
  // a change reaches them here.
  namespace fs = foundation_settings;
  if (strcmp(e->name, "send_buf_size") == 0)
    SyncMemoryPool::Instance().GetSendPool().SetLimit(uint64_t{fs::send_buf_size_mb()} << 20);
  else if (strcmp(e->name, "recv_buf_size") == 0)
    SyncMemoryPool::Instance().GetRecvPool().SetLimit(uint64_t{fs::recv_buf_size_mb()} << 20);
}

// Bool texts are read by bool_text_value, and other numeric texts by string_to_int64, with null
// taken as 0. The webui.password row never stores its text.
void Settings::SetFromText(SettingId id, const char* text) {
  const SettingsEntry* e = GetEntry(id);
  if (!e) return;
  SettingType type = e->type();
  if (type == kSettingBool) {
    SetFromNumber(id, bool_text_value(text));
    return;
  }
  if (is_numeric_type(type)) {
    // 64-bit rows keep every bit; narrower rows are cut to their width.
    SetFromNumber(id, text ? string_to_int64(text) : 0);
    return;
  }
  if (!is_text_type(type)) {
    qv_assert(false);
    return;
  }
  const SettingsTable& t = g_settings_tables[id >> 16];
  TableLock lock(t);
  if (strcmp(e->name, "webui.password") == 0) {
    // The clear text is never kept: the salted hash is stored instead.
    SetWebPassword(text ? text : "");
    return;
  }
  store_text(t, *e, text);
}

// Copies values from g_settings into the foundation layer and the profiler on every numeric
// change. The peer id is pushed only when exactly 20 bytes are present.
void Settings::PublishFoundationSettings() {
  namespace fs = foundation_settings;
  const MainSettings& s = g_settings;
  fs::set_log_ttl_days(static_cast<uint32_t>(s.log_ttl));
  fs::set_log_size_mb(static_cast<uint64_t>(s.log_size));
  fs::set_log_date(s.gui_log_date);
  fs::set_enable_journaling(s.enable_journaling);
  fs::set_sync_max_time_diff(s.sync_max_time_diff);
  // The send and receive memory pools take their limits (MiB) from here.
  fs::set_send_buf_size_mb(static_cast<uint32_t>(s.send_buf_size));
  fs::set_recv_buf_size_mb(static_cast<uint32_t>(s.recv_buf_size));
  if (s.peer_id.data && s.peer_id.length == 20) fs::set_peer_id(s.peer_id.data);
  fs::set_allow_plain_http(s.allow_plain_http);
  Profiler::SetEnabled(s.profiler_enabled);
}

// Checks run in this order: an unknown id, then a read-only row changed from outside, then the
// row's own rule, which replaces the type checks. String and binary rows accept any text. Int32
// rows must fit 32 bits. Bool rows accept "true" or "false" in any case, or exactly "0" or "1", so
// "2", which SetFromText would store as true, is refused here.
int Settings::ValidateValue(SettingId id, const char* text, bool from_outside) {
  const SettingsEntry* e = GetEntry(id);
  if (!e) return kSettingInvalidType;
  if (from_outside && !(e->flags & kSettingWritable)) return kSettingReadOnly;
  if (e->rule) return e->rule(text);
  switch (e->type()) {
    case kSettingString:
    case kSettingFixedBinary:
    case kSettingBinary:
    case kSettingCString: return kSettingOk;
    case kSettingInt32:
    case kSettingUint8:
    case kSettingInt64: {
      int64_t v;
      if (parse_int64(text, &v) != kParseOk) return kSettingNotNumber;
      if (e->type() == kSettingInt32 && (v < INT32_MIN || v > INT32_MAX)) return kSettingOutOfRange;
      return kSettingOk;
    }
    case kSettingBool:
      if (!text) return kSettingNotNumber;
      if (string_compare_ci(text, "true") == 0 || string_compare_ci(text, "false") == 0 || strcmp(text, "0") == 0 ||
          strcmp(text, "1") == 0)
        return kSettingOk;
      return kSettingNotNumber;
    default: return kSettingInvalidType;
  }
}

// Only the 0xF0 bits of the mask select rows, and one shared bit is enough. File-only rows join
// only when the mask carries kSettingFileOnly. Ids come out in table order, then row order, and
// the vector must start empty.
void Settings::CollectByFlags(Vector<SettingId>& ids, uint32_t mask) {
  qv_assert(ids.count == 0);
  uint32_t bits = mask & 0xF0;
  for (int t = 0; t < 3; t++) {
    const SettingsTable& table = g_settings_tables[t];
    for (int r = 0; r < table.count; r++)
      if ((table.rows[r].flags & bits) && (!(table.rows[r].flags & kSettingFileOnly) || (mask & kSettingFileOnly)))
        ids.push_back((t << 16) | r);
  }
}

// For bool rows, only lowercase "true" or "false" and exactly "1" or "0" are recognised. Any other
// text asserts and yields "false". Text and numeric rows pass through unchanged.
qstring Settings::ParseBool(SettingId id, const char* text) {
  const SettingsEntry* e = GetEntry(id);
  if (!e) return qstring(text);
  SettingType type = e->type();
  if (type == kSettingBool) {
    if (text && (strcmp(text, "true") == 0 || strcmp(text, "1") == 0)) return qstring("true");
    if (text && (strcmp(text, "false") == 0 || strcmp(text, "0") == 0)) return qstring("false");
    qv_assert(false);
    return qstring("false");
  }
  qv_assert(is_text_type(type) || is_numeric_type(type));
  return qstring(text);
}

// Unknown keys and values that cannot be turned into text are logged and skipped, and they make
// the result false, but the remaining keys are still applied. The normalised new text is compared
// with the unmarked current text, so an unchanged value is neither rewritten nor logged: JSON true
// or the integer 1 for a bool that is already true changes nothing. *changed is only ever set,
// never cleared.
bool Settings::ApplyDict(const BencEntity& dict, bool* changed) {
  const BencDict* items = dict.dict_items();
  if (!items) {
    qv_assert(false);
    return false;
  }
  bool all_known = true;
  for (const auto& item : *items) {
    const char* key = item.first.bytes();
    SettingId id = FindByName(key);
    if (id == kNoSetting) {
      log_info(0x8000, "Settings: invalid option key name: \"%S\"", key);
      all_known = false;
      continue;
    }
    qstring text;
    SettingType type = GetEntry(id)->type();
    if ((!is_text_type(type) && !is_numeric_type(type)) || !value_text(item.second, &text)) {
      log_info(0x8000, "Settings: value of \"%S\" cannot be applied", key);
      all_known = false;
      continue;
    }
    qstring new_text = ParseBool(id, text.c_str());
    qstring old_text = qstring::adopt(GetText(id, false, true));
    if (old_text == new_text) continue;
    SetFromText(id, new_text.c_str());
    if (changed) *changed = true;
    if (IsSecret(id))
      log_info(0x8000, "Settings: changed \"%S\" from \"%s\" to \"%s\"", key, LogSecret(old_text), LogSecret(new_text));
    else
      log_info(0x8000, "Settings: changed \"%S\" from \"%s\" to \"%s\"", key, old_text.c_str(), new_text.c_str());
  }
  return all_known;
}

// The first call on a zero install time stamps it with the current seconds clock, and later calls
// return that stamp. No lock is taken.
int64_t Settings::GetInstallTime() {
  if (g_settings.install_time == 0) g_settings.install_time = seconds_clock();
  return g_settings.install_time;
}
