// The dispatcher's application and system actions: language, system and
// version texts, the user terms and the web log-in, pausing, rates and
// updates, the log, feedback and statistics, the debug actions, drive space
// and the newsletter address.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "DesktopUI/SyncWebInterface.h"
#include "DesktopUI/WebActions.h"
#include "DesktopUI/WebUICredentials.h"
#include "core/ApplicationControl.h"
#include "core/LanguageFiles.h"
#include "core/SyncManager.h"
#include "core/linux/src/SyncConfig.h"
#include "foundation/BencJson.h"
#include "foundation/Clock.h"
#include "foundation/DebugOptions.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/ComputerName.h"
#include "platform/FileSystem.h"
#include "platform/OSInfo.h"
#include "platform/PlaceholderProgress.h"
#include "platform/SystemLanguage.h"
#include "platform/UserAccount.h"
#include "reports/FeedbackSender.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"

namespace {

// Agreement counts only when the stored version equals this value. Raising it makes TermsAgreed
// false until the user agrees again.
constexpr int32_t kUserTermsVersion = 1;
// "sleep" stalls the core's callers for its time: a page gets no more.
constexpr int64_t kLongestSleepMs = 10000;
const char kHelpSite[] = "https://help.corvenloft.com";

const char kValueRequired[] = "'value' parameter is required";

// Dereferences the instance, so these handlers assume the manager already exists.
SyncManager& Manager() { return *SyncManager::Instance(); }

// Replaces "value" with a JSON boolean rather than an integer.
void SetBoolValue(ActionCall& call, bool on) {
  BencEntity value;
  value.set_json_bool(on);
  call.SetValue(value);
}

// "value": {"error": code, "message" unless the code is 0}.
void SetErrorValue(ActionCall& call, int32_t code) {
  BencEntity value;
  value.init_dict();
  value.set_int("error", code);
  if (code) {
    qstring message;
    get_error_message(message, code);
    value.set_string_utf8("message", message.c_str());
  }
  call.SetValue(value);
}

// A boolean parameter that a JSON-form request may also send as a JSON
// boolean under `json_key`; false when absent.
bool BoolParam(const ActionCall& call, const char* name, const char* json_key) {
  // A text parameter wins. The JSON boolean is looked at only when the text is missing, and a JSON
  // value of any other type reads as false.
  if (const char* text = call.Param(name)) return ParseBoolParam(text);
  const BencEntity* value = call.params && call.params->is_dict() ? call.params->find(json_key) : nullptr;
  return value && value->type() == BENC_BOOL && value->as_bool();
}

// Does nothing before settings are loaded. A failed save is only logged, so the in-memory change
// stays either way.
void SaveSettings() {
  if (Settings::IsLoaded() && !Settings::Save()) log_error("Web interface: settings not saved");
}

// Sets all three settings TermsAgreed checks, so afterwards it is true for both the desktop window
// and a browser.
void MarkTermsAgreed() {
  g_settings.is_firstrun_window_shown = true;
  g_settings.is_webui_credentials_set = true;
  g_settings.agreed_userterms_version = kUserTermsVersion;
  SaveSettings();
}

// A browser additionally needs web credentials to have been set. For example, with the first-run
// window shown, version 1 stored and no credentials, the desktop gets true and a browser gets
// false.
bool TermsAgreed(bool from_desktop) {
  return g_settings.is_firstrun_window_shown && g_settings.agreed_userterms_version == kUserTermsVersion &&
         (from_desktop || g_settings.is_webui_credentials_set);
}

uint16_t UserLang(ActionCall& call) {
  char code[8];
  LanguageIntToCode(code, sizeof code, g_settings.language);
  call.reply.set_string_utf8("value", code);
  return 200;
}

uint16_t SetUserLang(ActionCall& call) {
  const char* text = call.Param("value");
  if (!text) return call.Fail(kValueRequired);
  // Text starting with '-' or a digit is taken as the numeric language, so "-1" gives -1. Anything
  // else, such as "en", goes through LanguageCodeToInt.
  g_settings.language = *text == '-' || isdigit(static_cast<unsigned char>(*text))
                            ? static_cast<int32_t>(strtol(text, nullptr, 10))
                            : LanguageCodeToInt(text);
  // The new language is loaded at once but not saved here.
  LoadLanguage(g_settings.language);
  return 200;
}

uint16_t GetSystemInfo(ActionCall& call) {
  BencEntity value;
  value.init_dict();
  value.set_string_utf8("os", GetPlatformName());
  value.set_string_utf8("language", GetSystemLanguage().c_str());
  value.set_string_utf8("username", GetFullUserName().c_str());
  value.set_string_utf8("hostname", GetComputerName().c_str());
  // Linux has no server edition flag.
  value.set_bool("is_server", false);
  value.set_int("cc", g_settings.campaign_code);
  call.SetValue(value);
  return 200;
}

uint16_t Version(ActionCall& call) {
  call.reply.set_string_utf8("value", string_fmt("%d.%d.%d (%d)", 2, 3, 7, 451).c_str());
  return 200;
}

uint16_t GetAppInfo(ActionCall& call) {
  BencEntity value;
  value.init_dict();
  // True only when the setting is on and the platform supports placeholders.
  value.set_bool("placeholders_enabled", g_settings.enable_placeholders && !ArePlaceholdersUnsupported());
  value.set_int64("install", get_start_time());
  value.set_int("branding", 0);
  call.SetValue(value);
  return 200;
}

uint16_t LicenseAgreed(ActionCall& call) {
  const MainSettings& s = g_settings;
  // "usertermsagreed" and "licenseagreed" carry the same value.
  const bool agreed = TermsAgreed(call.from_desktop);
  BencEntity value;
  value.init_dict();
  value.set_bool("allowemptypassword", SyncConfig::AllowEmptyPassword());
  value.set_bool("usertermsagreed", agreed);
  value.set_bool("licenseagreed", agreed);
  value.set_bool("passwordset", Settings::HasWebPassword());
  value.set_bool("iswebuicredentialsset", s.is_webui_credentials_set);
  value.set_bool("isfirstrunwindowshown", s.is_firstrun_window_shown);
  value.set_bool("iswebui", !call.from_desktop);
  // The agreed version is reported only once the first-run window has been shown.
  if (s.is_firstrun_window_shown) value.set_int("agreedusertermsversion", s.agreed_userterms_version);
  value.set_int("currentusertermsversion", kUserTermsVersion);
  value.set_string_utf8("eulaurl", string_fmt("%s/eula", kHelpSite).c_str());
  value.set_string_utf8("tosurl", string_fmt("%s/terms", kHelpSite).c_str());
  value.set_string_utf8("privacypolicyurl", string_fmt("%s/privacy", kHelpSite).c_str());
  call.SetValue(value);
  return 200;
}

uint16_t SetLicenseAgreed(ActionCall& call) {
  // Agreeing again fails once the terms are agreed. With debug logging on, the call is allowed
  // again.
  if (TermsAgreed(call.from_desktop) && !DebugLogging.load())
    return call.Fail("User has already agreed to the user terms");
  const char* text = call.Param("value");
  if (!text) return call.Fail(kValueRequired);
  const bool agreed = ParseBoolParam(text);
  // A browser that agrees with a username sets the web credentials. The terms are marked agreed
  // only when that returns 0, but the code is returned in "value" with status 200 either way.
  if (agreed && !call.from_desktop) {
    const char* username = call.Param("username");
    if (username) {
      int32_t code = SetWebUICredentials(username, call.Param("oldpwd"), call.Param("newpwd"), call.from_loopback,
                                         call.password_limit);
      SetErrorValue(call, code);
      if (code == 0) MarkTermsAgreed();
      return 200;
    }
    const char* stored = g_webui_settings.username;
    // Without a username, a stored user name must already exist. A web password must also be set,
    // unless empty passwords are allowed.
    if (!stored || !*stored || (!Settings::HasWebPassword() && !SyncConfig::AllowEmptyPassword()))
      return call.Fail("'username' parameter is required");
    SetErrorValue(call, 0);
    MarkTermsAgreed();
    return 200;
  }
  // The desktop stores the answer itself as the first-run flag. Declining clears it, so
  // TermsAgreed turns false, while the version is stored either way.
  if (call.from_desktop) {
    SetErrorValue(call, 0);
    g_settings.is_firstrun_window_shown = agreed;
    g_settings.agreed_userterms_version = kUserTermsVersion;
    SaveSettings();
  }
  if (agreed) return 200;
  // Declining in the desktop window ends the program; a browser may end it
  // only where the debug switch allows such actions.
  const bool may_end = call.from_desktop || SyncWebInterface::DebugActionsEnabled();
  // With debug logging on, declining never ends the program, not even from the desktop.
  if (!DebugLogging.load() && may_end) {
    TerminateApplication(0, "");
  } else if (!may_end) {
    log_write("Web interface: the user terms were declined from a browser; the program keeps running");
  }
  // The old "error" is erased so the text replaces it. The decline is reported as text under
  // status 200, not as a failed call.
  call.reply.erase("error");
  call.reply.set_string_utf8("error", "User doesn't agree with the user terms");
  return 200;
}

uint16_t SetCredentials(ActionCall& call) {
  // The desktop window does not use web credentials, so for it this name is treated as an unknown
  // action (400).
  if (call.from_desktop) return call.Unknown();
  const char* username = call.Param("username");
  if (!username) return call.Fail("'username' parameter is required");
  SetErrorValue(call, SetWebUICredentials(username, call.Param("oldpwd"), call.Param("newpwd"), call.from_loopback,
                                          call.password_limit));
  return 200;
}

uint16_t Pause(ActionCall& call) {
  SetBoolValue(call, Manager().IsPaused());
  return 200;
}

uint16_t SetPause(ActionCall& call) {
  const char* text = call.Param("value");
  if (!text) return call.Fail(kValueRequired);
  if (ParseBoolParam(text))
    Manager().PauseAll();
  else
    Manager().ResumeAll();
  return 200;
}

uint16_t Speed(ActionCall& call) {
  // The status is an array indexed by the kTransfer constants; only the two rates are sent.
  const int64_t* rates = Manager().GetTransferStatus();
  BencEntity value;
  value.init_dict();
  value.set_int64("upspeed", rates[kTransferUploadRate]);
  value.set_int64("downspeed", rates[kTransferDownloadRate]);
  call.SetValue(value);
  return 200;
}

uint16_t CheckNewVersion(ActionCall& call) {
  // With the setting off, the reply is left without "version".
  if (!g_settings.display_new_version) return 200;
  const NewestVersion newest = GetNewestVersion();
  BencEntity version;
  version.init_dict();
  version.set_int64("version", newest.version);
  version.set_string_utf8("url", newest.url.c_str());
  // Erasing first makes the insert replace any earlier "version" rather than leave two.
  call.reply.erase("version");
  call.reply.insert("version", version);
  return 200;
}

uint16_t CheckForUpdate(ActionCall&) {
  CheckForUpdateNow();
  return 200;
}

uint16_t OsType(ActionCall& call) {
  call.reply.set_string_utf8("value", GetPlatformName());
  return 200;
}

uint16_t LogPath(ActionCall& call) {
  // The caller owns the returned buffer. A null result gives an empty "value", and free accepts
  // null.
  char* path = GetStorageFileRealPath("sync.log");
  call.reply.set_string_utf8("value", path ? path : "");
  free(path);
  return 200;
}

uint16_t Log(ActionCall& call) {
  const char* text = call.Param("value");
  if (!text) return call.Fail(kValueRequired);
  log_write("JS: %s", text);
  return 200;
}

uint16_t SendFeedback(ActionCall& call) {
  const char* email = call.Param("email");
  if (!email) return call.Fail("'email' parameter is required");
  const char* feedback = call.Param("feedback");
  if (!feedback) return call.Fail("'feedback' parameter is required");
  const char* issue = call.Param("issue");
  SendUserFeedback(email, issue ? issue : "", feedback, BoolParam(call, "sendlogs", "sendlogs"),
                   BoolParam(call, "anonymous", "anonymousstr"));
  return 200;
}

uint16_t SendStat(ActionCall& call) {
  const char* category = call.Param("eventname");
  if (!category) return call.Fail("'eventname' parameter is required");
  const char* action = call.Param("eventaction");
  if (!action) return call.Fail("'eventaction' parameter is required");
  const char* extra = call.Param("extra");
  // Stays null when "extra" is missing or empty, so the event is sent without a payload.
  const BencEntity* payload = nullptr;
  BencJson parser;
  if (extra && *extra) {
    parser.parse(extra);
    parser.parse(nullptr);
    // Only the parser's first result is used, and only when parsing reported kOk.
    const BencEntity* doc = parser.last_status() == JsonParser::kOk && parser.result().list_size() > 0
                                ? parser.result().list_at(0)
                                : nullptr;
    // A dictionary, or a list whose first element is one.
    if (doc && doc->is_list() && doc->list_size() > 0) doc = doc->list_at(0);
    if (!doc || !doc->is_dict()) return call.Fail("'extra' parameter is not a valid JSON dictionary.");
    payload = doc;
  }
  const bool link_event = ParseBoolParam(call.Param("is_link_event"));
  Stat::SendEvent(category, action, payload, false, link_event ? Stat::kSourceShareLink : Stat::kSourceBasic);
  return 200;
}

uint16_t EmulateTestRequest(ActionCall& call) {
  // Only checks that the folder exists; nothing else is done.
  if (!FindFolderParam(call)) return call.Fail("can't find folder by folderid");
  return 200;
}

uint16_t DebugMode(ActionCall& call) {
  SetBoolValue(call, DebugLogging.load());
  return 200;
}

uint16_t SetDebugMode(ActionCall& call) {
  // When debug actions are off, the name looks unknown (400) instead of failing.
  if (!SyncWebInterface::DebugActionsEnabled()) return call.Unknown();
  const char* text = call.Param("value");
  if (!text) return call.Fail(kValueRequired);
  DebugLogging.store(ParseBoolParam(text));
  return 200;
}

// The caller's guard is released and taken again only when it holds the
// lock, which the thread-safety analysis cannot follow.
uint16_t Sleep(ActionCall& call) NO_THREAD_SAFETY_ANALYSIS {
  if (!SyncWebInterface::DebugActionsEnabled()) return call.Unknown();
  const char* text = call.Param("time");
  if (!text) return call.Fail("'time' parameter is required");
  int64_t ms = 0;
  // Accepts 0 to 10000 inclusive. "-5" parses but fails the range check, and "10001" fails too.
  if (!ParseDecimalParam(text, &ms) || ms < 0 || ms > kLongestSleepMs)
    return call.Fail("'time' parameter value is invalid");
  // The wait leaves the core to the other threads; a caller that already
  // held the core lock keeps it, and then there is no wait at all.
  if (call.lock && call.lock->IsHeld()) call.lock->Unlock();
  // The lock may still be owned when it was taken outside the dispatcher's hold. Sleeping then
  // would stall every other core caller, so the wait is skipped.
  if (CoreLock::IsOwnedByCurrentThread()) {
    log_write("JS: sleep of %d ms skipped: the caller holds the core lock", static_cast<int>(ms));
  } else {
    log_write("JS: sleeping %d ms", static_cast<int>(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  // The dispatcher's hold is taken back before returning, so the caller's reply is built under the
  // lock again.
  if (call.lock && !call.lock->IsHeld()) call.lock->Lock();
  return 200;
}

uint16_t GetWebUIContext(ActionCall& call) {
  call.reply.set_string_utf8("context", SyncConfig::WebContext().c_str());
  return 200;
}

uint16_t GetDriveInfo(ActionCall& call) {
  const char* path = call.Param("path");
  // A missing path is passed on as empty text to both size readers.
  if (!path) path = "";
  call.reply.set_int64("total", static_cast<int64_t>(GetFileSystemSize(path)));
  int64_t free_bytes = get_free_disk_space(path);
  // A negative free space is reported as 0.
  call.reply.set_int64("free", free_bytes > 0 ? free_bytes : 0);
  return 200;
}

uint16_t SetEmail(ActionCall& call) {
  const char* email = call.Param("email");
  const char* target = call.Param("target");
  // Marked as set even when "email" is missing. The subscriber is called only when one is
  // registered, with empty texts for missing parameters.
  g_settings.is_email_set = true;
  SaveSettings();
  if (SyncWebInterface::EmailSubscriber subscribe = SyncWebInterface::GetEmailSubscriber())
    subscribe(email ? email : "", target ? target : "");
  return 200;
}

uint16_t IsEmailSetAction(ActionCall& call) {
  SetBoolValue(call, g_settings.is_email_set);
  return 200;
}

// Action names map to their handlers; the header requires each name to be unique across all
// groups.
const ActionRow kRows[] = {
    {"userlang", UserLang},
    {"getsysteminfo", GetSystemInfo},
    {"version", Version},
    {"getappinfo", GetAppInfo},
    {"licenseagreed", LicenseAgreed},
    {"setlicenseagreed", SetLicenseAgreed},
    {"setcredentials", SetCredentials},
    {"setuserlang", SetUserLang},
    {"pause", Pause},
    {"setpause", SetPause},
    {"speed", Speed},
    {"checknewversion", CheckNewVersion},
    {"ostype", OsType},
    {"logpath", LogPath},
    {"checkforupdate", CheckForUpdate},
    {"log", Log},
    {"sendfeedback", SendFeedback},
    {"sendstat", SendStat},
    {"emulatetestrequest", EmulateTestRequest},
    {"debugmode", DebugMode},
    {"setdebugmode", SetDebugMode},
    {"sleep", Sleep},
    {"getwebuicontext", GetWebUIContext},
    {"getdriveinfo", GetDriveInfo},
    {"setemail", SetEmail},
    {"isemailset", IsEmailSetAction},
};

}  // namespace

std::span<const ActionRow> AppActions() { return kRows; }
