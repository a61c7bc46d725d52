// The link, access, notification and history actions over a core with an
// unmanaged folder and a managed folder this identity owns: each action's
// parameter checks in their order, with the texts the pages show; links made,
// read and added; a managed folder's users; the access requests waiting,
// with the requester's address whole; a notification dismissed; the history
// newest first within its bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "EventNotifications/EventNotificationsController.h"
#include "EventNotifications/FolderErrorNotification.h"
#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/codecs.h"
#include "identity/AccessRequest.h"
#include "identity/AccessRequestController.h"
#include "identity/FolderUsersCalls.h"
#include "identity/ShareLink.h"
#include "reports/Stat.h"
#include "reports/SyncLogController.h"
#include "runtime/FolderPaths.h"
#include "sync/FolderUsersSeam.h"
#include "tests/DesktopUI/action_calls.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/acl_fixture.h"
#include "tests/identity/link_invitations.h"

namespace {

using namespace acl_test;

// Searches the reply's JSON text for a fragment, so a row can match one field without parsing the
// whole reply.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test starts with identity user(0) and two folders: 43, unmanaged, and 41, managed, whose
// key and access list come from the acl fixture's `list`. TearDown undoes the seams SetUp
// installs, so later tests start without them.
class LinkActionsTest : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    // The link invitations maker installed here is what fills link_test::g_last_request, which the
    // Links test reads after a link is made.
    SetFolderInvitationsMaker(link_test::MakeLinkInvitations);
    InstallFolderUsersCalls();
    m = SyncManager::Instance();
    // The notifications ask the manager which folders run, as the start-up
    // wiring lets them.
    SetNotificationServices(m->GetEventNotifications().Services());
    m->LoadConfig();
    // The identity is set before any folder is added; a nonzero code stops SetUp here, and then no
    // folder is added.
    ASSERT_EQ(m->SetIdentity(user(0)), 0);
    g_settings.is_firstrun_window_shown = true;
    // Folders are added under the core lock, as Ask and the Notifications test also do when they
    // touch the manager.
    CoreLock lock;
    m->AddFolderToList(new SyncFolder(FolderPath("plain").c_str(),
                                      CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()),
                                      kFolderAccessReadWrite, 43));
    // The managed key names user(0) with the list's root and an access certificate for user(0).
    // The same ACL is set on both the key and the folder.
    auto key = std::make_shared<ManagedFolderKey>(user(0), list.root, make_access_cert(*list.root, *user(0)));
    key->SetACL(acl);
    auto* managed = new SyncFolder(FolderPath("managed").c_str(), key, kFolderAccessReadWrite, 41);
    managed->SetAccessList(acl);
    m->AddFolderToList(managed);
  }
  // The steps run in the reverse order of SetUp. The shutdown is skipped when SetUp never reached
  // the instance. The seams are reset to empty so no other test sees this fixture's calls.
  void TearDown() override {
    if (m) m->DoShutdown();
    SyncManager::DeleteInstance();
    SetFolderUsersCalls(FolderUsersCalls{});
    SetFolderInvitationsMaker(nullptr);
    SyncManagerTest::TearDown();
  }

  // Base32 of the identity's id bytes; this is the form the "userid" and "fingerprint" parameters
  // take.
  static std::string Id(int who) { return base32_encode(user(who)->GetIdBytes()).c_str(); }
  // Queues an access request from user(who) for the folder through the manager's controller, under
  // the core lock. The pointer is returned so a test can read granted() after an action decides
  // the request.
  AccessRequestController::RequestPtr Ask(int who, uint64_t folder, const char* address) {
    CoreLock lock;
    return m->GetAccessRequests().Add(std::make_shared<AccessRequest>(m->FindFolderById(folder), user(who), 3, 2,
                                                                      SockAddr::parse(address), qstring("Cinvite")));
  }
  // A native link of folder 43, made through the action.
  std::string NewLink() {
    // The native form ("qvsync") is used because the web form needs a link server, which this
    // fixture lacks; the Links test shows that form failing with "can't create link".
    ActionResult r = CallAction("getsynclink", {{"folderid", "43"}, {"timelimit", "3600"}, {"linktype", "qvsync"}});
    EXPECT_EQ(r.status, 200) << r.json;
    return r.reply.get_string("value").c_str();
  }

  // One action call: its expected HTTP status, which the reply's own "status" must also carry, and
  // a fragment of the reply's JSON.
  struct Row {
    const char* what;
    const char* action;
    ActionParams params;
    uint16_t status;
    std::string seen;  // a part of the reply's JSON
  };
  // SCOPED_TRACE tags every failure with the row's name, so one table can hold many cases.
  void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      ActionResult r = CallAction(row.action, row.params);
      EXPECT_EQ(r.status, row.status) << r.json;
      EXPECT_EQ(r.reply.get_int("status"), row.status);
      EXPECT_TRUE(has(r.json, row.seen)) << r.json;
    }
  }

  SyncManager* m = nullptr;
  // `list` is declared before `acl`, so it is built first; `acl` then takes list.acl by move,
  // which leaves list.acl empty.
  Folder list;
  std::shared_ptr<FolderACL> acl{std::move(list.acl)};
};

}  // namespace

