// Share links through both API versions: the parameters of a new link and
// their refusals, the web form refused while no link server is set, the
// parse answer of a link with every key, and no link or key in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiCall.h"
#include "api/ApiRoutes.h"
#include "api/ApiV1Handlers.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/codecs.h"
#include "identity/ShareLink.h"
#include "reports/Stat.h"
#include "runtime/FolderPaths.h"
#include "tests/api/route_calls.h"
#include "tests/common/log_capture.h"
#include "tests/core/sync_manager_support.h"
#include "tests/identity/link_invitations.h"

namespace {

using link_test::g_last_request;
using link_test::MakeLinkInvitations;

// Each made link's request lands in g_last_request through MakeLinkInvitations. The storage path
// set to the temporary directory is what parse's "default_path" is built from. Folder 43 has a
// files controller and folder 44 has none, which is the "still loading" case. key and invite
// belong to no listed folder and only feed Link().
class LinkRoutes : public SyncManagerTest {
 protected:
  void SetUp() override {
    SyncManagerTest::SetUp();
    SetFolderInvitationsMaker(MakeLinkInvitations);
    m = SyncManager::Instance();
    m->LoadConfig();
    g_settings.folders_storage_path = dir.path().c_str();
    CoreLock lock;
    auto* ready =
        new SyncFolder(FolderPath("ready").c_str(), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()),
                       kFolderAccessReadWrite, 43);
    ready->SetFilesController(std::make_shared<FakeController>());
    m->AddFolderToList(ready);
    m->AddFolderToList(new SyncFolder(FolderPath("loading").c_str(),
                                      CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()),
                                      kFolderAccessReadWrite, 44));
    key = CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str());
    invite = SyncSecret::GenerateInvitation().c_str();
  }
  // Shutdown runs before the instance is deleted, and the invitations maker is reset so later
  // tests do not reach link_test.
  void TearDown() override {
    if (m) m->DoShutdown();
    SyncManager::DeleteInstance();
    SetFolderInvitationsMaker(nullptr);
    SyncManagerTest::TearDown();
  }

  int V2(int (*route)(ApiCall&), const RouteParams& params, std::string* json) { return CallV2(route, params, json); }
  std::string V1(apiv1::Method method, const RouteParams& params) { return CallV1(method, params); }
  // A link of the folder key made here, in the app form.
  std::string Link(const std::string& name, int64_t expiry, uint64_t size = 1500) {
    ShareLinkParts parts;
    parts.app_form = true;
    parts.name = name.c_str();
    parts.size = size;
    parts.share_id_base32 = base32_encode(key->GetShareId());
    parts.invite_key = invite.c_str();
    parts.expiry = expiry;
    return FormatShareLink(parts).c_str();
  }

  // The text of a JSON member that holds a string.
  static std::string Text(const std::string& json, const std::string& name) {
    const std::string start = "\"" + name + "\": \"";
    const size_t at = json.find(start);
    if (at == std::string::npos) return std::string();
    const size_t from = at + start.size();
    return json.substr(from, json.find('"', from) - from);
  }

  SyncManager* m = nullptr;
  std::shared_ptr<FolderKey> key;
  std::string invite;
};

}  // namespace

TEST_F(LinkRoutes, NewLinkParametersAndTheirRefusals) {
  struct Row {
    const char* what;
    RouteParams params;
    int status;
    const char* message;
  };
  // Rows without "linktype" ask for the web form, which is refused while g_settings has no share
  // link server. Only an explicit "qvsync" gets past that check, and that is how row 44 reaches
  // the readiness check.
  const Row rows[] = {
      {"no time limit", {{"#fid", "43"}}, 400, "command requires 'timelimit' parameter"},
      {"above owner",
       {{"#fid", "43"}, {"timelimit", "1"}, {"permissions", "5"}},
       400,
       "invalid value submitted for 'permissions' parameter"},
      {"below read-only",
       {{"#fid", "43"}, {"timelimit", "1"}, {"permissions", "1"}},
       400,
       "invalid value submitted for 'permissions' parameter"},
      {"another kind",
       {{"#fid", "43"}, {"timelimit", "1"}, {"linktype", "ftp"}},
       400,
       "invalid value submitted for 'linktype' parameter"},
      {"a time limit past the clock's end",
       {{"#fid", "43"}, {"timelimit", "18446744073709551615"}},
       400,
       "invalid value submitted for 'timelimit' parameter"},
      {"a click limit beyond 32 bits",
       {{"#fid", "43"}, {"timelimit", "1"}, {"clicklimit", "2147483648"}},
       400,
       "invalid value submitted for 'clicklimit' parameter"},
      {"an approval kind beyond 32 bits",
       {{"#fid", "43"}, {"timelimit", "1"}, {"askapproval", "4294967296"}},
       400,
       "invalid value submitted for 'askapproval' parameter"},
      {"no such folder", {{"#fid", "9"}, {"timelimit", "1"}}, 400, "invalid value submitted for 'id' parameter"},
      {"a folder still loading",
       {{"#fid", "44"}, {"timelimit", "1"}, {"linktype", "qvsync"}},
       500,
       "Folder is not ready."},
      {"the web form without a link server",
       {{"#fid", "43"}, {"timelimit", "1"}},
       400,
       "No share link server is set: only a 'qvsync' link can be made."},
      {"the web form named, without a link server",
       {{"#fid", "43"}, {"timelimit", "1"}, {"linktype", "https"}},
       400,
       "No share link server is set: only a 'qvsync' link can be made."},
  };
  for (const Row& row : rows) {
    // Each row captures its own log, so the counts below are per call.
    LogCapture log;
    std::string json;
    EXPECT_EQ(V2(apiv2::postFolderLink, row.params, &json), row.status) << row.what;
    EXPECT_NE(json.find(std::string("\"message\": \"") + row.message + "\""), std::string::npos)
        << row.what << ": " << json;
    // Parameter problems are logged once (a folder that is not here is
    // none); a missing server once as well.
    const std::string message = row.message;
    // Messages starting with "invalid" or "command requires" count as parameter problems and are
    // logged exactly once. The unknown-folder row's 'id' message is left out, so it expects no
    // such line.
    const bool bad_params = (message.rfind("invalid", 0) == 0 || message.rfind("command requires", 0) == 0) &&
                            message.find("'id'") == std::string::npos;
    EXPECT_EQ(log.Count("postFolderLink called with bad parameters."), bad_params ? 1 : 0) << row.what;
    EXPECT_EQ(log.Count("no share link server is set"), message.rfind("No share", 0) == 0 ? 1 : 0) << row.what;
  }
}

