// The device record, its main and proxy settings, and the default sync
// level of new folders.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "DesktopUI/SyncUIListenerController.h"
#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "core/ApplicationControl.h"
#include "core/FolderPlacement.h"
#include "core/LanguageFiles.h"
#include "core/NetworkSettings.h"
#include "core/SyncManager.h"
#include "foundation/DebugOptions.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "identity/MasterFolderController.h"
#include "platform/AutoStart.h"
#include "platform/ComputerName.h"
#include "platform/OSInfo.h"
#include "platform/SystemLanguage.h"
#include "platform/UserAccount.h"
#include "runtime/CheckForUpdateSetting.h"
#include "runtime/NetworkLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/PeerID.h"
#include "sync/SyncFolder.h"
#include "transfer/osfile.h"

namespace {

// Proxy types 0 to 4 by name.
const char* ProxyTypeName(int32_t type) {
  // Indexes by the type number when it lies in 0 to 4, so 2 gives "socks5"; -1 or 7 falls outside
  // the table and gives "unknown" rather than reading past it.
  static const char* const kNames[] = {"none", "socks4", "socks5", "https", "http"};
  return type >= 0 && type < 5 ? kNames[type] : "unknown";
}

// Compares the request method case-insensitively, so "put" and "PUT" both count; POST or any other
// method gives false, and the reads below are then called with false as their third argument.
bool IsPut(const ApiCall& call) { return strcasecmp(call.params.get_string("##METHOD").c_str(), "PUT") == 0; }

// Stores a value into a row by its key, the way the settings tables take it.
void SetNumber(const char* key, int64_t value) { Settings::SetFromNumber(Settings::FindByName(key), value); }
void SetText(const char* key, const qstring& value) { Settings::SetFromText(Settings::FindByName(key), value.c_str()); }

// Builds the settings record from the live globals and the sync manager, so after an update it
// shows the values just stored.
void SettingsToJson(BencEntity& data) {
  SyncManager* manager = SyncManager::Instance();
  data.set_string_utf8("devicename", manager->GetDeviceName().c_str());
  data.set_int("listeningport", g_settings.bind_port);
  data.set_bool("portmapping", g_settings.upnp);
  data.set_int("dlrate", g_settings.max_dl_rate);
  data.set_int("ulrate", g_settings.max_ul_rate);
  data.set_bool("check_update", IsCheckForUpdateEnabled());
  data.set_bool("autostart", IsAutoStartEnabled());
  data.set_bool("show_notifications", g_settings.notify_complete);
  data.set_bool("display_new_version", g_settings.display_new_version);
  data.set_bool("show_copy_key", g_settings.show_copy_key);
  data.set_bool("debug_logging", manager->IsDebugLogging());
  data.set_bool("debugmode", DebugLogging.load());
  data.set_string_utf8("defaultfolderpath", manager->GetDirectoryRoot(false).c_str());
  data.set_string_utf8("foldersstoragepath", manager->GetMasterFolderController().GetFoldersStoragePath().c_str());
}

// The stored password is never answered: the record says only whether one
// is kept.
void ProxyToJson(BencEntity& data) {
  // The lock is held while the shared proxy strings are read, since updateClientSettingsProxy
  // writes them under the same lock.
  NetworkLock lock;
  const ProxySettings& p = g_proxy_settings;
  data.set_int("type", p.type);
  data.set_string_utf8("typename", ProxyTypeName(p.type));
  // Address and user name may be null when never set; an empty string is answered then.
  data.set_string_utf8("addr", p.proxy ? p.proxy : "");
  data.set_int("port", p.port);
  data.set_bool("need_auth", p.auth);
  data.set_string_utf8("username", p.username ? p.username : "");
  data.set_string_utf8("password", "");
  data.set_bool("proxy_resolve_hostnames", p.resolve);
}

void SyncLevelToJson(BencEntity& data) {
  // The record carries both the number and the text MasterFolderController gives for it.
  int32_t level = SyncManager::Instance()->GetMasterFolderController().GetDefaultSyncLevel();
  data.set_int("synclevel", level);
  data.set_string_utf8("description", MasterFolderController::DescribeSyncLevel(level));
}

// The folders storage path: checked, created when needed, then stored. 0, or
// the status of the core error reported.
int ApplyStoragePath(ApiCall& call, const qstring& requested) {
  qstring path;
  int32_t code = ApplyFoldersStoragePath(*SyncManager::Instance(), requested, &path);
  return code ? call.CoreError(code, 400) : 0;
}

}  // namespace

