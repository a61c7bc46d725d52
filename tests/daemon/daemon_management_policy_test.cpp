// Policies and actions of a console of the test's own (on 127.0.0.1) against
// the real daemon: a folder item with a key and a path macro is added and
// listed through the v2 API; the same folder given by its read-only key and
// then by its read-write key takes each kind, and a file made afterwards
// joins its tree; a folders section without items changes nothing; an empty
// item list removes the folder and leaves its files; one refused setting
// keeps the policy's id unrecorded and is named in the announcement (and the
// console's connection stays open); "upload_logs" sends the log archives to
// a loopback sink with its token; and a new events server gets the history
// events recorded while the old one took none (the daemon's clock moved to
// the upload slots).
// The policy's logic case by case is tested in
// tests/core/management_policy_test.cpp.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/daemon_clock.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/management_console.h"
#include "tests/net/http_test_server.h"

namespace {

const std::string kToken = "client-9c41b2";

class DaemonManagementPolicy : public DaemonTest {
 protected:
  // Sends the policy and waits for the announcement the client sends after
  // it; the "policy_id" it carries, or -2 when none came. `announce`: that
  // announcement.
  int64_t SendPolicy(ManagementConsole& console, const std::string& json, BencEntity* announce = nullptr) {
    const size_t from = console.MessageCount();
    BencJson doc(json.data(), static_cast<int64_t>(json.size()));
    if (doc.last_status() != JsonParser::kOk || !doc.result().list_at(0)) return -3;
    if (!console.Send(*doc.result().list_at(0))) return -4;
    int at = console.WaitFor("shares_announce", from);
    if (at < 0) return -2;
    BencEntity body(console.Messages()[size_t(at)].body);
    if (announce) announce->copy_from(body);
    return body.get_int64("policy_id", -1);
  }
  // The announcement's "errors" as "name:code:text" texts.
  static std::vector<std::string> Errors(const BencEntity& announce) {
    std::vector<std::string> out;
    const BencEntity* list = announce.find("errors");
    for (int64_t i = 0; list && list->is_list() && i < list->list_size(); i++) {
      BencEntity e(*list->list_at(i));
      out.push_back(text_of(e, "share") + ":" + std::to_string(e.get_int("error", 0)) + ":" +
                    text_of(e, "error_description"));
    }
    return out;
  }
  // The announcement's only share entry as "type files_count" ("" when it
  // does not hold exactly one).
  static std::string OnlyShare(const BencEntity& announce) {
    const BencEntity* list = announce.find("shares");
    if (!list || !list->is_list() || list->list_size() != 1) return "";
    BencEntity e(*list->list_at(0));
    return text_of(e, "type") + " " + std::to_string(e.get_int64("files_count", -1));
  }
  // Waits for an announcement after `from` whose only share is `want` (as
  // OnlyShare writes it).
  bool WaitForShare(ManagementConsole& console, size_t from, const std::string& want) {
    return eventually([&] {
      std::vector<ManagementConsole::Message> got = console.Messages();
      for (size_t i = from; i < got.size(); i++)
        if (got[i].m == "shares_announce" && OnlyShare(got[i].body) == want) return true;
      return false;
    });
  }
  // The folders of GET /api/v2/folders: path -> "iswritable".
  std::map<std::string, std::string> Folders(ApiClient& api) {
    std::map<std::string, std::string> out;
    ApiClient::Answer a = api.Ask("GET", "/api/v2/folders");
    const BencEntity* data = a.data();
    const BencEntity* list = data && data->is_dict() ? data->find("folders") : nullptr;
    for (int64_t i = 0; list && list->is_list() && i < list->list_size(); i++) {
      BencEntity f(*list->list_at(i));
      out[text_of(f, "path")] = f.find("iswritable") ? f.find("iswritable")->to_json_string().c_str() : "";
    }
    return out;
  }
};

}  // namespace

