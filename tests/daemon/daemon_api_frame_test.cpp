// The developer API's frame on the real daemon, asked by curl with a cookie
// jar and by a Python client: the token route, the answers to an unknown
// parameter, to a path no route serves, to a core still loading its state,
// to a version-1 request; the token a changing request needs; bodies in
// JSON, urlencoded and multipart form reaching the handler (the query
// beating the body); a body that does not parse logged without its bytes;
// pipelined requests answered in order.
#include <sys/stat.h>

#include <string>

#include "tests/daemon/web_port.h"

namespace {

class ApiFrameTest : public WebPortTest {
 protected:
  // Status, a blank line, then the body, with a cookie jar.
  std::string Ask(const std::string& method, const std::string& path, const std::string& jar,
                  const std::string& more = "") const {
    return run("curl -s -X " + method + " " + kAdmin + " -c " + jar + " -b " + jar + " " + more +
               " -w '\\n%{http_code}' '" + Url(path) + "'");
  }
  // The jar's session token from GET "/api/v2/token" ("" when none).
  std::string Token(const std::string& jar) const {
    std::string got = Ask("GET", "/api/v2/token", jar);
    size_t at = got.find("\"token\": \"");
    return at == std::string::npos ? "" : got.substr(at + 10, 64);
  }
};

const char kInvalid[] = "\r\ninvalid request\n400";

}  // namespace

