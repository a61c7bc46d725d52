// Share links between two real daemons on 127.0.0.1: Alice's device (A) and
// Bob's (B), each with its own identity and the other as its folders' only
// known host. B is handed links and adds them as folders through the API.
// A link A makes lets Bob in with the access it grants: unmanaged and
// managed folders, read-only and read-write, at once or once A decides a
// request (granted or rejected). A link whose expiry has passed is refused
// whole: the parser says it has expired, adding it makes no folder and no
// directory, and the invitation key it carries reaches no log line.
#include <sys/stat.h>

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
using user_devices::wait_until;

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

// The id of the folder at `path` in the daemon's v2 folder list ("" when it
// has none there).
std::string folder_id(ApiClient& api, const std::string& path) {
  ApiClient::Answer got = api.Ask("GET", "/api/v2/folders");
  const BencEntity* list = got.data() ? got.data()->find("folders") : nullptr;
  for (int64_t i = 0; list && list->is_list() && i < list->list_size(); i++)
    if (text_member(list->list_at(i), "path") == path) return text_member(list->list_at(i), "id");
  return "";
}

// Version 1 writes and reads folder ids as signed numbers.
std::string v1_id(const std::string& v2_id) { return std::to_string(static_cast<int64_t>(std::stoull(v2_id))); }

// A member of the version-1 record of the folder of the version-2 id
// ("<none>" when absent).
std::string v1_folder_member(ApiClient& api, const std::string& id, const char* key) {
  ApiClient::Answer got = api.Ask("GET", "/api?method=get_folders&id=" + v1_id(id));
  return member(got.json.is_list() && got.json.list_size() == 1 ? got.json.list_at(0) : nullptr, key);
}

// Whether the master folder's records (version 1 "get_my_devices") list the
// folder of the version-2 id.
bool recorded_folder(ApiClient& api, const std::string& id) {
  ApiClient::Answer got = api.Ask("GET", "/api?method=get_my_devices");
  const BencEntity* list = got.json.is_dict() ? got.json.find("folders") : nullptr;
  for (int64_t i = 0; list && list->is_list() && i < list->list_size(); i++)
    if (member(list->list_at(i), "id") == v1_id(id)) return true;
  return false;
}

// The access a folder's user list gives the user ("" when it lists none).
std::string user_access(ApiClient& api, const std::string& fid, const std::string& user) {
  ApiClient::Answer got = api.Ask("GET", "/api/v2/folders/" + fid + "/users");
  const BencEntity* list = got.data() ? got.data()->find("users") : nullptr;
  for (int64_t i = 0; list && list->is_list() && i < list->list_size(); i++)
    if (text_member(list->list_at(i), "id") == user) return member(list->list_at(i), "access");
  return "";
}

// Whether the file holds exactly `text`.
bool holds(const std::string& path, const std::string& text) {
  return access(path.c_str(), F_OK) == 0 && slurp_file(path) == text;
}

// How the request a link starts is decided: at once by the link's rule, or
// by A through the API.
enum Decision { kAtOnce, kGranted, kRejected };

