// Reading the configuration file: the JSON events drive a stack of frames
// (one per key, map and array being read); every key is checked against the
// table of keys with its section and JSON type, or against the tunable and
// advanced settings, and the first error stops the load with its message.
#include "core/linux/src/SyncConfig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/linux/src/AdvancedSettings.h"
#include "foundation/FileUtil.h"
#include "foundation/JsonParser.h"
#include "foundation/codecs.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "runtime/settings.h"

namespace {

// Sections of the file; a key belongs to one of them.
enum Context : uint32_t {
  // Each section is a single bit, so a key's allowed section can be tested against a frame's
  // context with &.
  kGlobal = 0x1,
  kWebui = 0x2,
  kFolder = 0x4,
  kHosts = 0x8,
  kWhitelist = 0x10,
  kFolderConfig = 0x20,
  kTrackers = 0x40,
  kRelays = 0x80,
  kPushProxies = 0x100,
  kManagement = 0x200,
};

enum JsonKind { kString, kInteger, kBoolean, kMap, kArray };

const char* kind_name(JsonKind k) {
  switch (k) {
    case kString: return "string";
    case kInteger: return "integer";
    case kBoolean: return "boolean";
    case kMap: return "map";
    case kArray: return "array";
  }
  return "";
}

// Only a single-bit context has a name; any other value gives an empty text.
const char* section_name(uint32_t context) {
  switch (context) {
    case kGlobal: return "global config section";
    case kWebui: return "webui config section";
    case kFolder: return "folder config section";
    case kHosts: return "hosts config section";
    case kWhitelist: return "whitelist config section";
    case kFolderConfig: return "folder_config configuration section";
    case kTrackers: return "trackers configuration section";
    case kRelays: return "relays configuration section";
    case kPushProxies: return "mobile_proxies configuration section";
    case kManagement: return "management_server configuration section";
  }
  return "";
}

struct KeyInfo {
  const char* name;
  JsonKind kind;
  uint32_t context;
};

// Each fixed key with its JSON type and the one section it may appear in. Names not listed here
// are looked up among the tunable and advanced settings, then among the deprecated ones.
const KeyInfo kKeys[] = {
    {"device_name", kString, kGlobal},
    {"use_gui", kBoolean, kGlobal},
    {"enable_tracker", kBoolean, kGlobal},
    {"agree_to_EULA", kString, kGlobal},
    {"check_for_updates", kBoolean, kGlobal},
    {"vendor", kString, kGlobal},
    {"display_new_version", kBoolean, kGlobal},
    {"listening_port", kInteger, kGlobal},
    {"storage_path", kString, kGlobal},
    {"pid_file", kString, kGlobal},
    {"upload_limit", kInteger, kGlobal},
    {"download_limit", kInteger, kGlobal},
    {"use_upnp", kBoolean, kGlobal},
    {"proxy_type", kString, kGlobal},
    {"proxy_addr", kString, kGlobal},
    {"proxy_port", kInteger, kGlobal},
    {"proxy_auth", kBoolean, kGlobal},
    {"proxy_username", kString, kGlobal},
    {"proxy_password", kString, kGlobal},
    {"shared_folders", kArray, kGlobal},
    {"webui", kMap, kGlobal},
    {"folder_config", kMap, kGlobal},
    {"management_server", kMap, kGlobal},
    {"listen", kString, kWebui},
    {"login", kString, kWebui},
    {"password", kString, kWebui},
    {"password_hash", kString, kWebui},
    {"allow_empty_password", kBoolean, kWebui},
    {"ssl_certificate", kString, kWebui},
    {"ssl_private_key", kString, kWebui},
    {"force_https", kBoolean, kWebui},
    {"dir_whitelist", kArray, kWebui},
    {"directory_root", kString, kWebui},
    {"directory_root_policy", kString, kWebui},
    {"context", kString, kWebui},
    {"secret", kString, kFolder},
    {"dir", kString, kFolder},
    {"use_relay_server", kBoolean, kFolder},
    {"use_tracker", kBoolean, kFolder},
    {"search_lan", kBoolean, kFolder},
    {"overwrite_changes", kBoolean, kFolder},
    {"use_sync_trash", kBoolean, kFolder},
    {"known_hosts", kArray, kFolder},
    {"trackers", kArray, kFolderConfig},
    {"relays", kArray, kFolderConfig},
    {"mobile_push_proxies", kArray, kFolderConfig},
    {"addr", kString, kFolderConfig},
    {"host", kString, kManagement},
    {"bootstrap_token", kString, kManagement},
    {"cert_authority_fingerprint", kString, kManagement},
    {"disable_cert_check", kBoolean, kManagement},
};

// These keys are accepted with a warning and only a scalar value is skipped. A map or array under
// one of them fails in on_start_map or on_start_array.
const char* const kDeprecatedKeys[] = {"lan_use_tcp", "use_dht", "folder_defaults.use_dht", "max_msg_size",
                                       "management_storage"};

const KeyInfo* find_key(const char* name) {
  for (const KeyInfo& k : kKeys)
    if (strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// Integers of the table that are narrowed when applied: a value outside
// its setting's range is refused rather than cut to something else. A
// negative port or limit still applies as 0.
struct IntegerRange {
  const char* key;
  int64_t low;
  int64_t high;
};
// A key not listed has no range. With INT64_MIN as the low bound only the top is checked:
// listening_port 70000 is refused, while -5 passes.
const IntegerRange kIntegerRanges[] = {
    {"listening_port", INT64_MIN, 65535},
    {"upload_limit", INT64_MIN, INT32_MAX},
    {"download_limit", INT64_MIN, INT32_MAX},
    {"proxy_port", 0, 65535},
};

bool in_range(const char* key, int64_t value) {
  for (const IntegerRange& r : kIntegerRanges)
    if (strcmp(r.key, key) == 0) return value >= r.low && value <= r.high;
  return true;
}

// memchr searches the whole given length, so a NUL inside the text is found even though the bytes
// are not read as a C string.
bool holds_nul(const char* bytes, size_t length) { return memchr(bytes, 0, length) != nullptr; }

bool is_deprecated(const char* name) {
  for (const char* d : kDeprecatedKeys)
    if (strcmp(d, name) == 0) return true;
  return false;
}

// The JSON kind a setting's type is given as; false for the binary types.
bool setting_kind(int type, JsonKind* kind) {
  // Binary setting types have no JSON form, so KeyKind treats such a name as unknown.
  switch (type) {
    case kSettingString:
    case kSettingCString: *kind = kString; return true;
    case kSettingInt32:
    case kSettingUint8:
    case kSettingInt64: *kind = kInteger; return true;
    case kSettingBool: *kind = kBoolean; return true;
    default: return false;
  }
}

// Process-wide values of the file in use.
struct ConfigGlobals {
  // One mutex guards all three values: parsing writes them, and SyncConfig's static getters read
  // them under the same lock.
  std::mutex mutex;
  qstring path;
  qstring context;
  bool allow_empty_password = false;
};

ConfigGlobals& globals() {
  // The object is created once and never destroyed, so the getters keep working even during static
  // destruction.
  static ConfigGlobals* g = new ConfigGlobals;
  return *g;
}

}  // namespace

// ---------------------------------------------------------------------------

class SyncConfigParser : public JsonParser {
 public:
  explicit SyncConfigParser(SyncConfig* config) : JsonParser(true), config_(config) {}

  bool complete() const { return complete_; }
  const qstring& message() const { return message_; }

  void on_null() override {
    // A null is never a valid value. The message names the key when one is being read.
    if (stack_.empty()) return Fail("Invalid null value");
    Fail(string_fmt("Invalid value for key '%s'", stack_.back().key.c_str()));
  }
  void on_double(double value) override {
    // Floating-point numbers are always refused; an integer key takes only JSON integers.
    if (stack_.empty()) return Fail(string_fmt("Invalid value %f", value));
    Fail(string_fmt("Invalid value %f for key '%s'", value, stack_.back().key.c_str()));
  }
  void on_bool(int value) override {
    Scalar s;
    s.kind = kBoolean;
    s.boolean = value != 0;
    // The text form lets a boolean be stored in known_hosts or dir_whitelist, which take any
    // scalar as text, and lets it be shown in error messages.
    s.text = value ? "true" : "false";
    OnScalar(s);
  }
  void on_int(int64_t value) override {
    Scalar s;
    s.kind = kInteger;
    s.integer = value;
    s.text = string_fmt("%Ld", value);
    OnScalar(s);
  }
  void on_string(const char* text, size_t length) override {
    // Everything after a NUL would be lost in the settings: refused whole.
    if (holds_nul(text, length)) {
      if (stack_.empty()) return Fail("Invalid value: it holds a NUL character");
      return Fail(string_fmt("Invalid value for key '%s': it holds a NUL character", stack_.back().key.c_str()));
    }
    Scalar s;
    s.kind = kString;
    s.text = qstring(text, length);
    OnScalar(s);
  }
  void on_map_key(const char* key, size_t length) override;
  void on_start_map() override;
  void on_end_map() override;
  void on_start_array() override;
  void on_end_array() override;

 private:
  // A key frame is pushed for each map key. A scalar pops it again; a map or array value turns
  // that same frame into a map or array frame with a new context, so the matching end event pops
  // it.
  enum FrameKind { kKeyFrame, kMapFrame, kArrayFrame };
  struct Frame {
    uint32_t context;
    qstring key;
    FrameKind kind;
    bool deprecated = false;
  };
  struct Scalar {
    JsonKind kind = kString;
    qstring text;  // also the text form of numbers and booleans
    int64_t integer = 0;
    bool boolean = false;
  };

  // Only the first message is kept, so a later Fail can't replace the original cause. cancel()
  // stops the parse.
  void Fail(const qstring& message) {
    if (message_.empty()) message_ = message;
    cancel();
  }
  void OnScalar(const Scalar& value);
  // The JSON kind the key takes, or false when the key is unknown.
  bool KeyKind(const char* key, JsonKind* kind) const;
  bool StoreGlobal(const qstring& key, const Scalar& v);
  bool StoreWebui(const qstring& key, const Scalar& v);
  bool StoreFolder(const qstring& key, const Scalar& v);
  bool StoreManagement(const qstring& key, const Scalar& v);
  bool StoreAddress(std::vector<SockAddr>& list, const qstring& key, const Scalar& v);
  void InvalidValue(const Scalar& v, const qstring& key) {
    Fail(string_fmt("Invalid value '%s' for key '%s'", v.text.c_str(), key.c_str()));
  }

  SyncConfig* config_;
  std::vector<Frame> stack_;
  ConfigSharedFolder folder_;  // the shared folder being read
  qstring message_;
  bool complete_ = false;
};

// Fixed keys are looked up first, so a setting that shared a fixed key's name would take the fixed
// key's type.
bool SyncConfigParser::KeyKind(const char* key, JsonKind* kind) const {
  if (const KeyInfo* k = find_key(key)) {
    *kind = k->kind;
    return true;
  }
  int type = AdvancedSettings::Instance().GetType(key);
  return type >= 0 && setting_kind(type, kind);
}

void SyncConfigParser::on_map_key(const char* key_bytes, size_t length) {
  qstring key(key_bytes, length);
  // The NUL check runs before any other check. The %s in the message shows the key only up to its
  // NUL.
  if (holds_nul(key_bytes, length)) return Fail(string_fmt("Invalid key '%s': it holds a NUL character", key.c_str()));
  if (stack_.empty() || stack_.back().kind != kMapFrame)
    return Fail(string_fmt("Unexpected key '%s'. Must be inside {  }", key.c_str()));
  uint32_t context = stack_.back().context;
  Frame frame{context, key, kKeyFrame};
  if (const KeyInfo* k = find_key(key.c_str())) {
    // The three arrays of folder_config count as folder_config.
    uint32_t fits = context;
    if (context & (kTrackers | kRelays | kPushProxies)) fits |= kFolderConfig;
    if (!(k->context & fits))
      return Fail(string_fmt("Invalid key context: '%s' must be in %s", key.c_str(), section_name(k->context)));
  } else if (AdvancedSettings::Instance().Has(key.c_str())) {
    // Tunable and advanced settings are accepted only at the top level of the file.
    if (context != kGlobal)
      return Fail(string_fmt("Invalid key context: '%s' must be in %s", key.c_str(), section_name(kGlobal)));
  } else if (is_deprecated(key.c_str())) {
    log_info(0x8000, "Warning: config option '%s' is deprecated", key.c_str());
    // The frame is still pushed so that its scalar value is consumed, and then dropped, in
    // OnScalar.
    frame.deprecated = true;
  } else {
    return Fail(string_fmt("Invalid key '%s'", key.c_str()));
  }
  stack_.push_back(frame);
}

void SyncConfigParser::on_start_map() {
  if (stack_.empty()) {
    // A map with nothing open is the whole file and is read in the global section; its key only
    // shows in messages.
    stack_.push_back(Frame{kGlobal, qstring("SYNC_CONFIG"), kMapFrame});
    return;
  }
  Frame& top = stack_.back();
  const qstring key = top.key;
  if (top.kind == kKeyFrame && !top.deprecated) {
    uint32_t context = 0;
    // Only these three keys take a map. The key frame itself becomes that map, with the section's
    // context.
    if (key == "webui") context = kWebui;
    if (key == "management_server") context = kManagement;
    if (key == "folder_config") context = kFolderConfig;
    if (!context) return Fail(string_fmt("Invalid type of '%s'. Must not be map", key.c_str()));
    top.context = context;
    top.kind = kMapFrame;
    return;
  }
  if (top.kind == kArrayFrame) {
    // The shared_folders array frame keeps its key and the global context. Each element map starts
    // a fresh folder_ read in the folder section, and its on_end_map adds it to the config.
    if (key == "shared_folders") {
      folder_ = ConfigSharedFolder();
      stack_.push_back(Frame{kFolder, key, kMapFrame});
      return;
    }
    // Map elements of trackers, relays and mobile_push_proxies keep the array's context, so their
    // "addr" goes to the matching list. A map inside known_hosts or dir_whitelist fails below.
    if (top.context & (kTrackers | kRelays | kPushProxies)) {
      stack_.push_back(Frame{top.context, key, kMapFrame});
      return;
    }
  }
  Fail(string_fmt("Invalid type of '%s'. Must not be map", key.c_str()));
}

void SyncConfigParser::on_end_map() {
  if (stack_.empty() || stack_.back().kind != kMapFrame) return Fail("Unexpected end of map");
  Frame& top = stack_.back();
  if (top.context == kGlobal) {
    // The global map must be the only frame still open. Closing it sets complete_, which LoadText
    // requires once the input ends.
    if (stack_.size() != 1) return Fail("Unexpected end of config");
    stack_.pop_back();
    complete_ = true;
    return;
  }
  if (top.context == kFolder) {
    // A folder that lacks dir or secret is logged and dropped, not treated as an error. folder_ is
    // cleared either way.
    if (!folder_.dir.empty() && !folder_.secret.empty()) {
      config_->shared_folders.push_back(folder_);
    } else {
      log_info(0x8000, "Shared folder in config must have secret and path!");
    }
    folder_ = ConfigSharedFolder();
  }
  stack_.pop_back();
}

void SyncConfigParser::on_start_array() {
  if (stack_.empty()) return Fail("Unexpected begin of array. Must be inside { }");
  Frame& top = stack_.back();
  const qstring key = top.key;
  if (top.kind == kKeyFrame && !top.deprecated) {
    uint32_t context = 0;
    if (key == "known_hosts") context = kHosts;
    if (key == "dir_whitelist") context = kWhitelist;
    if (key == "trackers") context = kTrackers;
    if (key == "relays") context = kRelays;
    if (key == "mobile_push_proxies") context = kPushProxies;
    // shared_folders keeps the global context, which on_start_map relies on. has_shared_folders
    // records that the file named the array, even if it is empty.
    if (key == "shared_folders") {
      context = top.context;
      config_->has_shared_folders = true;
    }
    // Any other key, including a tunable setting or a map key, can't take an array and fails
    // below.
    if (context) {
      top.context = context;
      top.kind = kArrayFrame;
      return;
    }
  }
  Fail(string_fmt("Invalid type of '%s'. Must not be array", key.c_str()));
}

void SyncConfigParser::on_end_array() {
  if (stack_.empty() || stack_.back().kind != kArrayFrame) return Fail("Unexpected end of array");
  stack_.pop_back();
}

void SyncConfigParser::OnScalar(const Scalar& v) {
  if (stack_.empty()) return Fail(string_fmt("Invalid key '%s'", v.text.c_str()));
  Frame& top = stack_.back();
  // A known_hosts element goes to the folder being read, because that array lies inside a shared
  // folder's map. A whitelist element goes to the config. An integer 5 is stored as "5".
  if (top.kind == kArrayFrame && (top.context == kHosts || top.context == kWhitelist)) {
    // Elements of these two arrays are texts whatever their JSON type.
    if (top.context == kHosts)
      folder_.known_hosts.push_back(v.text);
    else
      config_->dir_whitelist.push_back(v.text);
    return;
  }
  // A scalar directly inside a map, or inside any other array, is an error. A scalar in "trackers"
  // gives "Invalid key type: 'trackers' must be array", because the array frame keeps its key.
  if (top.kind != kKeyFrame) {
    JsonKind expected;
    if (KeyKind(top.key.c_str(), &expected) && expected != v.kind)
      return Fail(string_fmt("Invalid key type: '%s' must be %s", top.key.c_str(), kind_name(expected)));
    return Fail(string_fmt("Invalid key '%s'", top.key.c_str()));
  }
  // The frame is copied before pop_back, which destroys the element that top refers to.
  const Frame frame = top;
  stack_.pop_back();
  if (frame.deprecated) return;
  JsonKind expected;
  if (!KeyKind(frame.key.c_str(), &expected)) return Fail(string_fmt("Invalid key '%s'", frame.key.c_str()));
  if (expected != v.kind)
    return Fail(string_fmt("Invalid key type: '%s' must be %s", frame.key.c_str(), kind_name(expected)));
  // Ranges are checked before anything is stored, so an out-of-range value fails with the value
  // named in the message and sets nothing.
  if (v.kind == kInteger && !in_range(frame.key.c_str(), v.integer)) return InvalidValue(v, frame.key);
  bool stored = false;
  switch (frame.context) {
    case kGlobal: stored = StoreGlobal(frame.key, v); break;
    case kWebui: stored = StoreWebui(frame.key, v); break;
    case kFolder: stored = StoreFolder(frame.key, v); break;
    case kManagement: stored = StoreManagement(frame.key, v); break;
    case kTrackers: stored = StoreAddress(config_->trackers, frame.key, v); break;
    case kRelays: stored = StoreAddress(config_->relays, frame.key, v); break;
    case kPushProxies: stored = StoreAddress(config_->mobile_push_proxies, frame.key, v); break;
    default: break;
  }
  // This catches keys that passed the section check but have no store for that frame's context.
  // For example, "addr" written directly in the folder_config map reaches the default case and
  // fails as an invalid key.
  if (!stored) Fail(string_fmt("Invalid key '%s'", frame.key.c_str()));
}

bool SyncConfigParser::StoreGlobal(const qstring& key, const Scalar& v) {
  SyncConfig& c = *config_;
  // flag is 1 or 0 for the fields assigned from it; the other boolean fields take v.boolean
  // itself.
  const int8_t flag = v.boolean ? 1 : 0;
  if (key == "device_name")
    c.device_name = v.text;
  else if (key == "use_gui")
    c.use_gui = flag;
  else if (key == "enable_tracker")
    c.enable_tracker = v.boolean;
  else if (key == "agree_to_EULA")
    c.agree_to_eula = v.text;
  else if (key == "check_for_updates")
    c.check_for_updates = flag;
  else if (key == "vendor")
    c.vendor = v.text;
  else if (key == "display_new_version")
    c.display_new_version = flag;
  else if (key == "listening_port")
    c.listening_port = v.integer;
  else if (key == "storage_path") {
    // Empty would quietly mean the default folder: say so instead.
    if (v.text.empty()) Fail("Storage path specified in config file is empty.");
    c.storage_path = v.text;
  } else if (key == "pid_file")
    c.pid_file = v.text;
  else if (key == "upload_limit")
    c.upload_limit = v.integer;
  else if (key == "download_limit")
    c.download_limit = v.integer;
  else if (key == "use_upnp")
    c.use_upnp = flag;
  else if (key == "proxy_type")
    c.proxy_type = v.text;
  else if (key == "proxy_addr")
    c.proxy_addr = v.text;
  else if (key == "proxy_port")
    c.proxy_port = v.integer;
  else if (key == "proxy_auth")
    c.proxy_auth = v.boolean;
  else if (key == "proxy_username")
    c.proxy_username = v.text;
  else if (key == "proxy_password")
    c.proxy_password = v.text;
  else if (AdvancedSettings::Instance().Has(key.c_str())) {
    AdvancedSettings& a = AdvancedSettings::Instance();
    // KeyKind has already matched the JSON kind to the setting's type, so each branch calls the
    // setter for that type.
    bool ok = v.kind == kBoolean   ? a.SetBool(key.c_str(), v.boolean)
              : v.kind == kInteger ? a.SetInt(key.c_str(), v.integer)
                                   : a.SetString(key.c_str(), v.text.c_str());
    // A value the settings would refuse from any other source stops the load.
    if (!ok) InvalidValue(v, key);
  } else {
    return false;
  }
  return true;
}

namespace {

// A web-port address the listener can take: an IP address and a port
// ("127.0.0.1:8888", "[::1]:8888"; port 0 is any free one). Empty keeps
// the default.
bool is_listen_address(const qstring& text) {
  if (text.empty()) return true;
  bool ok = false;
  SockAddr::parse(text.c_str(), &ok);
  if (!ok) return false;
  // The parser reads an address without a port as port 0: one must be named.
  if (text[0] == '[') {
    size_t close = text.find("]:");
    return close != qstring::npos && close + 2 < text.size();
  }
  size_t colon = text.find(':');
  return colon != qstring::npos && colon + 1 < text.size() && text.find(':', colon + 1) == qstring::npos;
}

}  // namespace

bool SyncConfigParser::StoreWebui(const qstring& key, const Scalar& v) {
  SyncConfig& c = *config_;
  if (key == "listen") {
    if (!is_listen_address(v.text)) InvalidValue(v, key);
    c.listen = v.text;
  } else if (key == "login") {
    // A browser's log-in ends the name at its first colon: such a name
    // could never log in.
    if (v.text.find(':') != qstring::npos)
      Fail(string_fmt("Invalid value '%s' for key '%s': a log-in name may not hold a colon", v.text.c_str(),
                      key.c_str()));
    c.login = v.text;
    // login_given and password_given record that the key appeared, even when its value is empty.
    c.login_given = true;
  } else if (key == "password") {
    c.password = v.text;
    c.password_given = true;
  } else if (key == "password_hash")
    c.password_hash = v.text;
  else if (key == "allow_empty_password") {
    c.allow_empty_password = v.boolean;
    ConfigGlobals& g = globals();
    // The value is also kept in the shared globals, under their lock, for AllowEmptyPassword().
    std::lock_guard<std::mutex> lock(g.mutex);
    g.allow_empty_password = v.boolean;
  } else if (key == "ssl_certificate")
    c.ssl_certificate = v.text;
  else if (key == "ssl_private_key")
    c.ssl_private_key = v.text;
  else if (key == "force_https")
    c.force_https = v.boolean;
  else if (key == "directory_root")
    c.directory_root = v.text;
  else if (key == "directory_root_policy") {
    // Only "all" (0) and "belowroot" (1) are known; any other text fails the load.
    if (v.text == "all")
      c.directory_root_policy = 0;
    else if (v.text == "belowroot")
      c.directory_root_policy = 1;
    else
      InvalidValue(v, key);
  } else if (key == "context") {
    c.context = v.text;
    ConfigGlobals& g = globals();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.context = v.text;
  } else {
    return false;
  }
  return true;
}

bool SyncConfigParser::StoreFolder(const qstring& key, const Scalar& v) {
  if (key == "secret")
    folder_.secret = v.text;
  else if (key == "dir")
    folder_.dir = v.text;
  else if (key == "use_relay_server")
    folder_.use_relay_server = v.boolean;
  else if (key == "use_tracker")
    folder_.use_tracker = v.boolean;
  else if (key == "search_lan")
    folder_.search_lan = v.boolean;
  else if (key == "overwrite_changes")
    folder_.overwrite_changes = v.boolean;
  else if (key == "use_sync_trash")
    folder_.use_sync_trash = v.boolean;
  else
    return false;
  return true;
}

bool SyncConfigParser::StoreManagement(const qstring& key, const Scalar& v) {
  SyncConfig& c = *config_;
  if (key == "host")
    c.management_host = v.text;
  else if (key == "bootstrap_token")
    c.bootstrap_token = v.text;
  else if (key == "disable_cert_check")
    c.disable_cert_check = v.boolean;
  else if (key == "cert_authority_fingerprint") {
    Vector<uint8_t> bytes;
    // The text must have an even number of hex digits, two per byte, so 64 digits give 32 bytes.
    // hex_to_bytes writes into space appended to bytes beforehand.
    if (v.text.size() % 2 != 0 || !hex_to_bytes(bytes.append_uninit(static_cast<int64_t>(v.text.size() / 2)),
                                                v.text.c_str(), v.text.size(), true)) {
      InvalidValue(v, key);
    } else {
      c.cert_authority_fingerprint = bytes;
    }
  } else {
    return false;
  }
  return true;
}

bool SyncConfigParser::StoreAddress(std::vector<SockAddr>& list, const qstring& key, const Scalar& v) {
  // Any key other than "addr" in these maps returns false and fails as an invalid key. An address
  // that can't be parsed fails with its value, but still counts as stored.
  if (key != "addr") return false;
  bool ok = false;
  SockAddr a = SockAddr::parse(v.text.c_str(), &ok);
  if (ok)
    list.push_back(a);
  else
    InvalidValue(v, key);
  return true;
}

// ---------------------------------------------------------------------------

SyncConfig::SyncConfig() = default;

qstring SyncConfig::ConfigFilePath() {
  ConfigGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.path;
}

qstring SyncConfig::WebContext() {
  ConfigGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.context;
}

bool SyncConfig::AllowEmptyPassword() {
  ConfigGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.allow_empty_password;
}

namespace {

void set_config_path(const char* path) {
  ConfigGlobals& g = globals();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.path = path;
}

}  // namespace

bool SyncConfig::Load(const char* path) {
  // The path is recorded before anything is read, so ConfigFilePath names the file even when
  // loading fails. LoadDefault clears it again on a failure.
  set_config_path(path);
  error_.clear();
  // Without waiting for a writer: a pipe under the name would hold the start
  // (and the pid lock) forever. Only a regular file is read.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = string_fmt("Error while opening config file %s", path);
    return false;
  }
  struct stat st;
  // fstat on the open descriptor checks the very file that was opened, not whatever the name
  // points to later.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_fd(&fd);
    error_ = string_fmt("Error while opening config file %s: not a regular file", path);
    return false;
  }
  int64_t size = get_fd_size(fd);
  // An empty file is a valid, empty configuration: nothing is parsed and the defaults stay. A
  // negative size is reported as a read error below.
  if (size == 0) {
    close_fd(&fd);
    loaded_from_file_ = true;
    return true;
  }
  CharBuffer text;
  bool read_ok = size > 0;
  if (read_ok) {
    char* p = text.append_uninit(size);
    read_ok = read_at(fd, p, static_cast<size_t>(size), 0) == 0;
  }
  close_fd(&fd);
  if (!read_ok) {
    error_ = string_fmt("Error while reading config file %s", path);
    return false;
  }
  if (!LoadText(text.begin(), static_cast<size_t>(text.size()))) return false;
  loaded_from_file_ = true;
  return true;
}

