// Access requests through both API versions: the device-wide list holds the
// undecided ones, a folder's list all of its own; an answer decides every
// request of that folder from the identity, and an answer that reaches no
// request, a bad identity text or a level out of range is refused; version
// 1 lists and approves one request by folder, user and invitation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "api/ApiRoutes.h"
#include "api/ApiV1Handlers.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"
#include "identity/AccessRequestController.h"
#include "runtime/FolderPaths.h"
#include "tests/api/route_calls.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/test_identities.h"

namespace {

using ident_test::user;
using RequestPtr = AccessRequestController::RequestPtr;

// Two folders, ids 41 and 42, in new directories under the temp directory, with four access
// requests set up before each test.
class AccessRequestRoutes : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    m = SyncManager::Instance();
    m->LoadConfig();
    CoreLock lock;
    // Each path is resolved and normalized before its folder is made, and the folder's id is part
    // of the directory name.
    for (uint64_t id : {41, 42}) {
      std::string path = std::string(ResolveRealPath(dir.path().c_str()).c_str()) + "/f" + std::to_string(id);
      mkdir(path.c_str(), 0700);
      auto* f = new SyncFolder(NormalizeFolderPath(path.c_str()).c_str(),
                               CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), kFolderAccessReadWrite, id);
      // folders keeps the pointers so that Add can pick them by index 0 or 1.
      m->AddFolderToList(f);
      folders.push_back(f);
    }
    // Asked through two invitations of folder 41 (one granted at once),
    // and from folder 42 over IPv6.
    waiting = Add(1, 0, "Cone", 2, "10.0.0.2:3000");
    // Per the comment above, user 2's request counts as decided; Lists expects that user's id
    // nowhere in the device-wide list.
    granted = Add(2, 0, "Cone", 0, "10.0.0.3:3000");
    second = Add(1, 0, "Ctwo", 2, "10.0.0.2:3001");
    other = Add(3, 1, "Cthree", 2, "[2001:db8::5]:4000");
  }
  void TearDown() override {
    if (m) m->DoShutdown();
    SyncManager::DeleteInstance();
    SyncManagerTest::TearDown();
  }

  // Registers a request for folders[folder] from user(who) through the given invitation and
  // returns what Add gives back; the tests read granted() from it.
  RequestPtr Add(int who, int folder, const char* invite, int32_t ask, const char* addr) {
    return m->GetAccessRequests().Add(
        std::make_shared<AccessRequest>(folders[folder], user(who), 3, ask, SockAddr::parse(addr), qstring(invite)));
  }
  static std::string Id(int who) { return user(who)->GetId().c_str(); }
  // Counts overlapping matches too, because each new search starts one past the last match; for
  // example, aaa holds aa twice.
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }

  SyncManager* m = nullptr;
  std::vector<SyncFolder*> folders;
  RequestPtr waiting, granted, second, other;
};

TEST_F(AccessRequestRoutes, Lists) {
  std::string json;
  ASSERT_EQ(CallV2(apiv2::getAccessrequests, {}, &json), 200);
  // Three are undecided: waiting, second and other; granted is left out.
  EXPECT_EQ(Count(json, "\"pending\": true"), 3u) << json;
  EXPECT_EQ(json.find(Id(2)), std::string::npos) << json;
  // The address without its port, in both families; the folder's id.
  EXPECT_NE(json.find("\"ip\": \"10.0.0.2\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"ip\": \"2001:db8::5\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"id\": \"41\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"fingerprint\": \"" + Id(1) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"accesslevelname\": \"read-write\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"readwrite\": true"), std::string::npos) << json;

  // A folder's list: decided or not, none of another folder's, no
  // "pending".
  ASSERT_EQ(CallV2(apiv2::getFolderAccessrequests, {{"#fid", "41"}}, &json), 200);
  // Folder 41 has three requests, the decided one included.
  EXPECT_EQ(Count(json, "\"fingerprint\""), 3u) << json;
  EXPECT_NE(json.find(Id(2)), std::string::npos) << json;
  EXPECT_EQ(json.find(Id(3)), std::string::npos) << json;
  EXPECT_EQ(json.find("pending"), std::string::npos) << json;
  // An unknown folder id is refused here as a bad parameter (400), while the answer route gives
  // 404 for it.
  EXPECT_EQ(CallV2(apiv2::getFolderAccessrequests, {{"#fid", "99"}}, &json), 400);
  EXPECT_NE(json.find("invalid value submitted for 'id' parameter"), std::string::npos) << json;

  // Version 1: the undecided ones with their folder and invitation.
  std::string v1 = CallV1(apiv1::get_requests, {});
  EXPECT_EQ(Count(v1, "\"user_id\""), 3u) << v1;
  EXPECT_NE(v1.find("\"folder_id\": 42"), std::string::npos) << v1;
  EXPECT_NE(v1.find("\"invite\": \"Ctwo\""), std::string::npos) << v1;
  EXPECT_EQ(v1.find(Id(2)), std::string::npos) << v1;
}