TEST_F(ApiFrameTest, FrameAnswers) {
  ASSERT_TRUE(Start(kCredentials));
  const std::string jar = dir / "jar", other = dir / "other";
  std::string got = Ask("GET", "/api/v2/token", jar);
  EXPECT_TRUE(contains(got, "{ \"data\": { \"token\": \"")) << got;
  EXPECT_TRUE(contains(got, "\" }, \"method\": \"GET\", \"path\": \"/api/v2/token\", \"status\": 0 }\n200")) << got;
  const std::string token = Token(jar), foreign = Token(other);
  ASSERT_EQ(token.size(), 64u);
  ASSERT_EQ(foreign.size(), 64u);
  EXPECT_NE(token, foreign);

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string more;
    std::string answer;
  };
  const Case cases[] = {
      {"an unknown parameter", "GET", "/api/v2/token?x=1", "",
       "{ \"error\": 1, \"message\": \"invalid parameter 'x' submitted\", \"method\": \"GET\", \"path\": "
       "\"/api/v2/token\", \"status\": 2 }\n400"},
      {"the token parameter is always accepted", "GET", "/api/v2/token?token=abc", "", ""},
      {"a path no route serves", "GET", "/api/v2/nothing", "", "Not found.\n404"},
      {"a version-1 request", "GET", "/api/?method=no_such_method", "",
       "{ \"error\": 1, \"message\": \"Invalid API method name or format.\" }\n200"},
      {"POST without a token", "POST", "/api/v2/nothing", "-H 'Content-Type: application/json' -d '{}'", kInvalid},
      {"POST with another session's token", "POST", "/api/v2/nothing?token=" + foreign,
       "-H 'Content-Type: application/json' -d '{}'", kInvalid},
      {"DELETE without a token", "DELETE", "/api/v2/folders/1", "", kInvalid},
      {"POST with the session's token", "POST", "/api/v2/nothing?token=" + token,
       "-H 'Content-Type: application/json' -d '{}'", "Not found.\n404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = Ask(c.method, c.path, jar, c.more);
    if (c.answer.empty()) {
      EXPECT_TRUE(contains(answer, "\"status\": 0 }\n200")) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // Without credentials: the Basic challenge.
  EXPECT_EQ(Code("/api/v2/token"), "401");
}

TEST_F(ApiFrameTest, ABodyThatDoesNotParseIsLoggedWithoutItsBytes) {
  ASSERT_TRUE(Start(kCredentials));
  const std::string jar = dir / "jar";
  const std::string token = Token(jar);
  ASSERT_EQ(token.size(), 64u);
  size_t from = Log().size();
  // Nothing serves this path; the body is read before the route is looked up.
  const std::string body = "{\"password\": \"PW-SECRET";
  Ask("POST", "/api/v2/nothing?token=" + token, jar, "-H 'Content-Type: application/json' -d '" + body + "'");
  EXPECT_TRUE(WaitForLog(
      "REST API: Could not parse JSON from POST /api/v2/nothing: body of " + std::to_string(body.size()) + " bytes",
      from));
  // Read once the request's own line is there.
  EXPECT_FALSE(contains(Log().substr(from), "PW-SECRET"));
}

TEST_F(ApiFrameTest, RequestsWhileTheCoreIsLoading) {
  ASSERT_TRUE(Start(kCredentials, {}, {"QVSYNC_TEST_LOAD_DELAY_MS=4000"}));
  const std::string jar = dir / "jar";
  // Loading is answered before the parameters are looked at.
  EXPECT_EQ(Ask("GET", "/api/v2/token?x=1", jar),
            "{ \"message\": \"The application is currently loading.\", \"method\": \"GET\", \"path\": "
            "\"/api/v2/token\", \"status\": 1 }\n503");
  EXPECT_TRUE(eventually([&] { return contains(Ask("GET", "/api/v2/token?x=1", jar), "\n400"); }));
}

TEST_F(ApiFrameTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_TRUE(Start(kCredentials));
  // Three requests in one write on one connection; the answers come back
  // whole and in the order of the requests.
  const std::string script =
      "import base64, re, socket\n"
      "auth = 'Authorization: Basic ' + base64.b64encode(b'admin:s3cret').decode() + '\\r\\n'\n"
      "s = socket.create_connection(('127.0.0.1', " +
      port_ +
      "), timeout=20)\n"
      "reqs = ''.join('GET %s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n%s\\r\\n' % (p, auth) for p in\n"
      "               ['/api/v2/token?a=1', '/api/v2/nothing', '/api/v2/token?b=2'])\n"
      "s.sendall(reqs.encode())\n"
      "data = b''\n"
      "while data.count(b'HTTP/1.1 ') < 3 or not data.endswith(b'}'):\n"
      "  chunk = s.recv(65536)\n"
      "  if not chunk: break\n"
      "  data += chunk\n"
      "print(' '.join(re.findall(r'HTTP/1\\.1 (\\d+)', data.decode())))\n"
      "print(data.decode().find(\"'a'\") < data.decode().find('Not found.') < data.decode().find(\"'b'\"))\n";
  write_file(dir / "pipe.py", script);
  EXPECT_EQ(run("python3 " + (dir / "pipe.py")), "400 404 400\nTrue\n");
}

TEST_F(ApiFrameTest, BodiesInEveryFormReachTheHandler) {
  ASSERT_TRUE(Start(kCredentials));
  const std::string jar = dir / "jar";
  const std::string token = Token(jar);
  ASSERT_EQ(token.size(), 64u);
  const std::string base = dir.path();
  for (const char* name : {"json", "form", "multi", "query", "other"}) mkdir((base + "/" + name).c_str(), 0700);
  const std::string json = "-H 'Content-Type: application/json' -d ";
  struct Case {
    const char* what;
    std::string query;
    std::string body;
    std::string part;  // of the answer
    std::string status;
  };
  const Case cases[] = {
      {"JSON", "", json + "'{\"path\": \"" + base + "/json\", \"force\": true}'", base + "/json\"", "201"},
      {"urlencoded", "", "--data-urlencode 'path=" + base + "/form' -d force=TRUE", base + "/form\"", "201"},
      {"multipart", "", "-F 'path=" + base + "/multi'", base + "/multi\"", "201"},
      {"the query beats the body", "&path=" + base + "/query", json + "'{\"path\": \"" + base + "/other\"}'",
       base + "/query\"", "201"},
      {"an unknown member of the body", "", json + "'{\"path\": \"" + base + "/other\", \"bogus\": 1}'",
       "{ \"error\": 1, \"message\": \"invalid parameter 'bogus' submitted\"", "400"},
      {"JSON whose top level is no object", "", json + "'[\"path\", \"" + base + "/other\"]'",
       "\"error\": 7, \"message\": \"command requires", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = Ask("POST", "/api/v2/folders?token=" + token + c.query, jar, c.body);
    EXPECT_TRUE(contains(answer, c.part)) << answer;
    EXPECT_EQ(answer.substr(answer.rfind('\n') + 1), c.status) << answer;
  }
  // Without the token, or with another session's, nothing is added.
  const std::string foreign = Token(dir / "other");
  const std::string body = json + "'{\"path\": \"" + base + "/other\"}'";
  EXPECT_EQ(Ask("POST", "/api/v2/folders", jar, body), kInvalid);
  EXPECT_EQ(Ask("POST", "/api/v2/folders?token=" + foreign, jar, body), kInvalid);
  std::string list = Ask("GET", "/api/v2/folders", jar);
  EXPECT_TRUE(contains(list, base + "/query\"")) << list;
  EXPECT_FALSE(contains(list, base + "/other\"")) << list;
}