bool SyncConfig::LoadText(const char* text, size_t length) {
  // Values still pending from an earlier load are dropped so they can't mix with this file's
  // values.
  AdvancedSettings::Instance().ClearPending();
  SyncConfigParser parser(this);
  // This call feeds the whole text. The second call, with null, ends the input so that an unclosed
  // map is caught. A message set by Fail takes precedence over the parser's own error text with
  // its line and column.
  int status = parser.parse(text, static_cast<int64_t>(length));
  qstring message = parser.message();
  if (message.empty() && status != JsonParser::kOk)
    message = string_fmt("%s (line %lld, column %lld)", parser.error_text().c_str(), parser.error_line(),
                         parser.error_column());
  if (message.empty()) {
    status = parser.parse(nullptr);
    // If ending the input causes a Fail, the parser reports itself cancelled and that message is
    // used.
    if (status == JsonParser::kCancelled) message = parser.message();
    if (message.empty() && (status != JsonParser::kOk || !parser.complete()))
      message = "Unexpected end of config file (are you missing '}') ?";
  }
  if (!message.empty()) {
    error_ = string_fmt("Error while parsing config file: %s", message.c_str());
    return false;
  }
  // The storage and directory-root paths are checked only after the whole file has parsed, and
  // each must name an existing folder.
  if (!storage_path.empty() && !SetStoragePath(storage_path.c_str())) {
    error_ = "Storage path specified in config file does not exist.";
    return false;
  }
  if (!directory_root.empty()) {
    // adopt takes ownership of the string get_full_path returns. An empty result counts as a path
    // that does not exist.
    qstring real = qstring::adopt(get_full_path(directory_root.c_str()));
    if (real.empty() || !is_directory(real.c_str())) {
      error_ = "Directory root path specified in config file does not exist.";
      return false;
    }
  }
  return true;
}

bool SyncConfig::SetStoragePath(const char* path) {
  // A storage path that is already set wins: the call returns true without looking at path at all.
  if (!GetStoragePath().empty()) return true;
  if (!path || !*path) return false;
  qstring real = qstring::adopt(get_full_path(path));
  if (real.empty() || !is_directory(real.c_str())) return false;
  // A trailing slash is added, so "/var/sync" is stored as "/var/sync/".
  if (real.back() != '/') real += "/";
  ::SetStoragePath(real.c_str());
  return true;
}

bool SyncConfig::LoadDefault() {
  error_.clear();
  const char* data_home = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  // Without either there is no default folder and so no default file; a
  // folder given some other way may still follow.
  if (!(data_home && data_home[0] == '/') && !(home && *home)) return true;
  qstring folder;
  if (!DefaultStoragePath(&folder)) {
    error_ = "Can't create the default storage folder";
    return false;
  }
  qstring path = path_join(folder, qstring("sync.conf"));
  // A missing sync.conf is not an error; the defaults then apply.
  if (!is_regular_file(path.c_str())) return true;
  if (Load(path.c_str())) return true;
  // The recorded path is cleared so that ConfigFilePath does not name a file that failed to load.
  set_config_path("");
  return false;
}