TEST_F(AccessRequestRoutes, AnswerByIdentity) {
  struct Row {
    const char* what;
    const char* fid;
    std::string ufp;
    const char* status;
    int http;
    const char* seen;
  } rows[] = {
      {"a level above owner", "41", Id(1), "5", 400, "invalid value submitted for 'status' parameter"},
      {"no Base32", "41", "!!!", "2", 400, "invalid value submitted for 'fingerprint' parameter"},
      {"no such folder", "99", Id(1), "2", 404, "Can't find folder"},
      {"nobody asked from there", "42", Id(1), "2", 404, "Access request not found"},
      {"an unknown identity", "41", Id(0), "2", 404, "Access request not found"},
  };
  // Every refused row must leave the first request undecided.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string json;
    EXPECT_EQ(
        CallV2(apiv2::patchFolderAccessrequest, {{"#fid", row.fid}, {"#ufp", row.ufp}, {"status", row.status}}, &json),
        row.http);
    EXPECT_NE(json.find(row.seen), std::string::npos) << json;
    EXPECT_EQ(waiting->granted(), 0);
  }
  // Both invitations' requests of that identity for that folder, and no
  // other.
  std::string json;
  // Status 2 for user 1 on folder 41 decides both of that user's requests there, through either
  // invitation, and leaves folder 42's request alone.
  ASSERT_EQ(CallV2(apiv2::patchFolderAccessrequest, {{"#fid", "41"}, {"#ufp", Id(1)}, {"status", "2"}}, &json), 200);
  EXPECT_NE(json.find("\"status\": 0"), std::string::npos) << json;
  EXPECT_EQ(waiting->granted(), 2);
  EXPECT_EQ(second->granted(), 2);
  EXPECT_EQ(other->granted(), 0);
  ASSERT_EQ(CallV2(apiv2::getAccessrequests, {}, &json), 200);
  // Only other is still undecided.
  EXPECT_EQ(Count(json, "\"pending\": true"), 1u) << json;
}

TEST_F(AccessRequestRoutes, ApproveOne) {
  struct Row {
    const char* what;
    std::string folder_id, user_id, invite, permissions;
    int result;
  } rows[] = {
      {"another folder", "42", Id(1), "Cone", "3", 3},   {"another invitation", "41", Id(1), "Cthree", "3", 3},
      {"another user", "41", Id(0), "Cone", "3", 3},     {"decided already", "41", Id(2), "Cone", "3", 3},
      {"not a folder id", "x41", Id(1), "Cone", "3", 3}, {"undecided is no decision", "41", Id(1), "Cone", "0", 3},
      {"no access type", "41", Id(1), "Cone", "6", 3},
  };
  // Each row is off in one field or gives a permission value that is not accepted (0 or 6); every
  // one answers 3 and leaves the request untouched.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int code = -1;
    CallV1(apiv1::approve_request,
           {{"folder_id", row.folder_id},
            {"user_id", row.user_id},
            {"invite", row.invite},
            {"permissions", row.permissions}},
           &code);
    EXPECT_EQ(code, row.result);
    EXPECT_EQ(waiting->granted(), 0);
  }
  int code = -1;
  // Without permissions, the call answers 2.
  CallV1(apiv1::approve_request, {{"folder_id", "41"}, {"user_id", Id(1)}, {"invite", "Cone"}}, &code);
  EXPECT_EQ(code, 2);
  // The body is exactly an error 0 object, and only the request made through invitation Cone gets
  // level 3.
  EXPECT_EQ(CallV1(apiv1::approve_request,
                   {{"folder_id", "41"}, {"user_id", Id(1)}, {"invite", "Cone"}, {"permissions", "3"}}, &code),
            "{ \"error\": 0 }");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(waiting->granted(), 3);
  EXPECT_EQ(second->granted(), 0);  // the other invitation waits on
}

}  // namespace
