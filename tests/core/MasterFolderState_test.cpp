// A master folder stored in the core state file: it loads as the master
// folder with its saved flags (missing flags read as clear), is saved with
// its key and flags unchanged, and a disconnected one neither registers a
// listener nor builds records.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/NetworkChange.h"
#include "crypto/SyncSecret.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "tests/common/bencoded.h"
#include "tests/core/sync_manager_support.h"

namespace {

class MasterFolderStateTest : public SyncManagerTest {
 protected:
  // A saved core state to edit and the master folder's directory.
  void SetUp() override {
    SyncManagerTest::SetUp();
    {
      SyncManager m;
      m.LoadConfig();
      CoreLock lock;
      ASSERT_TRUE(m.SaveConfig());
    }
    dir_path = dir.path() + "/.SyncUser1700000000";
    ASSERT_EQ(mkdir(dir_path.c_str(), 0700), 0);
  }

  // Makes the master folder (id 77, the key, each flag set to 1) the state
  // file's only folder.
  void StoreMasterFolder(const qstring& key, const std::vector<const char*>& flags = {}) {
    BencEntity state = ReadState(state_path);
    ASSERT_TRUE(state.is_dict());
    state.erase("folders");
    BencEntity* folder = state.set_list("folders")->list_append_dict();
    folder->set_int64("folder_id", 77);
    folder->set_int("folder_type", 1);
    folder->set_string("path", dir_path.c_str());
    folder->set_dict("key")->set_string("secret", key.c_str());
    for (const char* flag : flags) folder->set_int(flag, 1);
    WriteBytes(state_path, bencoded(state));
  }

  std::string dir_path;
};

TEST_F(MasterFolderStateTest, AStoredMasterFolderLoadsAndIsSavedWithItsKey) {
  const qstring key = SyncSecret::GenerateMaster();
  struct Case {
    const char* what;
    std::vector<const char*> flags;  // set to 1 in the stored dictionary
  } cases[] = {
      {"without the flags", {}},
      {"waiting and connected", {"waiting_identity", "alreadyConnected"}},
      {"disconnected", {"disconnected", "isConnectModeInitialized"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(StoreMasterFolder(key, c.flags));

    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    auto has = [&](const char* flag) {
      for (const char* f : c.flags)
        if (std::string(f) == flag) return true;
      return false;
    };
    // A disconnected one is held only to be deleted.
    MasterFolderController& controller = m.GetMasterFolderController();
    EXPECT_EQ(controller.GetMasterFolder() == nullptr, has("disconnected"));
    SyncMasterFolder* master = has("disconnected") ? controller.GetDisconnectedFolder() : controller.GetMasterFolder();
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(master->IsWaitingIdentity(), has("waiting_identity"));
    EXPECT_EQ(master->IsDisconnected(), has("disconnected"));
    EXPECT_EQ(master->IsAlreadyConnected(), has("alreadyConnected"));
    EXPECT_EQ(master->IsConnectModeInitialized(), has("isConnectModeInitialized"));
    EXPECT_EQ(master->GetConnectState(), 2);
    EXPECT_EQ(m.listeners().Contains(master), !has("disconnected"));
    // Only a connected one builds its records once the configuration is in.
    EXPECT_EQ(master->IsReady(), !has("disconnected"));
    ASSERT_TRUE(m.SaveConfig());

    BencEntity saved = ReadState(state_path);
    BencEntity* list = saved.get_list("folders");
    ASSERT_TRUE(list && list->list_size() == 1);
    BencEntity* entry = list->list_at(0);
    EXPECT_EQ(entry->get_int("folder_type"), 1);
    EXPECT_EQ(entry->get_int64("folder_id"), 77);
    ASSERT_NE(entry->get_dict("key"), nullptr);
    EXPECT_EQ(entry->get_dict("key")->get_string("secret"), key);
    for (const char* flag : {"waiting_identity", "disconnected", "alreadyConnected", "isConnectModeInitialized"})
      EXPECT_EQ(entry->get_int(flag, -1), has(flag) ? 1 : 0) << flag;
  }
}

// Each time the network comes up, this device's record takes its current
// address.
TEST_F(MasterFolderStateTest, TheMasterFolderTakesTheAddressWhenTheNetworkComesUp) {
  ASSERT_NO_FATAL_FAILURE(StoreMasterFolder(SyncSecret::GenerateMaster()));

  SyncManager m;
  m.LoadConfig();
  SyncMasterFolder* master = m.GetMasterFolderController().GetMasterFolder();
  ASSERT_NE(master, nullptr);
  MdDeviceInfo* self = nullptr;
  {
    CoreLock lock;
    self = master->FindDeviceInfo(SyncManager::GetMyPeerId());
    ASSERT_NE(self, nullptr);
    self->ip = "stale";
  }
  apply_network_change_to_core(m, kNetworkNone);
  EXPECT_EQ(self->ip, "stale");
  apply_network_change_to_core(m, kNetworkWired);
  EXPECT_NE(self->ip, "stale");
  EXPECT_TRUE(self->IsDirty());
}

}  // namespace