// The rows run in order. Only "the native form" row makes a link, so g_last_request and the
// "created" counter checked after the table show that row alone.
TEST_F(LinkActionsTest, Links) {
  // The counter is read before the table, so its later value holds only this test's links.
  const uint64_t created = Stat::EventCount("syncShareLink", "created");
  const std::string kPermissions =
      "'permissions' parameter invalid (must be 2 for read only, 3 for read/write, or 4 for owner)";
  Check({
      {"no folder", "getsynclink", {{"timelimit", "1"}}, 500, "can't find folder by folderid"},
      {"no time limit", "getsynclink", {{"folderid", "43"}}, 500, "'timelimit' parameter is required"},
      {"above owner", "getsynclink", {{"folderid", "43"}, {"timelimit", "1"}, {"permissions", "5"}}, 500, kPermissions},
      {"below read-only",
       "getsynclink",
       {{"folderid", "43"}, {"timelimit", "1"}, {"permissions", "1"}},
       500,
       kPermissions},
      {"another kind",
       "getsynclink",
       {{"folderid", "43"}, {"timelimit", "1"}, {"linktype", "ftp"}},
       500,
       "Invalid 'linktype' parameter (must be 'qvsync' or 'https')."},
      {"an approval kind past 2",
       "getsynclink",
       {{"folderid", "43"}, {"timelimit", "1"}, {"askapproval", "3"}},
       500,
       "'askapproval' value is incorrect"},
      {"a negative time limit",
       "getsynclink",
       {{"folderid", "43"}, {"timelimit", "-1"}},
       500,
       "Invalid 'timelimit' parameter"},
      {"a time limit past the clock's end",
       "getsynclink",
       {{"folderid", "43"}, {"timelimit", "18446744073709551615"}},
       500,
       "Invalid 'timelimit' parameter"},
      {"a click limit past 31 bits",
       "getsynclink",
       {{"folderid", "43"}, {"timelimit", "1"}, {"clicklimit", "2147483648"}},
       500,
       "Invalid 'clicklimit' parameter"},
      // The web form needs a link server: no link is made, and none is
      // answered as made.
      {"the web form without a link server",
       "getsynclink",
       {{"folderid", "43"}, {"timelimit", "1"}},
       500,
       "can't create link"},
      {"the native form",
       "getsynclink",
       {{"folderid", "43"},
        {"timelimit", "60"},
        {"linktype", "qvsync"},
        {"clicklimit", "2147483647"},
        {"askapproval", "2"},
        {"permissions", "4"}},
       200,
       "\"value\": \"qvsync://f=plain&"},
      {"nothing to read", "parselink", {}, 500, "'link' parameter is required"},
      {"not a link", "parselink", {{"link", "qvsync://nothing"}}, 500, "invalid link"},
      {"nothing to add", "addlink", {}, 500, "'link' parameter is required"},
      {"nothing reported", "onlinkadded", {{"link", "x"}}, 500, "'link' and 'added' parameters are required"},
      {"a refusal without a reason",
       "onlinkadded",
       {{"link", "x"}, {"added", "false"}},
       500,
       "'reason' parameter is required if added==false"},
      {"not a link reported", "onlinkadded", {{"link", "x"}, {"added", "true"}}, 500, "'link' parameter is invalid"},
  });
  // The values of the native form row come through to the request: owner access 4, click limit
  // 2147483647 (2^31 − 1, the largest accepted, since 2147483648 is refused), and approval kind 2.
  EXPECT_EQ(link_test::g_last_request.access, 4);
  EXPECT_EQ(link_test::g_last_request.click_limit, 2147483647);
  EXPECT_EQ(link_test::g_last_request.approval_kind, 2);
  // The count rises by one: every refused row, the web form row among them, counts no link.
  EXPECT_EQ(Stat::EventCount("syncShareLink", "created"), created + 1);

  // This link is made after the counter check, so it does not disturb that count.
  const std::string link = NewLink();
  ActionResult parsed = CallAction("parselink", {{"link", link}});
  ASSERT_EQ(parsed.status, 200) << parsed.json;
  BencEntity* value = parsed.reply.get_dict("value");
  ASSERT_TRUE(value) << parsed.json;
  EXPECT_EQ(std::string(value->get_string("link").c_str()), link);
  EXPECT_EQ(std::string(value->get_string("name").c_str()), "plain");
  for (const char* key : {"default_path", "ttl", "expired", "type"}) EXPECT_TRUE(value->find(key)) << key;
  // The link was made with a 3600-second limit, so right after it is made it reads as not expired.
  EXPECT_TRUE(has(parsed.json, "\"expired\": false")) << parsed.json;

  // Both reports count as "added", the accepted one and the cancelled one, so the count rises by
  // 2.
  const uint64_t added = Stat::EventCount("syncShareLink", "added");
  EXPECT_EQ(CallAction("onlinkadded", {{"link", link}, {"added", "true"}}).status, 200);
  EXPECT_EQ(CallAction("onlinkadded", {{"link", link}, {"added", "false"}, {"reason", "cancelled"}}).status, 200);
  EXPECT_EQ(Stat::EventCount("syncShareLink", "added"), added + 2);
}

