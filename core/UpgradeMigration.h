// Bringing the state, settings and folders that an earlier version left
// behind up to date: a backup of the storage folder's state files before a
// state file of the previous major version is used, the fix-ups that depend
// on the version that wrote the state file, the folder key entry's new place,
// and the special files that moved into ".sync".
//
// Callers:
//   state-file loader, before the dictionary is used:
//       if (!BackupPreviousMajorVersion(dict)) exit(1);
//       if (!IsSupportedStateVersion(dict)) -> start with an empty state
//   state-file loader, after loading, when "version" differs from "2.3.7":
//       ApplyVersionFixups(version, handler)
//   loading of one stored folder:
//       MigrateFolderKeyEntry(folder_dict) first; MigrateOldSpecialFiles(root)
//       after its settings are read, before its database is opened.
#pragma once

#include <cstdint>

class BencEntity;

// The version this program writes into the state file.
constexpr char kStateFileVersion[] = "2.3.7";

// Before a state file whose "version" has a major version of 1 or less (or
// cannot be read) is used: copies "sync.dat", "settings.dat" and every
// "*.db", "*.db-wal" and "*.db-shm" of the storage folder into
// "sync-v<major>-<tick>.backup" there. False (logged) when the backup could
// not be made; the process must then stop before using the old state.
bool BackupPreviousMajorVersion(const BencEntity& state);

// Whether the state file's "version" is one this program reads (above
// 1.0.89). When it is not: logs "Unsupported config file version, skipping
// it" and the loader starts as on a first run.
bool IsSupportedStateVersion(const BencEntity& state);

// The work of the version fix-ups, done by the owners of the data.
class VersionFixupHandler {
 public:
  virtual ~VersionFixupHandler() = default;
  // Adds the folder under which new folders are placed to the desktop's
  // favourite places.
  virtual void AddFoldersStoragePathToFavorites() = 0;
  // For every folder with an access list: adds the identity of each entry
  // of the access kind to the identity database.
  virtual void AddAccessListIdentitiesToDB() = 0;
};

// Runs the fix-ups that apply to a state file written by `old_version`
// (versions compare as four numbers, missing ones 0):
//  - above 2.0.0 and below 2.0.94, in the graphical run with a
//    "folders_storage_path": the favourites step;
//  - below 2.2.0: the identities of the access lists.
void ApplyVersionFixups(const char* old_version, VersionFixupHandler& handler);

// A folder's saved settings that keep "secret" (and "pub_key") at the top
// get them moved into a new dictionary "key". Others are left alone.
void MigrateFolderKeyEntry(BencEntity& folder);

// Moves ".SyncID", ".SyncIgnore", ".SyncStreams" and the folder
// ".SyncArchive" from the folder root into "<root>/.sync/" as "ID",
// "IgnoreList", "StreamsList" and "Archive". True when any old item was
// found. A move that fails leaves the old item where it was.
bool MigrateOldSpecialFiles(const char* root);
// Renames root/old_name to root/.sync/new_name, replacing a file there.
void MoveSpecialFile(const char* root, const char* old_name, const char* new_name);

// Tests: replaces the free-space probe of the backup (null: the real one).
void SetBackupFreeSpaceProbeForTest(int64_t (*probe)(const char* path));
