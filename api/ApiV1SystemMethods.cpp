// The version-1 preference and system methods: the named preferences and
// every advanced setting, platform, version, rates, activity, shutdown, the
// debug options, and the event notifications.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/MarketingEventNotification.h"
#include "api/ApiShutdown.h"
#include "api/ApiV1Handlers.h"
#include "api/SyncApi.h"
#include "core/LanguageFiles.h"
#include "core/NetworkSettings.h"
#include "core/SyncManager.h"
#include "foundation/BencJson.h"
#include "foundation/DebugOptions.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/OSInfo.h"
#include "runtime/CoreLock.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"
#include "transfer/TorrentSession.h"

namespace apiv1 {
namespace {

// Log category that log_info takes for the API's own messages here: the notice written before the
// simulated crash.
constexpr uint32_t kLogApi = 0x400;
// Log category for every line about a setting that is refused or changed, in SetChecked and in
// set_prefs.
constexpr uint32_t kLogSettings = 0x8000;
constexpr int kVersion[4] = {2, 3, 7, 451};

// The numeric named preferences and their settings.
struct NamedPref {
  // The member name in the request and the reply.
  const char* key;
  // The setting's name as Settings::FindByName looks it up.
  const char* setting;
};
// The keys that set_prefs handles by name. "lang" goes through LanguageText and reloads the
// language; every other key must be a whole 32-bit number.
constexpr NamedPref kNumericPrefs[] = {
    {"listening_port", "bind_port"}, {"use_upnp", "upnp"}, {"download_limit", "max_dl_rate"},
    {"upload_limit", "max_ul_rate"}, {"lang", "language"},
};

// Settings::GetText hands back a heap buffer that is freed here. A null result becomes an empty
// text.
qstring SettingText(SettingId id) {
  char* text = Settings::GetText(id, false, true);
  qstring out = text ? text : "";
  free(text);
  return out;
}

// An unknown name gives 0 and a bool setting gives 0 or 1. Any other setting gives the leading
// decimal number of its text, so text that is not a number gives 0.
int64_t SettingNumber(const char* name) {
  SettingId id = Settings::FindByName(name);
  if (id == kNoSetting) return 0;
  if (Settings::GetType(id) == kSettingBool) return Settings::GetBool(id);
  return strtoll(SettingText(id).c_str(), nullptr, 10);
}

// Stores a text into a setting the way every outside change goes: through
// its validator, with the change-log line; a refused value is logged and
// leaves the setting as it was.
bool SetChecked(SettingId id, const char* text) {
  qstring key = Settings::GetKeyName(id);
  // Validation runs before anything is written, so a refused value changes nothing and leaves only
  // the log line.
  int check = Settings::ValidateValue(id, text, false);
  if (check != kSettingOk) {
    log_info(kLogSettings, "Settings: refused value for \"%S\" (%d)", key.c_str(), check);
    return false;
  }
  // The value is read back as text before and after the write, so the log shows what the setting
  // really became. A write that leaves it equal logs nothing and still returns true.
  qstring before = SettingText(id);
  Settings::SetFromText(id, Settings::ParseBool(id, text).c_str());
  qstring after = SettingText(id);
  if (before != after) {
    // For a secret setting only its name is logged, never its old or new value.
    if (Settings::IsSecret(id))
      log_info(kLogSettings, "Settings: changed \"%S\"", key.c_str());
    else
      log_info(kLogSettings, "Settings: changed \"%S\" from \"%s\" to \"%s\"", key.c_str(), before.c_str(),
               after.c_str());
  }
  // True means accepted, even when the value did not change, so set_prefs still counts it as a
  // change, re-applies the network settings and saves.
  return true;
}

// The reply of both get_prefs and set_prefs. "device_name" is "" when there is no SyncManager.
BencEntity Preferences() {
  BencEntity r;
  r.init_dict();
  SyncManager* manager = SyncManager::ExistingInstance();
  r.set_string_utf8("device_name", manager ? manager->GetDeviceName().c_str() : "");
  for (const NamedPref& p : kNumericPrefs) r.set_int64(p.key, SettingNumber(p.setting));
  // Zero-filled, with its size passed along, so that "lang_iso" holds a terminated code of at most
  // 7 characters.
  char code[8] = {};
  LanguageIntToCode(code, sizeof code, static_cast<int32_t>(SettingNumber("language")));
  r.set_string_utf8("lang_iso", code);
  Vector<SettingId> advanced;
  // Each setting the flag mask selects is listed under its own key name: a bool as 0 or 1, a
  // secret as "", any other as its text.
  Settings::CollectByFlags(advanced, 0x80);
  for (SettingId id : advanced) {
    qstring key = Settings::GetKeyName(id);
    if (Settings::GetType(id) == kSettingBool) {
      r.set_int(key.c_str(), Settings::GetBool(id));
    } else if (Settings::IsSecret(id)) {
      // A secret's value never leaves the process.
      r.set_string_utf8(key.c_str(), "");
    } else {
      r.set_string_utf8(key.c_str(), SettingText(id).c_str());
    }
  }
  return r;
}

// The text a "lang" value stands for: a number as it is, a code packed.
qstring LanguageText(const qstring& value) {
  // An empty "lang" stands for language 0.
  if (value.empty()) return "0";
  // Text that starts with a digit or '-' is taken as a number. If StrictInt32 refuses it, for
  // example "12x", the result is "0". Any other text is packed by LanguageCodeToInt.
  if ((value[0] >= '0' && value[0] <= '9') || value[0] == '-') {
    int32_t number = 0;
    return string_fmt("%d", StrictInt32(value.c_str(), &number) ? number : 0);
  }
  return string_fmt("%d", LanguageCodeToInt(value.c_str()));
}

// The parsed document of a JSON text, or null when it does not parse.
BencEntity* ParseJson(BencJson& parser) {
  // The parser's result is a list whose first item is the document. The returned pointer lives
  // inside the parser and is valid only while that parser exists.
  if (parser.last_status() != JsonParser::kOk || parser.result().list_size() < 1) return nullptr;
  return parser.result().list_at(0);
}

// Runs on a detached thread, so the method's reply is already written when abort ends the process
// one second later.
void CrashThread() {
  log_info(kLogApi, "API: will crash in 1 second");
  usleep(1000 * 1000);
  abort();
}

}  // namespace

int get_prefs(BencEntity&, qstring& reply) { return Reply(Preferences(), reply); }

int set_prefs(BencEntity& params, qstring& reply) {
  SyncManager* manager = SyncManager::ExistingInstance();
  // The device name changes only when a SyncManager exists; otherwise it is ignored. It never
  // counts as a change for the save below.
  if (Has(params, "device_name") && manager) manager->SetDeviceName(Text(params, "device_name").c_str());
  bool changed = false;
  // Keys that are absent from the request, or whose setting does not exist, are skipped.
  for (const NamedPref& p : kNumericPrefs) {
    if (!Has(params, p.key)) continue;
    SettingId id = Settings::FindByName(p.setting);
    if (id == kNoSetting) continue;
    qstring text = Text(params, p.key);
    // A "lang" equal to the current language is skipped. Otherwise, once it is stored, the
    // language is loaded from the setting as read back, not from the request text.
    if (strcmp(p.key, "lang") == 0) {
      text = LanguageText(text);
      if (atoi(text.c_str()) == SettingNumber("language")) continue;
      if (SetChecked(id, text.c_str())) {
        LoadLanguage(static_cast<int32_t>(SettingNumber("language")));
        changed = true;
      }
      continue;
    }
    int32_t number = 0;
    // A value that is not a number is logged and skipped. The other keys are still processed, and
    // the reply is still the preferences.
    if (!StrictInt32(text.c_str(), &number)) {
      log_info(kLogSettings, "Settings: refused value for \"%S\" (not a number)", p.setting);
      continue;
    }
    // A bool setting stores only 0 or 1: "use_upnp" = "5" is stored as "1".
    if (Settings::GetType(id) == kSettingBool) number = number != 0 ? 1 : 0;
    changed |= SetChecked(id, string_fmt("%d", number).c_str());
  }
  Vector<SettingId> tunable;
  // Every setting this flag mask selects can also be set by its key name with raw text, which
  // SetChecked validates.
  Settings::CollectByFlags(tunable, 0xC0);
  for (SettingId id : tunable) {
    qstring key = Settings::GetKeyName(id);
    if (!Has(params, key.c_str())) continue;
    changed |= SetChecked(id, Text(params, key.c_str()).c_str());
  }
  // Only after at least one accepted write. The network settings are re-applied and, if settings
  // are loaded, saved; a failed save is only logged.
  if (changed) {
    ApplyNetworkSettings(false, true);
    if (Settings::IsLoaded() && !Settings::Save()) log_error("API: settings not saved");
  }
  // The reply shows the preferences after the writes, so a refused value appears with its old
  // value.
  return Reply(Preferences(), reply);
}

int get_os(BencEntity&, qstring& reply) {
  BencEntity r;
  r.init_dict();
  r.set_string_utf8("os", GetPlatformName());
  return Reply(r, reply);
}

int get_version(BencEntity&, qstring& reply) {
  BencEntity r;
  r.init_dict();
  r.set_string_utf8("version", string_fmt("%d.%d.%d.%d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]).c_str());
  return Reply(r, reply);
}

// Rates are summed over all folders as unsigned numbers, then cast to int64. With no SyncManager
// both are 0.
int get_speed(BencEntity&, qstring& reply) {
  uint64_t up = 0, down = 0;
  if (SyncManager* manager = SyncManager::ExistingInstance()) {
    for (SyncFolder* folder : manager->GetFolders()) {
      up += folder->GetStatistics().upload_speed;
      down += folder->GetStatistics().download_speed;
    }
  }
  BencEntity r;
  r.init_dict();
  r.set_int64("upload", static_cast<int64_t>(up));
  r.set_int64("download", static_cast<int64_t>(down));
  return Reply(r, reply);
}

int get_num_active_torrents(BencEntity&, qstring& reply) {
  TorrentSession* session = TorrentSession::Instance();
  BencEntity r;
  r.init_dict();
  // With no torrent session the count is 0.
  r.set_int64("num", session ? static_cast<int64_t>(session->torrents().size()) : 0);
  return Reply(r, reply);
}

int shutdown(BencEntity&, qstring& reply) {
  // The answer goes out before the process ends, as for version 2.
  ApiShutdown::Arm();
  // The reply is {"error": 0}.
  return ReplyError(0, reply);
}

int set_debug_options(BencEntity& params, qstring& reply) {
  // At least one of the three parameters is required, else 2. The masks are applied one after
  // another: a good "log_mask" is already stored when a bad "features_mask" returns 3.
  bool log_mask = Has(params, "log_mask"), features = Has(params, "features_mask"), flags = Has(params, "flags");
  if (!log_mask && !features && !flags) return 2;
  DebugOptions* options = DebugOptions::get();
  if (log_mask) {
    int32_t value = 0;
    if (!StrictInt32(Text(params, "log_mask").c_str(), &value)) return 3;
    // Without a DebugOptions instance the masks are still checked but not stored, and the reply is
    // still 0. A negative value such as "-1" is stored as 0xFFFFFFFF.
    if (options) options->set_log_mask(static_cast<uint32_t>(value));
  }
  if (features) {
    int32_t value = 0;
    if (!StrictInt32(Text(params, "features_mask").c_str(), &value)) return 3;
    if (options) options->set_features_mask(static_cast<uint32_t>(value));
  }
  // Without a DebugOptions instance "flags" is not looked at, not even to reject it.
  if (flags && options) {
    qstring text = Text(params, "flags");
    // Only text that starts with '{' is parsed as JSON; it must be a dict, or the method returns
    // 3.
    if (!text.empty() && text[0] == '{') {
      // The update server stays a setting of the debug file alone: a web
      // client must not point the update check at a server of its choice.
      BencJson parser(text.c_str(), static_cast<int64_t>(text.size()));
      BencEntity* parsed = ParseJson(parser);
      if (!parsed || !parsed->is_dict()) return 3;
      // Erasing and then inserting the current server means any "update_server" the client sent is
      // replaced. The key is present even when the client left it out.
      parsed->erase("update_server");
      BencEntity server;
      server.init_text(options->update_server().c_str());
      parsed->insert("update_server", server);
      text = parsed->to_json_string();
    }
    options->apply(text.c_str());
  }
  return ReplyError(0, reply);
}

int is_syncing(BencEntity&, qstring& reply) {
  SyncManager* manager = SyncManager::ExistingInstance();
  BencEntity r;
  r.init_dict();
  r.set_int("error", 0);
  BencEntity value;
  // A JSON bool, false when there is no SyncManager.
  value.set_json_bool(manager && manager->IsActive());
  r.insert("value", value);
  return Reply(r, reply);
}

int get_notifications(BencEntity&, qstring& reply) {
  BencEntity r;
  r.init_dict();
  SyncManager* manager = SyncManager::ExistingInstance();
  if (manager) {
    CoreLock lock;
    // The notifications are serialized under the core lock. Without a SyncManager the reply has an
    // empty "value" list.
    manager->GetEventNotifications().Serialize(r);
  } else {
    r.set_list("value");
  }
  return Reply(r, reply);
}

int delete_notification(BencEntity& params, qstring& reply) {
  // A missing "id" returns 2.
  if (!Has(params, "id")) return 2;
  if (SyncManager* manager = SyncManager::ExistingInstance()) {
    CoreLock lock;
    manager->GetEventNotifications().MarkNotificationUsed(Text(params, "id"));
  }
  // The method's one answer, whether a notification was marked or none had
  // the id: clients of this version read nothing from it.
  return ReplyError(1, reply);
}

int debug_create_marketing_notifications(BencEntity& params, qstring& reply) {
  // "json" is required (else 2) and must parse (else 3). Only the first item of a list is used.
  if (!Has(params, "json")) return 2;
  qstring text = Text(params, "json");
  BencJson parser(text.c_str(), static_cast<int64_t>(text.size()));
  const BencEntity* value = ParseJson(parser);
  if (!value) return 3;
  const BencEntity* first = value->is_list() && value->list_size() > 0 ? value->list_at(0) : nullptr;
  auto message = std::make_shared<MarketingEventNotification>();
  // A first item that is missing or not a dict, a notification the server data does not
  // initialize, or a missing SyncManager all give {"error": 1}.
  if (!first || !first->is_dict() || !message->InitFromServer(*first)) return ReplyError(1, reply);
  SyncManager* manager = SyncManager::ExistingInstance();
  if (!manager) return ReplyError(1, reply);
  CoreLock lock;
  // 0 when the notification was added, else 1.
  return ReplyError(manager->GetEventNotifications().AddNotification(message) ? 0 : 1, reply);
}

int simulate_unhandled_exception(BencEntity&, qstring& reply) {
  // The thread is detached, so the method returns at once and the reply is {"error": 0}.
  std::thread(CrashThread).detach();
  return ReplyError(0, reply);
}

}  // namespace apiv1
