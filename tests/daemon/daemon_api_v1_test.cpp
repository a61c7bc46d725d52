// The developer API's version-1 methods on the real daemon, asked by curl by
// GET and by POST: the system, preference, identity and device methods, the
// folder methods on folders the API adds, the token every changing method
// needs, the script answer given only with the token, and the shutdown.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "tests/daemon/pair_test.h"
#include "tests/daemon/web_port.h"

namespace {

// The exact reply to a refused request: the daemon's body "\r\ninvalid request", then the "\n400"
// that Raw's -w option appends, so one equality checks both the body and the status.
const char kInvalid[] = "\r\ninvalid request\n400";

// curl against one daemon's version-1 API, with a cookie jar and the
// session's token.
struct V1Client {
  // The daemon's web port, the cookie jar file that carries the session from call to call, and the
  // 64-character token that Open copies from /api/v2/token.
  std::string port, jar, token;

  // Takes the session's token; false when the daemon gives none.
  bool Open(const std::string& web_port, const std::string& jar_path) {
    port = web_port;
    jar = jar_path;
    std::string got = Raw("GET", "/api/v2/token", "");
    size_t at = got.find("\"token\": \"");
    if (at == std::string::npos) return false;
    // Skips the 10 characters of `"token": "` and copies exactly 64 characters, so a token of any
    // other length would come back cut short or with trailing JSON.
    token = got.substr(at + 10, 64);
    return true;
  }
  // Always loopback, so tests reach only the daemon the fixture started.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
  // Body, a new line, the status code.
  std::string Raw(const std::string& verb, const std::string& path, const std::string& more) const {
    // -c writes and -b reads the same jar, so each call keeps the session's cookies; `more` goes
    // in unquoted, so callers pass options already quoted for the shell; -w adds "\n" and the
    // status code after the body.
    return run("curl -s -X " + verb + " " + kAdmin + " -c " + jar + " -b " + jar + " " + more +
               " -w '\\n%{http_code}' '" + Url(path) + "'");
  }
  // A call by GET with the session's token.
  std::string Call(const std::string& query) const { return Raw("GET", "/api?" + query + "&token=" + token, ""); }
  // The body alone of a call that must answer 200.
  std::string Body(const std::string& query) const {
    // The query must already be URL-escaped; the token is always the last parameter.
    std::string got = Call(query);
    // A reply shorter than four characters is compared whole, so the expectation fails instead of
    // substr being given an offset past the end.
    EXPECT_EQ(got.substr(got.size() < 4 ? 0 : got.size() - 4), "\n200") << query << ": " << got;
    // Removes the four-character "\n200" suffix; on a short reply the whole text is returned so
    // the caller's own check also fails.
    return got.size() < 4 ? got : got.substr(0, got.size() - 4);
  }
};

// The text of a key's string member in a reply ("" when absent).
std::string Member(const std::string& body, const std::string& key) {
  // Only the first occurrence counts, so in a list of folders or peers this gives the first
  // entry's value.
  size_t at = body.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "";
  // Steps over the key plus its five surrounding characters: opening quote, closing quote, colon,
  // space and the value's opening quote; for key "id" the value starts 7 characters after the
  // match.
  at += key.size() + 5;
  // The value ends at the next double quote; an empty value gives "".
  return body.substr(at, body.find('"', at) - at);
}
// Like Member, but for unquoted values: a value the daemon sends as a quoted text comes back with
// its quotes, which Preferences relies on when it expects "\"600\"".
std::string NumberMember(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\": ");
  if (at == std::string::npos) return "";
  // Skips the key, its two quotes, the colon and the space: key plus 4 characters.
  at += key.size() + 4;
  // The value ends at a comma, a closing brace or a space; when none follows, npos minus the start
  // makes substr take the rest of the body.
  return body.substr(at, body.find_first_of(",} ", at) - at);
}
// Percent-encodes everything except letters, digits and -_./, so JSON can travel in a query;
// `{"theme":"dark"}` becomes `%7B%22theme%22%3A%22dark%22%7D`, while slashes in folder paths stay
// readable.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/') {
      out += c;
    } else {
      // Room for '%', two hex digits and the terminating NUL.
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}
// Spacing and member order match the daemon's error body byte for byte, because rows compare whole
// bodies.
std::string Error(int code, const std::string& message) {
  return "{ \"error\": " + std::to_string(code) + ", \"message\": \"" + message + "\" }";
}

