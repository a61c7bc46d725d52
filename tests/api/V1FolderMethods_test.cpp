// The version-1 folder methods against a core with a directory root: a new
// folder is made inside the root (a relative path starts there) and never
// outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "api/ApiV1Handlers.h"
#include "core/SyncManager.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderState.h"
#include "tests/api/route_calls.h"
#include "tests/core/sync_manager_support.h"

namespace {

class V1FolderMethods : public SyncManagerTest {
 protected:
  // The root is created with mode 0700 under the resolved test directory, and SetDirectoryRoot is
  // asserted to accept it. Every add_folder call in the test is judged against this root.
  void SetUp() override {
    SyncManagerTest::SetUp();
    m = SyncManager::Instance();
    m->LoadConfig();
    base = ResolveRealPath(dir.path().c_str()).c_str();
    ASSERT_EQ(mkdir((base + "/root").c_str(), 0700), 0);
    ASSERT_TRUE(m->SetDirectoryRoot((base + "/root").c_str()));
  }
  // The manager is shut down before its single instance is deleted, and the base fixture cleans up
  // last. m stays null if SetUp returned before assigning it.
  void TearDown() override {
    if (m) m->DoShutdown();
    SyncManager::DeleteInstance();
    SyncManagerTest::TearDown();
  }
  // True whenever stat succeeds, for directories as for files.
  static bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  SyncManager* m = nullptr;
  std::string base;
};

}  // namespace

TEST_F(V1FolderMethods, AddFolderStaysInsideTheDirectoryRoot) {
  const std::string refused = std::to_string(kFolderErrorRestricted);
  // A path that starts with the root's text but climbs out with ".." is refused like a plain
  // outside path, with kFolderErrorRestricted in the reply.
  EXPECT_NE(CallV1(apiv1::add_folder, {{"dir", base + "/outside"}}).find("\"error\": " + refused), std::string::npos);
  EXPECT_NE(CallV1(apiv1::add_folder, {{"dir", base + "/root/../outside"}}).find("\"error\": " + refused),
            std::string::npos);
  // A refusal creates nothing on disk and registers no folder.
  EXPECT_FALSE(Exists(base + "/outside"));
  EXPECT_TRUE(m->GetFolders().empty());

  EXPECT_NE(CallV1(apiv1::add_folder, {{"dir", base + "/root/inside"}}).find("\"error\": 0"), std::string::npos);
  // A relative dir is placed under the root, giving root/relative.
  EXPECT_NE(CallV1(apiv1::add_folder, {{"dir", "relative"}}).find("\"error\": 0"), std::string::npos);
  EXPECT_TRUE(Exists(base + "/root/inside"));
  EXPECT_TRUE(Exists(base + "/root/relative"));
  EXPECT_EQ(m->GetFolders().size(), 2u);
}