int apiv2::getClient(ApiCall& call) {
  // A nonzero status from CheckParams ends the call with that status; the list names the
  // parameters the route accepts, here none.
  if (int status = call.CheckParams({})) return status;
  SyncManager* manager = SyncManager::Instance();
  BencEntity& data = call.Data();
  data.set_string_utf8("peerid", SyncManager::GetMyPeerId().ToBase32().c_str());
  // The buffer's size is passed along, so the code written into it is bounded by these eight
  // bytes.
  char code[8];
  LanguageIntToCode(code, sizeof code, g_settings.language);
  data.set_string_utf8("isolang", code);
  data.set_string_utf8("os", GetPlatformName());
  data.set_string_utf8("language", GetSystemLanguage().c_str());
  data.set_string_utf8("username", GetFullUserName().c_str());
  data.set_string_utf8("hostname", GetComputerName().c_str());
  // The transfer status is an array indexed by the rate constants; only the upload and download
  // rates are answered.
  const int64_t* rates = manager->GetTransferStatus();
  data.set_int64("upspeed", rates[kTransferUploadRate]);
  data.set_int64("downspeed", rates[kTransferDownloadRate]);
  // The newest-version fields appear only while the user has the new-version display turned on;
  // otherwise the record has no version, url or message.
  if (g_settings.display_new_version) {
    const NewestVersion newest = GetNewestVersion();
    data.set_int64("version", newest.version);
    data.set_string_utf8("url", newest.url.c_str());
    data.set_string_utf8("versionmessage", newest.message.c_str());
  }
  data.set_bool("paused", manager->IsPaused());
  return call.Success();
}

int apiv2::updateClient(ApiCall& call) {
  if (int status = call.CheckParams({"language", "paused"})) return status;
  const bool put = IsPut(call);
  bool paused = false;
  qstring language;
  // A field counts as given when its read returns 0, and only given fields change anything.
  const bool has_paused = call.ReadBool("paused", &paused, put) == 0;
  const bool has_language = call.ReadString("language", &language, put) == 0;
  // Every read runs before this check, so a bad value stops the call before any pause or language
  // change.
  if (call.status()) return call.status();
  // A number is the setting's own value, so it must be one the 32-bit
  // setting holds, and nothing but the number.
  int32_t language_value = 0;
  if (has_language) {
    // The first character picks the form: a digit or '-' means a number, anything else a language
    // code. For example "12" is the number 12, while "12a" leaves end on 'a' and is refused, and a
    // lone "-" leaves end on '-' and is refused too.
    const char first = language.empty() ? 0 : language[0];
    if (first == '-' || isdigit(static_cast<unsigned char>(first))) {
      char* end = nullptr;
      errno = 0;
      long long number = strtoll(language.c_str(), &end, 10);
      if (errno || *end || number < INT32_MIN || number > INT32_MAX) {
        call.InvalidValue("language");
        return call.status();
      }
      language_value = static_cast<int32_t>(number);
    } else {
      language_value = LanguageCodeToInt(language.c_str());
    }
  }
  SyncManager* manager = SyncManager::Instance();
  // Pausing or resuming applies to the whole manager, not to one folder.
  if (has_paused) {
    if (paused)
      manager->PauseAll();
    else
      manager->ResumeAll();
  }
  if (has_language) {
    // The language is stored before LoadLanguage is called with the stored value.
    g_settings.language = language_value;
    LoadLanguage(g_settings.language);
  }
  return call.Success();
}

int apiv2::getClientSettings(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  SettingsToJson(call.Data());
  return call.Success();
}

int apiv2::updateClientSettings(ApiCall& call) {
  // The list holds thirteen names; a parameter outside it is turned away by CheckParams before any
  // read.
  if (int status = call.CheckParams({"autostart", "check_update", "debugmode", "debug_logging", "devicename",
                                     "display_new_version", "dlrate", "foldersstoragepath", "listeningport",
                                     "portmapping", "show_copy_key", "show_notifications", "ulrate"}))
    return status;
  const bool put = IsPut(call);
  qstring devicename, storage;
  int64_t port = 0, dlrate = 0, ulrate = 0;
  bool portmapping = false, check_update = false, display_new_version = false, notifications = false, copy_key = false,
       debug_logging = false, debugmode = false;
  const bool has_name = call.ReadString("devicename", &devicename, put) == 0;
  const bool has_port = call.ReadInt64("listeningport", &port, put) == 0;
  // The listening port must lie in 1025 to 65000, so 80 or 65535 is refused; the error is recorded
  // and returned after the remaining reads.
  if (has_port && (port < 1025 || port > 65000)) call.InvalidValue("listeningport");
  // The rates are 32-bit settings: a larger value would be cut to a
  // negative limit (no transfer at all) or to 0 (none).
  const bool has_dl = call.ReadInt64("dlrate", &dlrate, put) == 0;
  if (has_dl && (dlrate < 0 || dlrate > INT32_MAX)) call.InvalidValue("dlrate");
  const bool has_ul = call.ReadInt64("ulrate", &ulrate, put) == 0;
  if (has_ul && (ulrate < 0 || ulrate > INT32_MAX)) call.InvalidValue("ulrate");
  const bool has_mapping = call.ReadBool("portmapping", &portmapping, put) == 0;
  const bool has_check = call.ReadBool("check_update", &check_update, put) == 0;
  const bool has_display = call.ReadBool("display_new_version", &display_new_version, put) == 0;
  const bool has_notify = call.ReadBool("show_notifications", &notifications, put) == 0;
  const bool has_copy = call.ReadBool("show_copy_key", &copy_key, put) == 0;
  const bool has_debug = call.ReadBool("debug_logging", &debug_logging, put) == 0;
  const bool has_storage = call.ReadString("foldersstoragepath", &storage, put) == 0;
  const bool has_mode = call.ReadBool("debugmode", &debugmode, put) == 0;
  // All fields are read and checked before anything is applied, so one bad value leaves every
  // setting unchanged.
  if (call.status()) return call.status();
  // The storage path is applied first; if the core refuses it, the call returns before any other
  // setting is touched.
  if (has_storage)
    if (int status = ApplyStoragePath(call, storage)) return status;

  SyncManager* manager = SyncManager::Instance();
  // DebugLogging is an atomic flag, stored directly rather than through the settings table.
  if (has_mode) DebugLogging.store(debugmode);
  if (has_name) manager->SetDeviceName(devicename.c_str());
  // Port and rates go through the settings table by key; their ranges were checked above, so the
  // number fits the setting.
  if (has_port) SetNumber("bind_port", port);
  if (has_dl) SetNumber("max_dl_rate", dlrate);
  if (has_ul) SetNumber("max_ul_rate", ulrate);
  if (has_mapping) g_settings.upnp = portmapping;
  if (has_check) SetCheckForUpdateEnabled(check_update);
  if (has_display) g_settings.display_new_version = display_new_version;
  if (has_notify) {
    g_settings.notify_complete = notifications;
    // The notification setting is stored even when no UI controller instance exists; only then is
    // the UI told.
    if (SyncUIListenerController* ui = SyncUIListenerController::GetInstance())
      ui->EnableUserNotifications(notifications);
  }
  if (has_copy) g_settings.show_copy_key = copy_key;
  if (has_debug) manager->SetDebugLogging(debug_logging);
  // Called after every write, so it sees the new values.
  ApplyNetworkSettings(false, true);
  // The answer is the full settings record after the changes, not just the fields sent.
  SettingsToJson(call.Data());
  return call.Success();
}

