// Upgrading an earlier version's data: the backup of the storage folder's
// state files before an old "sync.dat" is used, the supported-version check,
// the version fix-ups, the folder key entry and the old special files.
#include "core/UpgradeMigration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/SyncManager.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "runtime/settings.h"
#include "tests/common/bencoded.h"
#include "tests/common/env_guard.h"
#include "tests/common/file_io.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"
#include "transfer/osfile.h"

namespace {

// Names come back as qstring and in no fixed order, so they are converted and sorted; tests can
// then compare them against literal vectors.
std::vector<std::string> list(const std::string& dir) {
  std::vector<qstring> names;
  list_directory(names, dir.c_str(), true);
  std::vector<std::string> out;
  for (const qstring& n : names) out.emplace_back(n.c_str());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps only names that start with "sync-v", the prefix every backup folder carries, for example
// "sync-v1-123.backup".
std::vector<std::string> backup_folders(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : list(dir))
    if (n.rfind("sync-v", 0) == 0) out.push_back(n);
  return out;
}

// A null version leaves out the "version" key, which the case tables use for a state with no
// version.
BencEntity state_with_version(const char* version) {
  BencEntity d;
  d.init_dict();
  if (version) d.set_string("version", version);
  return d;
}

// The fixture's sync.dat is 20 bytes, settings.dat 14, the database 3000 and its wal and shm files
// 3 each. BackupRefusals adds these up, and history.dat and sync.log are the two files a backup is
// expected to leave out.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    SetStoragePath((dir.path() + "/").c_str());
    write_file(dir / "sync.dat", "d7:version6:1.4.117e");
    write_file(dir / "settings.dat", "settings bytes");
    write_file(dir / "0123abcd.db", std::string(3000, 'x'));
    write_file(dir / "0123abcd.db-wal", "wal");
    write_file(dir / "0123abcd.db-shm", "shm");
    write_file(dir / "history.dat", "history");
    write_file(dir / "sync.log", "log");
  }
  // Clearing the free-space probe here keeps a test that fails early from passing its fake probe
  // on to the next test.
  void TearDown() override {
    SetBackupFreeSpaceProbeForTest(nullptr);
    SetStoragePath("");
  }
  TempDir dir;
};

// Majors below 2 give "sync-v<major>-". An unparsable version gives "sync-v-1-". Versions 2.x and
// a missing version make no folder, and the call still returns true.
TEST_F(StorageTest, BackupDependsOnTheMajorVersion) {
  struct Case {
    const char* version;  // null: no "version" key
    const char* prefix;   // expected backup folder prefix, null for none
  } cases[] = {
      {"1.4.117", "sync-v1-"}, {"1.0.89", "sync-v1-"}, {"0.9", "sync-v0-"}, {"not a version", "sync-v-1-"},
      {"2.3.7", nullptr},      {"2.0.94", nullptr},    {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(none)");
    // Earlier backups are removed so that each case counts only the folder it made.
    for (const std::string& b : backup_folders(dir.path())) delete_tree((dir / b).c_str());
    EXPECT_TRUE(BackupPreviousMajorVersion(state_with_version(c.version)));
    std::vector<std::string> made = backup_folders(dir.path());
    if (!c.prefix) {
      EXPECT_TRUE(made.empty());
      continue;
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].rfind(c.prefix, 0), 0u) << made[0];
    EXPECT_EQ(made[0].substr(made[0].size() - 7), ".backup");
    // The tick is the part between the prefix and ".backup". For "sync-v1-12345.backup" it is 20 -
    // 7 - 8 = 5 characters, "12345".
    std::string tick = made[0].substr(strlen(c.prefix), made[0].size() - 7 - strlen(c.prefix));
    EXPECT_FALSE(tick.empty());
    EXPECT_EQ(tick.find_first_not_of("0123456789"), std::string::npos) << tick;
    std::string b = dir / made[0];
    // Only the database, its wal and shm files, settings.dat and sync.dat are copied.
    EXPECT_EQ(list(b), (std::vector<std::string>{"0123abcd.db", "0123abcd.db-shm", "0123abcd.db-wal", "settings.dat",
                                                 "sync.dat"}));
    // Each copy must match its source byte for byte.
    for (const std::string& n : list(b)) EXPECT_EQ(read_file(b + "/" + n), read_file(dir / n)) << n;
  }
}

