// The steps that bring an earlier version's state, settings and folders up to
// date: the backup before an old state file is used, version fix-ups, the
// folder key entry and the old special files of a folder root.
#include "core/UpgradeMigration.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Version.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "foundation/strutil.h"
#include "runtime/settings.h"
#include "transfer/osfile.h"

namespace {

// The free-space query used by the backup. It is a plain function pointer so that
// SetBackupFreeSpaceProbeForTest can swap it, and a null probe puts get_free_disk_space back.
int64_t (*g_free_space_probe)(const char*) = get_free_disk_space;

// The packed value of the dictionary's "version", or -1 when it has none
// that can be read.
int32_t packed_version(const BencEntity& state) {
  const BencEntity* v = state.find("version");
  if (!v || !v->is_string()) return -1;
  return parse_packed_version(v->get_string_decoded().c_str());
}

// The choice depends on the name alone, compared exactly and case-sensitively with strcmp: the two
// fixed state files, or an extension of exactly "db", "db-wal" or "db-shm". The checks below then
// make sure each one is a regular file.
bool is_backed_up_name(const qstring& name) {
  if (name == "sync.dat" || name == "settings.dat") return true;
  const char* ext = get_file_extension(name.c_str());
  return ext && (strcmp(ext, "db") == 0 || strcmp(ext, "db-wal") == 0 || strcmp(ext, "db-shm") == 0);
}

}  // namespace

void SetBackupFreeSpaceProbeForTest(int64_t (*probe)(const char*)) {
  g_free_space_probe = probe ? probe : get_free_disk_space;
}

bool BackupPreviousMajorVersion(const BencEntity& state) {
  if (!state.find("version")) return true;
  // The major number is the packed value's top byte. An unreadable or non-text "version" gives -1,
  // and -1 >> 24 stays -1, so such a file is backed up as an old one. Only a major of 2 or more
  // returns at once without a backup.
  int32_t major = packed_version(state) >> 24;
  if (major > 1) return true;
  log_info(0x2, "Found config file of prev major version of sync: %d, will try to create settings backup", major);

  char name[64];
  // The tick count makes the folder name differ from one start to the next, so an earlier backup
  // is normally not met again.
  format_buf(name, sizeof name, "sync-v%d-%u.backup", major, get_tick_count());
  // The result is a heap string released with free() once it is copied. A null result leaves no
  // place for a backup, so the start must stop.
  char* real = GetStorageFileRealPath(name);
  if (!real) return false;
  qstring backup(real);
  free(real);
  // An existing folder of the same name is neither reused nor merged into; the backup fails
  // instead of mixing two sets of files.
  if (is_directory(backup.c_str())) {
    log_info(0x2, "Backup folder already exists, exiting");
    return false;
  }

  qstring storage = GetStoragePath();
  std::vector<qstring> names;
  int err = list_directory(names, storage.c_str(), true);
  if (err != 0) {
    log_info(0x2, "GetFileList failed for folder %s - error %d", storage.c_str(), err);
    return false;
  }

  std::vector<qstring> chosen;
  uint64_t needed = 0;
  for (size_t i = names.size(); i-- > 0;) {
    const qstring& n = names[i];
    if (!is_backed_up_name(n)) continue;
    qstring full = path_join(storage, n);
    struct stat st;
    // Any entry whose file information can't be read stops the whole backup, not just that file.
    if (lstat_path(full.c_str(), &st) != 0) {
      log_info(0x2, "Unable to obtain file info for file %s - error %u", full.c_str(),
               static_cast<uint32_t>(last_error()));
      return false;
    }
    // A folder or link that happens to carry such a name is no state file;
    // copying it would fail and stop every start from now on.
    if (!S_ISREG(st.st_mode)) {
      log_info(0x2, "Will not backup %s: not a regular file", n.c_str());
      continue;
    }
    log_info(0x2, "Will backup file %s", n.c_str());
    chosen.push_back(n);
    // The sizes are summed as 64-bit unsigned, so several large database files can't overflow the
    // total.
    needed += static_cast<uint64_t>(st.st_size);
  }

  int64_t free_space = g_free_space_probe(storage.c_str());
  // A negative probe result counts as zero free bytes. The test below is strict: with 1000 bytes
  // free and 1000 needed, the backup is refused. With 0 free, even a backup with nothing to copy
  // is refused.
  uint64_t free_bytes = free_space < 0 ? 0 : static_cast<uint64_t>(free_space);
  if (!(needed < free_bytes)) {
    log_info(0x2, "Not enough free space on disk to backup settings, free: %Lu needed: %Lu", free_bytes, needed);
    return false;
  }

  // Mode 0700 keeps the copied state and settings readable only by the owning user.
  if (create_directory_ex(backup.c_str(), 0700, false) != 0) {
    log_info(0x2, "Unable to create directory for backup - %u", static_cast<uint32_t>(last_error()));
    return false;
  }
  for (const qstring& n : chosen) {
    qstring from = path_join(storage, n);
    qstring to = path_join(backup, n);
    if (!copy_file(from.c_str(), to.c_str())) {
      log_info(0x2, "Unable to copy file %s to %s - %u", from.c_str(), to.c_str(), static_cast<uint32_t>(last_error()));
      // The half-filled folder is removed so that the next start does not stop at the "already
      // exists" check above.
      delete_tree(backup.c_str());
      return false;
    }
  }
  log_info(0x2, "Backup completed, folder %s", backup.c_str());
  return true;
}

