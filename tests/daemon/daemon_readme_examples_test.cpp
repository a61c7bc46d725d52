// The README's developer-API examples run as written, in the order the
// README gives them, against a real daemon: A of a pair that shares a folder
// (so that the folder has files and a peer). Every shell line of the
// "Developer API" section's examples runs in bash in a working directory of
// its own (where the cookie jar and downloads land), with the section's
// variables ("A=...", "U=...", "API=...", "T=...") set as the lines before it
// set them. The words in capitals stand for what the test has at hand: the
// password, the folder's id (v2 "FID", v1 "ID"), the peer ("PEERID"), this
// device ("PEER"), a user's identity ("USERID", "UID"), a new key ("KEY"), a
// share link ("LINK"), the session's token ("TOKEN", "T..."), the id of the
// last events answer ("EVENTID"), the folder's directory ("DIR"); "/home/me"
// is a folder of the test's and the port is the daemon's.
//
// An example passes when curl ends well and its answer is the one its
// comment gives: a version-2 answer is a success (2xx) or a status the
// comment names, and a change (PUT, PATCH) answers with the values it set;
// a version-1 answer with a non-zero "error" names it in the comment. No
// example names the folder an earlier one removed: run in order, it would
// find none. A shutdown example ends the daemon, which the test starts again
// (as its comment tells the reader); the examples after it may name a folder
// again, and the test adds the removed one back (with its key) for them.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "foundation/BencJson.h"
#include "foundation/codecs.h"
#include "tests/daemon/api_client.h"
#include "tests/daemon/pair_test.h"

namespace {

constexpr int kA = 0, kB = 1;

// One shell line of the README's examples, continuation lines joined, and
// its comment (after an unquoted " #").
struct ExampleLine {
  std::string shell;
  std::string comment;
};

std::vector<ExampleLine> ReadExampleLines(const std::string& readme) {
  std::vector<ExampleLine> lines;
  const size_t start = readme.find("\n## Developer API\n");
  if (start == std::string::npos) return lines;
  size_t end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::string raw, joined;
  while (std::getline(section, raw)) {
    if (raw.compare(0, 4, "    ") != 0) {
      joined.clear();
      continue;
    }
    raw = raw.substr(raw.find_first_not_of(' '));
    if (!joined.empty()) {
      raw = joined + raw;
      joined.clear();
    }
    if (!raw.empty() && raw.back() == '\\') {
      joined = raw.substr(0, raw.size() - 1);
      continue;
    }
    if (raw.empty() || raw[0] == '#') continue;
    // The comment starts at the first " #" outside quotes.
    char quote = 0;
    size_t cut = std::string::npos;
    for (size_t i = 0; i < raw.size() && cut == std::string::npos; i++) {
      const char c = raw[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '#' && i > 0 && raw[i - 1] == ' ') {
        cut = i;
      }
    }
    ExampleLine line;
    line.shell = raw.substr(0, cut);
    line.shell.erase(line.shell.find_last_not_of(' ') + 1);
    if (cut != std::string::npos) line.comment = raw.substr(cut + 1);
    lines.push_back(line);
  }
  return lines;
}

bool IsAssignment(const std::string& shell) { return std::regex_search(shell, std::regex("^(A|U|API|T)=")); }
bool IsCurl(const std::string& shell) { return shell.compare(0, 5, "curl ") == 0; }

// Whether the comment names the number as a word of its own.
bool Names(const std::string& comment, int64_t number) {
  return std::regex_search(comment, std::regex("(^|[^0-9])" + std::to_string(number) + "([^0-9]|$)"));
}

class ReadmeExamplesTest : public PairTest {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    port = std::to_string(sync_pair::free_port());
    pair->SetWebui(kA, "{\"listen\": \"127.0.0.1:" + port + "\", \"login\": \"admin\", \"password\": \"s3cret\"}");
    work = dir / "work";
    home = dir / "home/me";
    ASSERT_EQ(system(("mkdir -p '" + work + "' '" + home + "'").c_str()), 0);
  }