TEST_F(ShareLinkDaemonTest, ALinkLetsBobInWithTheAccessItGrants) {
  struct Row {
    const char* what;
    bool managed;
    int permissions;  // 2 read-only, 3 read-write
    Decision decision;
    bool v1;  // B adds the link through version 1 ("add_folder"), else version 2
  };
  const std::vector<Row> rows = {
      {"an unmanaged folder, read-only", false, 2, kAtOnce, false},
      {"an unmanaged folder, read-write", false, 3, kAtOnce, true},
      {"a managed folder, read-only", true, 2, kAtOnce, false},
      {"a managed folder, read-write", true, 3, kAtOnce, true},
      {"a link that asks for approval, granted", false, 3, kGranted, false},
      {"a link that asks for approval, rejected", false, 3, kRejected, true},
  };
  const size_t n = rows.size();
  std::vector<std::string> on_a(n), on_b(n), fid(n), bid(n), first(n), keys(n);
  for (size_t i = 0; i < n; i++) {
    on_a[i] = dir / ("owned-" + std::to_string(i));
    on_b[i] = dir / ("received-" + std::to_string(i));
    first[i] = "A's file of " + std::string(rows[i].what) + "\n";
    if (!rows[i].managed) continue;
    // Managed folders are made in A's state while A is stopped.
    user_devices::ManagedFolder made;
    std::string error;
    ASSERT_TRUE(user_devices::make_managed_folder(alice.storage, on_a[i], &made, &error)) << error;
    write_file(on_a[i] + "/from-a.txt", first[i]);
  }
  ASSERT_TRUE(alice.Start(dir)) << alice.daemon->Stderr();
  ASSERT_TRUE(bob.Start(dir)) << bob.daemon->Stderr();
  ApiClient a_api(alice.storage, dir / "alice-v2.jar"), b_api(bob.storage, dir / "bob-v2.jar");
  ASSERT_TRUE(a_api.Connect());
  ASSERT_TRUE(b_api.Connect());

  // A shares each folder by an app-form link; B adds each link.
  for (size_t i = 0; i < n; i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    if (!r.managed) {
      mkdir(on_a[i].c_str(), 0755);
      write_file(on_a[i] + "/from-a.txt", first[i]);
      ApiClient::Answer added =
          a_api.Ask("POST", "/api/v2/folders", "{\"path\": \"" + on_a[i] + "\", \"force\": true}");
      ASSERT_EQ(added.code, 201) << added.body;
    }
    fid[i] = folder_id(a_api, on_a[i]);
    ASSERT_FALSE(fid[i].empty()) << a_api.Ask("GET", "/api/v2/folders").body;
    const std::string query = "?linktype=qvsync&timelimit=86400&permissions=" + std::to_string(r.permissions) +
                              "&askapproval=" + (r.decision == kAtOnce ? "0" : "2");
    ApiClient::Answer link;
    // A folder takes links once its files are read.
    ASSERT_TRUE(wait_until(
        [&] { return (link = a_api.Ask("POST", "/api/v2/folders/" + fid[i] + "/link" + query)).code == 201; }, 60, 500))
        << link.body;
    const std::string text = text_member(link.data(), "link");
    ASSERT_EQ(text.compare(0, 9, "qvsync://"), 0) << link.body;
    const size_t key_at = text.find("&i=") + 3;
    keys[i] = text.substr(key_at, text.find('&', key_at) - key_at);
    if (r.v1) {
      const std::string added = bob.Call("method=add_folder&dir=" + std::string(url_encode(on_b[i].c_str()).c_str()) +
                                         "&link=" + std::string(url_encode(text.c_str()).c_str()));
      ASSERT_TRUE(contains(added, "\"error\": 0")) << added;
      bid[i] = folder_id(b_api, on_b[i]);
    } else {
      ApiClient::Answer added =
          b_api.Ask("POST", "/api/v2/folders", "{\"path\": \"" + on_b[i] + "\", \"secret\": \"" + text + "\"}");
      ASSERT_EQ(added.code, 201) << added.body;
      bid[i] = text_member(added.data(), "id");
    }
    ASSERT_FALSE(bid[i].empty());
  }
  auto b_activity = [&](size_t i) { return b_api.Ask("GET", "/api/v2/folders/" + bid[i] + "/activity"); };
  auto b_status = [&](size_t i) { return text_member(b_activity(i).data(), "status"); };

  // A request waiting for a decision shows pending on B, and is listed on A
  // with Bob's fingerprint; A decides it.
  const std::string bob_id = user_devices::member(bob.Call("method=get_identity"), "id");
  const std::string alice_id = user_devices::member(alice.Call("method=get_identity"), "id");
  for (size_t i = 0; i < n; i++) {
    const Row& r = rows[i];
    if (r.decision == kAtOnce) continue;
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(wait_until([&] { return b_status(i) == "Pending receipt of master secret"; }, 120, 500))
        << b_activity(i).body << bob.Log();
    std::string fingerprint;
    EXPECT_TRUE(wait_until(
        [&] {
          ApiClient::Answer listed = a_api.Ask("GET", "/api/v2/folders/" + fid[i] + "/accessrequests");
          const BencEntity* list = listed.data() ? listed.data()->find("requests") : nullptr;
          const BencEntity* one = list && list->is_list() && list->list_size() == 1 ? list->list_at(0) : nullptr;
          fingerprint = one ? text_member(one->find("user_identity"), "fingerprint") : "";
          return !fingerprint.empty();
        },
        60, 500));
    EXPECT_EQ(fingerprint, bob_id);
    // Undecided, it is among the device's waiting requests; decided, no more.
    auto waiting = [&] {
      ApiClient::Answer all = a_api.Ask("GET", "/api/v2/accessrequests");
      const BencEntity* list = all.data() ? all.data()->find("requests") : nullptr;
      for (int64_t k = 0; list && list->is_list() && k < list->list_size(); k++)
        if (text_member(list->list_at(k), "id") == fid[i]) return true;
      return false;
    };
    EXPECT_TRUE(waiting());
    // Nothing arrives before the decision. B's folder shows the state of the
    // request it waits on; A's lists the invitation it issued.
    ApiClient::Answer before = b_activity(i);
    EXPECT_EQ(member(before.data(), "has_key"), "false");
    const BencEntity* request = before.data() ? before.data()->find("keyrequest") : nullptr;
    EXPECT_EQ(member(request, "status"), "1") << before.body;
    EXPECT_EQ(text_member(request, "statusname"), "pending") << before.body;
    EXPECT_EQ(v1_folder_member(b_api, bid[i], "invite_state"), "1");
    std::string invite_share = share_id_hex(keys[i]);
    for (char& c : invite_share) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(v1_folder_member(a_api, fid[i], "invites"), "[ \"" + invite_share + "\" ]");
    EXPECT_FALSE(std::filesystem::exists(on_b[i] + "/from-a.txt"));
    const std::string status = r.decision == kGranted ? std::to_string(r.permissions) : "1";
    ApiClient::Answer decided =
        a_api.Ask("PATCH", "/api/v2/folders/" + fid[i] + "/accessrequests/" + fingerprint + "?status=" + status);
    EXPECT_EQ(decided.code, 200) << decided.body;
    EXPECT_FALSE(waiting());
  }

  // A's files arrive wherever access was given; a rejected request shows
  // so and gets nothing.
  for (size_t i = 0; i < n; i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    if (r.decision == kRejected) {
      EXPECT_TRUE(wait_until([&] { return b_status(i) == "Access to folder rejected"; }, 120, 500))
          << b_activity(i).body;
      EXPECT_FALSE(std::filesystem::exists(on_b[i] + "/from-a.txt"));
      continue;
    }
    EXPECT_TRUE(wait_until([&] { return holds(on_b[i] + "/from-a.txt", first[i]); }, 120, 500))
        << b_activity(i).body << "\n"
        << bob.Log();
    ApiClient::Answer activity = b_activity(i);
    EXPECT_EQ(member(activity.data(), "has_key"), "true") << activity.body;
    EXPECT_EQ(member(activity.data(), "keyrequest"), "<none>") << activity.body;
    EXPECT_EQ(v1_folder_member(b_api, bid[i], "invite_state"), "<none>");
    // The folder B joined is one of Bob's folders at once: his master
    // folder's records list it, with no restart.
    EXPECT_TRUE(recorded_folder(b_api, bid[i])) << bob.Call("method=get_my_devices");
    // B counts what it received from A's device.
    ApiClient::Answer peers = b_api.Ask("GET", "/api?method=get_folder_peers&id=" + v1_id(bid[i]));
    const BencEntity* a_peer = peers.json.is_list() && peers.json.list_size() > 0 ? peers.json.list_at(0) : nullptr;
    EXPECT_GE(atoll(member(a_peer, "download").c_str()), static_cast<long long>(first[i].size())) << peers.body;
    EXPECT_EQ(member(activity.data(), "ismanaged"), r.managed ? "true" : "false") << activity.body;
    EXPECT_EQ(member(activity.data(), "iswritable"), r.permissions == 3 ? "true" : "false") << activity.body;
    if (!r.managed) continue;
    // The access list both hold: A's names Bob with the access granted, the
    // one B was handed names Alice.
    EXPECT_EQ(user_access(a_api, fid[i], bob_id), std::to_string(r.permissions));
    EXPECT_NE(user_access(b_api, bid[i], alice_id), "");
  }

  // B edits A's file and adds one of its own; A adds a later file. With
  // read-write access B's edits reach A; read-only, A's later file reaches B
  // and B's edits never reach A.
  for (size_t i = 0; i < n; i++) {
    if (rows[i].decision == kRejected) continue;
    write_file(on_b[i] + "/from-a.txt", "changed on B\n");
    write_file(on_b[i] + "/from-b.txt", "made on B\n");
    write_file(on_a[i] + "/later.txt", "later on A\n");
  }
  for (size_t i = 0; i < n; i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    if (r.decision == kRejected) continue;
    EXPECT_TRUE(wait_until([&] { return holds(on_b[i] + "/later.txt", "later on A\n"); }, 120, 500));
    if (r.permissions == 3) {
      EXPECT_TRUE(wait_until(
          [&] {
            return holds(on_a[i] + "/from-b.txt", "made on B\n") && holds(on_a[i] + "/from-a.txt", "changed on B\n");
          },
          120, 500));
    }
  }
  // What read-only B wrote has had the time to travel: A has none of it.
  EXPECT_FALSE(wait_until(
      [&] {
        for (size_t i = 0; i < n; i++) {
          if (rows[i].permissions != 2) continue;
          if (!holds(on_a[i] + "/from-a.txt", first[i]) || std::filesystem::exists(on_a[i] + "/from-b.txt"))
            return true;
        }
        return false;
      },
      10, 500));

  // Through a restart of both, each folder keeps what it was given: the
  // access, the files that go on arriving, and a rejection.
  for (UserDevice* d : {&alice, &bob}) {
    ASSERT_EQ(d->Stop(), 0);
    unlink((d->storage + "/http.port").c_str());
  }
  ASSERT_TRUE(alice.Start(dir)) << alice.daemon->Stderr();
  ASSERT_TRUE(bob.Start(dir)) << bob.daemon->Stderr();
  ApiClient b_again(bob.storage, dir / "bob-again.jar");
  ASSERT_TRUE(b_again.Connect());
  for (size_t i = 0; i < n; i++) {
    if (rows[i].decision == kRejected) continue;
    write_file(on_a[i] + "/after.txt", "after the restart\n");
    if (rows[i].permissions == 3) write_file(on_b[i] + "/after-b.txt", "B after the restart\n");
  }
  for (size_t i = 0; i < n; i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    ApiClient::Answer activity;
    if (r.decision == kRejected) {
      EXPECT_TRUE(wait_until(
          [&] {
            activity = b_again.Ask("GET", "/api/v2/folders/" + bid[i] + "/activity");
            return text_member(activity.data(), "status") == "Access to folder rejected";
          },
          120, 500))
          << activity.body;
      continue;
    }
    activity = b_again.Ask("GET", "/api/v2/folders/" + bid[i] + "/activity");
    EXPECT_EQ(member(activity.data(), "ismanaged"), r.managed ? "true" : "false") << activity.body;
    EXPECT_EQ(member(activity.data(), "iswritable"), r.permissions == 3 ? "true" : "false") << activity.body;
    EXPECT_TRUE(wait_until([&] { return holds(on_b[i] + "/after.txt", "after the restart\n"); }, 120, 500))
        << bob.Log();
    if (r.permissions == 3) {
      EXPECT_TRUE(wait_until([&] { return holds(on_a[i] + "/after-b.txt", "B after the restart\n"); }, 120, 500));
    }
  }
  // No invitation key reaches either log, read whole once both have ended.
  EXPECT_EQ(alice.Stop(), 0);
  EXPECT_EQ(bob.Stop(), 0);
  const std::string logs = alice.Log() + bob.Log();
  for (const std::string& key : keys) EXPECT_FALSE(key.empty() || contains(logs, key)) << key;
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
    const std::string added = bob.Call("method=add_folder&dir=" + std::string(url_encode(path.c_str()).c_str()) +
                                       "&link=" + std::string(url_encode(link.text.c_str()).c_str()));
    EXPECT_TRUE(contains(added, "\"error\": " + std::to_string(SE_SL_INVALID_LINK))) << added;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(contains(bob.Call("method=get_folders"), path));
  }
  // An invitation key is a secret: neither a refused link's nor a parsed
  // one's reaches the log, read whole once the daemon has ended.
  EXPECT_EQ(bob.Stop(), 0);
  const std::string log = bob.Log();
  for (const std::string& key : keys) EXPECT_FALSE(contains(log, key));
}

}  // namespace