TEST_F(LinkRoutes, MadeLinksCarryTheFolderAndEachItsOwnKey) {
  LogCapture log;
  // The count taken before the calls lets the check below expect exactly the two version-2 links
  // made here.
  const uint64_t reported = Stat::EventCount("syncShareLink", "created");
  const SyncFolder* ready = m->FindFolderById(43);
  ASSERT_TRUE(ready);
  const std::string share_id = base32_encode(ready->GetShareId()).c_str();
  std::vector<std::string> links;
  std::string json;

  // The app form needs no link server.
  ASSERT_EQ(V2(apiv2::postFolderLink,
               {{"#fid", "43"}, {"timelimit", "3600"}, {"linktype", "qvsync"}, {"permissions", "3"}}, &json),
            201)
      << json;
  links.push_back(Text(json, "link"));
  // The folder name in the link, "ready", comes from the folder's path.
  EXPECT_EQ(links.back().rfind("qvsync://f=ready&", 0), 0u) << json;
  // Access 3 comes from "permissions". Click limit and approval kind default to 0 when absent.
  EXPECT_EQ(g_last_request.access, 3);
  EXPECT_EQ(g_last_request.expiry_seconds, 3600);
  EXPECT_EQ(g_last_request.click_limit, 0);
  EXPECT_EQ(g_last_request.approval_kind, 0);
  ShareLink app(qstring(links.back().c_str()));
  ASSERT_TRUE(app.IsValid()) << links.back();
  EXPECT_EQ(app.type(), ShareLink::kTypeUnmanaged);
  EXPECT_EQ(std::string(base32_encode(app.folder_id()).c_str()), share_id);
  // ttl is an absolute time: the clock plus the 3600-second limit, allowed 60 seconds of drift.
  EXPECT_NEAR(static_cast<double>(app.ttl()), static_cast<double>(seconds_clock() + 3600), 60);
  std::shared_ptr<SyncSecret> invitation = SyncSecret::Parse(app.invite_key().c_str());
  ASSERT_TRUE(invitation);
  EXPECT_TRUE(invitation->IsInvitation());

  // The web form once a link server is set, without an expiry.
  g_settings.share_link_server = "https://links.example/";
  ASSERT_EQ(
      V2(apiv2::postFolderLink, {{"#fid", "43"}, {"timelimit", "0"}, {"clicklimit", "7"}, {"askapproval", "1"}}, &json),
      201)
      << json;
  EXPECT_FALSE(g_last_request.app_form);
  EXPECT_EQ(g_last_request.access, 2);
  EXPECT_EQ(g_last_request.click_limit, 7);
  EXPECT_EQ(g_last_request.approval_kind, 1);
  links.push_back(Text(json, "link"));
  EXPECT_EQ(links.back().rfind("https://links.example/#f=ready&", 0), 0u) << json;
  ShareLink web(qstring(links.back().c_str()));
  ASSERT_TRUE(web.IsValid()) << links.back();
  EXPECT_EQ(web.ttl(), 0);
  EXPECT_EQ(Stat::EventCount("syncShareLink", "created"), reported + 2);

  // Version 1 makes the web form, of read-only to owner access only.
  const std::string v1 = V1(apiv1::generate_link, {{"id", "43"}, {"approval", "2"}});
  EXPECT_EQ(g_last_request.access, 4);
  EXPECT_EQ(g_last_request.approval_kind, 2);
  EXPECT_NE(v1.find("\"error\": 0"), std::string::npos) << v1;
  links.push_back(Text(v1, "link"));
  EXPECT_EQ(links.back().rfind("https://links.example/#f=ready&", 0), 0u) << v1;
  EXPECT_TRUE(ShareLink(qstring(links.back().c_str())).IsValid());
  // Types 1 and 5 and a non-number are all refused with error 1 and an empty link.
  for (const char* access : {"1", "5", "x"})
    EXPECT_EQ(V1(apiv1::generate_link, {{"id", "43"}, {"access", access}}), "{ \"error\": 1, \"link\": \"\" }")
        << access;

  // Every link has its own invitation key, and neither reaches the log.
  std::vector<std::string> keys;
  // Each link and its invitation key are checked against the whole captured log.
  for (const std::string& link : links) {
    keys.push_back(ShareLink(qstring(link.c_str())).invite_key().c_str());
    EXPECT_EQ(log.Text().find(keys.back()), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find(link), std::string::npos);
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_NE(keys[0], keys[2]);
}

TEST_F(LinkRoutes, VersionOneWebLinkNeedsALinkServer) {
  LogCapture log;
  EXPECT_EQ(V1(apiv1::generate_link, {{"id", "43"}}),
            "{ \"error\": 1, \"link\": \"\", \"message\": \"No share link server is set.\" }");
  EXPECT_EQ(log.Count("no share link server is set"), 1);
}

TEST_F(LinkRoutes, ParseAnswersEveryKeyOfAValidLink) {
  LogCapture log;
  std::string json;
  // An expiry of 4102444800 is still ahead of the clock, so parse answers "expired": false.
  const std::string link = Link("Holiday pictures", 4102444800);
  ASSERT_EQ(V2(apiv2::getLinkParse, {{"link", link}}, &json), 200) << json;
  // "default_path" is the folders storage directory joined with the link's name.
  const std::string path = dir.path() + "/Holiday pictures";
  for (const std::string& part :
       {"\"link\": \"" + link + "\"", std::string("\"name\": \"Holiday pictures\""), std::string("\"size\": \"15E2\""),
        "\"default_path\": \"" + path + "\"", std::string("\"ttl\": 4102444800"), std::string("\"expired\": false"),
        std::string("\"type\": 1"), std::string("\"status\": 0")})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;

  // An expired link still parses; an empty size text is left out.
  ASSERT_EQ(V2(apiv2::getLinkParse, {{"link", Link("Old", 1000000000, 0)}}, &json), 200) << json;
  EXPECT_NE(json.find("\"expired\": true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"size\": \"0\""), std::string::npos) << json;
  // A link with no expiry or size part parses with ttl 0 and no "size" member.
  const std::string bare = "qvsync://f=A&s=" + std::string(base32_encode(key->GetShareId()).c_str()) + "&i=" + invite;
  ASSERT_EQ(V2(apiv2::getLinkParse, {{"link", bare}}, &json), 200) << json;
  EXPECT_EQ(json.find("\"size\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"ttl\": 0"), std::string::npos) << json;

  // A hostile name is answered sanitised.
  ASSERT_EQ(V2(apiv2::getLinkParse,
               {{"link", "qvsync://f=..%2F..%2Fetc&s=" + std::string(base32_encode(key->GetShareId()).c_str()) +
                             "&i=" + invite}},
               &json),
            200);
  // The slashes in the decoded name become "_"; the dots are kept.
  EXPECT_NE(json.find("\"name\": \".._.._etc\""), std::string::npos) << json;
  EXPECT_EQ(log.Text().find(invite), std::string::npos) << log.Text();
}

TEST_F(LinkRoutes, ParseRefusesWhatIsNoUsableLink) {
  const std::string s = base32_encode(key->GetShareId()).c_str();
  // In order: text that is not a link, no invitation key, the name "..", link types 3 and 0, and a
  // negative expiry. Each is answered 400 with the same 'link' message.
  const std::string links[] = {
      "garbage",
      "qvsync://f=A&s=" + s,
      "qvsync://f=..&s=" + s + "&i=" + invite,
      "qvsync://f=A&t=3&s=" + s + "&i=" + invite,
      "qvsync://f=A&t=0&s=" + s + "&i=" + invite,
      "qvsync://f=A&e=-1&s=" + s + "&i=" + invite,
  };
  for (const std::string& link : links) {
    std::string json;
    EXPECT_EQ(V2(apiv2::getLinkParse, {{"link", link}}, &json), 400) << link;
    EXPECT_NE(json.find("invalid value submitted for 'link' parameter"), std::string::npos) << json;
  }
  std::string json;
  // A missing parameter gets the "command requires" message instead of the invalid-value one.
  EXPECT_EQ(V2(apiv2::getLinkParse, {}, &json), 400);
  EXPECT_NE(json.find("command requires 'link' parameter"), std::string::npos) << json;
}