TEST_F(StorageTest, OldStateFileIsBackedUpThenReadOrSkipped) {
  // The state file as the loader meets it: through the guarded loader.
  struct Case {
    const char* version;
    bool supported;
  } cases[] = {{"1.4.117", true}, {"1.0.90", true}, {"1.0.89", false}, {"2.3.7", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    for (const std::string& b : backup_folders(dir.path())) delete_tree((dir / b).c_str());
    BencEntity written = state_with_version(c.version);
    BencEntity* folders = written.set_list("folders");
    BencEntity* f = folders->list_append_dict();
    f->set_string("secret", "AOLDSECRETTEXT");
    f->set_string("path", "/data/photos");
    write_file(dir / "sync.dat", bencoded(written));

    BencEntity state;
    // The state goes through BencEntity::load_file, as the loader reads it, rather than being
    // built in memory.
    ASSERT_EQ(BencEntity::load_file(&state, (dir / "sync.dat").c_str()), 0);
    LogCapture log;
    ASSERT_TRUE(BackupPreviousMajorVersion(state));
    EXPECT_EQ(IsSupportedStateVersion(state), c.supported);
    EXPECT_EQ(log.Count("Unsupported config file version, skipping it"), c.supported ? 0 : 1);
    // Every version in this table is non-null, so looking at its first character is always valid.
    bool old_major = c.version[0] == '1';
    EXPECT_EQ(backup_folders(dir.path()).size(), old_major ? 1u : 0u);
    if (old_major) {
      EXPECT_EQ(log.Count("Backup completed, folder "), 1);
    }
    // Only a supported state goes on to the folder-entry migration.
    if (!c.supported) continue;
    // The folder entries of a supported state are migrated as they load.
    BencEntity* folder = state.get_list("folders")->list_at(0);
    // The top-level "secret" must end up inside a new "key" dictionary, with its text unchanged.
    MigrateFolderKeyEntry(*folder);
    EXPECT_EQ(folder->find("secret"), nullptr);
    ASSERT_NE(folder->get_dict("key"), nullptr);
    EXPECT_EQ(folder->get_dict("key")->get_string("secret"), "AOLDSECRETTEXT");
  }
}

TEST_F(StorageTest, BackupRefusals) {
  LogCapture log;
  {
    // Not enough space: the log names both numbers, nothing is created.
    SetBackupFreeSpaceProbeForTest([](const char*) -> int64_t { return 100; });
    EXPECT_FALSE(BackupPreviousMajorVersion(state_with_version("1.4.117")));
    // The needed figure is the sum of the five backed-up files: 3000 + 3 + 3 + 14 + 20 = 3040.
    // history.dat and sync.log are not counted.
    uint64_t needed = 3000 + 3 + 3 + 14 + 20;
    EXPECT_EQ(
        log.Count("Not enough free space on disk to backup settings, free: 100 needed: " + std::to_string(needed)), 1);
    EXPECT_TRUE(backup_folders(dir.path()).empty());
    // The probe is reset inside the block so that the next block's backup is not refused for lack
    // of space.
    SetBackupFreeSpaceProbeForTest(nullptr);
  }
  {
    // The tick count does not move under a fake clock, so the name the
    // backup wants is known and can be taken first.
    FakeClock clock;
    // Under FakeClock the tick count stays put, so this is exactly the folder name the backup will
    // try to create.
    std::string name = "sync-v1-" + std::to_string(get_tick_count()) + ".backup";
    ASSERT_EQ(mkdir((dir / name).c_str(), 0700), 0);
    EXPECT_FALSE(BackupPreviousMajorVersion(state_with_version("1.4.117")));
    EXPECT_EQ(log.Count("Backup folder already exists, exiting"), 1);
    // The folder that was already there stays empty: nothing is copied into it before the refusal.
    EXPECT_TRUE(list(dir / name).empty());
  }
}

TEST_F(StorageTest, NonRegularEntriesWithStateNamesAreNotCopied) {
  // A directory and a symbolic link carry ".db" names like state files but are not regular files.
  ASSERT_EQ(mkdir((dir / "cache.db").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/etc/hostname", (dir / "link.db").c_str()), 0);
  ASSERT_TRUE(BackupPreviousMajorVersion(state_with_version("1.4.117")));
  std::vector<std::string> made = backup_folders(dir.path());
  ASSERT_EQ(made.size(), 1u);
  std::vector<std::string> copied = list(dir / made[0]);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), "cache.db"), 0);
  EXPECT_EQ(std::count(copied.begin(), copied.end(), "link.db"), 0);
  // Only the five regular files from SetUp are copied.
  EXPECT_EQ(copied.size(), 5u);
}

