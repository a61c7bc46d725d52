// The shell's preferences over the core's settings (see PrefsController.h).
#include "shell/PrefsController.h"

#include <cstdlib>

#include "core/SettingsTransaction.h"
#include "foundation/qvlog.h"
#include "platform/AutoStart.h"
#include "runtime/CheckForUpdateSetting.h"
#include "runtime/NetworkLock.h"
#include "runtime/settings.h"
#include "shell/ShellDefaults.h"

// Names one limit's keys; kDownload and kUpload list them in this field order.
struct PrefsController::RateKeys {
  const char* limit;    // the defaults' switch
  const char* rate;     // the defaults' last rate typed
  const char* setting;  // the core's setting
};

namespace {

// The setting's current text; "" for an unknown name.
qstring setting_text(const char* name) {
  SettingId id = Settings::FindByName(name);
  // The returned copy is released with free; a null result gives an empty text.
  char* text = Settings::GetText(id, false, true);
  qstring out = text ? text : "";
  free(text);
  return out;
}

// The integer value of a typed rate, as the text gives it ("12kb" is 12,
// "" is 0).
qstring rate_value(const qstring& typed) {
  return string_fmt("%Ld", static_cast<long long>(strtoll(typed.c_str(), nullptr, 10)));
}

}  // namespace

PrefsController::PrefsController(ShellDefaults& defaults, const PrefsHooks& hooks)
    : defaults_(defaults), hooks_(hooks) {}

void PrefsController::UpgradeConfig() {
  // Does nothing once the key is gone, so running it on every start migrates only once.
  if (!defaults_.Has("checkForUpdate")) return;
  SetCheckForUpdateEnabled(defaults_.GetBool("checkForUpdate"));
  defaults_.Remove("checkForUpdate");
}

void PrefsController::Refresh() {
  // Each of these nine keys goes through Changed in this order.
  static const char* const kKeys[] = {"autoStart",         "checkForUpdate",  "showNotifications",
                                      "limitDownloadRate", "limitUploadRate", "usePortMapping",
                                      "uploadRate",        "downloadRate",    "listeningPort"};
  for (const char* key : kKeys) Changed(key);
}

void PrefsController::Changed(const char* key) {
  // Without a changed hook nothing is announced; context is handed back as given.
  if (hooks_.changed) hooks_.changed(key, hooks_.context);
}

bool PrefsController::AutoStart() const { return IsAutoStartEnabled(); }

bool PrefsController::SetAutoStart(bool on) {
  bool ok = SetAutoStartEnabled(on);
  if (!ok) log_error("Start at login could not be %s", on ? "switched on" : "switched off");
  // Announced even when the switch failed, so a listener rereading AutoStart gets the unchanged
  // state.
  Changed("autoStart");
  return ok;
}

bool PrefsController::CheckForUpdate() const { return IsCheckForUpdateEnabled(); }

void PrefsController::SetCheckForUpdate(bool on) {
  SetCheckForUpdateEnabled(on);
  Changed("checkForUpdate");
}

bool PrefsController::ShowNotifications() const { return g_settings.notify_complete; }

void PrefsController::SetShowNotifications(bool on) {
  // Stored directly in g_settings, not through a transaction, so no rule can refuse it.
  g_settings.notify_complete = on;
  if (hooks_.enable_notifications) hooks_.enable_notifications(on);
  Changed("showNotifications");
}

bool PrefsController::UsePortMapping() const { return g_settings.upnp; }

bool PrefsController::SetUsePortMapping(bool on, qstring* error) {
  // Neither this nor SetListeningPort calls Changed; on a real change only the apply_network hook
  // runs.
  return ApplyNetworkSetting("upnp", on ? "true" : "false", error);
}

qstring PrefsController::ListeningPort() const { return string_fmt("%d", g_settings.bind_port); }

bool PrefsController::SetListeningPort(const qstring& port, qstring* error) {
  return ApplyNetworkSetting("bind_port", port, error);
}

