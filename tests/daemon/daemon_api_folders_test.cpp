// The developer API's folder routes on the real daemon, asked by curl with a
// cookie jar and the session's token: the folder list and one folder by
// either id, activity with speeds; adding (new key, given key, a path that
// is already a folder, outside the directory root, without a valid token),
// changing and removing folders, the answers of every route of a folder that
// is not on this device, a removal that must not follow a link out of the
// folder; and, between two daemons, a transfer's progress and the
// other device in the activity record.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crypto/SyncSecret.h"
#include "foundation/BencJson.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/web_port.h"

namespace {

// One answer: its status code and its body read as JSON.
struct Reply {
  int code = 0;
  std::string body;
  BencEntity json;

  const BencEntity* Data() const { return json.is_dict() ? json.find("data") : nullptr; }
  std::string Text(const char* key) const {
    const BencEntity* d = Data();
    const BencEntity* e = d && d->is_dict() ? d->find(key) : nullptr;
    return e && e->is_string() ? std::string(e->get_string_decoded()) : "<absent>";
  }
  int64_t Error() const { return json.is_dict() ? json.get_int64("error", 0) : 0; }
  std::string Message() const {
    const BencEntity* e = json.is_dict() ? json.find("message") : nullptr;
    return e && e->is_string() ? std::string(e->get_string_decoded()) : "<absent>";
  }
};

inline std::string field(const BencEntity* record, const char* key) {
  const BencEntity* e = record && record->is_dict() ? record->find(key) : nullptr;
  if (!e) return "<absent>";
  if (e->is_string()) return std::string(e->get_string_decoded());
  return std::string(e->to_json_string());
}

// A client of one daemon's web port: credentials, a cookie jar and the
// session's token on changing requests.
class ApiClient {
 public:
  ApiClient(std::string port, std::string jar) : port_(std::move(port)), jar_(std::move(jar)) {}