  // A client of A's API with a jar of the test's own.
  ApiClient& Api() {
    if (!api) {
      api = std::make_unique<ApiClient>(pair->Storage(kA), dir / "test-jar");
      EXPECT_TRUE(api->Connect());
    }
    return *api;
  }
  bool StartA() {
    api.reset();
    token.clear();
    listed = false;
    unlink((pair->Storage(kA) + "/http.port").c_str());
    return pair->Start(kA) && Api().port() == port;
  }

  // The shared folder's v2 id on A; after a restart, a folder an example
  // removed from A is added again with its key first.
  std::string FolderId() {
    const std::string share = share_id_hex(secret);
    auto find = [&] {
      ApiClient::Answer got = Api().Ask("GET", "/api/v2/folders");
      const BencEntity* list = got.data() ? got.data()->find("folders") : nullptr;
      for (int64_t i = 0; list && list->is_list() && i < list->list_size(); i++) {
        std::string id = text_member(list->list_at(i), "shareid");
        for (char& c : id) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (id == share) return text_member(list->list_at(i), "id");
      }
      return std::string();
    };
    std::string id = find();
    if (id.empty()) {
      EXPECT_FALSE(removed_in_this_run) << "an example names the folder an example before it removed";
      mkdir(pair->Folder(kA).c_str(), 0755);
      ApiClient::Answer added =
          Api().Ask("POST", "/api/v2/folders",
                    "{\"path\": \"" + pair->Folder(kA) + "\", \"secret\": \"" + secret + "\", \"force\": true}");
      EXPECT_EQ(added.code, 201) << added.body;
      id = find();
      listed = false;
    }
    // Its files are listed (indexed again, or its tree loaded again after a
    // start) before an example names them.
    if (!listed)
      listed = eventually([&] { return Api().Ask("GET", "/api/v2/folders/" + id + "/files?path=docs").code == 200; },
                          60, 200);
    EXPECT_TRUE(listed);
    return id;
  }
  // B's device id as A's folder lists its peer.
  std::string PeerId() {
    const std::string fid = FolderId();
    std::string id;
    EXPECT_TRUE(eventually(
        [&] {
          ApiClient::Answer got = Api().Ask("GET", "/api/v2/folders/" + fid + "/peers");
          const BencEntity* list = got.data() ? got.data()->find("peers") : nullptr;
          id = list && list->is_list() && list->list_size() > 0 ? text_member(list->list_at(0), "id") : "";
          return !id.empty();
        },
        60, 200));
    return id;
  }
  std::string Token() {
    if (token.empty()) {
      const std::string got =
          run("cd '" + work + "' && curl -s " + kAdmin + " -c jar -b jar 'http://127.0.0.1:" + port + "/api/v2/token'");
      const size_t at = got.find("\"token\": \"");
      token = at == std::string::npos ? "" : got.substr(at + 10, got.find('"', at + 10) - at - 10);
    }
    return token;
  }
  std::string V1(const std::string& query) {
    ApiClient::Answer got = Api().Ask("GET", "/api?" + query);
    return got.body;
  }
  // This device's identity id, or one that names nobody.
  std::string UserId() {
    const std::string id = user_devices_member(V1("method=get_identity"), "id");
    // 32 bytes in Base32: 52 characters.
    return id.empty() ? std::string(52, 'A') : id;
  }
  static std::string user_devices_member(const std::string& body, const std::string& key) {
    const size_t at = body.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    return body.substr(at + key.size() + 5, body.find('"', at + key.size() + 5) - at - key.size() - 5);
  }
  std::string Link() {
    ApiClient::Answer got = Api().Ask("POST", "/api/v2/folders/" + FolderId() + "/link?linktype=qvsync&timelimit=3600");
    EXPECT_EQ(got.code, 201) << got.body;
    return std::string(url_encode(text_member(got.data(), "link").c_str()).c_str());
  }

