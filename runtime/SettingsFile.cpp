// The settings file "settings.dat": one bencoded dictionary in the storage
// folder holding what differs from the defaults, loaded once at start-up and
// rewritten through the guarded writer so that a crash never loses it. A
// save that stores another web credential removes the file of a drawn
// password it replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/FileData.h"
#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "foundation/codecs.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "runtime/NetworkLock.h"
#include "runtime/settings.h"

namespace {

const char kSettingsFileName[] = "settings.dat";

bool g_loaded = false;
// The storage folder has been created by a save of this process.
bool g_storage_created = false;

qstring settings_file_path() { return path_join(GetStoragePath(), qstring(kSettingsFileName)); }

// Reads one candidate of the settings file: a single dictionary whose
// repeated keys keep their last value and are counted.
struct ReadContext {
  BencEntity* dict;
  BencDuplicates dups;
};

bool read_settings_data(const void* data, size_t length, void* context) {
  ReadContext* c = static_cast<ReadContext*>(context);
  c->dict->free();
  c->dups = BencDuplicates();
  const char* begin = static_cast<const char*>(data);
  const char* end = begin + length;
  if (c->dict->parse_keep_last(begin, end, &c->dups) != end || !c->dict->is_dict()) {
    c->dict->free();
    return false;
  }
  return true;
}

// The written file must read back as bencode.
bool verify_written(const void* data, size_t length, void*) {
  BencEntity check;
  BencDuplicates dups;
  const char* begin = static_cast<const char*>(data);
  return check.parse_keep_last(begin, begin + length, &dups) == begin + length && check.is_dict();
}

template <typename T>
T& field(const SettingsTable& t, const SettingsEntry& e) {
  return *reinterpret_cast<T*>(static_cast<char*>(t.record) + e.field);
}

void free_blob(SettingBlob& b) {
  free(b.data);
  b.data = nullptr;
  b.length = 0;
}

// One row from the dictionary (null: no usable file) or its default.
void load_row(const SettingsTable& t, const SettingsEntry& e, const BencEntity* dict) {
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
      if (dict && s && n == e.extra) memcpy(&field<uint8_t>(t, e), s, n);
      break;
    }
    case kSettingBinary: {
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
      if (!s) s = e.def_text ? e.def_text : "";
      string_assign_dup(&field<char*>(t, e), s);
      break;
    }
  }
}

// A file of an older version names this device by "cid" only.
void computer_id_from_cid(BencEntity* dict) {
  if (g_settings.computer_id && *g_settings.computer_id) return;
  size_t n = 0;
  const char* cid = dict->get_bytes("cid", &n);
  if (!cid || n != 24) return;
  char* text = base64_encode(cid + 4, 12, nullptr, false, true);
  free(g_settings.computer_id);
  g_settings.computer_id = text;
}

// The value of one row into the dictionary, or nothing when the file need
// not hold it.
void save_row(const SettingsTable& t, const SettingsEntry& e, BencEntity& dict) {
  switch (e.type()) {
    case kSettingInt32:
    case kSettingUint8:
    case kSettingBool: {
      int32_t v = e.type() == kSettingInt32   ? field<int32_t>(t, e)
                  : e.type() == kSettingUint8 ? field<uint8_t>(t, e)
                                              : (field<bool>(t, e) ? 1 : 0);
      if (v != static_cast<int32_t>(e.def) || strcmp(e.name, "check_update_beta") == 0) dict.set_int(e.name, v);
      break;
    }
    case kSettingInt64: dict.set_int64(e.name, field<int64_t>(t, e)); break;
    case kSettingString:
    case kSettingCString: {
      const char* v = e.type() == kSettingString ? field<qstring>(t, e).c_str() : field<char*>(t, e);
      if (!v) v = "";
      if (strcmp(v, e.def_text ? e.def_text : "") != 0) dict.set_string(e.name, v, -1);
      break;
    }
    case kSettingFixedBinary: dict.set_string(e.name, &field<uint8_t>(t, e), static_cast<int64_t>(e.extra)); break;
    case kSettingBinary: {
      const SettingBlob& b = field<SettingBlob>(t, e);
      if (b.data && b.length) dict.set_string(e.name, b.data, static_cast<int64_t>(b.length));
      break;
    }
  }
}

}  // namespace

namespace {

// One of GuardedLoadCode; the dictionary is none when nothing loaded.
int read_settings_file(const char* path, BencEntity& dict, BencDuplicates* dups, GuardedLoadReport* report = nullptr) {
  ReadContext context{&dict, BencDuplicates()};
  int code = load_file_guarded(path, read_settings_data, &context, report);
  if (code == GUARDED_NOT_LOADED) dict.free();
  if (dups) *dups = code == GUARDED_NOT_LOADED ? BencDuplicates() : context.dups;
  return code;
}

}  // namespace

bool Settings::LoadFile(const char* path, BencEntity& dict, int* duplicate_keys, int* duplicate_count) {
  BencDuplicates dups;
  int code = read_settings_file(path, dict, &dups);
  if (duplicate_keys) *duplicate_keys = dups.keys;
  if (duplicate_count) *duplicate_count = dups.count;
  if (code == GUARDED_NOT_LOADED) return false;
  if (code != GUARDED_LOADED) log_error("The file '%s' was damaged or missing. It has been recovered.", path);
  return true;
}