// Start, port_, dir, daemon_, Log and WaitForLog come from WebPortTest; this fixture adds the API
// client bound to the started daemon.
class ApiV1Test : public WebPortTest {
 protected:
  // The daemon starts with the fixture's credentials plus `more` as extra arguments, and only then
  // can the token be fetched; false at either step lets tests stop with ASSERT_TRUE(Up()).
  bool Up(const std::vector<std::string>& more = {}) {
    if (!Start(kCredentials, more)) return false;
    jar_ = dir / "jar";
    if (!api_.Open(port_, jar_)) return false;
    // Kept apart for tests that build their own URLs with the token, such as POSTs and script
    // answers.
    token_ = api_.token;
    return true;
  }
  std::string Raw(const std::string& verb, const std::string& path, const std::string& more) const {
    return api_.Raw(verb, path, more);
  }
  std::string Call(const std::string& query) const { return api_.Call(query); }
  std::string Body(const std::string& query) const { return api_.Body(query); }

  V1Client api_;
  std::string jar_;
  std::string token_;
};

// One checked call: a label shown on failure, the query or curl options sent, and the expected
// reply.
struct Row {
  const char* what;
  std::string query;
  std::string expected;  // the whole body, or a part of it after "~"
};

// Runs each row through `body`, which decides how the row is sent (GET query or POST options) and
// what part of the reply is compared.
void CheckRows(const std::vector<Row>& rows, const std::function<std::string(const std::string&)>& body) {
  for (const Row& r : rows) {
    // Every failure in the loop carries the row's label, so a table failure names its row.
    SCOPED_TRACE(r.what);
    std::string got = body(r.query);
    // A leading "~" turns the check into containment of the rest, for replies holding ids, peer
    // ids or counts that change from run to run; otherwise the whole body must match.
    if (!r.expected.empty() && r.expected[0] == '~') {
      EXPECT_TRUE(contains(got, r.expected.substr(1))) << got;
    } else {
      EXPECT_EQ(got, r.expected);
    }
  }
}

}  // namespace

// Without an identity, every method that needs the master folder answers error 602, so these rows
// also check that parameters are validated before that lookup.
TEST_F(ApiV1Test, SystemIdentityAndDeviceMethods) {
  ASSERT_TRUE(Up());
  const std::string storage_path = dir / "stored";
  const std::vector<Row> rows = {
      {"the platform is told as it is", "method=get_os", "{ \"os\": \"linux\" }"},
      {"version", "method=get_version", "{ \"version\": \"2.3.7.451\" }"},
      {"rates", "method=get_speed", "{ \"download\": 0, \"upload\": 0 }"},
      {"transfers", "method=get_num_active_torrents", "{ \"num\": 0 }"},
      {"activity", "method=is_syncing", "~{ \"error\": 0, \"value\": "},
      {"names are exact", "method=GET_OS", Error(1, "Invalid API method name or format.")},
      {"no method", "x=1", Error(1, "Invalid API method name or format.")},
      {"debug-only method without the switch", "method=simulate_unhandled_exception",
       Error(1, "Invalid API method name or format.")},
      {"no identity", "method=get_identity", "{ \"id\": \"\", \"username\": \"\" }"},
      {"peer id", "method=get_peerid", "~{ \"error\": 0, \"peerid\": \""},
      {"no master folder", "method=get_my_devices", "{ \"error\": 602 }"},
      {"no master folder for the level", "method=set_my_devices&sync_level=1", "{ \"error\": 602 }"},
      {"a level out of range changes nothing", "method=set_my_devices&sync_level=3&storage_path=" + storage_path,
       Error(3, "Invalid parameter")},
      {"a negative level", "method=set_my_devices&sync_level=-1", Error(3, "Invalid parameter")},
      {"neither parameter", "method=set_my_devices",
       Error(2, "Specify all the required parameters for set_my_devices.")},
      {"device parameters missing", "method=add_to_device&peerid=x&id=1",
       Error(2, "Specify all the required parameters for add_to_device.")},
      {"device methods without a master folder", "method=add_to_device&peerid=x&id=1&mode=1", "{ \"error\": 602 }"},
      {"rename without a master folder", "method=set_remote_device_name&peerid=x&name=n", "{ \"error\": 602 }"},
      {"stores without a master folder", "method=get_local_storage", "{ \"error\": 602 }"},
      {"commands without a master folder", "method=set_md_commands&data=%7B%7D", "{ \"error\": 602 }"},
      {"joining needs an identity", "method=connect_my_devices&secret=", "{ \"error\": 205 }"},
      {"no requests", "method=get_requests", "~\"error\": 0"},
      {"no request to approve", "method=approve_request&folder_id=1&user_id=u&invite=i&permissions=2",
       Error(3, "Invalid parameter")},
      {"no notifications", "method=get_notifications", "~{ \"value\": ["},
      {"nothing dismissed", "method=delete_notification&id=7", "{ \"error\": 1 }"},
      {"debug options: only C number texts", "method=set_debug_options&log_mask=ffff", Error(3, "Invalid parameter")},
      {"debug options: none given", "method=set_debug_options",
       Error(2, "Specify all the required parameters for set_debug_options.")},
      {"debug options", "method=set_debug_options&log_mask=0xffffffff", "{ \"error\": 0 }"},
  };
  // Body also asserts each reply's status is 200, so even the error rows must answer 200.
  CheckRows(rows, [this](const std::string& q) { return Body(q); });
  struct stat st;
  // A failing stat means the path is absent, which shows a refused level did not act on the
  // storage path first.
  EXPECT_NE(stat(storage_path.c_str(), &st), 0) << "the storage path changed with a refused level";

  // By POST (which always needs the token), the parameters in the body.
  const std::vector<Row> posts = {
      {"form body", "-d method=get_os", "{ \"os\": \"linux\" }"},
      {"multipart form", "-F method=get_version", "{ \"version\": \"2.3.7.451\" }"},
      {"JSON body", "-H 'Content-Type: application/json' -d '{\"method\": \"get_num_active_torrents\"}'",
       "{ \"num\": 0 }"},
  };
  // The status suffix is removed without checking it, unlike Body.
  CheckRows(posts, [this](const std::string& more) {
    std::string got = Raw("POST", "/api/?token=" + token_, more);
    return got.substr(0, got.size() - 4);
  });
  // A token in a form body does not count: the check reads the query.
  EXPECT_EQ(Raw("POST", "/api/", "-d method=get_os -d token=" + token_), kInvalid);
}