int apiv2::getClientSettingsProxy(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  ProxyToJson(call.Data());
  return call.Success();
}

int apiv2::updateClientSettingsProxy(ApiCall& call) {
  if (int status =
          call.CheckParams({"addr", "need_auth", "password", "proxy_resolve_hostnames", "port", "type", "username"}))
    return status;
  const bool put = IsPut(call);
  int64_t type = 0, port = 0;
  qstring addr, username, password;
  bool auth = false, resolve = false;
  const bool has_type = call.ReadInt64("type", &type, put) == 0;
  // The cast makes a negative type a huge unsigned number, so -1 is refused along with 5 and
  // above, leaving 0 to 4.
  if (has_type && static_cast<uint64_t>(type) > 4) call.InvalidValue("type");
  const bool has_addr = call.ReadString("addr", &addr, put) == 0;
  const bool has_port = call.ReadInt64("port", &port, put) == 0;
  // The proxy port takes the full range 1 to 65535, unlike the listening port.
  if (has_port && (port < 1 || port > 65535)) call.InvalidValue("port");
  const bool has_auth = call.ReadBool("need_auth", &auth, put) == 0;
  const bool has_user = call.ReadString("username", &username, put) == 0;
  const bool has_password = call.ReadString("password", &password, put) == 0;
  const bool has_resolve = call.ReadBool("proxy_resolve_hostnames", &resolve, put) == 0;
  if (call.status()) return call.status();
  {
    NetworkLock lock;
    if (has_type) SetNumber("proxy.type", type);
    if (has_addr) SetText("proxy.proxy", addr);
    if (has_port) SetNumber("proxy.port", port);
    // The booleans are stored as the numbers 1 and 0.
    if (has_auth) SetNumber("proxy.auth", auth ? 1 : 0);
    if (has_user) SetText("proxy.username", username);
    // The password is stored as sent, but ProxyToJson below never returns it.
    if (has_password) SetText("proxy.password", password);
    if (has_resolve) SetNumber("proxy.resolve", resolve ? 1 : 0);
  }
  ApplyNetworkSettings(false, true);
  // The answer reads the settings back under the lock, with the password empty.
  ProxyToJson(call.Data());
  return call.Success();
}

int apiv2::getClientDefaultsynclevel(ApiCall& call) {
  if (int status = call.CheckParams({})) return status;
  SyncLevelToJson(call.Data());
  return call.Success();
}

int apiv2::updateClientDefaultsynclevel(ApiCall& call) {
  if (int status = call.CheckParams({"synclevel"})) return status;
  int64_t level = 0;
  // The level is read with true as the third argument whatever the method; the unsigned cast
  // refuses negatives as well as values above 2, so only 0, 1 and 2 pass.
  if (call.ReadInt64("synclevel", &level, true) == 0 && static_cast<uint64_t>(level) > 2)
    call.InvalidValue("synclevel");
  if (call.status()) return call.status();
  // A level in range can still be refused by the controller; that refusal is answered as an
  // invalid value too.
  if (!SyncManager::Instance()->GetMasterFolderController().SetDefaultSyncLevel(static_cast<int32_t>(level))) {
    call.InvalidValue("synclevel");
    return call.status();
  }
  ApplyNetworkSettings(false, true);
  // The answer reports the level the controller now holds, with its description.
  SyncLevelToJson(call.Data());
  return call.Success();
}