// Counts each fix-up call, so the tests see which fix-ups run without changing bookmarks or the
// database.
class RecordingFixups : public VersionFixupHandler {
 public:
  void AddFoldersStoragePathToFavorites() override { favorites++; }
  void AddAccessListIdentitiesToDB() override { identities++; }
  int favorites = 0, identities = 0;
};

// In this table, the favorites fix-up runs only for 2.0.50 with a GUI run and a non-empty storage
// path. The identities fix-up runs for every version below 2.2.0.
TEST(VersionFixupsTest, RunByTheVersionThatWroteTheState) {
  struct Case {
    const char* version;
    bool gui;
    const char* storage;
    int favorites, identities;
  } cases[] = {
      {"2.0.50", true, "/home/u/Sync", 1, 1},
      {"2.0.50", false, "/home/u/Sync", 0, 1},
      {"2.0.50", true, "", 0, 1},
      {"2.0.0", true, "/home/u/Sync", 0, 1},
      {"2.0.94", true, "/home/u/Sync", 0, 1},
      {"2.1.0", true, "/home/u/Sync", 0, 1},
      {"1.4.117", true, "/home/u/Sync", 0, 1},
      {"2.2.0", true, "/home/u/Sync", 0, 0},
      {"2.3.7", true, "/home/u/Sync", 0, 0},
  };
  // The globals are saved before the loop and restored after it, so later tests see the settings
  // unchanged.
  bool saved_gui = g_settings.gui_run;
  qstring saved_path = g_settings.folders_storage_path;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.gui ? " gui" : "") + " '" + c.storage + "'");
    g_settings.gui_run = c.gui;
    g_settings.folders_storage_path = c.storage;
    RecordingFixups h;
    ApplyVersionFixups(c.version, h);
    EXPECT_EQ(h.favorites, c.favorites);
    EXPECT_EQ(h.identities, c.identities);
  }
  g_settings.gui_run = saved_gui;
  g_settings.folders_storage_path = saved_path;
}

TEST(VersionFixupsTest, FoldersStoragePathJoinsTheFavoritesOnce) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EnvGuard env;
  // Pointing XDG_CONFIG_HOME at the temporary folder makes the fix-up edit the bookmarks file
  // written below.
  env.Set("XDG_CONFIG_HOME", dir.path().c_str());
  const std::string bookmarks = dir / "gtk-3.0/bookmarks";
  ASSERT_EQ(mkdir((dir / "gtk-3.0").c_str(), 0700), 0);
  write_file(bookmarks, "file:///home/u/Music Music\n");
  bool saved_gui = g_settings.gui_run;
  qstring saved_path = g_settings.folders_storage_path;
  g_settings.gui_run = true;
  // The path has a space and a trailing slash. The expected bookmark has the space as %20 and no
  // trailing slash.
  g_settings.folders_storage_path = (dir / "Sync Folders/").c_str();
  SyncManager* manager = SyncManager::Instance();
  ApplyVersionFixups("2.0.50", *manager);
  // Three runs must add exactly one line. The 2.1.0 run adds nothing, as the table above shows.
  ApplyVersionFixups("2.0.50", *manager);  // a second upgrade run adds nothing
  ApplyVersionFixups("2.1.0", *manager);
  EXPECT_EQ(read_file(bookmarks), "file:///home/u/Music Music\nfile://" + dir.path() + "/Sync%20Folders\n");
  // The singleton is deleted so the next test starts from a fresh instance.
  SyncManager::DeleteInstance();
  g_settings.gui_run = saved_gui;
  g_settings.folders_storage_path = saved_path;
}

