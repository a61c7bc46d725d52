// What the usage statistics learn from a sync manager: its user folders
// (service folders left out) with the kinds of their keys, whether the core
// runs, and the base query's build kind and language before any language is
// loaded.
#include "core/StatHostCalls.h"

#include <gtest/gtest.h>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "tests/core/sync_manager_support.h"

namespace {

class ServiceFolder : public SyncFolder {
 public:
  ServiceFolder(const char* path, uint64_t id)
      : SyncFolder(path, CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), kFolderAccessReadWrite, id) {
    is_service_folder_ = true;
  }
};

TEST_F(SyncManagerTest, StatisticsSeeTheCoresUserFolders) {
  SyncManager m;
  install_stat_host(&m);
  std::shared_ptr<SyncSecret> secret = SyncSecret::Parse(SyncSecret::GenerateV2().c_str());
  ASSERT_TRUE(secret);
  {
    CoreLock lock;
    m.AddFolderToList(
        new SyncFolder("/f/rw", CreateUnmanagedFolderKey(secret->GetText().c_str()), kFolderAccessReadWrite, 901));
    m.AddFolderToList(new SyncFolder("/f/ro", CreateUnmanagedFolderKey(secret->MakeReadOnlyText().c_str()),
                                     kFolderAccessReadOnly, 902));
    m.AddFolderToList(new ServiceFolder("/f/service", 903));
  }
  BencEntity data;
  Stat::AddUsageRecord(data);
  EXPECT_EQ(data.get_int64("fol"), 2);
  EXPECT_EQ(data.get_int64("fil"), 0);
  EXPECT_EQ(data.get_int64("peers"), 0);
  BencEntity* keys = data.get_dict("foli") ? data.get_dict("foli")->get_dict("s") : nullptr;
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->get_int64("W"), 1);
  EXPECT_EQ(keys->get_int64("R"), 1);
  EXPECT_EQ(data.find("md"), nullptr);  // no master folder
  // No interface language loaded yet: English; no management client: "sync".
  EXPECT_EQ(std::string(Stat::BaseQuery().c_str()).substr(0, 14), "b=sync&lang=en");
  Stat::SetHost(StatHost());
}

}  // namespace
