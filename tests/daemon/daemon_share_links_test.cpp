// Share links between two real daemons on 127.0.0.1: Alice's device (A) and
// Bob's (B), each with its own identity and the other as its folders' only
// known host. B is handed links and adds them as folders through the API.
// A link whose expiry has passed is refused whole: the parser says it has
// expired, adding it makes no folder and no directory, and the invitation
// key it carries reaches no log line.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/ErrorCodes.h"
#include "foundation/codecs.h"
#include "identity/ShareLink.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/user_devices.h"

namespace {

using user_devices::UserDevice;

// Two configured daemons, each given its user's identity, not started.
class ShareLinkDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(access(daemon_binary().c_str(), X_OK), 0) << daemon_binary();
    ASSERT_TRUE(user_devices::configure(dir, devices));
    const char* names[2] = {"alice", "bob"};
    for (int i = 0; i < 2; i++) {
      Daemon made(dir, {"--config", devices[i].conf, "--identity", names[i]});
      ASSERT_EQ(made.Wait(120), 0) << made.Stderr();
    }
  }
  void TearDown() override {
    EXPECT_EQ(alice.Stop(), 0);
    EXPECT_EQ(bob.Stop(), 0);
  }

  TempDir dir;
  UserDevice devices[2];
  UserDevice& alice = devices[0];
  UserDevice& bob = devices[1];
};

// A link of a folder of its own (a fresh folder id and invitation key), in
// the form asked for, expiring at `expiry` (seconds since the epoch).
struct MadeLink {
  std::string text, invite_key;
};
MadeLink make_link(bool app_form, int32_t type, int64_t expiry) {
  std::shared_ptr<SyncSecret> folder = SyncSecret::Parse(fresh_secret().c_str());
  ShareLinkParts parts;
  parts.app_form = app_form;
  parts.server = "https://links.example.invalid/";
  parts.name = "Holiday photos";
  parts.size = 150000;
  parts.type = type;
  parts.share_id_base32 = base32_encode(folder->GetShareId());
  const std::string invite = fresh_secret();
  parts.invite_key = invite.c_str();
  parts.expiry = expiry;
  return {std::string(FormatShareLink(parts).c_str()), invite};
}

TEST_F(ShareLinkDaemonTest, ALinkPastItsExpiryIsRefusedWhole) {
  ASSERT_TRUE(bob.Start(dir)) << bob.daemon->Stderr();
  ApiClient api(bob.storage, dir / "bob-v2.jar");
  ASSERT_TRUE(api.Connect());
  const int64_t now = static_cast<int64_t>(time(nullptr));

  struct Row {
    const char* what;
    bool app_form;
    int32_t type;
    int64_t expired_for;  // seconds
  };
  const std::vector<Row> rows = {
      {"app form, a minute past", true, 1, 60},
      {"web form, a day past", false, 1, 86400},
      {"managed folder's link, an hour past", true, 2, 3600},
  };
  std::vector<std::string> keys;
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    const MadeLink link = make_link(r.app_form, r.type, now - r.expired_for);
    keys.push_back(link.invite_key);

    // The same link before its expiry reads as live: the refusal below is
    // the expiry's alone.
    const MadeLink live = make_link(r.app_form, r.type, now + 3600);
    ApiClient::Answer parsed = api.Ask("POST", "/api/v2/link/parse", "{\"link\": \"" + live.text + "\"}");
    EXPECT_EQ(parsed.code, 200) << parsed.body;
    EXPECT_EQ(member(parsed.data(), "expired"), "false") << parsed.body;
    keys.push_back(live.invite_key);

    parsed = api.Ask("POST", "/api/v2/link/parse", "{\"link\": \"" + link.text + "\"}");
    EXPECT_EQ(parsed.code, 200) << parsed.body;
    EXPECT_EQ(member(parsed.data(), "expired"), "true") << parsed.body;
    EXPECT_EQ(member(parsed.data(), "type"), std::to_string(r.type)) << parsed.body;

    const std::string path = dir / ("received-" + std::to_string(i));
    const std::string added =
        bob.Call("method=add_folder&dir=" + std::string(url_encode(path.c_str()).c_str()) +
                 "&link=" + std::string(url_encode(link.text.c_str()).c_str()));
    EXPECT_TRUE(contains(added, "\"error\": " + std::to_string(SE_SL_INVALID_LINK))) << added;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(contains(bob.Call("method=get_folders"), path));
  }
  // An invitation key is a secret: neither a refused link's nor a parsed
  // one's reaches the log.
  const std::string log = bob.Log();
  for (const std::string& key : keys) EXPECT_FALSE(contains(log, key));
}

}  // namespace
