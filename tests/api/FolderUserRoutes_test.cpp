// A managed folder's users through both API versions: the lists (the owner
// left out of the version-2 one and of the activity record, which shows its
// access apart), one user by id, and the owner's change of
// a user's access with every refusal: no owner, an unknown or undecodable
// user, a type outside 1 to 4 or the one the user has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "api/ApiV1Handlers.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"
#include "identity/FolderUsersCalls.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderUsersSeam.h"
#include "tests/api/route_calls.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/managed_folder_fixture.h"

namespace {

using namespace acl_test;

class FolderUserRoutes : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    InstallFolderUsersCalls();
    // The routes find folders in the process's manager.
    m = SyncManager::Instance();
    m->LoadConfig();
    ASSERT_EQ(m->SetIdentity(user(0)), 0);
    CoreLock lock;
    Add(0, 41);
    Add(1, 42);
    std::string plain = Path("plain");
    m->AddFolderToList(new SyncFolder(plain.c_str(), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()),
                                      kFolderAccessReadWrite, 43));
  }
  void TearDown() override {
    if (m) m->DoShutdown();
    SyncManager::DeleteInstance();
    SetFolderUsersCalls(FolderUsersCalls{});
    SyncManagerTest::TearDown();
  }

  std::string Path(const std::string& name) { return made_folder_dir(dir.path(), name); }
  // The folder of the list for user `who` (0 owns it, 1 may read).
  void Add(int who, uint64_t id) {
    m->AddFolderToList(make_managed_folder(Path("managed" + std::to_string(who)), who, list, acl, id));
  }

  std::string V1(apiv1::Method method, const RouteParams& params, int* code = nullptr) {
    return CallV1(method, params, code);
  }
  // The HTTP status, and the reply as JSON.
  int V2(int (*route)(ApiCall&), const RouteParams& params, std::string* json) { return CallV2(route, params, json); }
  static std::string Id(int who) { return base32_encode(user(who)->GetIdBytes()).c_str(); }

  SyncManager* m = nullptr;
  Folder list;
  std::shared_ptr<FolderACL> acl{std::move(list.acl)};
};

}  // namespace

TEST_F(FolderUserRoutes, ListsAndOneUser) {
  std::string users = V1(apiv1::get_folder_users, {{"id", "41"}});
  EXPECT_NE(users.find("\"selfid\": \"" + Id(0) + "\""), std::string::npos) << users;
  EXPECT_NE(users.find("\"userid\": \"" + Id(0) + "\""), std::string::npos) << users;
  EXPECT_NE(users.find("\"userid\": \"" + Id(1) + "\""), std::string::npos) << users;
  EXPECT_NE(users.find("\"access\": 4"), std::string::npos) << users;
  EXPECT_NE(users.find("\"access\": 2"), std::string::npos) << users;
  EXPECT_EQ(V1(apiv1::get_folder_users, {{"id", "43"}}), "{ \"error\": 4 }");

  // Version 2 leaves this device's own user out of the list.
  std::string json;
  EXPECT_EQ(V2(apiv2::getFolderUsers, {{"#fid", "41"}}, &json), 200);
  EXPECT_EQ(json.find(Id(0)), std::string::npos) << json;
  EXPECT_NE(json.find("\"id\": \"" + Id(1) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"accessname\": \"read-only\""), std::string::npos) << json;
  EXPECT_EQ(V2(apiv2::getFolderUsers, {{"#fid", "43"}}, &json), 200);
  EXPECT_NE(json.find("\"users\": [  ]"), std::string::npos) << json;

  // A folder's activity record: this device's own access, and the others.
  EXPECT_EQ(V2(apiv2::getFolderActivity, {{"#fid", "41"}}, &json), 200);
  EXPECT_NE(json.find("\"access\": 4, \"accessname\": \"owner\""), std::string::npos) << json;
  EXPECT_EQ(json.find(Id(0)), std::string::npos) << json;
  EXPECT_NE(json.find("\"users\": [ { \"access\": 2, \"accessname\": \"read-only\", \"id\": \"" + Id(1) + "\""),
            std::string::npos)
      << json;
  EXPECT_EQ(V2(apiv2::getFolderActivity, {{"#fid", "43"}}, &json), 200);
  EXPECT_EQ(json.find("\"access\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"users\""), std::string::npos) << json;

  struct Row {
    const char* fid;
    std::string uid;
    int status;
    const char* seen;
  } rows[] = {
      {"41", Id(0), 200, "\"accessname\": \"owner\""},    {"41", Id(1), 200, "\"access\": 2"},
      {"41", Id(2), 404, "User ID not found for folder"}, {"41", "not base32!", 404, "User ID not found for folder"},
      {"43", Id(1), 404, "User ID not found for folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fid + std::string(" ") + row.uid);
    EXPECT_EQ(V2(apiv2::getFolderUser, {{"#fid", row.fid}, {"#uid", row.uid}}, &json), row.status);
    EXPECT_NE(json.find(row.seen), std::string::npos) << json;
  }
}

TEST_F(FolderUserRoutes, TheOwnerSetsAccess) {
  struct Row {
    const char* what;
    const char* id;
    std::string userid;
    const char* access;  // null: absent
    const char* reply;
    int type_after;  // of user 1 as the owner's folder lists it
  } rows[] = {
      {"read-write", "41", Id(1), "3", "{ \"error\": 0 }", 3},
      {"the type it has", "41", Id(1), "3", "{ \"error\": 3 }", 3},
      {"type 0", "41", Id(1), "0", "{ \"error\": 3 }", 3},
      {"type 5", "41", Id(1), "5", "{ \"error\": 3 }", 3},
      {"not a number", "41", Id(1), "owner", "{ \"error\": 3 }", 3},
      {"a negative type", "41", Id(1), "-2", "{ \"error\": 3 }", 3},
      {"no type", "41", Id(1), nullptr, "{ \"error\": 0 }", 3},
      {"a user not in the list", "41", Id(2), "2", "{ \"error\": 2 }", 3},
      {"not an id", "41", "@@@", "2", "{ \"error\": 2 }", 3},
      {"no owner here", "42", Id(0), "2", "{ \"error\": 1 }", 3},
      {"a plain folder", "43", Id(1), "2", "{ \"error\": 1 }", 3},
      {"none", "41", Id(1), "1", "{ \"error\": 0 }", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string reply =
        row.access ? V1(apiv1::set_user_prefs, {{"id", row.id}, {"userid", row.userid}, {"access", row.access}})
                   : V1(apiv1::set_user_prefs, {{"id", row.id}, {"userid", row.userid}});
    EXPECT_EQ(reply, row.reply);
    std::string json;
    ASSERT_EQ(V2(apiv2::getFolderUser, {{"#fid", "41"}, {"#uid", Id(1)}}, &json), 200);
    EXPECT_NE(json.find("\"access\": " + std::to_string(row.type_after)), std::string::npos) << json;
  }
  int code = 0;
  V1(apiv1::set_user_prefs, {{"id", "41"}}, &code);
  EXPECT_EQ(code, 2);
}