bool IsSupportedStateVersion(const BencEntity& state) {
  // A missing or unreadable "version" gives -1, which is below the threshold, so such a state is
  // reported as unsupported.
  if (packed_version(state) > 0x1000059) return true;
  log_info(0x8000, "Unsupported config file version, skipping it");
  return false;
}

void ApplyVersionFixups(const char* old_version, VersionFixupHandler& handler) {
  Version old;
  // A null old_version is parsed as an empty text rather than dereferenced.
  old.parse(old_version ? old_version : "");
  if (old > Version(2, 0, 0, 0) && old < Version(2, 0, 94, 0) && g_settings.gui_run &&
      !g_settings.folders_storage_path.empty()) {
    handler.AddFoldersStoragePathToFavorites();
  }
  if (old < Version(2, 2, 0, 0)) handler.AddAccessListIdentitiesToDB();
}

void MigrateFolderKeyEntry(BencEntity& folder) {
  size_t secret_length = 0;
  const char* secret = folder.get_bytes("secret", &secret_length);
  // Only a non-empty top-level "secret" starts the move. Without one, the dictionary, including
  // any "key" it already has, is left as it is.
  if (!secret || secret_length == 0) return;
  // Any earlier "key" is dropped first so that the insert below does not meet an old entry.
  folder.erase("key");
  BencEntity key;
  key.init_dict();
  key.set_string("secret", secret, static_cast<int64_t>(secret_length));
  size_t pub_length = 0;
  const char* pub = folder.get_bytes("pub_key", &pub_length);
  // A missing or empty "pub_key" is neither copied nor erased, so it stays at the top level.
  bool move_pub = pub && pub_length > 0;
  if (move_pub) key.set_string("pub_key", pub, static_cast<int64_t>(pub_length));
  // The top-level entries are erased only after the new "key" has been inserted.
  folder.insert("key", key);
  folder.erase("secret");
  if (move_pub) folder.erase("pub_key");
}

void MoveSpecialFile(const char* root, const char* old_name, const char* new_name) {
  // The target always lies inside "<root>/.sync"; MigrateOldSpecialFiles checks that this folder
  // exists before calling.
  qstring from = path_join(root, old_name);
  qstring to = path_join(path_join(root, ".sync"), new_name);
  // Failures are left for the folder to live with: the old item stays.
  if (rename(from.c_str(), to.c_str()) != 0)
    log_debug(0x2, "Can't move %s to %s - %d", from.c_str(), to.c_str(), errno);
}

bool MigrateOldSpecialFiles(const char* root) {
  static const struct {
    const char* old_name;
    const char* new_name;
    bool folder;
  } kItems[] = {
      {".SyncID", "ID", false},
      {".SyncIgnore", "IgnoreList", false},
      {".SyncStreams", "StreamsList", false},
      {".SyncArchive", "Archive", true},
  };
  // A null or empty root returns false, the same as a root holding no old items.
  if (!root || !*root) return false;
  bool found[4] = {};
  bool any = false;
  for (int i = 0; i < 4; i++) {
    qstring p = path_join(root, kItems[i].old_name);
    // An item counts only if it has its expected kind. A ".SyncArchive" that is a file, or a
    // ".SyncID" that is a folder, is neither counted nor moved.
    found[i] = kItems[i].folder ? is_directory(p.c_str()) : is_regular_file(p.c_str());
    any = any || found[i];
  }
  if (!any) return false;
  qstring dot_sync = path_join(root, ".sync");
  // The result is not checked: an existing ".sync" is acceptable, and the is_directory test below
  // decides whether to go on.
  create_directory_ex(dot_sync.c_str(), 0777, true);
  // Nothing is moved through a link that stands where ".sync" should be.
  if (!is_directory(dot_sync.c_str())) {
    log_info(0x2, "Can't move old special files: %s is not a folder", dot_sync.c_str());
    // This still returns true because old items were found, even though none were moved.
    return true;
  }
  // Only the items found above are moved. A failed move is logged and the remaining items are
  // still tried.
  for (int i = 0; i < 4; i++)
    if (found[i]) MoveSpecialFile(root, kItems[i].old_name, kItems[i].new_name);
  return true;
}
