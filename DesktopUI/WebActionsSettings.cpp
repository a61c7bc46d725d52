// The dispatcher's settings actions: the preferences, the proxy, the advanced
// settings and the interface's own stored data. A change is checked whole
// before any of it is stored, and the network settings follow it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "DesktopUI/WebActions.h"
#include "core/AdvancedSettingsRequests.h"
#include "core/NetworkSettings.h"
#include "core/SettingsTransaction.h"
#include "core/SyncManager.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/MasterFolderController.h"
#include "platform/AutoStart.h"
#include "runtime/CheckForUpdateSetting.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"

namespace {

// The one sync manager that the settings actions read and change.
SyncManager& Manager() { return *SyncManager::Instance(); }

// Fails the call with a message that names the parameter: for "dlrate" the message is "'dlrate'
// value is invalid". It answers whatever code Fail answers.
uint16_t InvalidValue(ActionCall& call, const char* param) {
  return call.Fail(string_fmt("'%s' value is invalid", param).c_str());
}

// Answers the current preferences as one dictionary, read from g_settings, the sync manager and
// the update and autostart helpers. It always answers 200.
uint16_t GetSettings(ActionCall& call) {
  SyncManager& manager = Manager();
  BencEntity value;
  value.init_dict();
  value.set_string_utf8("devicename", manager.GetDeviceName().c_str());
  value.set_int("listeningport", g_settings.bind_port);
  value.set_bool("portmapping", g_settings.upnp);
  value.set_int("dlrate", g_settings.max_dl_rate);
  value.set_int("ulrate", g_settings.max_ul_rate);
  value.set_bool("check_update", IsCheckForUpdateEnabled());
  value.set_bool("silent_update", g_settings.silent_auto_updates);
  value.set_bool("autostart", IsAutoStartEnabled());
  value.set_bool("show_notifications", g_settings.notify_complete);
  value.set_bool("display_new_version", g_settings.display_new_version);
  value.set_bool("show_copy_key", g_settings.show_copy_key);
  value.set_bool("debug_logging", manager.IsDebugLogging());
  value.set_int("defaultsynclevel", manager.GetMasterFolderController().GetDefaultSyncLevel());
  call.SetValue(value);
  return 200;
}

// Boolean parameters kept in a settings row of the same meaning.
struct BoolRow {
  const char* param;
  const char* row;
};
// SetSettings stores each boolean under its row name as the text "true" or "false".
const BoolRow kBoolRows[] = {
    {"portmapping", "upnp"},
    {"silent_update", "silent_auto_updates"},
    {"display_new_version", "display_new_version"},
    {"show_notifications", "notify_complete"},
    {"show_copy_key", "show_copy_key"},
};

// A rate: a number from 0 up to what the 32-bit row holds.
bool ReadRate(const char* text, int64_t* out) { return ParseDecimalParam(text, out) && *out >= 0 && *out <= INT32_MAX; }

// Every parameter is checked before anything is stored: a page that sends
// one bad value changes nothing and is told which value it was.
uint16_t SetSettings(ActionCall& call) {
  std::unique_ptr<SettingsTransaction> rows = SettingsTransaction::Create(SettingsTransaction::kTransactional, false);
  if (!rows) return call.Fail("settings can't be changed");
  // Which parameter each row of the transaction came from.
  const char* row_param[16] = {};
  // The slot is indexed by the record count before Add, so row_param[i] names the parameter of
  // records()[i] as long as each Add appends one record. At most eight rows are added (one port,
  // two rates, five booleans), so sixteen slots are enough.
  auto add_row = [&](const char* param, const char* row, const char* text) {
    row_param[rows->records().size()] = param;
    rows->Add(row, text);
  };

  const char* device_name = call.Param("devicename");
  bool port_zero = false;
  // A port of 0 does not go through the transaction. It is stored directly after the commit, and
  // only once every check has passed. Any other port is left to the transaction's check.
  if (const char* text = call.Param("listeningport")) {
    int64_t port = 0;
    if (!ParseDecimalParam(text, &port)) return InvalidValue(call, "listeningport");
    if (port == 0)
      port_zero = true;
    else
      add_row("listeningport", "bind_port", string_fmt("%lld", static_cast<long long>(port)).c_str());
  }
  // The first letter picks the row: "dlrate" goes to max_dl_rate and "ulrate" to max_ul_rate. A
  // text such as "4294967296" fails ReadRate because it is above INT32_MAX.
  for (const char* param : {"dlrate", "ulrate"}) {
    const char* text = call.Param(param);
    if (!text) continue;
    int64_t rate = 0;
    if (!ReadRate(text, &rate)) return InvalidValue(call, param);
    add_row(param, param[0] == 'd' ? "max_dl_rate" : "max_ul_rate",
            string_fmt("%lld", static_cast<long long>(rate)).c_str());
  }
  // Booleans are never refused. Any text is reduced to "true" or "false" by ParseBoolParam.
  for (const BoolRow& b : kBoolRows)
    if (const char* text = call.Param(b.param)) add_row(b.param, b.row, ParseBoolParam(text) ? "true" : "false");
  // These three are neither checked nor stored here. They are applied after the commit through
  // their own setters.
  const char* check_update = call.Param("check_update");
  const char* autostart = call.Param("autostart");
  const char* debug_logging = call.Param("debug_logging");
  // A level of -1 means that no level was sent. It stays -1 unless the text parses within 0 to 2.
  int64_t level = -1;
  if (const char* text = call.Param("defaultsynclevel")) {
    // The levels SetDefaultSyncLevel takes.
    if (!ParseDecimalParam(text, &level) || level < 0 || level > 2) return InvalidValue(call, "defaultsynclevel");
  }
  // When the transaction cannot be committed, the answer names the first record the check did not
  // find acceptable. If every record looks acceptable, the answer is the generic failure. Nothing
  // has been stored in either case.
  if (rows->Check(nullptr) != SettingsTransaction::kCommittable) {
    for (size_t i = 0; i < rows->records().size(); i++)
      if (rows->records()[i]->result != kRecordAcceptable) return InvalidValue(call, row_param[i]);
    return call.Fail("settings can't be changed");
  }

  // Stores run only after every check has passed: the device name, the committed rows, the zero
  // port, then the separate setters.
  SyncManager& manager = Manager();
  if (device_name) manager.SetDeviceName(device_name);
  rows->Commit();
  if (port_zero) Settings::SetFromNumber(Settings::FindByName("bind_port"), 0);
  if (check_update) SetCheckForUpdateEnabled(ParseBoolParam(check_update));
  // A failed autostart change is only logged. The call still answers 200.
  if (autostart && !SetAutoStartEnabled(ParseBoolParam(autostart)))
    log_write("Settings: the start at log-in could not be changed");
  // The UI-listener registry follows "notify_complete" on its next tick.
  if (debug_logging) manager.SetDebugLogging(ParseBoolParam(debug_logging));
  if (level >= 0) manager.GetMasterFolderController().SetDefaultSyncLevel(static_cast<int32_t>(level));
  // The network settings are applied again once every change is stored.
  ApplyNetworkSettings(false, true);
  return 200;
}

// The proxy password is never answered: pages learn only whether one is
// kept, and send a new one to change it.
uint16_t ProxySettingsAction(ActionCall& call) {
  // Reads the proxy under the network lock, so that the fields answered belong to one state. Null
  // strings are answered as empty.
  BencEntity value;
  value.init_dict();
  {
    NetworkLock lock;
    const ProxySettings& p = g_proxy_settings;
    value.set_int("type", p.type);
    value.set_string_utf8("addr", p.proxy ? p.proxy : "");
    value.set_int("port", p.port);
    value.set_bool("need_auth", p.auth);
    value.set_string_utf8("username", p.username ? p.username : "");
    value.set_bool("has_password", p.password && *p.password);
    value.set_bool("proxy_resolve_hostnames", p.resolve);
  }
  call.SetValue(value);
  return 200;
}

// A proxy kind or port out of range is refused before anything is stored:
// a page told that it saved would show a proxy that is not the one in use.
// An empty text names nothing.
uint16_t SetProxySettings(ActionCall& call) {
  // A missing or empty text is treated as not sent. For example, "port=70000" is refused as "port"
  // before anything is stored, even a valid type.
  int64_t type = -1, port = 0;
  const char* type_text = call.Param("type");
  const char* port_text = call.Param("port");
  const bool has_type = type_text && *type_text;
  const bool has_port = port_text && *port_text;
  if (has_type && (!ParseDecimalParam(type_text, &type) || type < 0 || type > 4)) return InvalidValue(call, "type");
  if (has_port && (!ParseDecimalParam(port_text, &port) || port < 1 || port > 65535)) return InvalidValue(call, "port");
  {
    // The lock is held across every store, so the network side never sees only part of the change.
    NetworkLock lock;
    if (has_type) Settings::SetFromNumber(Settings::FindByName("proxy.type"), type);
    if (has_port) Settings::SetFromNumber(Settings::FindByName("proxy.port"), port);
    const struct {
      const char* param;
      const char* row;
      bool boolean;
    } kTexts[] = {
        {"addr", "proxy.proxy", false},
        {"need_auth", "proxy.auth", true},
        {"username", "proxy.username", false},
        {"password", "proxy.password", false},
        {"proxy_resolve_hostnames", "proxy.resolve", true},
    };
    // Only a missing parameter is skipped. An empty text for a text row, such as "addr=", is
    // stored as it is. Boolean rows are stored as 1 or 0.
    for (const auto& t : kTexts) {
      const char* text = call.Param(t.param);
      if (!text) continue;
      SettingId id = Settings::FindByName(t.row);
      if (t.boolean)
        Settings::SetFromNumber(id, ParseBoolParam(text) ? 1 : 0);
      else
        Settings::SetFromText(id, text);
    }
  }
  ApplyNetworkSettings(false, true);
  return 200;
}

// With no name, it answers the whole list of advanced settings. With a name, it answers the first
// entry found, or an empty string when no entry matches.
uint16_t AdvancedSettings(ActionCall& call) {
  const char* name = call.Param("name");
  BencEntity list;
  list.init_list();
  AdvancedSettingsToList(name, list);
  if (!name) {
    call.SetValue(list);
  } else if (list.list_size() > 0) {
    call.SetValue(*list.list_at(0));
  } else {
    call.reply.erase("value");
    call.reply.set_string_utf8("value", "");
  }
  return 200;
}

uint16_t SetAdvancedSettings(ActionCall& call) {
  // A call with no parameter dictionary changes nothing and still answers 200.
  if (!call.params || !call.params->is_dict()) return 200;
  // Boolean rows read their parameter as every boolean parameter is read.
  BencEntity values;
  values.init_dict();
  BencEntity list;
  list.init_list();
  AdvancedSettingsToList(nullptr, list);
  // Only the names of known advanced settings are read, so any other parameter is ignored. Boolean
  // settings are reduced to "true" or "false" first.
  for (int64_t i = 0; i < list.list_size(); i++) {
    BencEntity* entry = list.list_at(i);
    const qstring name = entry->get_string("name");
    const char* text = call.Param(name.c_str());
    if (!text) continue;
    if (entry->get_string("type") == "boolean") text = ParseBoolParam(text) ? "true" : "false";
    values.set_string_utf8(name.c_str(), text);
  }
  BencEntity answer;
  switch (ChangeAdvancedSettings(values, answer)) {
    // When none of the known settings was sent, nothing changes and the network settings are not
    // applied again.
    case AdvancedChange::kNoneNamed: return 200;
    case AdvancedChange::kRefused:
      // The answer names the first sent setting whose verdict is not "acceptable". If there is
      // none, it gives the generic failure.
      for (int64_t i = 0; i < list.list_size(); i++) {
        const qstring name = list.list_at(i)->get_string("name");
        if (values.find(name.c_str()) && answer.get_string(name.c_str()) != "acceptable")
          return InvalidValue(call, name.c_str());
      }
      return call.Fail("settings can't be changed");
    case AdvancedChange::kStored: break;
  }
  ApplyNetworkSettings(false, true);
  return 200;
}

// The interface's own stored text is answered unchanged.
uint16_t LocalStorage(ActionCall& call) {
  call.reply.set_string_utf8("value", g_settings.webui_local_storage.c_str());
  return 200;
}

uint16_t SetLocalStorage(ActionCall& call) {
  const char* text = call.Param("value");
  // An empty or missing value is refused, so this call cannot clear the stored text.
  if (!text || !*text) return call.Fail("'value' parameter is required");
  Settings::SetFromText(Settings::FindByName("webui_local_storage"), text);
  ApplyNetworkSettings(false, true);
  return 200;
}

// The action names and their handlers, handed out by SettingsActions.
const ActionRow kRows[] = {
    {"settings", GetSettings},
    {"setsettings", SetSettings},
    {"proxysettings", ProxySettingsAction},
    {"setproxysettings", SetProxySettings},
    {"advancedsettings", AdvancedSettings},
    {"setadvancedsettings", SetAdvancedSettings},
    {"localstorage", LocalStorage},
    {"setlocalstorage", SetLocalStorage},
};

}  // namespace

std::span<const ActionRow> SettingsActions() { return kRows; }