// Reads the preferences, changes some, then reads them again, checking that refused values leave
// the settings unchanged.
TEST_F(ApiV1Test, Preferences) {
  ASSERT_TRUE(Up());
  const std::string before = Body("method=get_prefs");
  // Remembered to show that a refused port keeps this value.
  const std::string port = NumberMember(before, "listening_port");
  ASSERT_FALSE(port.empty()) << before;
  EXPECT_EQ(NumberMember(before, "folder_rescan_interval"), "\"600\"") << "advanced numbers are texts";
  EXPECT_TRUE(contains(before, "\"lan_encrypt_data\": 1")) << "advanced booleans are numbers";

  // A port the settings refuse stays as it was, in the settings and the reply.
  std::string got = Body("method=set_prefs&listening_port=80&external_port=80");
  // Port 80 is refused, so the reply still shows the old listening port.
  EXPECT_EQ(NumberMember(got, "listening_port"), port) << got;
  // The refused external port comes back as the text "0".
  EXPECT_EQ(NumberMember(got, "external_port"), "\"0\"") << got;
  // A new read confirms the refused port was not stored either.
  EXPECT_EQ(NumberMember(Body("method=get_prefs"), "listening_port"), port);
  // Several preferences, plain and advanced, change in one call, and the reply shows them all.
  got = Body("method=set_prefs&download_limit=500&lang=de&folder_rescan_interval=700&device_name=renamed");
  EXPECT_EQ(NumberMember(got, "download_limit"), "500") << got;
  EXPECT_EQ(Member(got, "lang_iso"), "de") << got;
  // lang comes back as a number next to lang_iso's text.
  EXPECT_EQ(NumberMember(got, "lang"), "25956") << got;
  EXPECT_EQ(NumberMember(got, "folder_rescan_interval"), "\"700\"") << got;
  EXPECT_EQ(Member(got, "device_name"), "renamed") << got;
  // Zero is accepted for both; the first is a language number, the second a boolean sent as a
  // number.
  got = Body("method=set_prefs&lang=0&use_upnp=0");
  EXPECT_EQ(NumberMember(got, "lang"), "0") << got;
  EXPECT_EQ(NumberMember(got, "use_upnp"), "0") << got;
}