  // The line with every placeholder it holds replaced.
  std::string Fill(std::string line) {
    // Each match of the pattern becomes its first group, the value and its
    // second group.
    auto replace = [&](const char* pattern, const std::function<std::string()>& value) {
      const std::regex re(pattern);
      if (!std::regex_search(line, re)) return;
      const std::string v = value();
      std::string out;
      std::string rest = line;
      std::smatch m;
      while (std::regex_search(rest, m, re)) {
        out += m.prefix().str() + m[1].str() + v + m[2].str();
        rest = m.suffix().str();
      }
      line = out + rest;
    };
    replace("()127\\.0\\.0\\.1:8888()", [&] { return "127.0.0.1:" + port; });
    replace("()admin:PASSWORD()", [] { return std::string("admin:s3cret"); });
    replace("()/home/me()", [&] { return home; });
    replace("(token=)T(?:\\.\\.\\.)?([^A-Za-z0-9_]|$)", [&] { return Token(); });
    replace("([^A-Za-z0-9_])TOKEN([^A-Za-z0-9_]|$)", [&] { return Token(); });
    replace("([^A-Za-z0-9_])FID([^A-Za-z0-9_]|$)", [&] { return FolderId(); });
    replace("(^|[^A-Za-z0-9_])DIR([^A-Za-z0-9_]|$)",
            [&] { return text_member(Api().Ask("GET", "/api/v2/folders/" + FolderId()).data(), "path"); });
    replace("([^A-Za-z0-9_])ID([^A-Za-z0-9_]|$)",
            [&] { return std::to_string(static_cast<int64_t>(std::stoull(FolderId()))); });
    replace("([^A-Za-z0-9_])PEERID([^A-Za-z0-9_]|$)", [&] { return PeerId(); });
    replace("([^A-Za-z0-9_])PEER([^A-Za-z0-9_]|$)",
            [&] { return user_devices_member(V1("method=get_peerid"), "peerid"); });
    replace("([^A-Za-z0-9_])(?:USERID|UID)([^A-Za-z0-9_]|$)", [&] { return UserId(); });
    replace("([^A-Za-z0-9_])KEY([^A-Za-z0-9_]|$)", [] { return fresh_secret(); });
    replace("([^A-Za-z0-9_])LINK([^A-Za-z0-9_]|$)", [&] { return Link(); });
    replace("([^A-Za-z0-9_])EVENTID([^A-Za-z0-9_]|$)", [&] { return event_id; });
    return line;
  }

  // Runs the line after the assignments seen so far; curl prints the status
  // code last, after "@@".
  std::string Run(const std::string& line) {
    std::string script = "cd '" + work + "' || exit 99\n";
    for (const std::string& a : assignments) script += Fill(a) + "\n";
    script += "curl() { command curl --max-time 90 -w '\\n@@%{http_code}' \"$@\"; }\n";
    script += line + "\n";
    write_file(dir / "example.sh", script);
    return run("bash '" + std::string(dir / "example.sh") + "' 2>&1; echo \"@@exit $?\"");
  }

  std::string port, work, home, token, event_id = "0";
  bool removed_in_this_run = false;
  // The folder's files were listed since the daemon started.
  bool listed = false;
  std::vector<std::string> assignments;
  std::unique_ptr<ApiClient> api;
};

}  // namespace