  Reply Ask(const std::string& method, const std::string& path, const std::string& form = "", bool with_token = true) {
    if (with_token && method != "GET" && token_.empty()) token_ = Ask("GET", "/api/v2/token").Text("token");
    std::string url = "http://127.0.0.1:" + port_ + path;
    if (with_token && method != "GET")
      url += std::string(path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;
    std::string out = run("curl -s -X " + method + " " + kAdmin + " -c " + jar_ + " -b " + jar_ +
                          (form.empty() ? "" : " --data '" + form + "'") + " -w '\\n%{http_code}' '" + url + "'");
    Reply r;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.code = atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    BencJson doc(r.body.data(), static_cast<int64_t>(r.body.size()));
    if (doc.last_status() == JsonParser::kOk && doc.result().list_at(0)) r.json = *doc.result().list_at(0);
    return r;
  }
  // The list "data"."folders" of GET "/api/v2/folders".
  int64_t FolderCount() {
    Reply r = Ask("GET", "/api/v2/folders");
    const BencEntity* d = r.Data();
    const BencEntity* list = d ? d->find("folders") : nullptr;
    return list && list->is_list() ? list->list_size() : -1;
  }

 private:
  std::string port_;
  std::string jar_;
  std::string token_;
};

class ApiFoldersTest : public WebPortTest {
 protected:
  // Credentials, and new folders only below `root`.
  bool StartWithRoot() {
    root = dir / "root";
    mkdir(root.c_str(), 0755);
    return Start(
        "{\"listen\": \"127.0.0.1:0\", \"login\": \"admin\", \"password\": \"s3cret\", "
        "\"directory_root\": \"" +
        root + "\"}");
  }
  std::string root;
};

}  // namespace

TEST_F(ApiFoldersTest, ReadRoutes) {
  ASSERT_TRUE(StartWithRoot());
  ApiClient api(port_, dir / "jar");
  const std::string rw = fresh_secret();
  Reply added = api.Ask("POST", "/api/v2/folders", "path=" + root + "/rw&secret=" + rw);
  ASSERT_EQ(added.code, 201) << added.body;
  const std::string rw_readonly = added.Text("readonlysecret");
  EXPECT_EQ(rw_readonly, std::string(SyncSecret::Parse(rw.c_str())->GetReadOnlyText()));
  // The read-only key of another folder.
  const std::string ro = std::string(SyncSecret::Parse(fresh_secret().c_str())->GetReadOnlyText());
  Reply reader = api.Ask("POST", "/api/v2/folders", "path=" + root + "/ro&secret=" + ro);
  ASSERT_EQ(reader.code, 201) << reader.body;

  Reply list = api.Ask("GET", "/api/v2/folders");
  ASSERT_EQ(list.code, 200) << list.body;
  const BencEntity* folders = list.Data()->find("folders");
  ASSERT_EQ(folders->list_size(), 2);
  EXPECT_EQ(list.Data()->find("disconnectedfolders")->list_size(), 0);
  std::string rw_id, rw_share;
  for (int64_t i = 0; i < 2; i++) {
    const BencEntity* f = folders->list_at(i);
    if (field(f, "path").find("/rw") != std::string::npos) {
      EXPECT_EQ(field(f, "secretkey"), rw);
      EXPECT_EQ(field(f, "readonlysecret"), rw_readonly);
      EXPECT_EQ(field(f, "iswritable"), "true");
      rw_id = field(f, "id");
      rw_share = field(f, "shareid");
    } else {
      EXPECT_EQ(field(f, "secretkey"), "<absent>");
      EXPECT_EQ(field(f, "readonlysecret"), ro);
      EXPECT_EQ(field(f, "iswritable"), "false");
    }
  }
  // One folder by its decimal id and by its share id in hexadecimal.
  for (const std::string& fid : {rw_id, rw_share}) {
    Reply one = api.Ask("GET", "/api/v2/folders/" + fid);
    EXPECT_EQ(one.code, 200) << one.body;
    EXPECT_EQ(one.Text("id"), rw_id);
    EXPECT_EQ(one.Text("secretkey"), rw);
  }
  Reply none = api.Ask("GET", "/api/v2/folders/12345");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(none.Message(), "Can't find folder with id '12345'");

  Reply activity = api.Ask("GET", "/api/v2/folders/activity");
  ASSERT_EQ(activity.code, 200) << activity.body;
  EXPECT_EQ(field(activity.Data(), "speed"), "{ \"downspeed\": 0, \"upspeed\": 0 }");
  EXPECT_EQ(activity.Data()->find("folders")->list_size(), 2);
  Reply one = api.Ask("GET", "/api/v2/folders/" + rw_id + "/activity");
  EXPECT_EQ(one.code, 200) << one.body;
  EXPECT_EQ(one.Text("archive"), root + "/rw/.sync/Archive");
  EXPECT_EQ(field(one.Data(), "down_status"), "100");
  EXPECT_EQ(one.Data()->find("peers")->list_size(), 0);
}

TEST_F(ApiFoldersTest, ChangingRoutes) {
  ASSERT_TRUE(StartWithRoot());
  ApiClient api(port_, dir / "jar");
  ApiClient stranger(port_, dir / "other");

  // A path only: a new read-write key.
  Reply fresh = api.Ask("POST", "/api/v2/folders", "path=" + root + "/new");
  ASSERT_EQ(fresh.code, 201) << fresh.body;
  EXPECT_NE(fresh.Text("secretkey"), "<absent>");
  const std::string id = fresh.Text("id");
  // A given key.
  const std::string key = fresh_secret();
  Reply keyed = api.Ask("POST", "/api/v2/folders", "path=" + root + "/keyed&secret=" + key);
  ASSERT_EQ(keyed.code, 201) << keyed.body;
  EXPECT_EQ(keyed.Text("secretkey"), key);
  // A path that is already a folder: the error, with that folder's record.
  Reply again = api.Ask("POST", "/api/v2/folders", "path=" + root + "/new");
  EXPECT_EQ(again.code, 400);
  EXPECT_EQ(again.Error(), 200);
  EXPECT_EQ(again.Text("id"), id);

  // Refused: outside the directory root; without a token; with another
  // session's token. Nothing is added.
  Reply outside = api.Ask("POST", "/api/v2/folders", "path=" + (dir / "outside"));
  EXPECT_EQ(outside.code, 400) << outside.body;
  EXPECT_EQ(outside.Error(), 108) << outside.body;
  const std::string foreign = stranger.Ask("GET", "/api/v2/token").Text("token");
  ASSERT_EQ(foreign.size(), 64u);
  for (const std::string& query : {std::string(), "?token=" + foreign}) {
    Reply got = api.Ask("POST", "/api/v2/folders" + query, "path=" + root + "/a", false);
    EXPECT_EQ(got.code, 400) << query;
    EXPECT_EQ(got.body, "\r\ninvalid request") << query;
  }
  EXPECT_EQ(api.FolderCount(), 2);
  struct stat st;
  EXPECT_NE(stat((dir / "outside").c_str(), &st), 0);
  // A relative path lies below the directory root, wherever the daemon runs.
  Reply relative = api.Ask("POST", "/api/v2/folders", "path=relative");
  EXPECT_EQ(relative.code, 201) << relative.body;
  EXPECT_EQ(relative.Text("path"), root + "/relative");
  EXPECT_EQ(api.Ask("DELETE", "/api/v2/folders/" + relative.Text("id")).code, 204);

  // Changes, each answered with the folder's record.
  struct Change {
    std::string form;
    const char* key;
    std::string value;
  } changes[] = {
      {"paused=true", "paused", "true"},
      {"paused=false", "paused", "false"},
      {"stopped=1", "stopped", "true"},
      {"searchdht=true", "path", root + "/new"},
      {"path=" + root + "/moved&force=true", "path", root + "/moved"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.form);
    Reply got = api.Ask("PATCH", "/api/v2/folders/" + id, c.form);
    EXPECT_EQ(got.code, 200) << got.body;
    EXPECT_EQ(field(got.Data(), c.key), c.value);
  }
  for (const char* level : {"3", "-1"}) {
    Reply got = api.Ask("PATCH", "/api/v2/folders/" + id, std::string("synclevel=") + level);
    EXPECT_EQ(got.code, 400);
    EXPECT_EQ(got.Message(), "invalid value submitted for 'synclevel' parameter");
  }
  // A path outside the root is refused, and the rest of the request with it.
  Reply moved_out = api.Ask("PATCH", "/api/v2/folders/" + id, "paused=true&path=" + (dir / "outside") + "&force=true");
  EXPECT_EQ(moved_out.code, 400);
  EXPECT_EQ(moved_out.Error(), 108);
  EXPECT_EQ(field(api.Ask("GET", "/api/v2/folders/" + id).Data(), "paused"), "false");

  // Removal with its directory when the directory is already gone: an
  // error, unless forced.
  ASSERT_EQ(system(("rm -rf '" + root + "/moved'").c_str()), 0);
  Reply gone = api.Ask("DELETE", "/api/v2/folders/" + id + "?deletedirectory=true");
  EXPECT_EQ(gone.code, 400);
  EXPECT_EQ(gone.Error(), 100);
  Reply again_added = api.Ask("POST", "/api/v2/folders", "path=" + root + "/twice");
  ASSERT_EQ(again_added.code, 201);
  ASSERT_EQ(system(("rm -rf '" + root + "/twice'").c_str()), 0);
  Reply forced = api.Ask("DELETE", "/api/v2/folders/" + again_added.Text("id") + "?deletedirectory=1&force=1");
  EXPECT_EQ(forced.code, 204);
  EXPECT_EQ(forced.body, "");
  EXPECT_EQ(api.FolderCount(), 1);
}

// The routes of a folder that is not on this device, each with its own
// answer: one of the user's folders taken off this device (its record is
// still known) and an id that names nothing. The folder itself is still
// described while its record is known.
TEST_F(ApiFoldersTest, RoutesOfAFolderThatIsNotHere) {
  ASSERT_TRUE(StartWithRoot());
  ApiClient api(port_, dir / "jar");
  Reply owner = api.Ask("POST", "/api/v2/owner", "username=me");
  ASSERT_EQ(owner.code, 201) << owner.body;
  Reply added = api.Ask("POST", "/api/v2/folders", "path=" + root + "/away");
  ASSERT_EQ(added.code, 201) << added.body;
  const std::string away = added.Text("id");
  Reply off = api.Ask("PATCH", "/api/v2/folders/" + away, "synclevel=0");
  ASSERT_EQ(off.code, 200) << off.body;
  EXPECT_EQ(off.Text("synclevelname"), "disconnected");
  EXPECT_EQ(api.Ask("GET", "/api/v2/folders/" + away).Text("synclevelname"), "disconnected");
  EXPECT_EQ(api.Ask("GET", "/api/v2/folders/12345").code, 404);

  const std::string invalid_id = "invalid value submitted for 'id' parameter";
  struct Row {
    const char* method;
    std::string rest;  // after the folder's path
    std::string form;
    int code_away;
    std::string message_away;  // "" where it is the one for an unknown id
    int code_unknown;
    std::string message_unknown;  // "{fid}" stands for the folder's id
  } rows[] = {
      {"GET", "/files", "", 400, "Folder ID {fid} is disconnected.", 404, "Can't find folder with id '{fid}'"},
      {"GET", "/files/Lw", "", 400, "Folder ID {fid} is disconnected.", 404, "Can't find folder with id '{fid}'"},
      {"PUT", "/files/Lw", "download=true", 400, "Folder ID {fid} is disconnected.", 404,
       "Can't find folder with id '{fid}'"},
      {"GET", "/lockedfiles", "", 400, "", 400, invalid_id},
      {"GET", "/users", "", 404, "", 404, "Folder not found"},
      {"GET", "/users/MFRGGZDFMZTWQ2LK", "", 404, "", 404, "Folder not found"},
      {"GET", "/accessrequests", "", 400, "", 400, invalid_id},
      {"PATCH", "/accessrequests/MFRGGZDFMZTWQ2LK", "status=2", 404, "", 404, "Can't find folder with id '{fid}'"},
      {"POST", "/link", "timelimit=60&linktype=qvsync", 400, "", 400, invalid_id},
  };
  auto with_id = [](std::string text, const std::string& id) {
    const size_t at = text.find("{fid}");
    if (at != std::string::npos) text.replace(at, 5, id);
    return text;
  };
  for (const std::string& fid : {away, std::string("12345")}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.method) + " " + fid + r.rest);
      const bool is_away = fid == away;
      Reply got = api.Ask(r.method, "/api/v2/folders/" + fid + r.rest, r.form);
      EXPECT_EQ(got.code, is_away ? r.code_away : r.code_unknown) << got.body;
      const std::string& message = is_away && !r.message_away.empty() ? r.message_away : r.message_unknown;
      EXPECT_EQ(got.Message(), with_id(message, fid)) << got.body;
    }
  }
}