// Covers keys, adding, finding, hosts, preferences and removal of folders the API itself adds; the
// later steps use ids from the earlier ones.
TEST_F(ApiV1Test, FolderMethods) {
  ASSERT_TRUE(Up());
  // Keys.
  std::string keys = Body("method=get_secrets");
  // A generated key pair: the first letters are the kinds the test expects, A for read-write and B
  // for read-only.
  const std::string rw = Member(keys, "read_write"), ro = Member(keys, "read_only");
  ASSERT_EQ(rw.substr(0, 1), "A") << keys;
  EXPECT_EQ(ro.substr(0, 1), "B") << keys;
  EXPECT_FALSE(Member(keys, "share_id").empty());
  keys = Body("method=get_secrets&type=encryption");
  EXPECT_EQ(Member(keys, "read_write").substr(0, 1), "D") << keys;
  EXPECT_FALSE(Member(keys, "encryption").empty()) << keys;
  EXPECT_FALSE(Member(keys, "read_only").empty()) << keys;
  // Given a read-only key, only the read-only side can be derived; the read-write member is empty.
  keys = Body("method=get_secrets&secret=" + ro);
  EXPECT_EQ(Member(keys, "read_only"), ro) << keys;
  EXPECT_EQ(Member(keys, "read_write"), "") << keys;
  // An invitation is a kind of secret that is not a folder key, so it is refused like plain
  // nonsense.
  EXPECT_EQ(Body("method=get_secrets&secret=" + std::string(SyncSecret::GenerateInvitation().c_str())),
            Error(3, "Invalid secret."));
  EXPECT_EQ(Body("method=get_secrets&secret=nonsense"), Error(3, "Invalid secret."));

  // Adding.
  const std::string f1 = dir / "f1", f2 = dir / "f2", f3 = dir / "f3";
  mkdir(f1.c_str(), 0755);
  mkdir(f2.c_str(), 0755);
  std::string added = Body("method=add_folder&dir=" + f1);
  EXPECT_EQ(NumberMember(added, "error"), "0") << added;
  const std::string id1 = NumberMember(added, "id");
  ASSERT_FALSE(id1.empty()) << added;
  // Adding with the read-only key makes the second folder read-only.
  added = Body("method=add_folder&dir=" + f2 + "&secret=" + ro);
  ASSERT_EQ(NumberMember(added, "error"), "0") << added;
  const std::string id2 = NumberMember(added, "id");
  // A link to a host under the reserved .invalid domain must fail with both a non-zero code and a
  // message.
  added = Body("method=add_folder&dir=" + f3 + "&link=" + Escape("https://link.invalid/x"));
  EXPECT_NE(NumberMember(added, "error"), "0") << added;
  EXPECT_FALSE(Member(added, "message").empty()) << added;
  EXPECT_EQ(Body("method=add_folder"), Error(2, "Specify all the required parameters for add_folder."));

  std::string folders = Body("method=get_folders");
  EXPECT_TRUE(contains(folders, "\"type\": \"read_write\"")) << folders;
  EXPECT_TRUE(contains(folders, "\"type\": \"read_only\"")) << folders;
  EXPECT_TRUE(contains(folders, "\"secret\": \"" + ro + "\"")) << folders;
  // The folder's own secret, used below to find it by secret instead of id.
  const std::string secret1 = Member(Body("method=get_folders&id=" + id1), "secret");
  ASSERT_EQ(secret1.substr(0, 1), "A");

  // The folder a request names: a non-zero id first (any C number text),
  // else the secret.
  char hex[32];
  // Rewrites id2 as a C hexadecimal text, for example 2 as "0x2", to show ids parse like any C
  // number text.
  snprintf(hex, sizeof hex, "0x%llx", std::stoull(id2));
  // An id of 0 or one that is not a number falls back to the secret, but a well-formed id wins
  // even when no folder has it.
  const std::vector<Row> lookups = {
      {"id in hexadecimal", "method=get_folders&id=" + std::string(hex), "~\"secret\": \"" + ro + "\""},
      {"id 0 falls back to the secret", "method=get_folder_hosts&id=0&secret=" + secret1, "{ \"hosts\": [  ] }"},
      {"an id that is no number falls back", "method=get_folder_hosts&id=abc&secret=" + secret1, "{ \"hosts\": [  ] }"},
      {"a valid id of no folder wins over the secret", "method=get_folder_hosts&id=12345&secret=" + secret1,
       Error(3, "Invalid parameter")},
      {"neither", "method=get_folder_hosts", Error(2, "Specify all the required parameters for get_folder_hosts.")},
  };
  CheckRows(lookups, [this](const std::string& q) { return Body(q); });
  // The hexadecimal id selects only folder 2, so folder 1's secret must not appear.
  EXPECT_FALSE(contains(Body("method=get_folders&id=" + std::string(hex)), secret1)) << "one folder only";

  // Known hosts: every piece is checked before anything changes.
  const std::string f = "&id=" + id1;
  // Order matters: "nothing changed" expects the a:1 left by the first row, proving that the
  // refused rows between changed nothing.
  const std::vector<Row> hosts = {
      {"a trailing comma", "method=set_folder_hosts&hosts=a:1," + f, "{ \"hosts\": [ \"a:1\" ] }"},
      {"a piece without a port", "method=set_folder_hosts&hosts=b:2,c" + f,
       Error(2, "Specify all the required parameters for set_folder_hosts.")},
      {"an empty piece", "method=set_folder_hosts&hosts=b:2,,c:3" + f,
       Error(2, "Specify all the required parameters for set_folder_hosts.")},
      {"port 0", "method=set_folder_hosts&hosts=b:0" + f, Error(3, "Invalid parameter")},
      {"port 70000", "method=set_folder_hosts&hosts=b:70000" + f, Error(3, "Invalid parameter")},
      {"nothing changed", "method=get_folder_hosts" + f, "{ \"hosts\": [ \"a:1\" ] }"},
      {"two hosts", "method=set_folder_hosts&hosts=b:2,c:65535" + f, "{ \"hosts\": [ \"b:2\", \"c:65535\" ] }"},
      {"cleared", "method=set_folder_hosts&hosts=" + f, "{ \"hosts\": [  ] }"},
  };
  // Each refused list is checked whole before anything is stored, so a partly valid list stores
  // nothing.
  CheckRows(hosts, [this](const std::string& q) { return Body(q); });

  // Preferences.
  std::string prefs = Body("method=set_folder_prefs&use_relay_server=0&search_lan=0&use_hosts=1&use_sync_trash=0" + f);
  EXPECT_EQ(NumberMember(prefs, "use_relay_server"), "0") << prefs;
  EXPECT_EQ(NumberMember(prefs, "search_lan"), "0") << prefs;
  EXPECT_EQ(NumberMember(prefs, "use_hosts"), "1") << prefs;
  EXPECT_EQ(NumberMember(prefs, "use_sync_trash"), "0") << prefs;
  // A new read gives the same body byte for byte.
  EXPECT_EQ(Body("method=get_folder_prefs" + f), prefs);

  // Each row is a method that has nothing to act on in a plain, non-selective folder without
  // peers.
  const std::vector<Row> others = {
      {"no web link without a link server: an error, not an empty success", "method=generate_link" + f,
       "{ \"error\": 1, \"link\": \"\", \"message\": \"No share link server is set.\" }"},
      {"a plain key has no users", "method=get_folder_users" + f, "{ \"error\": 4 }"},
      {"no peers", "method=get_folder_peers" + f, "[  ]"},
      {"not selective: nothing to clean", "method=clean_folder" + f, Error(3, "Invalid parameter")},
      {"remove_path of an unknown folder", "method=remove_path&id=999&path=x", "{ \"error\": 8 }"},
      {"an extension too long for a placeholder", "method=set_stub_ext_for_file&path=x&ext=12345678" + f,
       Error(3, "Invalid parameter")},
      {"cancel without a path", "method=cancel_downloading" + f, Error(3, "Invalid parameter")},
  };
  // All of these run on folder 1.
  CheckRows(others, [this](const std::string& q) { return Body(q); });

  // Removal: an unparsable or longer "from_all" means from every device.
  EXPECT_EQ(Body("method=remove_folder&from_all=00&id=" + id2), "{ \"error\": 0 }");
  EXPECT_EQ(Body("method=remove_folder&from_all=0&id=" + id1), "{ \"error\": 0 }");
  // The same id again is refused because the folder no longer exists.
  EXPECT_EQ(Body("method=remove_folder&id=" + id1), Error(3, "Invalid parameter"));
  // Both folders are gone, so the list is empty.
  EXPECT_EQ(Body("method=get_folders"), "[  ]");
}