TEST_F(ReadmeExamplesTest, EveryExampleWorksAsWrittenInItsOrder) {
  const std::vector<ExampleLine> lines = ReadExampleLines(read_file(std::string(QV_TEST_SOURCE_DIR) + "/README.md"));
  ASSERT_GT(lines.size(), 100u);
  ASSERT_EQ(mkdir(A("docs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(A("sub").c_str(), 0755), 0);
  write_file(A("docs/a.txt"), "a file the examples name\n");
  write_file(A("sub/a.txt"), "another file the examples name\n");
  ASSERT_TRUE(StartA()) << tail(pair->Log(kA));
  ASSERT_TRUE(pair->Start(kB));
  ASSERT_EQ(pair->WaitAlike(kA, kB, 120), "");

  int examples = 0;
  for (const ExampleLine& l : lines) {
    SCOPED_TRACE(l.shell + "  #" + l.comment);
    if (IsAssignment(l.shell)) {
      assignments.push_back(l.shell);
      continue;
    }
    if (!IsCurl(l.shell)) {
      const std::string out = Run(Fill(l.shell));
      EXPECT_NE(out.find("@@exit 0"), std::string::npos) << out;
      continue;
    }
    examples++;
    // A long poll answers once something happens: a new file.
    if (l.shell.find("/events") != std::string::npos)
      write_file(A("event-" + std::to_string(examples) + ".txt"), "for the events example\n");
    const std::string filled = Fill(l.shell);
    const std::string out = Run(filled);
    if (std::regex_search(l.shell, std::regex("method=remove_folder|-X DELETE.*/folders/FID[?']")))
      removed_in_this_run = true;
    const size_t at = out.rfind("\n@@");
    const size_t exit_at = out.rfind("@@exit ");
    ASSERT_NE(exit_at, std::string::npos) << out;
    EXPECT_EQ(out.substr(exit_at), "@@exit 0\n") << filled << "\n" << out;
    if (at == std::string::npos || at >= exit_at) continue;
    const int status = atoi(out.c_str() + at + 3);
    const std::string body = out.substr(0, at);
    BencJson parsed(body.data(), static_cast<int64_t>(body.size()));
    const BencEntity* json = parsed.last_status() == JsonParser::kOk ? parsed.result().list_at(0) : nullptr;
    const bool v1 = filled.find("/api/v2") == std::string::npos && filled.find("$API") == std::string::npos;
    if (v1) {
      EXPECT_EQ(status, 200) << filled << "\n" << body;
      EXPECT_NE(json, nullptr) << filled << "\n" << body;
      if (!json) continue;
      const int64_t error = json->is_dict() ? const_cast<BencEntity*>(json)->get_int64("error", 0) : 0;
      EXPECT_TRUE(error == 0 || Names(l.comment, error)) << filled << "\n" << body;
    } else {
      EXPECT_TRUE((status >= 200 && status < 300) || Names(l.comment, status)) << filled << "\n" << out;
      // A change answers with what it set: each member of the answer named
      // like a parameter of the query holds the parameter's value.
      const BencEntity* data = json && json->is_dict() ? json->find("data") : nullptr;
      const bool change = filled.find("-X PUT") != std::string::npos || filled.find("-X PATCH") != std::string::npos;
      const size_t query = filled.find('?');
      if (change && data && data->is_dict() && query != std::string::npos) {
        const std::string q = filled.substr(query + 1, filled.find_first_of("\"' ", query) - query - 1);
        std::istringstream pairs(q);
        std::string item;
        while (std::getline(pairs, item, '&')) {
          const size_t eq = item.find('=');
          if (eq == std::string::npos) continue;
          const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
          const BencEntity* got = data->find(name.c_str());
          if (!got || name == "token") continue;
          const std::string text =
              got->is_string() ? text_member(data, name.c_str()) : std::string(got->to_json_string());
          EXPECT_EQ(text, value) << name << " in " << filled << "\n" << body;
        }
      }
      if (filled.find("/events") != std::string::npos && json && json->is_dict()) {
        const BencEntity* data = json->find("data");
        if (data && data->find("id")) event_id = std::string(data->find("id")->to_json_string());
      }
    }
    // A shutdown ends the daemon with 0; it starts again for the examples
    // after it.
    if (filled.find("shutdown") != std::string::npos) {
      EXPECT_EQ(pair->Running(kA)->Wait(60), 0);
      ASSERT_TRUE(StartA()) << tail(pair->Log(kA));
      removed_in_this_run = false;
    }
  }
  EXPECT_GT(examples, 100);
}
