// The desktop shell's preferences: start at login, update checks, desktop
// notifications, port mapping, the listening port and the two rate limits.
// Most live in the core's settings and reach the network layer at once; the
// rate limits also keep the user's last value in the shell's defaults, so
// switching a limit off and on again restores it. Changes of settings go
// through a settings transaction: a value the setting's rule refuses is
// reported and changes nothing.
#pragma once

#include "foundation/templates.h"

class ShellDefaults;

// What the preferences call outside the core's settings (null members:
// nothing is called).
struct PrefsHooks {
  // Pushes the network settings down after a change (the running program
  // passes ApplyNetworkSettings(false, true)).
  void (*apply_network)() = nullptr;
  // Desktop notifications switched on or off.
  void (*enable_notifications)(bool on) = nullptr;
  // A preference's value changed; called by Refresh for every key.
  void (*changed)(const char* key, void* context) = nullptr;
  void* context = nullptr;
};

class PrefsController {
 public:
  PrefsController(ShellDefaults& defaults, const PrefsHooks& hooks);

  // Moves an old "checkForUpdate" default into the "check_update" setting,
  // once.
  void UpgradeConfig();
  // Announces every key as changed, in a fixed order.
  void Refresh();

  bool AutoStart() const;
  // False when the autostart entry could not be written or removed.
  bool SetAutoStart(bool on);
  bool CheckForUpdate() const;
  void SetCheckForUpdate(bool on);
  bool ShowNotifications() const;
  void SetShowNotifications(bool on);

  // The setters below answer false, with the rule's complaint in *error
  // (optional) and nothing changed, when the setting refuses the value.
  bool UsePortMapping() const;
  bool SetUsePortMapping(bool on, qstring* error = nullptr);
  qstring ListeningPort() const;
  bool SetListeningPort(const qstring& port, qstring* error = nullptr);

  // A rate is the text the user typed ("" when none was ever typed); it
  // reaches "max_dl_rate" / "max_ul_rate" only while its limit is on.
  bool LimitDownloadRate() const;
  bool SetLimitDownloadRate(bool on, qstring* error = nullptr);
  qstring DownloadRate() const;
  bool SetDownloadRate(const qstring& rate, qstring* error = nullptr);
  bool LimitUploadRate() const;
  bool SetLimitUploadRate(bool on, qstring* error = nullptr);
  qstring UploadRate() const;
  bool SetUploadRate(const qstring& rate, qstring* error = nullptr);

 private:
  struct RateKeys;
  bool SetLimit(const RateKeys& keys, bool on, qstring* error);
  bool SetRate(const RateKeys& keys, const qstring& rate, qstring* error);
  // Stores a network setting through a transaction and applies it; nothing
  // (true) when the value is the current one.
  bool ApplyNetworkSetting(const char* name, const qstring& value, qstring* error);
  void Changed(const char* key);

  ShellDefaults& defaults_;
  PrefsHooks hooks_;
};