// A tokenless GET that changes something is refused before it runs; a script answer needs the
// token as well.
TEST_F(ApiV1Test, ChangingMethodsNeedTheTokenAndScriptAnswersToo) {
  ASSERT_TRUE(Up());
  const std::string f1 = dir / "f1";
  mkdir(f1.c_str(), 0755);
  // Its id is used below to show that refused removals left the folder in place.
  const std::string id = NumberMember(Body("method=add_folder&dir=" + f1), "id");
  ASSERT_FALSE(id.empty());

  // A changing method by GET without the token (a page of another site can
  // make a browser send one) runs nothing.
  EXPECT_EQ(Raw("GET", "/api?method=remove_folder&id=" + id, ""), kInvalid);
  // A well-formed but wrong 64-character token counts as none.
  EXPECT_EQ(Raw("GET", "/api?method=remove_folder&id=" + id + "&token=" + std::string(64, 'a'), ""), kInvalid);
  EXPECT_EQ(Raw("GET", "/api?method=set_prefs&device_name=x", ""), kInvalid);
  // The folder is still listed, so none of the refused calls ran.
  EXPECT_TRUE(contains(Body("method=get_folders"), "\"id\": " + id));
  // Reading methods need none.
  EXPECT_EQ(Raw("GET", "/api?method=get_os", ""), "{ \"os\": \"linux\" }\n200");

  // A script answer only for the session's token, and never sniffed as
  // anything else.
  std::string plain = run("curl -s -i " + kAdmin + " -c " + jar_ + " -b " + jar_ + " '" +
                          Url("/api?method=get_folders&callback=cb") + "'");
  // Without the token, the callback is ignored and the reply is plain JSON.
  EXPECT_TRUE(contains(plain, "Content-Type: application/json")) << plain;
  EXPECT_TRUE(contains(plain, "\r\n\r\n[ {")) << plain;
  EXPECT_FALSE(contains(plain, "cb(")) << plain;
  std::string script = run("curl -s -i " + kAdmin + " -c " + jar_ + " -b " + jar_ + " '" +
                           Url("/api?method=get_folders&callback=cb&token=" + token_) + "'");
  // Only with the token is the reply wrapped as script and marked so browsers do not sniff it as
  // another type.
  EXPECT_TRUE(contains(script, "Content-Type: application/javascript")) << script;
  EXPECT_TRUE(contains(script, "X-Content-Type-Options: nosniff")) << script;
  EXPECT_TRUE(contains(script, "\r\n\r\ncb([ {")) << script;
  // An error is never wrapped.
  EXPECT_EQ(Raw("GET", "/api?method=nothing&callback=cb&token=" + token_, ""),
            Error(1, "Invalid API method name or format.") + "\n200");

  // With the token the same removal succeeds, which shows the earlier refusals came from the
  // missing token.
  EXPECT_EQ(Body("method=remove_folder&id=" + id), "{ \"error\": 0 }");
  EXPECT_EQ(Body("method=get_folders"), "[  ]");
}

