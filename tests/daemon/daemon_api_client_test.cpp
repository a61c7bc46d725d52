// The device routes of the developer API on the real daemon: the device
// record, pausing every folder, the main settings (the listening port really
// moves, the folders storage path against the directory root), the proxy
// settings whose password is stored but never answered, the default sync
// level, and the advanced settings changed all or nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/daemon/api_client.h"
#include "tests/daemon/sync_pair.h"

namespace {

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool Listening(uint16_t port) {
  // A fresh socket is opened for each probe and closed whatever connect returns, so many calls
  // from eventually leave no descriptors open; SOCK_CLOEXEC keeps it from being inherited by the
  // programs the test runs.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // True only when a listener accepts on the loopback address at that port right now; a refusal
  // returns false at once, so callers poll.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The `extra` argument of Start, with its leading comma: a "shared_folders" list of one folder at
// `path` under a newly made secret.
std::string Folder(const std::string& path) {
  return ", \"shared_folders\": [" + loopback_folder(fresh_secret(), path) + "]";
}

}  // namespace

using ApiClientTest = ApiDaemonTest;

TEST_F(ApiClientTest, DeviceRecordAndPause) {
  const std::string folder = dir / "folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(Start(Folder(folder)));

  // Read before any change, so "paused" must still be false here.
  ApiClient::Answer got = Ask("GET", "/api/v2/client");
  ASSERT_EQ(got.code, 200) << got.body;
  char host[256] = {};
  // The array is zeroed and one byte is kept back, so the name stays terminated even when
  // gethostname truncates it.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(member(got.data(), "os"), "\"linux\"");
  EXPECT_EQ(member(got.data(), "hostname"), "\"" + std::string(host) + "\"");
  EXPECT_EQ(member(got.data(), "paused"), "false");
  // The compact JSON of the peer id must be 34 characters long, quotes included.
  EXPECT_EQ(member(got.data(), "peerid").size(), 34u) << got.body;

  // The rows run in order against one daemon: the refused ones must change nothing, and only the
  // last one pauses, which the GETs below check.
  const struct {
    const char* what;
    const char* method;
    const char* path;
    int code;
    const char* message;
  } rows[] = {
      {"PUT needs every parameter", "PUT", "/api/v2/client?paused=true", 400, "command requires 'language' parameter"},
      {"a word that is no boolean", "PATCH", "/api/v2/client?paused=yes", 400,
       "invalid value submitted for 'paused' parameter"},
      {"an unknown parameter", "PATCH", "/api/v2/client?pause=1", 400, "invalid parameter 'pause' submitted"},
      {"a language number the 32-bit setting cannot hold", "PATCH", "/api/v2/client?language=4294967296", 400,
       "invalid value submitted for 'language' parameter"},
      {"a language number with more after it", "PATCH", "/api/v2/client?language=12de", 400,
       "invalid value submitted for 'language' parameter"},
      {"the system's language", "PATCH", "/api/v2/client?language=-1", 200, ""},
      {"PATCH pauses", "PATCH", "/api/v2/client?paused=true", 200, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    got = Ask(r.method, r.path);
    EXPECT_EQ(got.code, r.code) << got.body;
    // Every row's message is a literal, so an empty one means that only the status is checked.
    if (*r.message) {
      EXPECT_EQ(got.message(), r.message) << got.body;
    }
  }
  got = Ask("GET", "/api/v2/client");
  EXPECT_EQ(member(got.data(), "paused"), "true") << got.body;
  // The folder list is checked only when that route answers 200; then the one folder Start
  // configured must show the device's pause too.
  ApiClient::Answer folders = Ask("GET", "/api/v2/folders");
  if (folders.code == 200) {
    const BencEntity* list = folders.data() ? folders.data()->find("folders") : nullptr;
    ASSERT_TRUE(list && list->is_list() && list->list_size() == 1) << folders.body;
    EXPECT_EQ(member(list->list_at(0), "paused"), "true") << folders.body;
  }
  // Unpausing is checked as well, so the flag is shown to move both ways.
  EXPECT_EQ(Ask("PATCH", "/api/v2/client?paused=false").code, 200);
  EXPECT_EQ(member(Ask("GET", "/api/v2/client").data(), "paused"), "false");
}

TEST_F(ApiClientTest, MainSettings) {
  const std::string root = dir / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/kept").c_str(), 0755), 0);
  // With a directory root, storage paths must lie inside it; "kept" is made beforehand because a
  // missing path there is refused and not created.
  ASSERT_TRUE(Start("", ", \"directory_root\": \"" + root + "\""));
  // A port that is free now, so that the last row can move the peer port to it and Listening can
  // show the move.
  const uint16_t port = sync_pair::free_port();
  // The rows run in order; the row "devicename=x&ulrate=-5" shows that one refused parameter drops
  // the good one with it, so the GET below sees only what the accepted rows set.
  check_ask_rows(
      *api_, "PATCH", "/api/v2/client/settings?",
      {
          {"a privileged port", "listeningport=80", 400, "invalid value submitted for 'listeningport' parameter"},
          {"above the range", "listeningport=65001", 400, "invalid value submitted for 'listeningport' parameter"},
          {"a negative rate", "dlrate=-1", 400, "invalid value submitted for 'dlrate' parameter"},
          {"a rate a 32-bit setting cannot hold", "dlrate=2147483648", 400,
           "invalid value submitted for 'dlrate' parameter"},
          {"a rate that would be cut to none", "ulrate=4294967296", 400,
           "invalid value submitted for 'ulrate' parameter"},
          {"a path outside the root", "foldersstoragepath=" + std::string(dir / "elsewhere"), 400, ""},
          {"a missing path inside the root is not made", "foldersstoragepath=" + root + "/new", 400, ""},
          {"one refusal keeps every other value", "devicename=x&ulrate=-5", 400,
           "invalid value submitted for 'ulrate' parameter"},
          {"autostart is accepted and not read", "autostart=whatever&dlrate=0", 200, ""},
          {"an existing folder inside the root", "foldersstoragepath=" + root + "/kept", 200, ""},
          {"a free port", "listeningport=" + std::to_string(port) + "&devicename=renamed", 200, ""},
      });
  ApiClient::Answer got = Ask("GET", "/api/v2/client/settings");
  EXPECT_EQ(member(got.data(), "devicename"), "\"renamed\"") << got.body;
  EXPECT_EQ(member(got.data(), "listeningport"), std::to_string(port));
  EXPECT_EQ(member(got.data(), "foldersstoragepath"), "\"" + root + "/kept\"");
  // No ulrate row was accepted, so it still reads its starting 0; dlrate is 0 from the "autostart"
  // row.
  EXPECT_EQ(member(got.data(), "ulrate"), "0");
  EXPECT_EQ(member(got.data(), "dlrate"), "0");
  // The peer port moved to the new number.
  EXPECT_TRUE(eventually([&] { return Listening(port); }, 20)) << port;
  // The refused path inside the root must not have been created on the way.
  EXPECT_FALSE(access((root + "/new").c_str(), F_OK) == 0);
  // PUT needs every parameter, so leaving out listeningport is refused by name.
  EXPECT_EQ(Ask("PUT", "/api/v2/client/settings?devicename=y").message(), "command requires 'listeningport' parameter");

  // Without a directory root a new storage path is created.
  Stop();
  // Start writes a configuration without directory_root, and its new jar number gives the client a
  // new session and token.
  ASSERT_TRUE(Start());
  // Neither level exists yet; the stat below checks that the daemon made the whole path as a
  // directory.
  const std::string made = dir / "made/below";
  got = Ask("PATCH", "/api/v2/client/settings?foldersstoragepath=" + made);
  EXPECT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(member(got.data(), "foldersstoragepath"), "\"" + made + "\"");
  struct stat st;
  EXPECT_TRUE(stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST_F(ApiClientTest, ProxyPasswordIsStoredButNeverAnswered) {
  ASSERT_TRUE(Start());
  // A distinctive text, so finding it in an answer body or in the log can only mean that it was
  // written there.
  const char kPassword[] = "pr0xy-Secret-17";
  // Each row has one bad value: a type outside the accepted ones, or a port outside 1 to 65535;
  // only the missing-parameter row is sent by PUT, which needs every parameter.
  const struct {
    const char* what;
    std::string query;
    int code;
  } rows[] = {
      {"type 5", "type=5", 400},
      {"a negative type", "type=-1", 400},
      {"port 0", "port=0", 400},
      {"port 65536", "port=65536", 400},
      {"a missing parameter", "type=2&port=1080", 400},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string method = std::string(r.what) == "a missing parameter" ? "PUT" : "PATCH";
    EXPECT_EQ(Ask(method, "/api/v2/client/settings/proxy?" + r.query).code, r.code);
  }
  // The full settings go as a JSON body; type 2 is answered with the name "socks5".
  ApiClient::Answer got =
      Ask("PUT", "/api/v2/client/settings/proxy",
          std::string("{\"type\": 2, \"addr\": \"127.0.0.1\", \"port\": 1080, \"need_auth\": true, \"username\": "
                      "\"u\", \"password\": \"") +
              kPassword + "\", \"proxy_resolve_hostnames\": false}");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(member(got.data(), "typename"), "\"socks5\"");
  // The password is answered as an empty text, both right after the PUT and on the later GET.
  EXPECT_EQ(member(got.data(), "password"), "\"\"");
  got = Ask("GET", "/api/v2/client/settings/proxy");
  EXPECT_EQ(member(got.data(), "port"), "1080");
  EXPECT_EQ(member(got.data(), "password"), "\"\"");
  EXPECT_FALSE(contains(got.body, kPassword));
  // The daemon is stopped first, so the settings file and the log are read after it has exited.
  Stop();
  // Stored in the settings file, and never in the log.
  BencEntity settings;
  // text_of reads the dotted path "proxy.password" from the stored settings.
  ASSERT_TRUE(load_state(storage + "/settings.dat", &settings));
  EXPECT_EQ(text_of(settings, "proxy.password"), kPassword);
  EXPECT_FALSE(contains(Log(), kPassword));
}

TEST_F(ApiClientTest, DefaultSyncLevelReadsTheSameDescriptionEverywhere) {
  ASSERT_TRUE(Start());
  ApiClient::Answer got = Ask("GET", "/api/v2/client/defaultsynclevel");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.data()->to_json_string(), "{ \"description\": \"none\", \"synclevel\": -1 }");
  // Stored without a master folder; read back it is still -1, "none".
  got = Ask("PUT", "/api/v2/client/defaultsynclevel?synclevel=2");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.data()->to_json_string(), "{ \"description\": \"none\", \"synclevel\": -1 }");
  // 3, the -1 it answers with, and a word that is no number are each refused on PATCH with the
  // same message.
  for (const char* bad : {"3", "-1", "x"}) {
    got = Ask("PATCH", std::string("/api/v2/client/defaultsynclevel?synclevel=") + bad);
    EXPECT_EQ(got.code, 400) << bad;
    EXPECT_EQ(got.message(), "invalid value submitted for 'synclevel' parameter") << bad;
  }
  // A PATCH without any parameter names synclevel as the one it needs.
  EXPECT_EQ(Ask("PATCH", "/api/v2/client/defaultsynclevel").message(), "command requires 'synclevel' parameter");
}

TEST_F(ApiClientTest, AdvancedSettingsChangeAllOrNothing) {
  ASSERT_TRUE(Start());
  ApiClient::Answer got = Ask("GET", "/api/v2/client/settings/advanced");
  ASSERT_EQ(got.code, 200) << got.body;
  // Each advanced setting answers with its default and its current value; log_size gives them as
  // texts, lan_encrypt_data as booleans.
  EXPECT_EQ(member(got.data(), "log_size"), "{ \"default_value\": \"100\", \"value\": \"100\" }");
  got = Ask("GET", "/api/v2/client/settings/advanced/lan_encrypt_data");
  EXPECT_EQ(got.data()->to_json_string(), "{ \"lan_encrypt_data\": { \"default_value\": true, \"value\": true } }");

  // One value out of range refuses the whole change with error 8: the message is a JSON text
  // judging every member, and log_size stays at 100 below.
  got = Ask("PATCH", "/api/v2/client/settings/advanced", "{\"log_size\": 200, \"external_port\": 80}");
  EXPECT_EQ(got.code, 400) << got.body;
  EXPECT_EQ(got.error(), 8);
  EXPECT_EQ(got.message(), "{ \"external_port\": \"range error\", \"log_size\": \"acceptable\" }");
  EXPECT_EQ(member(Ask("GET", "/api/v2/client/settings/advanced/log_size").data(), "log_size"),
            "{ \"default_value\": \"100\", \"value\": \"100\" }");

  // An unknown name in the query gives error 7, and the message lists the accepted names (with a
  // double space before the first of them).
  got = Ask("PATCH", "/api/v2/client/settings/advanced?no_such_setting=1");
  EXPECT_EQ(got.code, 400);
  EXPECT_EQ(got.error(), 7);
  EXPECT_TRUE(contains(got.message(), "command requires at least one of the following parameters:  '")) << got.body;
  EXPECT_TRUE(contains(got.message(), "'log_size', 'log_ttl'")) << got.body;

  // Both values are valid, so both are applied and echoed; log_size is sent as the number 300 and
  // reads back as the text "300".
  got = Ask("PATCH", "/api/v2/client/settings/advanced", "{\"log_size\": 300, \"disk_low_priority\": true}");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.data()->to_json_string(), "{ \"disk_low_priority\": true, \"log_size\": 300 }");
  EXPECT_EQ(member(Ask("GET", "/api/v2/client/settings/advanced/log_size").data(), "log_size"),
            "{ \"default_value\": \"100\", \"value\": \"300\" }");
}