// Both calls here answer status 200; the core's outcome comes back only inside "value".
TEST_F(LinkActionsTest, AddingALinkAnswersTheCoresCode) {
  const std::string link = NewLink();
  // A link of a folder this device has already is refused by the core; the
  // action says so in "value" with status 200.
  ActionResult own = CallAction("addlink", {{"link", link}, {"path", FolderPath("again")}});
  ASSERT_EQ(own.status, 200) << own.json;
  BencEntity* value = own.reply.get_dict("value");
  ASSERT_TRUE(value) << own.json;
  EXPECT_EQ(std::string(value->get_string("link").c_str()), link);
  EXPECT_NE(value->get_int("error"), 0) << own.json;
  EXPECT_FALSE(value->get_string("message").empty()) << own.json;
  // A refused add names no new folder.
  EXPECT_FALSE(value->find("folderid")) << own.json;

  // Outside the directory root no folder is made (error 108).
  ASSERT_TRUE(m->SetDirectoryRoot(FolderPath("root").c_str()));
  ActionResult outside = CallAction("addlink", {{"link", link}, {"path", FolderPath("elsewhere")}});
  ASSERT_EQ(outside.status, 200) << outside.json;
  EXPECT_EQ(outside.reply.get_dict("value")->get_int("error"), 108) << outside.json;
  EXPECT_EQ(m->GetFolders().size(), 2u);
}