// The reply must arrive before the process ends.
TEST_F(ApiV1Test, ShutdownAnswersThenEndsTheProcess) {
  ASSERT_TRUE(Up());
  EXPECT_EQ(Call("method=shutdown"), "{ \"error\": 0 }\n200");
  // Waits up to 30 for a clean exit with status 0.
  EXPECT_EQ(daemon_->Wait(30), 0);
  // Drops the handle of a process that has already exited.
  daemon_.reset();
}

// force=1 is passed when adding this folder, unlike the other tests.
TEST_F(ApiV1Test, FileMethods) {
  ASSERT_TRUE(Up());
  const std::string f1 = dir / "f1";
  mkdir(f1.c_str(), 0755);
  mkdir((f1 + "/sub").c_str(), 0755);
  write_file(f1 + "/b.txt", "bbbb");
  write_file(f1 + "/a.txt", "a");
  write_file(f1 + "/sub/c.txt", "cc");
  const std::string id = NumberMember(Body("method=add_folder&force=1&dir=" + f1), "id");
  ASSERT_FALSE(id.empty());
  const std::string f = "&id=" + id;
  // The root's children, sorted by name, once indexed.
  std::string root;
  // Indexing happens in the background, so the listing is polled until both the file and the
  // subfolder show.
  ASSERT_TRUE(eventually([&] {
    root = Body("method=get_files" + f);
    return contains(root, "\"name\": \"sub\"") && contains(root, "\"name\": \"b.txt\"");
  })) << root;
  // Children are sorted by name: a.txt, then b.txt, then sub.
  EXPECT_LT(root.find("\"a.txt\""), root.find("\"b.txt\"")) << root;
  EXPECT_LT(root.find("\"b.txt\""), root.find("\"sub\"")) << root;
  // b.txt's four bytes.
  EXPECT_TRUE(contains(root, "\"size\": 4")) << root;
  // A path of "/" means the root, like no path.
  EXPECT_EQ(Body("method=get_files&path=/" + f), root);
  ASSERT_TRUE(eventually([&] { return contains(Body("method=get_files&path=sub" + f), "c.txt"); }));

  // Each row uses folder f1, whose plain non-selective kind makes the selective-only methods fail.
  const std::vector<Row> rows = {
      {"one file", "method=get_files&path=a.txt" + f, "~[ { \"download\": "},
      {"an unknown path", "method=get_files&path=nothing" + f, "[  ]"},
      {"no folder", "method=get_files&id=12345", Error(3, "Invalid parameter")},
      {"selecting needs a selective folder", "method=set_file_prefs&path=a.txt&download=1" + f,
       Error(3, "Invalid parameter")},
      {"set_file_prefs without a path", "method=set_file_prefs" + f,
       Error(2, "Specify all the required parameters for set_file_prefs.")},
      {"remove_path of an unknown path", "method=remove_path&path=nothing" + f, "{ \"error\": 9 }"},
      {"remove_path needs a selective folder", "method=remove_path&path=a.txt" + f, Error(3, "Invalid parameter")},
      {"remove_path without a path", "method=remove_path" + f,
       Error(2, "Specify all the required parameters for remove_path.")},
      {"a placeholder extension", "method=set_stub_ext_for_file&path=a.txt&ext=.qvs" + f, "{ \"error\": 0 }"},
      {"an unknown entry is an error", "method=set_stub_ext_for_file&path=zz&ext=.qvs" + f, "{ \"error\": 9 }"},
      {"a path outside the folder is an error", "method=set_stub_ext_for_file&path=../a.txt&ext=.qvs" + f,
       "{ \"error\": 9 }"},
      {"an extension with a separator", "method=set_stub_ext_for_file&path=a.txt&ext=a/b" + f,
       Error(3, "Invalid parameter")},
      {"an extension that names a folder", "method=set_stub_ext_for_file&path=a.txt&ext=.." + f,
       Error(3, "Invalid parameter")},
      {"stopping a file's download: the desktop logic's code", "method=cancel_downloading&path=a.txt" + f,
       "{ \"error\": 0 }"},
      {"stopping a path without an entry", "method=cancel_downloading&path=nothing" + f, "{ \"error\": 405 }"},
      {"an absolute path outside every folder", "method=cancel_downloading&path=/nowhere/x" + f, "{ \"error\": 404 }"},
  };
  // Every row must answer 200, including the error ones.
  CheckRows(rows, [this](const std::string& q) { return Body(q); });
  // A file path lists that one entry and no siblings.
  std::string one = Body("method=get_files&path=a.txt" + f);
  EXPECT_TRUE(contains(one, "\"name\": \"a.txt\"")) << one;
  EXPECT_FALSE(contains(one, "b.txt")) << one;
}

