// Suggested folder paths and the folders storage path (see FolderPlacement.h).
#include "core/FolderPlacement.h"

#include <cerrno>
#include <cstring>

#include "core/SyncManager.h"
#include "foundation/FileUtil.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "identity/MasterFolderController.h"
#include "transfer/osfile.h"

namespace {

// Bounds the search: the bare name, then numbered names from " (1)" up to " (999999)".
constexpr int kMaxPathSuffix = 999999;

}  // namespace

bool IsSingleFolderName(const qstring& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == qstring::npos;
}

int32_t SuggestFolderPath(SyncManager& manager, const qstring& name, qstring* path) {
  if (!IsSingleFolderName(name)) return kPlacementPathRefused;
  qstring base = string_fmt("%s/%s", manager.GetMasterFolderController().GetFoldersStoragePath(), name);
  // Existing directories are skipped. The first free candidate is checked against the policy, and
  // a refusal ends the search instead of trying the next number.
  for (int n = 0; n <= kMaxPathSuffix; n++) {
    qstring candidate = n == 0 ? base : string_fmt("%s (%d)", base, n);
    if (is_directory(candidate.c_str())) continue;
    if (!manager.CheckFolderPathPolicy(candidate.c_str(), 2, nullptr)) return kPlacementPathRefused;
    *path = candidate;
    return 0;
  }
  return kPlacementNoFreePath;
}

int32_t ApplyFoldersStoragePath(SyncManager& manager, const qstring& requested, qstring* resolved) {
  qstring path;
  if (!manager.CheckFolderPathPolicy(requested.c_str(), 2, &path)) return kPlacementPathRefused;
  if (is_directory(path.c_str())) {
    if (!file_access(path.c_str(), 6)) return 101;
  } else if (manager.GetDirectoryRoot(true).empty()) {
    qstring parents = path;
    if (create_directories(parents.c_str())) create_directory(path.c_str());
    if (!is_directory(path.c_str())) return 101;
  }
  // This also catches an existing path that is not a directory, before anything is stored.
  if (!is_directory(path.c_str())) return 100;
  manager.GetMasterFolderController().SetFoldersStoragePath(path);
  *resolved = path;
  return 0;
}

int32_t DeleteFolderTree(const qstring& path) {
  // Success needs both the deletion to report success and the directory to be gone. errno is read
  // at once, before logging can change it.
  if (delete_tree(path.c_str()) && !is_directory(path.c_str())) return 0;
  int error = errno;
  log_error("Can't remove folder %s:  %d %s", path.c_str(), error, strerror(error));
  return is_directory(path.c_str()) ? 105 : 100;
}
