// The developer API's request frame over a socket pair, with a route table
// of the test's own: credentials, the client address, the token of a
// request that changes state (also a version-1 method that changes state
// when it comes by GET), the version-1 answers, a 204 without a body, a
// body that does not parse logged without its bytes, and pipelined requests
// answered in order, and a parked request that leaves its queue as soon as
// its client closes.
#include "http/SyncApiConnection.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/bencoding.h"
#include "http/ApiEventDispatcher.h"
#include "http/ApiV1Methods.h"
#include "http/HttpClassifier.h"
#include "http/LoginLimiter.h"
#include "http/Router.h"
#include "http/WebSettings.h"
#include "http/WebUISession.h"
#include "http/webcache.h"
#include "net/network.h"
#include "runtime/SettingsRecords.h"
#include "tests/common/temp_dir.h"
#include "tests/http/web_session_support.h"
#include "tests/runtime/settings_support.h"
#include "tests/runtime/sync_thread_support.h"

using httptest::answers;
using httptest::attach;
using httptest::basic;
using httptest::body_of;
using httptest::send_all;
using httptest::status_line;

namespace {

// The status line of every refusal here that is neither 401 nor 404: a non-API path, a missing or
// wrong token, and an address outside the restriction list.
const char kInvalid[] = "HTTP/1.1 400 Bad Request";

// The parameters as the handler got them.
int echo(uint64_t, int64_t, BencEntity& params, qstring& type, qstring& answer, SyncApiConnection*) {
  // Echoing the parameters shows what reached the handler: query and JSON body fields, the
  // router's "##METHOD" and "##PATH", and a "token" taken from the query.
  type = "application/json";
  answer = params.to_json_string();
  return 200;
}

// A 204 whose handler still filled a body.
int gone(uint64_t, int64_t, BencEntity&, qstring& type, qstring& answer, SyncApiConnection*) {
  // This body must not reach the client; the pipelining test checks that its "/api/v2/gone" text
  // never appears.
  type = "application/json";
  answer = "{ \"status\": 0, \"path\": \"/api/v2/gone\" }";
  return 204;
}

int token(uint64_t, int64_t, BencEntity&, qstring& type, qstring& answer, SyncApiConnection* c) {
  // The Session helper takes the GUID cookie from this route's answer and uses the body as the
  // token. With no session the body is empty, and the 64-character check in the first test fails.
  WebUISession* session = c->find_session(true);
  type = "text/plain";
  answer = session ? session->MakeToken() : qstring();
  return 200;
}

// A long poll parked in the test's event queue, never answered by it.
SyncApiEvents::EventDispatcher* g_queue = nullptr;
int wait(uint64_t, int64_t, BencEntity&, qstring&, qstring&, SyncApiConnection* c) {
  BencEntity reply;
  reply.init_dict();
  // Parked in the test's queue with -1 as its last argument, and that queue never answers it.
  // kRouteAnswersLater makes the frame write nothing now, so only the client's close can end the
  // request.
  g_queue->AddWaiter(c, reply, -1);
  return kRouteAnswersLater;
}

// Each row passes 1 as its data, but none of these handlers reads it.
const RouteRecord kRows[] = {
    {kHttpGet, "/api/v2/echo", echo, 1},    {kHttpGet, "/api/v2/wait", wait, 1},   {kHttpPost, "/api/v2/echo", echo, 1},
    {kHttpDelete, "/api/v2/gone", gone, 1}, {kHttpGet, "/api/v2/token", token, 1},
};

// A version-1 table of two methods: "get_x" reads, "set_x" changes state.
int v1_call(const char* method, BencEntity&, qstring& reply) {
  // Names are compared case-sensitively. So "GET_X" returns 1, and the frame answers the error
  // JSON without the callback wrapping.
  if (strcmp(method, "get_x") != 0 && strcmp(method, "set_x") != 0) return 1;
  reply = "[ 1 ]";
  return 0;
}
// Only "set_x" counts as changing state, so a GET of it needs the session's token while "get_x"
// does not.
bool v1_changes(const char* method) { return strcmp(method, "set_x") == 0; }

class ApiFrameTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    start_process_sync_thread();
    Settings::SetWebServices(http_settings_services());
    set_setting("webui.username", "admin");
    ASSERT_TRUE(Settings::SetWebPassword("right"));
    // Cleared so that failed logins from an earlier test, such as the wrong-password case, do not
    // carry over into this one.
    LoginLimiter::Instance().Clear();
    WebCache::Clear();
    WebCache::SetCachePath((cache_dir / "webcache.dat").c_str());
    table_ = Router::Create(kRows, sizeof kRows / sizeof kRows[0]);
    ApiV1Methods v1;
    v1.call = v1_call;
    v1.changes_state = v1_changes;
    // Installed after the route table exists. TearDown puts back an empty ApiV1Methods before
    // destroying the table.
    set_api_v1_methods(v1);
  }
  void TearDown() override {
    set_api_v1_methods(ApiV1Methods());
    Router::Destroy(table_);
    WebCache::Clear();
    SettingsTest::TearDown();
  }

  // The answers to the bytes sent on one connection from 127.0.0.1.
  std::string Ask(const std::string& bytes, int count = 1) {
    int fd = attach(new SyncApiConnection(SockAddr::parse("127.0.0.1:40000")));
    send_all(fd, bytes);
    std::string got = answers(fd, count);
    httptest::close_client(fd);
    return got;
  }
  std::string Get(const std::string& target, const std::string& headers) {
    return Ask("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
  }

  // A session's cookie header and token.
  std::pair<std::string, std::string> Session() {
    // Each call is a new request with Basic credentials and no cookie. The two calls in a test are
    // used as two different sessions.
    std::string got = Get("/api/v2/token", admin_);
    size_t at = got.find("Set-Cookie: GUID=");
    EXPECT_NE(at, std::string::npos) << got;
    if (at == std::string::npos) return {};
    // 17 is the length of "Set-Cookie: GUID=", and the next 20 characters are the GUID. The
    // answer's body is the token.
    return {"Cookie: GUID=" + got.substr(at + 17, 20) + "\r\n", body_of(got)};
  }

  TempDir cache_dir;
  RouteTable* table_ = nullptr;
  const std::string admin_ = basic("admin", "right");
};