// The master folder's two stores of the interface: a change that cannot be
// applied answers an error, never a success that stored nothing.
TEST_F(ApiV1Test, SharedStoresRefuseChangesTheyCannotApply) {
  // Creating an owner through the v2 API gives the master folder that the stores need; without it
  // they answer 602, as SystemIdentityAndDeviceMethods shows.
  ASSERT_TRUE(Up());
  ASSERT_TRUE(contains(Raw("POST", "/api/v2/owner?username=alice&token=" + token_, "-H 'Content-Length: 0'"), "\n201"));
  // The same checks run on both stores.
  for (const char* store : {"local_storage", "md_commands"}) {
    SCOPED_TRACE(store);
    const std::string set = std::string("method=set_") + store + "&data=";
    const std::string get = std::string("method=get_") + store;
    // A valid value is stored first, so refused changes can be seen to leave it in place.
    EXPECT_EQ(Body(set + Escape("{\"theme\":\"dark\"}")), "{ \"error\": 0 }");
    // JSON that does not parse, a non-object, a key that is not a file name, and a non-string
    // value are each refused.
    const std::vector<Row> rows = {
        {"no JSON", set + Escape("{theme"), Error(3, "Invalid parameter")},
        {"no object", set + Escape("[\"theme\"]"), Error(3, "Invalid parameter")},
        {"a key that is no file name", set + Escape("{\"../x\":\"1\"}"), Error(3, "Invalid parameter")},
        {"a value of another kind", set + Escape("{\"theme\":1}"), Error(3, "Invalid parameter")},
    };
    CheckRows(rows, [this](const std::string& q) { return Body(q); });
    // After four refusals the stored value is still the first one.
    EXPECT_TRUE(contains(Body(get), "\"theme\": \"dark\"")) << Body(get);
  }
}