TEST_F(DaemonManagementPolicy, FoldersOfAPolicyAndTheLogUpload) {
  ManagementConsole console;
  ASSERT_TRUE(console.ok());
  const std::string home = dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  WriteConfig(console.ConfigMember("boot-1") + ", \"webui\": " + kApiWebui);
  Daemon d(dir, {"--config", conf}, {"HOME=" + home});
  ASSERT_GE(console.WaitFor("id"), 0) << d.Stderr() << Log();
  ASSERT_TRUE(console.Send(ManagementConsole::AuthOk(kToken)));
  ASSERT_GE(console.WaitFor("shares_announce"), 0) << Log();
  ApiClient api(storage, dir / "jar");
  ASSERT_TRUE(api.Connect()) << Log();

  const std::string secret = fresh_secret();
  const std::string item = "{\"secret\": \"" + secret +
                           "\", \"name\": \"m\", \"path\": \"%HOME%/managed\", \"preferences\": {\"use_tracker\": 0}}";
  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 5, \"folders\": {\"items\": [" + item +
                                    "], \"extra_folders\": \"keep\"}}"),
            5)
      << Log();
  EXPECT_EQ(Folders(api), (std::map<std::string, std::string>{{home + "/managed", "true"}}));
  size_t from = console.MessageCount();
  write_file(home + "/managed/file.txt", "stays");
  ASSERT_TRUE(WaitForShare(console, from, "rw 1")) << Log();

  // The same folder by its read-only key, then by its read-write key again:
  // the folder takes each kind, and afterwards a file made here joins the
  // folder's tree, which is what its peers are given.
  const std::string ro = SyncSecret::Parse(secret.c_str())->MakeReadOnlyText().c_str();
  const auto keyed = [](const std::string& key, int id) {
    return "{\"m\": \"policy\", \"id\": " + std::to_string(id) + ", \"folders\": {\"items\": [{\"secret\": \"" + key +
           "\", \"name\": \"m\", \"path\": \"%HOME%/managed\"}], \"extra_folders\": \"keep\"}}";
  };
  BencEntity announce;
  EXPECT_EQ(SendPolicy(console, keyed(ro, 51), &announce), 51);
  EXPECT_EQ(OnlyShare(announce), "ro 1");
  EXPECT_EQ(SendPolicy(console, keyed(secret, 52), &announce), 52);
  EXPECT_EQ(OnlyShare(announce), "rw 1");
  from = console.MessageCount();
  write_file(home + "/managed/after.txt", "travels");
  EXPECT_TRUE(WaitForShare(console, from, "rw 2")) << Log();

  // A section without items is malformed: nothing changes and the id stays.
  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 6, \"folders\": {\"extra_folders\": \"\"}}"), 52);
  EXPECT_EQ(Folders(api).size(), 1u);
  // An empty list is the console's word: the folder goes, its files stay.
  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 7, \"folders\": {\"items\": []}}"), 7);
  EXPECT_TRUE(Folders(api).empty());
  EXPECT_EQ(read_file(home + "/managed/file.txt"), "stays");

  // One refused setting: the others and the schedule still apply, the id is
  // not recorded, and the announcement names the setting.
  EXPECT_EQ(SendPolicy(console,
                       "{\"m\": \"policy\", \"id\": 8, \"advanced_settings\": {\"log_size\": 300, "
                       "\"bind_port\": 80}, \"schedule\": [{\"day\": 1, \"start\": 0, \"end\": 24, "
                       "\"down_limit\": 0, \"up_limit\": 0}]}",
                       &announce),
            7);
  EXPECT_EQ(Errors(announce), std::vector<std::string>{"bind_port:5:range error"});
  EXPECT_TRUE(WaitForLog("Settings: changed \"log_size\" from \"100\" to \"300\"")) << Log();
  EXPECT_TRUE(WaitForLog("applying - speed limitation schedule")) << Log();

  httpsrv::Server sink(
      [](const std::string&, int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  BencEntity action;
  action.init_dict();
  action.set_string_utf8("m", "action");
  action.set_string_utf8("action", "upload_logs");
  action.set_string_utf8("server", ("http://{MANAGEMENT_HOST}:" + std::to_string(sink.port) + "/upload").c_str());
  action.set_string_utf8("token", "tok-77");
  ASSERT_TRUE(console.Send(action));
  ASSERT_TRUE(eventually([&sink] { return !sink.requests().empty(); }, 30, 50)) << Log();
  // Every file carries the action's token.
  for (const std::string& request : sink.requests()) {
    const std::string line = request.substr(0, request.find('\r'));
    EXPECT_TRUE(contains(line, " /upload?")) << line;
    EXPECT_TRUE(contains(line, "token=tok-77")) << line;
  }
}

TEST_F(DaemonManagementPolicy, ANewEventsServerGetsTheEventsRecordedBeforeTheChange) {
  ManagementConsole console;
  ASSERT_TRUE(console.ok());
  DaemonClock clock(dir / "clock");
  const std::string home = dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // The first server takes nothing, so the history keeps its events; the
  // second stores whatever it is sent.
  httpsrv::Server refusing([](const std::string&, int) {
    return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  });
  httpsrv::Server taking(
      [](const std::string&, int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"); });
  WriteConfig(console.ConfigMember("boot-1"));
  Daemon d(dir, {"--config", conf}, clock.Env({"HOME=" + home, "SYNCDEBUGLOG=10000000"}));
  ASSERT_GE(console.WaitFor("id"), 0) << d.Stderr() << Log();
  ASSERT_TRUE(console.Send(ManagementConsole::AuthOk(kToken)));
  ASSERT_GE(console.WaitFor("shares_announce"), 0) << Log();
  const auto events_server = [](const httpsrv::Server& s) {
    return "\"connectivity_settings\": {\"events_servers\": \"http://127.0.0.1:" + std::to_string(s.port) +
           "/events\"}";
  };

  // The folder the policy adds is the history's event.
  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 1, " + events_server(refusing) +
                                    ", \"folders\": {\"items\": [{\"secret\": \"" + fresh_secret() +
                                    "\", \"name\": \"history-mark\", \"path\": \"%HOME%/history-mark\"}], "
                                    "\"extra_folders\": \"keep\"}}"),
            1)
      << Log();
  ASSERT_TRUE(clock.Advance(11, storage + "/sync.log"));
  ASSERT_TRUE(eventually([&] { return refusing.count() >= 1; })) << Log();
  EXPECT_TRUE(contains(refusing.requests()[0], "history-mark"));
  // A file made here is an event of the history since its last save (the
  // policy's own save came before it); the server changes right after it
  // is announced.
  const size_t from = console.MessageCount();
  write_file(home + "/history-mark/late-event.txt", "x");
  ASSERT_TRUE(WaitForShare(console, from, "rw 1")) << Log();

  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 2, " + events_server(taking) + "}"), 2) << Log();
  ASSERT_TRUE(clock.Advance(11, storage + "/sync.log"));
  for (const char* event : {"history-mark", "late-event.txt"})
    EXPECT_TRUE(eventually([&] {
      for (const std::string& request : taking.requests())
        if (contains(request, event)) return true;
      return false;
    })) << event
        << Log();
}