namespace {
// Each array is {defaults' switch, defaults' rate, core setting}.
const char* const kDownload[] = {"limitDownloadRate", "downloadRate", "max_dl_rate"};
const char* const kUpload[] = {"limitUploadRate", "uploadRate", "max_ul_rate"};
}  // namespace

bool PrefsController::LimitDownloadRate() const { return defaults_.GetBool(kDownload[0]); }
bool PrefsController::SetLimitDownloadRate(bool on, qstring* error) {
  return SetLimit({kDownload[0], kDownload[1], kDownload[2]}, on, error);
}
qstring PrefsController::DownloadRate() const { return defaults_.GetText(kDownload[1]); }
bool PrefsController::SetDownloadRate(const qstring& rate, qstring* error) {
  return SetRate({kDownload[0], kDownload[1], kDownload[2]}, rate, error);
}
bool PrefsController::LimitUploadRate() const { return defaults_.GetBool(kUpload[0]); }
bool PrefsController::SetLimitUploadRate(bool on, qstring* error) {
  return SetLimit({kUpload[0], kUpload[1], kUpload[2]}, on, error);
}
qstring PrefsController::UploadRate() const { return defaults_.GetText(kUpload[1]); }
bool PrefsController::SetUploadRate(const qstring& rate, qstring* error) {
  return SetRate({kUpload[0], kUpload[1], kUpload[2]}, rate, error);
}

bool PrefsController::SetLimit(const RateKeys& keys, bool on, qstring* error) {
  if (!on) {
    // The typed rate stays remembered for the next time the limit is on.
    if (!ApplyNetworkSetting(keys.setting, "0", error)) return false;
    // The switch in the defaults changes only after the core accepted 0, so a refusal leaves it
    // on.
    defaults_.SetBool(keys.limit, false);
    Changed(keys.limit);
    return true;
  }
  // On the first switch-on with no rate ever typed, "1000" is stored, so the limit becomes 1000
  // rather than 0 (no limit).
  if (!defaults_.Has(keys.rate)) {
    defaults_.SetText(keys.rate, "1000");
    Changed(keys.rate);
  }
  // Example: a stored "250kb" becomes "250" for the core setting.
  if (!ApplyNetworkSetting(keys.setting, rate_value(defaults_.GetText(keys.rate)), error)) return false;
  defaults_.SetBool(keys.limit, true);
  Changed(keys.limit);
  return true;
}

bool PrefsController::SetRate(const RateKeys& keys, const qstring& rate, qstring* error) {
  // While the limit is off the setting stays 0 (no limit): the value is
  // only remembered for when the limit is switched on.
  if (defaults_.GetBool(keys.limit) && !ApplyNetworkSetting(keys.setting, rate_value(rate), error)) return false;
  // The text is kept as typed, not as the parsed number; DownloadRate or UploadRate returns it
  // unchanged.
  defaults_.SetText(keys.rate, rate);
  Changed(keys.rate);
  return true;
}

bool PrefsController::ApplyNetworkSetting(const char* name, const qstring& value, qstring* error) {
  // An equal text returns true with no lock, no transaction and no apply_network call.
  if (setting_text(name) == value) return true;
  // Held until return, covering the check, the commit and the apply hook.
  NetworkLock lock;
  std::unique_ptr<SettingsTransaction> t = SettingsTransaction::Create(SettingsTransaction::kTransactional, false);
  // A failed Create answers false and leaves *error untouched.
  if (!t) return false;
  t->Add(name, value.c_str());
  if (t->Check(nullptr) != SettingsTransaction::kCommittable) {
    // Only one record was added, so records()[0] is the refused setting.
    const char* why = SettingRecord::ResultText(t->records()[0]->result);
    log_error("Preferences: %s refused the value %s: %s", name, value.c_str(), why);
    if (error) *error = why;
    return false;
  }
  t->Commit();
  log_info(0x2, "Preferences: %s changed to %s", name, value.c_str());
  // Runs only after a commit, never for an unchanged or refused value.
  if (hooks_.apply_network) hooks_.apply_network();
  return true;
}
