// A folder's change through the version-2 route with a real sync manager:
// what it saves. A pause or a resume is the folder's run state and writes no
// state file of its own; a changed setting is saved at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "api/ApiRoutes.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "tests/api/route_calls.h"
#include "tests/core/sync_manager_support.h"

namespace {

class FolderChangeRoutes : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    m = SyncManager::Instance();
    m->LoadConfig();
    CoreLock lock;
    folder = new SyncFolder(FolderPath("f").c_str(), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()),
                            kFolderAccessReadWrite, 43);
    folder->SetFilesController(std::make_shared<FakeController>());
    m->AddFolderToList(folder);
  }
  void TearDown() override {
    if (m) m->DoShutdown();
    SyncManager::DeleteInstance();
    SyncManagerTest::TearDown();
  }
  // Whether the state file was written since the last look.
  bool Written() {
    CoreLock lock;
    EXPECT_TRUE(m->SaveConfigIfChanged());
    const bool there = Exists(state_path);
    unlink(state_path.c_str());
    return there;
  }

  SyncManager* m = nullptr;
  SyncFolder* folder = nullptr;
};

}  // namespace

TEST_F(FolderChangeRoutes, APauseAloneIsNotSaved) {
  FakeClock clock;
  Written();  // what was loaded, noted
  clock.advance_seconds(g_settings.config_save_interval + 1);
  Written();  // the folder added since, written: the interval starts again
  const struct {
    const char* name;
    const char* value;
    bool paused;
    bool saved;
  } rows[] = {
      {"paused", "true", true, false},
      {"paused", "false", false, false},
      {"searchdht", "false", false, false},
      {"relay", "false", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    std::string json;
    EXPECT_EQ(CallV2(apiv2::updateFolder, {{"#fid", "43"}, {r.name, r.value}}, &json), 200) << json;
    EXPECT_EQ(folder->IsPaused(), r.paused);
    EXPECT_EQ(Written(), r.saved);
  }
}
