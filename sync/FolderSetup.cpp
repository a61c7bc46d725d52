// A new folder's directory checks and the folder defaults (see FolderSetup.h).
#include "sync/FolderSetup.h"

#include <cerrno>
#include <cstring>

#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"
#include "runtime/FolderPaths.h"
#include "runtime/SettingsRecords.h"
#include "sync/DiscoverySettings.h"
#include "sync/FolderHost.h"
#include "sync/FolderState.h"
#include "sync/KnownHosts.h"

FolderDirectoryResult CheckFolderDirectory(const FolderDirectoryCheck& check) {
  FolderDirectoryResult result;
  result.path = check.path;
  FolderHost& host = GetFolderHost();
  // An existing directory is checked against the policy, then optionally for emptiness. A missing
  // path is created. Anything else gives error 100.
  if (is_directory(check.path.c_str())) {
    // Mode 0 asks about an existing path; a service folder skips this verdict.
    if (!check.service_folder && !host.CheckFolderPathPolicy(check.path.c_str(), 0, nullptr)) {
      result.error = kFolderErrorRestricted;
      return result;
    }
    // An invitation always forces the emptiness check, even when a non-empty directory is
    // otherwise accepted.
    if (check.skip_empty_check || (check.accept_non_empty && !check.invited)) return result;
    int error = 0;
    bool empty = is_directory_empty(check.path.c_str(), &error);
    if (error) {
      result.error = kFolderErrorNoPermission;
    } else if (!empty) {
      // For example, a directory holding a file with no invitation and a read-only key gives 106.
      result.error = check.invited || check.key_can_write ? kFolderErrorNotEmpty : kFolderErrorNotEmptyOverwrite;
    }
    return result;
  }
  if (!is_missing_path(check.path.c_str())) {
    result.error = kFolderErrorCannotOpen;
    return result;
  }
  qstring resolved;
  // Mode 2 asks about creating the path and may supply a resolved path. A service folder goes on
  // even when refused.
  bool allowed = host.CheckFolderPathPolicy(check.path.c_str(), 2, &resolved);
  if (!allowed && !check.service_folder) {
    result.error = kFolderErrorRestricted;
    return result;
  }
  if (resolved.empty()) resolved = check.path;
  // "/a/b" becomes "/a/b/" before its parents and the directory are created.
  if (resolved.back() != '/') resolved += "/";
  if (!create_directories(resolved.c_str())) {
    log_error("Can't create folder %s: %s", resolved.c_str(), strerror(errno));
    result.error = kFolderErrorNoPermission;
    return result;
  }
  result.created = true;
  // The result keeps the normal form of the requested path, not the resolved one.
  result.path = NormalizeFolderPath(check.path.c_str());
  return result;
}

std::vector<std::pair<qstring, int32_t>> ParseDefaultKnownHosts(const char* text) {
  std::vector<std::pair<qstring, int32_t>> out;
  if (!text) return out;
  const char* p = text;
  while (*p) {
    // Length of the piece up to the next separator. Runs of separators give empty pieces, which
    // are skipped, so "a:1,,b:2" yields two hosts.
    size_t n = strcspn(p, " ,;/\\|!%");
    if (n > 0) {
      qstring piece(p, n);
      qstring host;
      uint16_t port = 0;
      // A piece that SplitKnownHost rejects is logged and dropped; the rest still count.
      if (SplitKnownHost(piece.c_str(), &host, &port))
        out.emplace_back(host, port);
      else
        log_info(0x8000, "Ignoring default known host \"%s\"", piece.c_str());
    }
    p += n;
    // Steps past the single separator that ended the piece.
    if (*p) p++;
  }
  return out;
}

bool ApplyFolderDefaults(DiscoverySettings& discovery, KnownHosts& known_hosts) {
  // All three switches are overwritten with the settings' values.
  discovery.use_relay = g_settings.folder_defaults_use_relay;
  discovery.use_tracker = g_settings.folder_defaults_use_tracker;
  discovery.use_lan_broadcast = g_settings.folder_defaults_use_lan_broadcast;
  const qstring& text = g_settings.folder_defaults_known_hosts;
  // Known hosts are switched on only when the setting has text; an empty setting never switches
  // them off. The Contains check also drops repeats within the setting itself.
  if (!text.empty()) {
    known_hosts.SetEnabled(true);
    for (const auto& [host, port] : ParseDefaultKnownHosts(text.c_str()))
      if (!known_hosts.Contains(host.c_str(), port)) known_hosts.AddHost(host.c_str(), port);
  }
  return g_settings.folder_defaults_delete_to_trash;
}
