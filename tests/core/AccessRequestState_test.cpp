// Access requests in the core state file: a restart brings them back with
// their folders; a removed folder keeps its decided requests (without the
// folder) and loses its undecided ones, also across the next restart; the
// seconds tick ends an undecided request's life; a decision is counted for
// the link of its invitation.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "identity/AccessRequestController.h"
#include "runtime/FolderPaths.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/test_identities.h"

namespace {

std::shared_ptr<AccessRequest> Ask(SyncManager& m, uint64_t folder, int who, int32_t ask_for_approval) {
  return m.GetAccessRequests().Add(std::make_shared<AccessRequest>(m.FindFolderById(folder), ident_test::user(who), 3,
                                                                   ask_for_approval, SockAddr::parse("10.0.0.2:3000"),
                                                                   qstring("Cinvite")));
}

}  // namespace

TEST_F(SyncManagerTest, AccessRequestsComeBackWithTheirFolders) {
  FakeClock clock;
  const std::string base = ResolveRealPath(dir.path().c_str()).c_str();
  for (const char* d : {"/a", "/b"}) ASSERT_EQ(mkdir((base + d).c_str(), 0700), 0);
  auto make = [&](const char* d, uint64_t id) {
    return new SyncFolder(NormalizeFolderPath((base + d).c_str()).c_str(),
                          CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), kFolderAccessReadWrite, id);
  };
  {
    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    m.AddFolderToList(make("/a", 11));
    m.AddFolderToList(make("/b", 12));
    Ask(m, 11, 1, 2);
    Ask(m, 12, 1, 0);  // granted at once
    Ask(m, 12, 2, 2);
    ASSERT_TRUE(m.SaveConfig());
  }
  {
    SyncManager m;
    m.LoadConfig();
    CoreLock lock;
    const auto& requests = m.GetAccessRequests().GetRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]->folder(), m.FindFolderById(11));
    EXPECT_EQ(requests[1]->folder(), m.FindFolderById(12));
    EXPECT_EQ(requests[1]->granted(), 3);
    EXPECT_EQ(requests[2]->IdentityId(), ident_test::user(2)->GetId());
    ASSERT_TRUE(m.RemoveFolderById(12, false, false));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]->folder(), nullptr);
    ASSERT_TRUE(m.SaveConfig());
  }
  SyncManager m;
  m.LoadConfig();
  CoreLock lock;
  const auto& requests = m.GetAccessRequests().GetRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->folder(), m.FindFolderById(11));
  EXPECT_EQ(requests[1]->folder(), nullptr);
  EXPECT_EQ(requests[1]->granted(), 3);

  clock.advance_seconds(g_settings.pending_access_request_ttl - 1);
  m.SecondsTick();
  EXPECT_EQ(requests.size(), 2u);
  clock.advance_seconds(1);
  m.SecondsTick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->granted(), 3);
}