TEST_F(ApiFrameTest, RequestsAreAuthenticatedRoutedAndAnswered) {
  auto [cookie, token] = Session();
  ASSERT_EQ(token.size(), 64u);
  // The second session's token must be refused when it is sent with the first session's cookie.
  auto [other_cookie, other_token] = Session();
  const std::string json = "Content-Type: application/json\r\n";
  // Builds a JSON POST whose Content-Length is the body's exact byte count.
  auto post = [&](const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + headers + json + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string body;  // "" : not compared
  };
  const Case cases[] = {
      {"no credentials", "GET /api/v2/echo HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized", ""},
      {"a wrong password", "GET /api/v2/echo HTTP/1.1\r\n" + basic("admin", "wrong") + "\r\n",
       "HTTP/1.1 401 Unauthorized", ""},
      {"a route", "GET /api/v2/echo?a=1 HTTP/1.1\r\n" + admin_ + "\r\n", "HTTP/1.1 200 OK",
       "{ \"##METHOD\": \"GET\", \"##PATH\": \"/api/v2/echo\", \"a\": \"1\" }"},
      {"no route", "GET /api/v2/none HTTP/1.1\r\n" + admin_ + "\r\n", "HTTP/1.1 404 Not Found", "Not found."},
      {"outside the API", "GET /apiary HTTP/1.1\r\n" + admin_ + "\r\n", "HTTP/1.1 200 OK",
       "{ \"error\": 1, \"message\": \"Invalid API method name or format.\" }"},
      {"not an API path", "GET /gui/ HTTP/1.1\r\n" + admin_ + "\r\n", kInvalid, "\r\ninvalid request"},
      {"version 1 without a method", "GET /api HTTP/1.1\r\n" + admin_ + "\r\n", "HTTP/1.1 200 OK",
       "{ \"error\": 1, \"message\": \"Invalid API method name or format.\" }"},
      {"version 1, an unknown method is never wrapped",
       "GET /api?method=GET_X&callback=cb HTTP/1.1\r\n" + admin_ + "\r\n", "HTTP/1.1 200 OK",
       "{ \"error\": 1, \"message\": \"Invalid API method name or format.\" }"},
      {"version 1, a read with a callback but no token: plain JSON",
       "GET /api?method=get_x&callback=cb HTTP/1.1\r\n" + admin_ + cookie + "\r\n", "HTTP/1.1 200 OK", "[ 1 ]"},
      {"version 1, a read with a callback and another session's token: plain JSON",
       "GET /api?method=get_x&callback=cb&token=" + other_token + " HTTP/1.1\r\n" + admin_ + cookie + "\r\n",
       "HTTP/1.1 200 OK", "[ 1 ]"},
      {"version 1, a read with a callback and the token",
       "GET /api?method=get_x&callback=cb&token=" + token + " HTTP/1.1\r\n" + admin_ + cookie + "\r\n",
       "HTTP/1.1 200 OK", "cb([ 1 ])"},
      {"version 1, a change by GET without a token", "GET /api?method=set_x HTTP/1.1\r\n" + admin_ + cookie + "\r\n",
       kInvalid, "\r\ninvalid request"},
      {"version 1, a change by GET with the token",
       "GET /api?method=set_x&token=" + token + " HTTP/1.1\r\n" + admin_ + cookie + "\r\n", "HTTP/1.1 200 OK", "[ 1 ]"},
      {"POST without a token", post("/api/v2/echo", admin_ + cookie, "{}"), kInvalid, "\r\ninvalid request"},
      {"POST with another session's token", post("/api/v2/echo?token=" + other_token, admin_ + cookie, "{}"), kInvalid,
       "\r\ninvalid request"},
      {"POST with a token but no cookie", post("/api/v2/echo?token=" + token, admin_, "{}"), kInvalid,
       "\r\ninvalid request"},
      {"POST with the session's token", post("/api/v2/echo?token=" + token, admin_ + cookie, "{\"b\": 2}"),
       "HTTP/1.1 200 OK",
       "{ \"##METHOD\": \"POST\", \"##PATH\": \"/api/v2/echo\", \"b\": 2, \"token\": \"" + token + "\" }"},
      {"a token in the body does not count", post("/api/v2/echo", admin_ + cookie, "{\"token\": \"" + token + "\"}"),
       kInvalid, "\r\ninvalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case goes through Ask, so it runs on a fresh connection that is closed afterwards.
    std::string got = Ask(c.request);
    EXPECT_EQ(status_line(got), c.status) << got;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(got), c.body);
    }
    // Every 401 must carry the Basic challenge and close the connection.
    if (c.status == "HTTP/1.1 401 Unauthorized") {
      EXPECT_NE(got.find("WWW-Authenticate: Basic realm=\"Corvenloft Sync\"\r\n"), std::string::npos);
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    }
  }
}