TEST_F(ApiV1Test, TheDebugSwitchBringsTheDebugMethods) {
  // The debug methods exist only when the daemon starts with this switch.
  ASSERT_TRUE(Up({"--debug"}));
  // The JSON parameter decodes to "{x", which is not valid JSON.
  EXPECT_EQ(Body("method=debug_create_marketing_notifications&json=%7Bx"), Error(3, "Invalid parameter"));
  // The crash needs the token like every change.
  EXPECT_EQ(Raw("GET", "/api?method=simulate_unhandled_exception", ""), kInvalid);
  // Only log text written after this point counts for WaitForLog.
  size_t from = Log().size();
  EXPECT_EQ(Body("method=simulate_unhandled_exception"), "{ \"error\": 0 }");
  EXPECT_TRUE(WaitForLog("API: will crash in 1 second", from));
  // The process ends by abort, so its status is expected as 128 plus SIGABRT.
  EXPECT_EQ(daemon_->Wait(30), 128 + SIGABRT);
  // Releases the handle of the ended process.
  daemon_.reset();
}

namespace {

// A separate name, so this pair test's two daemons do not share ApiV1Test's fixture.
class ApiV1PairTest : public PairTest {};

}  // namespace

// Only B (device 1) gets the web interface; all calls go to B, while files are written in A's
// folder.
TEST_F(ApiV1PairTest, PeersAndTheFilesOfASelectiveFolder) {
  pair->SetWebui(1, kCredentials);
  write_file(A("first.txt"), "first\n");
  // B is started before A.
  ASSERT_TRUE(pair->Start(1));
  ASSERT_TRUE(pair->Start(0));
  // The daemon writes its web port into its storage; the test waits up to 10 for the file.
  ASSERT_TRUE(wait_for_file(pair->Storage(1) + "/http.port", 10));
  V1Client api;
  ASSERT_TRUE(api.Open(read_file(pair->Storage(1) + "/http.port"), dir / "jar"));
  const std::string folders = api.Body("method=get_folders");
  // The first folder's id, set up by the pair.
  const std::string f = "&id=" + NumberMember(folders, "id");
  // Stops early when no id was found.
  ASSERT_NE(f, "&id=") << folders;
  // The first file reaching B shows the two devices are syncing before peers are asked for.
  ASSERT_TRUE(eventually([&] { return file_exists(B("first.txt")); }, 60)) << tail(pair->Log(1));

  // The other device, by its name, reached directly, its id in URL-safe Base64.
  std::string peers;
  // The peer list is polled until A shows up by name.
  ASSERT_TRUE(eventually(
      [&] {
        peers = api.Body("method=get_folder_peers" + f);
        return contains(peers, "\"name\": \"A\"");
      },
      60))
      << peers;
  EXPECT_TRUE(contains(peers, "\"connection\": \"direct\"")) << peers;
  // The test expects a 28-character id.
  EXPECT_EQ(Member(peers, "id").size(), 28u) << peers;

  // B becomes selective: A's new file is listed there without its content
  // until it is selected for download.
  EXPECT_EQ(api.Body("method=set_folder_prefs&selective_sync=1" + f), "{ \"error\": 0 }");
  // The change is stored, not just echoed in the reply.
  EXPECT_EQ(NumberMember(api.Body("method=get_folder_prefs" + f), "selective_sync"), "1");
  write_file(A("later.txt"), "later content\n");
  std::string listed;
  // The new file is polled until B lists it.
  ASSERT_TRUE(eventually(
      [&] {
        listed = api.Body("method=get_files&path=later.txt" + f);
        return contains(listed, "\"name\": \"later.txt\"");
      },
      60))
      << listed << tail(pair->Log(1));
  // Listed but not selected.
  EXPECT_TRUE(contains(listed, "\"download\": 0")) << listed;
  // Selecting answers an empty list.
  EXPECT_EQ(api.Body("method=set_file_prefs&path=later.txt&download=1" + f), "[  ]");
  // Once selected, the content downloads to B.
  EXPECT_TRUE(eventually([&] { return read_file(B("later.txt")) == "later content\n"; }, 60)) << tail(pair->Log(1));
  EXPECT_TRUE(contains(api.Body("method=get_files&path=later.txt" + f), "\"download\": 1"));

  // Removed from this device only: A keeps it.
  EXPECT_EQ(api.Body("method=remove_path&path=later.txt&from_all=0" + f), "{ \"error\": 0 }");
  // Removing the path on B alone changes B's copy.
  EXPECT_TRUE(eventually([&] { return read_file(B("later.txt")) != "later content\n"; }, 60));
  // A still holds the original content.
  EXPECT_EQ(read_file(A("later.txt")), "later content\n");
}
