// Applying the configuration file: its values go into the settings once
// "settings.dat" has been loaded (on a first run unset values take their
// defaults), and its folder list is brought to bear once the core state is
// loaded.
#include <cstdlib>
#include <cstring>

#include "core/SyncManager.h"
#include "core/linux/src/AdvancedSettings.h"
#include "core/linux/src/SyncConfig.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"
#include "net/network.h"
#include "runtime/settings.h"
#include "sync/FolderConfig.h"

namespace {

void set_number(const char* name, int64_t value) {
  SettingId id = Settings::FindByName(name);
  qv_assert(id != kNoSetting);
  Settings::SetFromNumber(id, value);
}

void set_text(const char* name, const char* text) {
  SettingId id = Settings::FindByName(name);
  qv_assert(id != kNoSetting);
  Settings::SetFromText(id, text);
}

// An integer of the file: when given, at least 0; else the default on a
// first run; else left alone.
void apply_count(const char* name, int64_t value, bool first_run) {
  if (value >= 0)
    set_number(name, value);
  else if (first_run)
    set_number(name, 0);
}

void apply_flag(const char* name, int8_t value, bool first_run, bool first_run_default) {
  if (value >= 0)
    set_number(name, value);
  else if (first_run)
    set_number(name, first_run_default ? 1 : 0);
}

int proxy_type_code(const qstring& text) {
  if (text == "socks4") return 1;
  if (text == "socks5") return 2;
  if (text == "http_connect") return 3;
  return 0;
}

// Set once by the process entry before the core starts.
qstring& headless_reason() {
  static qstring reason;
  return reason;
}

}  // namespace

void SyncConfig::SetHeadlessReason(const char* reason) { headless_reason() = reason ? reason : ""; }

void SyncConfig::Apply(bool first_run) {
  apply_count("max_ul_rate", upload_limit, first_run);
  apply_count("max_dl_rate", download_limit, first_run);
  apply_count("bind_port", listening_port, first_run);
  apply_flag("upnp", use_upnp, first_run, true);
  apply_flag("check_update", check_for_updates, first_run, true);
  apply_flag("display_new_version", display_new_version, first_run, true);
  g_settings.vendor = vendor;

  if (agree_to_eula == "yes") {
    set_number("is_firstrun_window_shown", 1);
    set_number("agreed_userterms_version", 1);
  }

  ApplyDirectoryPolicy(first_run);
  // A first start saves the core state before the configuration-loaded event
  // renames the device: the configured name has to be there already.
  if (!ConfigFilePath().empty() && !device_name.empty())
    SyncManager::Instance()->SetFirstStartDeviceName(device_name.c_str());

  // The process entry has chosen the run. In the graphical run a file that
  // turns "use_gui" off (one the entry did not read) leaves the shell
  // without its tray and windows; the run without a window says why.
  if (g_settings.gui_run && use_gui == 0) {
    log_info(0x8000, "Config option 'use_gui' is false: the desktop shows no tray and no windows");
    g_settings.gui_run = false;
  } else if (!g_settings.gui_run && !headless_reason().empty()) {
    log_info(0x8000, "Running without a window: %s", headless_reason().c_str());
  }

  // The web interface.
  {
    NetworkLock lock;
    g_webui_settings.listen = listen.empty() ? qstring("127.0.0.1:8888") : listen;
    g_webui_settings.ssl_certificate = ssl_certificate;
    g_webui_settings.ssl_private_key = ssl_private_key;
    g_webui_settings.password_hash = password_hash;
    g_webui_settings.force_https = force_https;
  }
  set_number("webui.enable", 0);
  set_number("webui.enable_listen", 0);
  set_number("is_webui_credentials_set", 1);
  if (login_given || password_given || !password_hash.empty()) {
    if (login_given) set_text("webui.username", login.c_str());
    // An empty password is stored only where the file allows empty ones;
    // otherwise no password is kept and web logins stay refused.
    if (!password.empty()) {
      Settings::SetWebPassword(password.c_str());
    } else if (password_given) {
      if (allow_empty_password)
        Settings::SetWebPassword("");
      else
        Settings::ClearWebPassword();
    }
  } else if (first_run) {
    // No credentials: no password is kept (the start-up then draws one for
    // a web port on this machine); guest access stays as it is (off unless
    // configured).
    Settings::ClearWebPassword();
  }

  // The proxy.
  if (!proxy_type.empty() || first_run) set_number("proxy.type", proxy_type_code(proxy_type));
  if (!proxy_addr.empty()) set_text("proxy.proxy", proxy_addr.c_str());
  set_number("proxy.p2p", 1);
  if (proxy_port != 0) set_number("proxy.port", proxy_port);
  if (proxy_auth || first_run) set_number("proxy.auth", proxy_auth ? 1 : 0);
  if (!g_proxy_settings.auth) {
    set_text("proxy.username", "");
    set_text("proxy.password", "");
  } else {
    if (!proxy_username.empty()) set_text("proxy.username", proxy_username.c_str());
    if (!proxy_password.empty()) set_text("proxy.password", proxy_password.c_str());
  }

  AdvancedSettings::Instance().ApplyPending();
  // The file's servers are the default folder configuration, never
  // fetched; without any the default domain keeps what it had.
  if (!trackers.empty() || !relays.empty() || !mobile_push_proxies.empty())
    FolderConfig::SetDefault(FolderConfig::FromAddresses(trackers, relays, mobile_push_proxies));
  log_info(0x8000, "Configuration from file \"%s\" has been applied", ConfigFilePath().c_str());
}
