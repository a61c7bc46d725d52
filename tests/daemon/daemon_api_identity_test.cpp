// The user identity set through the version-1 API of a real daemon: a call
// without its name or without the session's token changes nothing; one with
// a name makes a new identity (the name trimmed) that reads back at once and
// after a restart, kept only in the state file.
#include <sys/stat.h>

#include <string>

#include "tests/daemon/web_port.h"

namespace {

class ApiIdentityTest : public WebPortTest {
 protected:
  bool Up() {
    if (!Start(kCredentials)) return false;
    std::string got = Ask("/api/v2/token");
    size_t at = got.find("\"token\": \"");
    token_ = at == std::string::npos ? "" : got.substr(at + 10, 64);
    return token_.size() == 64;
  }
  void StopDaemon() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30), 0);
    daemon_.reset();
  }
  // The body, a new line and the status, with the client's cookie jar.
  std::string Ask(const std::string& path) const {
    const std::string jar = dir / "jar";
    return run("curl -s " + kAdmin + " -c " + jar + " -b " + jar + " -w '\\n%{http_code}' '" + Url(path) + "'");
  }
  std::string Call(const std::string& query, bool with_token = true) const {
    return Ask("/api?" + query + (with_token ? "&token=" + token_ : ""));
  }

  std::string token_;
};

std::string Member(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\": \"");
  if (at == std::string::npos) return "<none>";
  at += key.size() + 5;
  return body.substr(at, body.find('"', at) - at);
}

}  // namespace

TEST_F(ApiIdentityTest, SetThroughTheApiAndKeptAcrossARestart) {
  ASSERT_TRUE(Up());
  const std::string none = "{ \"id\": \"\", \"username\": \"\" }\n200";
  const struct {
    const char* what;
    std::string query;
    bool token;
    std::string answer;
  } refused[] = {
      {"without a name", "method=set_identity", true,
       "{ \"error\": 2, \"message\": \"Specify all the required parameters for set_identity.\" }\n200"},
      {"without the session's token", "method=set_identity&username=someone", false, "\r\ninvalid request\n400"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Call(r.query, r.token), r.answer);
    EXPECT_EQ(Call("method=get_identity"), none);
  }

  // One key set, made at once (slow under the sanitizers: curl waits).
  EXPECT_EQ(Call("method=set_identity&username=%20%09Ann%20Example%0A"), "{ \"error\": 0 }\n200");
  std::string got = Call("method=get_identity");
  const std::string id = Member(got, "id");
  EXPECT_EQ(id.size(), 52u) << got;
  EXPECT_EQ(Member(got, "username"), "Ann Example") << got;
  // The log reaches its file a moment after the answer.
  EXPECT_TRUE(WaitForLog("Set new identity: " + id));

  // After a restart the same identity is loaded from the state file, which
  // only its owner may read.
  StopDaemon();
  const size_t from = Log().size();
  ASSERT_TRUE(Up());
  EXPECT_TRUE(WaitForLog("User identity: " + id, from));
  got = Call("method=get_identity");
  EXPECT_EQ(Member(got, "id"), id) << got;
  EXPECT_EQ(Member(got, "username"), "Ann Example") << got;
  struct stat st;
  ASSERT_EQ(stat((storage + "/sync.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