// The last two rows depend on their order: the first change of user(1) to read-write answers true,
// and the same change again answers false because nothing changed. user(2) is not in folder 41's
// list, and the unmanaged folder 43 has no users to find.
TEST_F(LinkActionsTest, UsersOfAManagedFolder) {
  Check({
      {"no user", "setuserpermission", {{"folderid", "41"}, {"access", "2"}}, 500, "missing required parameter"},
      {"an empty access",
       "setuserpermission",
       {{"folderid", "41"}, {"userid", Id(1)}, {"access", ""}},
       500,
       "missing required parameter"},
      {"access 0",
       "setuserpermission",
       {{"folderid", "41"}, {"userid", Id(1)}, {"access", "0"}},
       500,
       "'access' has invalid value."},
      {"access 5",
       "setuserpermission",
       {{"folderid", "41"}, {"userid", Id(1)}, {"access", "5"}},
       500,
       "'access' has invalid value."},
      {"no such folder",
       "setuserpermission",
       {{"folderid", "9"}, {"userid", Id(1)}, {"access", "2"}},
       500,
       "Folder ID not found."},
      {"an unmanaged folder",
       "setuserpermission",
       {{"folderid", "43"}, {"userid", Id(1)}, {"access", "2"}},
       500,
       "User ID not found for folder."},
      {"a stranger",
       "setuserpermission",
       {{"folderid", "41"}, {"userid", Id(2)}, {"access", "2"}},
       500,
       "User ID not found for folder."},
      {"this identity",
       "setuserpermission",
       {{"folderid", "41"}, {"userid", Id(0)}, {"access", "2"}},
       500,
       "Can not change permissions on your own identity."},
      {"read-write for the reader",
       "setuserpermission",
       {{"folderid", "41"}, {"userid", Id(1)}, {"access", "3"}},
       200,
       "\"value\": true"},
      {"the type it has now",
       "setuserpermission",
       {{"folderid", "41"}, {"userid", Id(1)}, {"access", "3"}},
       200,
       "\"value\": false"},
  });
}

// Two requests for folder 43: user(1) asks over IPv4 and user(2) over IPv6.
TEST_F(LinkActionsTest, AccessRequests) {
  auto v4 = Ask(1, 43, "10.0.0.2:3000");
  auto v6 = Ask(2, 43, "[2001:db8::5]:4000");
  ActionResult list = CallAction("getpendingrequests");
  ASSERT_EQ(list.status, 200) << list.json;
  BencEntity* value = list.reply.get_list("value");
  ASSERT_TRUE(value && value->list_size() == 2) << list.json;
  // The address without its port; an IPv6 address whole.
  EXPECT_TRUE(has(list.json, "\"ip\": \"10.0.0.2\"")) << list.json;
  EXPECT_TRUE(has(list.json, "\"ip\": \"2001:db8::5\"")) << list.json;
  // The first entry is user(1)'s request, the one asked first.
  BencEntity* first = value->list_at(0);
  for (const char* key : {"readwrite", "access_level", "time", "ip", "id", "user_identity"})
    EXPECT_TRUE(first->find(key)) << key;
  EXPECT_EQ(std::string(first->get_string("id").c_str()), "43");
  EXPECT_TRUE(has(list.json, "\"readwrite\": true")) << list.json;
  EXPECT_EQ(std::string(first->get_dict("user_identity")->get_string("fingerprint").c_str()),
            std::string(user(1)->GetId().c_str()));
  EXPECT_EQ(std::string(first->get_dict("user_identity")->get_string("devicename").c_str()), "device");

  // Only the last row decides a request: user(1)'s is granted read-only (2). Every row before it
  // is refused before any request changes.
  Check({
      {"no folder",
       "setrequeststatus",
       {{"fingerprint", Id(1)}, {"status", "2"}},
       500,
       "can't find folder by folderid"},
      {"no fingerprint",
       "setrequeststatus",
       {{"folderid", "43"}, {"status", "2"}},
       500,
       "'fingerprint' and 'status' parameters are required"},
      {"a word",
       "setrequeststatus",
       {{"folderid", "43"}, {"fingerprint", Id(1)}, {"status", "yes"}},
       500,
       "incorrect 'status' parameter"},
      // Owner access is the highest there is: a decision beyond it grants
      // nothing known.
      {"past owner",
       "setrequeststatus",
       {{"folderid", "43"}, {"fingerprint", Id(1)}, {"status", "5"}},
       500,
       "incorrect 'status' parameter"},
      {"approved read-only",
       "setrequeststatus",
       {{"folderid", "43"}, {"fingerprint", Id(1)}, {"status", "2"}},
       200,
       "\"status\": 200"},
  });
  // Only user(1)'s request was decided. user(2)'s still shows 0 granted and is the one request
  // left pending.
  EXPECT_EQ(v4->granted(), 2);
  EXPECT_EQ(v6->granted(), 0);
  list = CallAction("getpendingrequests");
  EXPECT_EQ(list.reply.get_list("value")->list_size(), 1) << list.json;
}

