// The clean-up of a removed folder (see CleanupSyncFolderJob.h). Listings
// only decide what to look at; every deletion goes from the root down
// without following a link, so nothing outside the folder is touched.
#include "files/CleanupSyncFolderJob.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "foundation/FileUtil.h"
#include "foundation/PathVector.h"
#include "foundation/paths.h"
#include "transfer/RootedHandle.h"

namespace {

// Whether the name ends in "." + an extension the index gives its own files.
bool has_leftover_suffix(const char* name) {
  const char* dot = strrchr(name, '.');
  if (!dot) return false;
  if (strcmp(dot, ".SyncOld") == 0) return true;
  for (const qstring& suffix : GetPlaceholderSuffixes())
    if (suffix == dot) return true;
  return false;
}

}  // namespace

CleanupSyncFolderJob::CleanupSyncFolderJob(const qstring& root, bool remove_all, std::set<qstring> known,
                                           std::shared_ptr<FolderJournal> journal)
    : root_(root), remove_all_(remove_all), known_(std::move(known)), journal_(std::move(journal)) {}

void CleanupSyncFolderJob::Perform(SyncFilesController*) {
  if (journal_) journal_->Write("Cleanup for folder \"%s\", remove_all = %d", root_.c_str(), remove_all_ ? 1 : 0);
  if (remove_all_) {
    if (journal_) journal_->Write("Removing sync folder \"%s\" from disk", root_.c_str());
    struct stat st;
    if (lstat(root_.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return;
    // The root goes from the folder that holds it; a link as the link.
    PathVector parts(root_);
    qstring parent = parts.parent();
    if (parent.empty()) parent = "/";
    delete_tree_below_root(parent, root_);
    return;
  }
  CleanFolder(root_, true);
  qstring meta = path_join(root_, ".sync");
  std::vector<qstring> names;
  list_directory(names, meta.c_str(), true);
  for (const qstring& name : names) {
    if (name == "Archive") continue;
    delete_tree_below_root(root_, path_join(meta, name));
  }
}

void CleanupSyncFolderJob::CleanFolder(const qstring& folder, bool top) {
  std::vector<qstring> names;
  list_directory(names, folder.c_str(), true);
  for (const qstring& name : names) {
    if (top && name == ".sync") continue;
    qstring path = path_join(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (has_leftover_suffix(name.c_str()) && known_.count(path)) delete_below_root(root_, path);
    } else if (S_ISDIR(st.st_mode)) {
      CleanFolder(path, false);
    }
  }
}