TEST_F(ApiFoldersTest, RemovingAFolderLeavesWhatItsLinksPointAt) {
  ASSERT_TRUE(StartWithRoot());
  ApiClient api(port_, dir / "jar");
  const std::string outside = dir / "keep";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  write_file(outside + "/precious.txt", "still here\n");
  Reply added = api.Ask("POST", "/api/v2/folders", "path=" + root + "/linked");
  ASSERT_EQ(added.code, 201) << added.body;
  write_file(root + "/linked/own.txt", "mine\n");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/linked/out").c_str()), 0);
  Reply removed = api.Ask("DELETE", "/api/v2/folders/" + added.Text("id") + "?deletedirectory=true");
  EXPECT_EQ(removed.code, 204) << removed.body;
  struct stat st;
  EXPECT_NE(lstat((root + "/linked").c_str(), &st), 0);
  EXPECT_EQ(read_file(outside + "/precious.txt"), "still here\n");
}

namespace {

class ApiActivityPairTest : public PairTest {};

}  // namespace

TEST_F(ApiActivityPairTest, TransferProgressAndThePeer) {
  // A sends at 4 MiB/s, so the 16 MiB take about four seconds and B's
  // progress is seen below 100 while they move however fast the machine is
  // (unlimited, 64 MiB crossed loopback between two looks). The file is made
  // only once B answers: on a loaded machine, where one look at B's
  // activity can take a second or more, a file there from the start could
  // arrive before the first look.
  const uint64_t size = 16 << 20;
  pair->SetArguments(0, {"--speed_limit", "4096"});
  pair->SetWebui(1, kCredentials);
  ASSERT_TRUE(pair->Start(1));
  ASSERT_TRUE(pair->Start(0));
  ASSERT_TRUE(wait_for_file(pair->Storage(1) + "/http.port", 10));
  ApiClient api(read_file(pair->Storage(1) + "/http.port"), dir / "jar");
  Reply list = api.Ask("GET", "/api/v2/folders");
  ASSERT_EQ(list.code, 200) << list.body;
  const std::string id = field(list.Data()->find("folders")->list_at(0), "id");
  ASSERT_EQ(api.Ask("GET", "/api/v2/folders/" + id + "/activity").code, 200);
  write_file(A("big.bin"), sync_pair::random_bytes(size, 3));

  int lowest = 100;
  std::string seen;
  bool peer_seen = false;
  bool done = eventually(
      [&] {
        Reply r = api.Ask("GET", "/api/v2/folders/" + id + "/activity");
        const BencEntity* d = r.Data();
        if (!d) return false;
        int status = static_cast<int>(d->get_int64("down_status", -1));
        if (status < lowest) lowest = status;
        seen += std::to_string(status) + " ";
        const BencEntity* peers = d->find("peers");
        for (int64_t i = 0; peers && i < peers->list_size(); i++)
          if (field(peers->list_at(i), "name") == "A") peer_seen = true;
        return lowest < 100 && status == 100 && file_exists(B("big.bin")) &&
               sync_pair::file_size_of(B("big.bin")) == size;
      },
      120, 50);
  EXPECT_TRUE(done) << seen << "\n" << tail(pair->Log(1));
  EXPECT_LT(lowest, 100) << seen;
  EXPECT_TRUE(peer_seen);
}
