// Policies and actions of a console of the test's own (on 127.0.0.1) against
// the real daemon: a folder item with a key and a path macro is added and
// listed through the v2 API, a folders section without items changes
// nothing, an empty item list removes the folder and leaves its files, one
// refused setting keeps the policy's id unrecorded (and the console's
// connection open), and "upload_logs" sends the log archives to a loopback
// sink with its token.
// The policy's logic case by case is tested in
// tests/core/management_policy_test.cpp.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/daemon/api_client.h"
#include "tests/daemon/daemon_support.h"
#include "tests/daemon/management_console.h"
#include "tests/net/http_test_server.h"

namespace {

const std::string kToken = "client-9c41b2";

class DaemonManagementPolicy : public DaemonTest {
 protected:
  // Sends the policy and waits for the announcement the client sends after
  // it; the "policy_id" it carries, or -2 when none came.
  int64_t SendPolicy(ManagementConsole& console, const std::string& json) {
    const size_t from = console.MessageCount();
    BencJson doc(json.data(), static_cast<int64_t>(json.size()));
    if (doc.last_status() != JsonParser::kOk || !doc.result().list_at(0)) return -3;
    if (!console.Send(*doc.result().list_at(0))) return -4;
    int at = console.WaitFor("shares_announce", from);
    if (at < 0) return -2;
    BencEntity body(console.Messages()[size_t(at)].body);
    return body.get_int64("policy_id", -1);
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
  write_file(home + "/managed/file.txt", "stays");

  // A section without items is malformed: nothing changes and the id stays.
  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 6, \"folders\": {\"extra_folders\": \"\"}}"), 5);
  EXPECT_EQ(Folders(api).size(), 1u);
  // An empty list is the console's word: the folder goes, its files stay.
  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 7, \"folders\": {\"items\": []}}"), 7);
  EXPECT_TRUE(Folders(api).empty());
  EXPECT_EQ(read_file(home + "/managed/file.txt"), "stays");

  // One refused setting: the others and the schedule still apply, and the
  // id is not recorded.
  EXPECT_EQ(SendPolicy(console, "{\"m\": \"policy\", \"id\": 8, \"advanced_settings\": {\"log_size\": 300, "
                                "\"bind_port\": 80}, \"schedule\": [{\"day\": 1, \"start\": 0, \"end\": 24, "
                                "\"down_limit\": 0, \"up_limit\": 0}]}"),
            7);
  EXPECT_TRUE(wait_for_text(storage + "/sync.log", "Settings: changed \"log_size\" from \"100\" to \"300\"")) << Log();
  EXPECT_TRUE(wait_for_text(storage + "/sync.log", "applying - speed limitation schedule")) << Log();

  httpsrv::Server sink([](const std::string&, int) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  BencEntity action;
  action.init_dict();
  action.set_string_utf8("m", "action");
  action.set_string_utf8("action", "upload_logs");
  action.set_string_utf8("server",
                         ("http://{MANAGEMENT_HOST}:" + std::to_string(sink.port) + "/upload").c_str());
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