// The folder's error state is set before OnDiskFull is raised, all under the core lock. The id is
// taken from the collected notifications so the page's delete action can name it.
TEST_F(LinkActionsTest, Notifications) {
  // A folder's full disk is a local notification.
  SyncFolder* folder = m->FindFolderById(43);
  std::string id;
  {
    CoreLock lock;
    folder->GetState().SetError(FolderErrorNotification::kDiskFull);
    m->GetEventNotifications().events().OnDiskFull(folder);
    ASSERT_EQ(m->GetEventNotifications().local().size(), 1u);
    id = m->GetEventNotifications().CollectNewNotifications().at(0)->GetId().c_str();
  }
  ActionResult shown = CallAction("getnotifications");
  ASSERT_EQ(shown.status, 200) << shown.json;
  ASSERT_TRUE(shown.reply.get_list("value")) << shown.json;
  EXPECT_EQ(shown.reply.get_list("value")->list_size(), 1) << shown.json;

  // In the JSON text the quotes around id are escaped, so the fragment holds backslashes before
  // them.
  Check({{"no id", "deletenotification", {}, 500, "Missing required parameter \\\"id\\\"."}});
  // Dismissing one succeeds plainly; an unknown id says so, still with 200.
  ActionResult gone = CallAction("deletenotification", {{"id", id}});
  EXPECT_EQ(gone.status, 200);
  EXPECT_FALSE(gone.reply.find("error")) << gone.json;
  EXPECT_EQ(CallAction("getnotifications").reply.get_list("value")->list_size(), 0);
  // An unknown id still answers 200, but the reply carries a non-empty "error".
  ActionResult unknown = CallAction("deletenotification", {{"id", "no-such-id"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(unknown.reply.find("error")) << unknown.json;
  EXPECT_TRUE(unknown.reply.get_string("error").size() > 0) << unknown.json;
}

// Four events are logged. The id of "third" is found by walking the log with a callback that
// writes through the context pointer.
TEST_F(LinkActionsTest, History) {
  SyncLogController* history = SyncLogController::Instance();
  for (const char* text : {"first", "second", "third", "fourth"}) history->AddEvent(text);
  int64_t third_id = 0;
  history->ForEachEvent(
      [](const SyncLogController::Event& e, void* context) {
        if (e.msg == "third") *static_cast<int64_t*>(context) = e.id;
        return true;
      },
      &third_id);
  // An id still at 0 means "third" was never found, and every row below would be meaningless.
  ASSERT_NE(third_id, 0);

  struct Row {
    const char* what;
    ActionParams params;
    std::vector<std::string> messages;  // newest first
  } rows[] = {
      {"the two newest", {{"length", "2"}}, {"fourth", "third"}},
      {"from an id on", {{"startid", std::to_string(third_id)}}, {"fourth", "third"}},
      {"bounds below 1 bind nothing",
       {{"start", "0"}, {"startid", "-3"}, {"length", "-1"}},
       {"fourth", "third", "second", "first"}},
      {"from a time to come", {{"start", "4102444800"}}, {}},
  };
  // Only these four messages are compared, so other entries the log holds do not change the
  // result. The rows show that length keeps the newest entries, that startid keeps entries from
  // that id on, that values below 1 are ignored, and that a start time later than every event
  // yields none.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ActionResult r = CallAction("history", row.params);
    ASSERT_EQ(r.status, 200) << r.json;
    BencEntity* list = r.reply.get_list("value");
    ASSERT_TRUE(list) << r.json;
    std::vector<std::string> seen;
    for (int64_t i = 0; i < list->list_size(); i++) {
      std::string msg = list->list_at(i)->get_string("msg").c_str();
      if (msg == "first" || msg == "second" || msg == "third" || msg == "fourth") seen.push_back(msg);
    }
    EXPECT_EQ(seen, row.messages) << r.json;
  }
  // A value that does not parse is refused by name; an empty "startid" counts as not a number.
  Check({
      {"a start that is no number", "history", {{"start", "soon"}}, 500, "'start' value is invalid"},
      {"a length that is no number", "history", {{"length", "2x"}}, 500, "'length' value is invalid"},
      {"an id that is no number", "history", {{"startid", ""}}, 500, "'startid' value is invalid"},
  });
}
