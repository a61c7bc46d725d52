// The master-folder controller's two device-wide preferences: the default
// sync level (its description table, the two settings behind it, with and
// without a master folder) and the folders storage path (stored, saved,
// created).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "identity/MasterFolderController.h"
#include "runtime/SettingsRecords.h"
#include "tests/identity/master_folder_support.h"
#include "tests/runtime/settings_file_support.h"

using MasterFolderSettingsTest = SettingsFileTest;

TEST_F(MasterFolderSettingsTest, OneDescriptionPerLevel) {
  const struct {
    int32_t level;
    const char* text;
  } rows[] = {
      {-1, "none"}, {0, "disconnected"}, {1, "connected - selective sync"}, {2, "connected - sync all"}, {3, ""},
      {-2, ""}};
  for (const auto& r : rows) EXPECT_STREQ(MasterFolderController::DescribeSyncLevel(r.level), r.text);
}

TEST_F(MasterFolderSettingsTest, DefaultSyncLevelWithoutAMasterFolderStoresTheSettings) {
  MasterFolderController controller;
  const struct {
    int32_t level;
    bool accepted;
    bool automatic;
    bool aod;
  } rows[] = {
      {2, true, true, true},    {1, true, true, false}, {0, true, false, false},
      {3, false, false, false}, {1, true, true, false}, {-1, false, true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(controller.SetDefaultSyncLevel(r.level), r.accepted) << r.level;
    EXPECT_EQ(g_settings.md_auto_add_folders, r.automatic) << r.level;
    EXPECT_EQ(g_settings.is_aod, r.aod) << r.level;
    // Read back, the level stays -1 while there is no master folder.
    EXPECT_EQ(controller.GetDefaultSyncLevel(), -1) << r.level;
  }
}

TEST_F(MasterFolderSettingsTest, DefaultSyncLevelMarksTheMasterFoldersConnectModeChosen) {
  md_test::Device device(1, SyncSecret::GenerateMaster());
  md_test::TestMaster& master = device.Start();
  MasterFolderController controller;
  controller.SetMasterFolder(&master);
  CoreLock lock;
  EXPECT_EQ(controller.GetDefaultSyncLevel(), -1);
  for (int32_t level : {1, 2, 0, 2}) {
    ASSERT_TRUE(controller.SetDefaultSyncLevel(level));
    EXPECT_TRUE(master.IsConnectModeInitialized());
    EXPECT_EQ(controller.GetDefaultSyncLevel(), level);
  }
  EXPECT_FALSE(controller.SetDefaultSyncLevel(7));
  EXPECT_EQ(controller.GetDefaultSyncLevel(), 2);
  controller.SetMasterFolder(nullptr);
}

TEST_F(MasterFolderSettingsTest, StoragePathIsStoredSavedAndCreated) {
  load();
  MasterFolderController controller;
  const std::string path = dir.path() + "/folders/new/place";
  controller.SetFoldersStoragePath(qstring(path.c_str()));
  EXPECT_EQ(std::string(g_settings.folders_storage_path), path);
  EXPECT_EQ(std::string(controller.GetFoldersStoragePath()), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(read_back().get_string("folders_storage_path"), qstring(path.c_str()));

  // An empty path changes nothing; one trailing "/" is dropped when read.
  controller.SetFoldersStoragePath(qstring());
  EXPECT_EQ(std::string(g_settings.folders_storage_path), path);
  controller.SetFoldersStoragePath(qstring((path + "/").c_str()));
  EXPECT_EQ(std::string(controller.GetFoldersStoragePath()), path);

  // Only the last "/" goes; without a setting the place is below the home
  // folder.
  const struct {
    std::string setting;
    std::string read;
  } rows[] = {
      {"/srv/sync//", "/srv/sync/"},
      {"/", "/"},
      {"", std::string(getenv("HOME") ? getenv("HOME") : "") + "/Corvenloft Sync"},
  };
  for (const auto& r : rows) {
    g_settings.folders_storage_path = r.setting.c_str();
    EXPECT_EQ(std::string(controller.GetFoldersStoragePath()), r.read) << r.setting;
  }
}