void Settings::Load() {
  NetworkLock lock;
  qstring path = settings_file_path();
  BencEntity dict;
  GuardedLoadReport report;
  int code = read_settings_file(path.c_str(), dict, nullptr, &report);
  if (code != GUARDED_NOT_LOADED && code != GUARDED_LOADED)
    log_error("The file '%s' was damaged or missing. It has been recovered.", path.c_str());
  // Starting from the defaults is all that is left, but never silently: the
  // damaged copies are moved aside before the next save could replace them.
  keep_unusable_candidates(report);
  if (code == GUARDED_NOT_LOADED && report.unusable > 0)
    log_error(
        "%s: no copy could be read; the settings start from their defaults with a new "
        "device identity (the damaged copies are kept as .bad files)",
        path.c_str());
  bool used = code != GUARDED_NOT_LOADED && dict.is_dict();
  FillTables(used ? &dict : nullptr);
}

namespace {
void (*g_save_hook)() = nullptr;  // network lock
}  // namespace

void Settings::SetSaveHook(void (*hook)()) {
  NetworkLock lock;
  g_save_hook = hook;
}

void (*Settings::SaveHook())() {
  NetworkLock lock;
  return g_save_hook;
}

bool Settings::Save() {
  NetworkLock lock;
  if (g_save_hook) g_save_hook();
  if (!g_loaded) {
    qv_assert(false);
    return false;
  }
  qstring storage = GetStoragePath();
  if (storage.empty()) {
    qv_assert(false);
    return false;
  }
  qstring path = settings_file_path();

  // Keys that no row names (written by other components) are kept.
  BencEntity dict;
  BencDuplicates dups;
  if (read_settings_file(path.c_str(), dict, &dups) == GUARDED_NOT_LOADED || !dict.is_dict()) {
    dict.free();
    dict.init_dict();
    dups = BencDuplicates();
  }
  dict.erase("file_guard");
  dict.erase(".fileguard");

  // The clear web password never reaches the file.
  if (g_webui_settings.password && *g_webui_settings.password) Settings::SetWebPassword(g_webui_settings.password);

  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++) {
      dict.erase(t.rows[r].name);
      save_row(t, t.rows[r], dict);
    }

  size_t length = 0;
  char* data = dict.serialize(&length);
  if (!g_storage_created) g_storage_created = CreatePrivateDirectories(storage.c_str());
  // The file carries the time of the save before this one.
  g_settings.settings_saved_systime = static_cast<int32_t>(seconds_clock());
  bool saved = data && save_file_guarded(path.c_str(), data, length, verify_written, nullptr);
  free(data);
  if (!saved) {
    log_error("Can't save settings file '%s'", path.c_str());
    return false;
  }
  if (dups.keys > 0)
    log_error("Settings integrity check failed (duplicate keys: %d count: %d), repaired: %s", dups.keys, dups.count,
              path.c_str());
  // Only once the file holds the new credential: a save that fails leaves
  // the old one stored, and its drawn password with it.
  ForgetStaleDrawnWebPassword();
  return true;
}

namespace {

qstring drawn_web_password_path() { return path_join(GetStoragePath(), qstring(Settings::kDrawnWebPasswordFile)); }

// Whether a file is at the path (not a folder, a link or anything else).
bool is_file_at(const qstring& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool Settings::DrawnWebPasswordInUse() {
  if (GetStoragePath().empty()) return false;
  std::shared_ptr<FileData> data = FileData::load_regular(drawn_web_password_path().c_str());
  if (data->error() || data->size() == 0 || data->size() > 256) return false;
  size_t length = data->size();
  const char* text = reinterpret_cast<const char*>(data->data());
  while (length > 0 && text[length - 1] == '\n') length--;
  return length > 0 && WebPasswordMatches(text, length);
}

void Settings::ForgetStaleDrawnWebPassword() {
  if (GetStoragePath().empty()) return;
  const qstring path = drawn_web_password_path();
  if (!is_file_at(path) || DrawnWebPasswordInUse()) return;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_error("Web interface: %s holds a password no longer in use and could not be removed: %s", path.c_str(),
              strerror(errno));
    return;
  }
  log_write("Web interface: %s held a password no longer in use; removed", path.c_str());
}

void Settings::FillTables(BencEntity* dict) {
  NetworkLock lock;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++) load_row(t, t.rows[r], dict);
  if (dict) computer_id_from_cid(dict);
  PublishFoundationSettings();
}

void Settings::MarkLoaded() { g_loaded = true; }

bool Settings::IsLoaded() { return g_loaded; }

void Settings::ResetForTest() {
  NetworkLock lock;
  g_loaded = false;
  for (const SettingsTable& t : g_settings_tables)
    for (int r = 0; r < t.count; r++) {
      const SettingsEntry& e = t.rows[r];
      if (e.type() == kSettingBinary) free_blob(field<SettingBlob>(t, e));
      if (e.type() == kSettingFixedBinary) memset(&field<uint8_t>(t, e), 0, e.extra);
    }
  FillTables(nullptr);
}