TEST(FolderKeyEntryTest, MovesTheKeyIntoItsOwnDictionary) {
  BencEntity both;
  both.init_dict();
  both.set_string("secret", "ABC");
  // The explicit length is needed because the value holds a zero byte.
  both.set_string("pub_key", "\x01\x00\x02", 3);
  both.set_string("key", "stale");
  // The secret and a non-empty pub_key move into "key", replacing the stale string stored under
  // that name.
  MigrateFolderKeyEntry(both);
  EXPECT_EQ(both.find("secret"), nullptr);
  EXPECT_EQ(both.find("pub_key"), nullptr);
  BencEntity* key = both.get_dict("key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->get_string("secret"), "ABC");
  size_t n = 0;
  const char* pub = key->get_bytes("pub_key", &n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(pub, 3), std::string("\x01\x00\x02", 3));

  BencEntity secret_only;
  secret_only.init_dict();
  secret_only.set_string("secret", "ABC");
  secret_only.set_string("pub_key", "");
  // An empty pub_key is not copied into "key" and stays at the top level.
  MigrateFolderKeyEntry(secret_only);
  ASSERT_NE(secret_only.get_dict("key"), nullptr);
  EXPECT_EQ(secret_only.get_dict("key")->find("pub_key"), nullptr);
  EXPECT_NE(secret_only.find("pub_key"), nullptr);  // empty: left where it was

  // New form, or an empty secret: nothing changes.
  for (const char* secret : {static_cast<const char*>(nullptr), ""}) {
    BencEntity d;
    d.init_dict();
    if (secret) d.set_string("secret", secret);
    d.set_dict("key")->set_string("secret", "NEW");
    MigrateFolderKeyEntry(d);
    EXPECT_EQ(d.get_dict("key")->get_string("secret"), "NEW");
  }
}

TEST(OldSpecialFilesTest, MovedIntoDotSync) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string root = dir.path();
  // With no old files the call returns false and creates no ".sync" folder.
  EXPECT_FALSE(MigrateOldSpecialFiles(root.c_str()));
  EXPECT_FALSE(is_directory((dir / ".sync").c_str()));

  write_file(dir / ".SyncIgnore", "*.tmp\n");
  EXPECT_TRUE(MigrateOldSpecialFiles(root.c_str()));
  EXPECT_EQ(read_file(dir / ".sync/IgnoreList"), "*.tmp\n");
  // file_access returns false here, meaning the old file no longer exists.
  EXPECT_FALSE(file_access((dir / ".SyncIgnore").c_str(), F_OK));

  // An empty old archive folder becomes "Archive"; an old identity file
  // replaces a file under the new name.
  ASSERT_EQ(mkdir((dir / ".SyncArchive").c_str(), 0700), 0);
  write_file(dir / ".SyncID", "old id");
  write_file(dir / ".sync/ID", "new id");
  write_file(dir / ".SyncStreams", "streams");
  EXPECT_TRUE(MigrateOldSpecialFiles(root.c_str()));
  EXPECT_TRUE(is_directory((dir / ".sync/Archive").c_str()));
  EXPECT_EQ(read_file(dir / ".sync/ID"), "old id");
  EXPECT_EQ(read_file(dir / ".sync/StreamsList"), "streams");
  // After the second pass the root holds nothing but ".sync".
  EXPECT_EQ(list(root), (std::vector<std::string>{".sync"}));

  // Onto a non-empty "Archive" the move fails and the old folder stays.
  ASSERT_EQ(mkdir((dir / ".SyncArchive").c_str(), 0700), 0);
  write_file(dir / ".SyncArchive/old.txt", "o");
  write_file(dir / ".sync/Archive/kept.txt", "k");
  // The call returns true even though the archive move is refused, so true does not mean that
  // everything moved.
  EXPECT_TRUE(MigrateOldSpecialFiles(root.c_str()));
  EXPECT_EQ(read_file(dir / ".SyncArchive/old.txt"), "o");
  EXPECT_EQ(read_file(dir / ".sync/Archive/kept.txt"), "k");
}

TEST(OldSpecialFilesTest, NothingMovesThroughALinkedDotSync) {
  TempDir dir, outside;
  ASSERT_TRUE(dir.ok() && outside.ok());
  // When ".sync" is a link to another folder, the call still returns true but moves nothing:
  // ".SyncID" stays where it is and the linked folder stays empty.
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / ".sync").c_str()), 0);
  write_file(dir / ".SyncID", "id");
  EXPECT_TRUE(MigrateOldSpecialFiles(dir.path().c_str()));
  EXPECT_EQ(read_file(dir / ".SyncID"), "id");
  EXPECT_TRUE(list(outside.path()).empty());
}

}  // namespace