TEST_F(ApiFrameTest, AddressesOutsideTheRestrictionListAreRefused) {
  {
    NetworkLock lock;
    set_setting("webui.restrict", "10.0.0.0-10.255.255.255");
  }
  std::string got = Get("/api/v2/echo", admin_);
  EXPECT_EQ(status_line(got), kInvalid) << got;
}

TEST_F(ApiFrameTest, PipelinedRequestsAreAnsweredInOrderAndA204HasNoBody) {
  auto [cookie, token] = Session();
  // Three requests in one write: two GETs without a token, and between them a DELETE sent with the
  // session's token and cookie.
  std::string got =
      Ask("GET /api/v2/echo?n=1 HTTP/1.1\r\n" + admin_ + "\r\n" + "DELETE /api/v2/gone?token=" + token +
              " HTTP/1.1\r\n" + admin_ + cookie + "\r\n" + "GET /api/v2/echo?n=3 HTTP/1.1\r\n" + admin_ + "\r\n",
          3);
  // All three answers must be complete before the positions of their marks are compared.
  ASSERT_EQ(httptest::whole_answers(got), 3) << got;
  size_t first = got.find("\"n\": \"1\"");
  size_t gone = got.find("HTTP/1.1 204 No Content\r\n");
  size_t third = got.find("\"n\": \"3\"");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(gone, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, gone);
  EXPECT_LT(gone, third);
  // The 204's head is followed at once by the next answer's head.
  size_t head_end = got.find("\r\n\r\n", gone);
  // The 204 head still declares Content-Length: 0, and the bytes right after its blank line start
  // the third answer's status line.
  EXPECT_NE(got.substr(gone, head_end - gone).find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(got.compare(head_end + 4, 15, "HTTP/1.1 200 OK"), 0) << got.substr(gone);
  EXPECT_EQ(got.find("/api/v2/gone\" }"), std::string::npos);
}

TEST_F(ApiFrameTest, ABodyThatDoesNotParseIsLoggedWithoutItsBytes) {
  auto [cookie, token] = Session();
  // Discards the lines logged so far, so the later call returns only this request's lines.
  new_log_lines();
  // The body stops before its closing quote and brace, so it cannot parse. It is 27 bytes long,
  // which is the count the log line must name.
  const std::string body = "{\"secret\": \"AQW2SECRETVALUE";
  std::string got =
      Ask("POST /api/v2/echo?token=" + token + " HTTP/1.1\r\n" + admin_ + cookie +
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The request still gets 200: the handler runs without the body's fields, so its echo holds no
  // "secret".
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK") << got;
  EXPECT_EQ(body_of(got).find("secret"), std::string::npos);
  std::vector<std::string> lines = new_log_lines();
  EXPECT_EQ(count_lines_with(lines, "REST API: Could not parse JSON from POST /api/v2/echo: body of 27 bytes"), 1);
  EXPECT_EQ(count_lines_with(lines, "SECRETVALUE"), 0);
}

TEST_F(ApiFrameTest, AParkedRequestLeavesItsQueueWhenItsClientCloses) {
  // The queue lives on this test's stack. g_queue points the wait handler at it and is reset at
  // the end, before the queue is destroyed.
  SyncApiEvents::EventDispatcher queue;
  g_queue = &queue;
  // Taken before the connection is attached, so the check at the end shows that the parked
  // connection was freed.
  const int open_before = HttpConnection::open_count();
  int fd = attach(new SyncApiConnection(SockAddr::parse("127.0.0.1:40000")));
  send_all(fd, "GET /api/v2/wait HTTP/1.1\r\n" + admin_ + "\r\n");
  // Turns the loop up to 2000 times, pausing a millisecond each time, until the request is parked.
  for (int i = 0; i < 2000 && queue.WaiterCount() == 0; i++) {
    httptest::turns(1);
    usleep(1000);
  }
  ASSERT_EQ(queue.WaiterCount(), 1u);
  // No delivery and no second tick: the socket's end alone lets it go, and
  // with it the connection.
  httptest::close_client(fd);
  httptest::turns(5);
  // Five turns after the close, both the waiter and its connection are gone.
  EXPECT_EQ(queue.WaiterCount(), 0u);
  EXPECT_EQ(HttpConnection::open_count(), open_before);
  g_queue = nullptr;
}

}  // namespace
