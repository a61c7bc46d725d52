// The configuration file of a device run without a window ("--config", or
// "sync.conf" in the default storage folder): one JSON object whose keys are
// checked against a table of contexts and types while it is read, applied to
// the settings once "settings.dat" is loaded, and, as the core listener
// "SyncConfig", brought to bear on the folder list once the core state is
// loaded. It also holds the single-instance lock (the pid file).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/SockAddr.h"
#include "foundation/templates.h"
#include "runtime/SyncCoreListener.h"

// One entry of "shared_folders".
struct ConfigSharedFolder {
  qstring dir;
  qstring secret;
  bool use_relay_server = true;
  bool use_tracker = true;
  bool search_lan = true;
  bool overwrite_changes = false;
  bool use_sync_trash = true;
  std::vector<qstring> known_hosts;  // "host:port" texts as given
};

class SyncConfig : public SyncCoreListener {
 public:
  SyncConfig();
  // Closes the pid file, which ends the lock.
  ~SyncConfig() override;

  // Reads the file; false with error() set. Records the path as the
  // configuration file in use.
  bool Load(const char* path);
  // The default storage folder's "sync.conf" when it is a regular file;
  // true when there is none. False when the default storage folder cannot
  // be made or the file does not load.
  bool LoadDefault();
  // Sets the storage folder unless one is set already (then true): the path
  // must be an existing directory.
  static bool SetStoragePath(const char* path);
  // Applies the values to the settings; `first_run` when no "settings.dat"
  // existed, in which case unset values take their defaults.
  void Apply(bool first_run);
  // Why the process entry chose the run without a window, for Apply to log
  // once the log is open ("" or null: no reason to give). The graphical
  // run sets the settings' graphical flag before the core starts instead.
  static void SetHeadlessReason(const char* reason);
  // The configuration-loaded event of the core: tracker, device name and the
  // folder list.
  void OnConfigLoaded() override;

  // Takes the single-instance lock: the storage folder's "sync.pid" and the
  // pid file, when "pid_file" names another one. False with the reason in
  // *error (a later call takes what is still missing).
  bool LockPidFile(qstring* error);
  // Replaces the locked pid files' content by this process's id and "\n".
  void WritePid();
  // The pid file's path: "pid_file", else the storage folder's.
  qstring PidFilePath() const;
  // "sync.pid" in the storage folder.
  static qstring StoragePidFilePath();

  const qstring& error() const { return error_; }
  bool loaded_from_file() const { return loaded_from_file_; }

  // The configuration file in use ("" when none) and the web "context" text.
  static qstring ConfigFilePath();
  static qstring WebContext();
  // "allow_empty_password" of the file: only then may the web interface
  // accept an empty password.
  static bool AllowEmptyPassword();

  // Values as read (-1: not given, for integers and booleans).
  qstring device_name;
  int8_t use_gui = -1;
  bool enable_tracker = false;
  qstring agree_to_eula;
  int8_t check_for_updates = -1;
  qstring vendor;
  int8_t display_new_version = -1;
  int64_t listening_port = -1;
  qstring storage_path;
  qstring pid_file;
  int64_t upload_limit = -1;
  int64_t download_limit = -1;
  int8_t use_upnp = -1;
  qstring proxy_type;
  qstring proxy_addr;
  int64_t proxy_port = 0;
  bool proxy_auth = false;
  qstring proxy_username;
  qstring proxy_password;
  std::vector<ConfigSharedFolder> shared_folders;
  bool has_shared_folders = false;  // the key was given (maybe empty)

  // "webui".
  qstring listen;
  qstring login;
  qstring password;
  qstring password_hash;
  bool login_given = false;
  bool password_given = false;
  bool allow_empty_password = false;
  qstring ssl_certificate;
  qstring ssl_private_key;
  bool force_https = false;
  std::vector<qstring> dir_whitelist;
  qstring directory_root;
  int32_t directory_root_policy = -1;  // 0 "all", 1 "belowroot"
  qstring context;

  // "folder_config".
  std::vector<SockAddr> trackers;
  std::vector<SockAddr> relays;
  std::vector<SockAddr> mobile_push_proxies;

  // "management_server".
  qstring management_host;
  qstring bootstrap_token;
  Vector<uint8_t> cert_authority_fingerprint;
  bool disable_cert_check = false;

 private:
  friend class SyncConfigParser;
  bool LoadText(const char* text, size_t length);
  // "directory_root", its policy and the whitelist, to the sync manager.
  void ApplyDirectoryPolicy(bool first_run);

  qstring error_;
  bool loaded_from_file_ = false;
  int pid_fd_ = -1;
  int storage_pid_fd_ = -1;
};
