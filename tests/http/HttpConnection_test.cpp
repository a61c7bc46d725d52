// The web port's request reader and answer writer over a socket pair: what
// a request carries to its handler, keep-alive and close, the bounds on
// lines, heads, bodies and time, bodies that cannot be delimited, reason
// phrases and the invalid-request answer.
#include "http/HttpConnection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/codecs.h"
#include "http/HttpResponse.h"
#include "tests/http/http_support.h"

using httptest::answers;
using httptest::attach;
using httptest::send_all;
using httptest::server_closed;
using httptest::status_line;

namespace {

// Shared by a recorder and every successor it makes on the same socket, so requests pipelined on
// one socket land in one list in arrival order; the Client that owns it keeps it alive past the
// server side's teardown.
struct Seen {
  std::vector<HttpRequest> requests;
  int connections = 0;
};

// Keeps every request and answers it: "/invalid" with the invalid-request
// answer, "/status?code=N" with that status, "/response?code=N&reason=R"
// with a one-shot answer, anything else with 200 "ok".
// Its successor on a kept-alive socket is another recorder.
class Recorder : public HttpConnection {
 public:
  // Each construction counts one connection, so a socket that served two pipelined requests shows
  // at least two, because each request is read by its own recorder.
  explicit Recorder(Seen* seen) : HttpConnection(SockAddr::from_ip4(0x7F000001, 40000)), seen_(seen) {
    seen_->connections++;
  }

 protected:
  void handle_request() override {
    // The request is copied before answering, so a case can check it after the connection that
    // read it is gone.
    seen_->requests.push_back(request());
    qstring path = request().path();
    if (path == "/invalid") {
      send_invalid_request();
      return;
    }
    if (path == "/response") {
      HttpResponse response;
      // The line passed to bind lands last in the head, right before "Connection: close" and the
      // blank line; the line from set_header_after_status sits right after the status line, which
      // the one-shot test checks for codes 200 and 404.
      response.bind(this, "X-After: cache\r\n");
      // Without a "reason" parameter a code with no standard reason cannot be set, so the 299 case
      // passes reason=Fine.
      response.set_status(atoi(get_param("code")), get_param("reason"));
      response.set_header_after_status("X-After: status\r\n");
      response.set_body("whole body");
      response.send();
      return;
    }
    // Every path other than "/status" and the two above is answered 200.
    int status = path == "/status" ? atoi(get_param("code")) : 200;
    // The body is the two bytes "ok" written next: the HEAD test finds "Content-Length: 2" in the
    // head, and the keep-alive tests count this answer as whole.
    send_header(2, status, "text/plain", nullptr, false, true, nullptr, false);
    write("ok", 2);
    finish_response();
  }
  // The successor shares the same record, so a kept-alive socket keeps adding to one list rather
  // than starting a new one.
  HttpConnection* make_successor() override { return new Recorder(seen_); }

 private:
  Seen* seen_;
};

// One socket attached to a fresh recorder; the destructor closes the client end and runs two turns
// so the server side is torn down before the next case starts.
struct Client {
  Seen seen;
  int fd = -1;
  Client() { fd = attach(new Recorder(&seen)); }
  ~Client() {
    close(fd);
    httptest::turns(2);
  }
  // Sends the bytes and reads until `count` whole answers came or the server
  // closed (*closed tells which).
  std::string ask(const std::string& bytes, int count = 1, bool* closed = nullptr) {
    send_all(fd, bytes);
    return answers(fd, count, closed);
  }
};

}  // namespace

TEST(HttpConnection, WhatARequestCarriesToItsHandler) {
  char multipart[] =
      "--AaB03x\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue one\r\n"
      "--AaB03x\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n2\r\n--AaB03x--\r\n";
  // The form is url-encoded so it can travel in a query as "encbody"; the handler must find the
  // same fields it would get from a POST body.
  std::string encbody = url_encode(multipart).c_str();
  // 11 is the length of "admin:pa:ss"; the returned buffer is released with free right after it is
  // copied.
  char* auth = base64_encode("admin:pa:ss", 11, nullptr, false, false);
  std::string basic = auth;
  free(auth);
  // Twenty characters; the case with GUID=short shows that a value of another form counts as no
  // session at all.
  const std::string guid = "abcdefghij0123456789";

  struct Case {
    const char* name;
    std::string request;
    std::function<void(const HttpRequest&)> check;
  };
  // Each case sends one request to a fresh client and runs its check on the only request the
  // handler received.
  const Case cases[] = {
      {"repeated query names make a list; a name without value is dropped", "GET /x?a=1&a=2&b&c=%41+b HTTP/1.1\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_STREQ(r.get_param("a", 0), "1");
         EXPECT_STREQ(r.get_param("a", 1), "2");
         // Index 2 is past the two values given for "a", so it yields null.
         EXPECT_EQ(r.get_param("a", 2), nullptr);
         EXPECT_EQ(r.get_param("b"), nullptr);
         // %41 decodes to "A" and "+" to a blank.
         EXPECT_STREQ(r.get_param("c"), "A b");
         EXPECT_EQ(r.path(), "/x");
       }},
      {"encbody holds a multipart form", "GET /x?encbody=" + encbody + " HTTP/1.1\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_STREQ(r.get_param("field"), "value one");
         EXPECT_STREQ(r.get_param("other"), "2");
         // Offsets and lengths of parts index into body; the first part's span is exactly "value
         // one", without its delimiting line break.
         ASSERT_EQ(r.parts.size(), 2u);
         EXPECT_EQ(r.body.substr(r.parts[0].offset, r.parts[0].length), "value one");
       }},
      {"a POST body with its boundary",
       "POST /x HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=AaB03x\r\nContent-Length: " +
           std::to_string(strlen(multipart)) + "\r\n\r\n" + multipart,
       [](const HttpRequest& r) {
         // The boundary parameter is stripped from the stored content type.
         EXPECT_EQ(r.content_type, "multipart/form-data");
         EXPECT_STREQ(r.get_param("field"), "value one");
       }},
      {"an open range", "GET /x HTTP/1.1\r\nRange: bytes=100-\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_TRUE(r.has_range);
         EXPECT_EQ(r.range_start, 100);
         // -1 marks the open end.
         EXPECT_EQ(r.range_end, -1);
       }},
      {"a suffix range", "GET /x HTTP/1.1\r\nRange: bytes=-500\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_EQ(r.range_start, -1);
         // A suffix of 500 bytes has no start (-1), and its end is stored as 501.
         EXPECT_EQ(r.range_end, 501);
       }},
      {"a range ending before its start", "GET /x HTTP/1.1\r\nRange: bytes=200-100\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_EQ(r.range_start, 200);
         // An end before its start is raised to the start: bytes=200-100 gives 200 and 200.
         EXPECT_EQ(r.range_end, 200);
       }},
      {"the session cookie", "GET /x HTTP/1.1\r\nCookie: a=b; GUID=" + guid + "; stay_signed_in=true\r\n\r\n",
       [&](const HttpRequest& r) {
         EXPECT_EQ(r.session_guid, guid.c_str());
         EXPECT_TRUE(r.stay_signed_in);
       }},
      {"a cookie without a session", "GET /x HTTP/1.1\r\nCookie: theme=dark\r\n\r\n",
       [](const HttpRequest& r) { EXPECT_TRUE(r.session_guid.empty()); }},
      {"a session cookie that is no session name counts as none",
       "GET /x HTTP/1.1\r\nCookie: GUID=short; stay_signed_in=true\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_TRUE(r.session_guid.empty());
         // With the session rejected, its stay_signed_in flag is dropped too.
         EXPECT_FALSE(r.stay_signed_in);
       }},
      {"a range open at both ends", "GET /x HTTP/1.1\r\nRange: bytes=-\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_TRUE(r.has_range);
         EXPECT_EQ(r.range_start, -1);
         // Both ends are -1, yet the request still counts as having a range.
         EXPECT_EQ(r.range_end, -1);
       }},
      {"another cookie whose name ends in GUID", "GET /x HTTP/1.1\r\nCookie: APPGUID=x1\r\n\r\n",
       [](const HttpRequest& r) { EXPECT_TRUE(r.session_guid.empty()); }},
      {"the session cookie after one whose name ends in GUID",
       "GET /x HTTP/1.1\r\nCookie: APPGUID=x1;GUID=" + guid + "\r\n\r\n",
       [&](const HttpRequest& r) { EXPECT_EQ(r.session_guid, guid.c_str()); }},
      {"Basic credentials split at the first colon", "GET /x HTTP/1.1\r\nAuthorization: Basic " + basic + "\r\n\r\n",
       [](const HttpRequest& r) {
         EXPECT_TRUE(r.has_authorization);
         EXPECT_EQ(r.user, "admin");
         // Only the first colon splits, so the password keeps its own colon.
         EXPECT_EQ(r.password, "pa:ss");
       }},
  };
  // A fresh client per case keeps each request from mixing with another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    std::string got = client.ask(c.request);
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    ASSERT_EQ(client.seen.requests.size(), 1u);
    c.check(client.seen.requests[0]);
  }
}

TEST(HttpConnection, RefusedHeadersGetTheInvalidRequestAnswer) {
  using namespace std::string_literals;
  // The NUL case uses the s suffix so the bytes after the NUL stay in the request; a plain literal
  // would end at the NUL.
  const std::string refused[] = {
      "GET /x HTTP/1.1\r\nRange: items=1-2\r\n\r\n",
      "GET /x HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n",
      "GET /x HTTP/1.1\r\nAuthorization: Basic\r\n\r\n",
      "BREW /x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/2.0\r\n\r\n",
      "GET /x HTTP/1.7\r\n\r\n",
      "GET /x HTTP/1.1 \r\n\r\n",
      "GET/x\r\n\r\n",
      // A NUL would cut the path short of what was sent.
      "GET /gui/a\0/../../x HTTP/1.1\r\n\r\n"s,
      "GET /a\tb HTTP/1.1\r\n\r\n",
      // A header name with a blank before its colon, a folded line, a line
      // without a colon: another reader could take each for a header this
      // one did not see.
      "POST /x HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n0\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",
      "GET /x HTTP/1.1\r\nno colon here\r\n\r\n",
  };
  for (const std::string& request : refused) {
    SCOPED_TRACE(request);
    Client client;
    std::string got = client.ask(request);
    EXPECT_EQ(status_line(got), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(got.find("Content-Type: text/html\r\n"), std::string::npos);
    // The invalid-request body follows the head after one more blank line.
    EXPECT_NE(got.find("\r\n\r\n\r\ninvalid request"), std::string::npos);
    // Not one of these reaches the handler.
    EXPECT_TRUE(client.seen.requests.empty());
  }
}

TEST(HttpConnection, HeadIsAnsweredAsGetWithoutTheBodyAndNoAnswerMayBeFramed) {
  Client client;
  // The HEAD answer's head is followed at once by the next answer.
  send_all(client.fd, "HEAD /x HTTP/1.1\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
  // Reads until the second status line is followed by its "ok" body, so both answers are complete.
  std::string got = httptest::read_until(client.fd, [](const std::string& s) {
    size_t second = s.find("HTTP/1.1 200 OK", 1);
    return second != std::string::npos && s.find("\r\n\r\nok", second) != std::string::npos;
  });
  size_t end_of_head = got.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << got;
  // The second status line starts right after the first head: HEAD writes no body, though its head
  // announces two bytes.
  EXPECT_EQ(got.compare(end_of_head + 4, 15, "HTTP/1.1 200 OK"), 0) << got;
  EXPECT_NE(got.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(client.seen.requests.size(), 2u);
  // Each framing line must appear in both heads: once before the first head ends and again after
  // it.
  for (const char* line : {"X-Frame-Options: DENY\r\n", "Content-Security-Policy: frame-ancestors 'none'\r\n"}) {
    EXPECT_LT(got.find(line), end_of_head) << line;
    EXPECT_NE(got.find(line, end_of_head), std::string::npos) << line;
  }
}

TEST(HttpConnection, KeepAliveHandsTheSocketOnAndCloseEndsIt) {
  {
    // Two pipelined requests: each read by its own connection, the socket
    // stays open.
    Client client;
    // Starts true so that a false result can only come from answers seeing the socket stay open.
    bool closed = true;
    std::string got = client.ask("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 2, &closed);
    EXPECT_EQ(httptest::whole_answers(got), 2);
    EXPECT_FALSE(closed);
    ASSERT_EQ(client.seen.requests.size(), 2u);
    EXPECT_EQ(client.seen.requests[1].path(), "/b");
    EXPECT_GE(client.seen.connections, 2);
    EXPECT_NE(got.find("Connection: keep-alive"), std::string::npos);
  }
  // HTTP/1.0 without keep-alive, and HTTP/1.1 with "Connection: close", each end the socket after
  // the first answer.
  const char* const closing[] = {
      "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
  };
  for (const char* request : closing) {
    SCOPED_TRACE(request);
    Client client;
    bool closed = false;
    // Two answers are asked for, but reading stops when the server closes, so the count shows that
    // the second request was never served.
    std::string got = client.ask(request, 2, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(httptest::whole_answers(got), 1);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    EXPECT_EQ(client.seen.requests.size(), 1u);
  }
}

TEST(HttpConnection, BoundsAndUndelimitedBodiesCloseWithoutReachingAHandler) {
  std::string headers;
  // 66 lines of 1014 or 1015 bytes each make 66,980 bytes, more than the 66,560 of 65 KiB.
  for (int i = 0; i < 66; i++) headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a 9 KiB request line", "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"a 9 KiB line still without its end", "GET /" + std::string(9 * 1024, 'a'), "HTTP/1.1 414 URI Too Long"},
      {"65 KiB of headers", "GET /x HTTP/1.1\r\n" + headers + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a 2 MiB body", "POST /x HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + std::string(64 * 1024, 'b'),
       "HTTP/1.1 413 Content Too Large"},
      {"a POST without length", "POST /x HTTP/1.1\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"a chunked POST",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n17\r\nGET /smuggled HTTP/1.1\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"a bad length", "POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a refused header before a body",
       "POST /x HTTP/1.1\r\nRange: items=1\r\nContent-Length: 26\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a refused request line before a body",
       "BREW /x HTTP/1.1\r\nContent-Length: 26\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    bool closed = false;
    // Two answers are asked for, so any request hidden behind a refused one, such as "/smuggled",
    // would be counted if it were served.
    std::string got = client.ask(c.request, 2, &closed);
    EXPECT_EQ(status_line(got), c.status);
    EXPECT_TRUE(closed);
    EXPECT_EQ(httptest::whole_answers(got), 1);
    EXPECT_TRUE(client.seen.requests.empty());
  }
}

TEST(HttpConnection, AHeadSentOneByteASecondIsCutAtTenSeconds) {
  FakeClock clock;
  Client client;
  const std::string request = "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n";
  int seconds = 0;
  bool closed = false;
  // Each second sends one more byte; the request is longer than 20 bytes, so it is never complete
  // within the loop.
  for (; seconds < 20 && !closed; seconds++) {
    send_all(client.fd, request.substr(static_cast<size_t>(seconds), 1));
    httptest::turns(2);
    clock.advance_seconds(1);
    httptest::turns(2);
    char b;
    // recv returns 0 only once the server has closed; with the socket still open and no data, it
    // fails instead.
    closed = recv(client.fd, &b, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(seconds, 10);
  // The cut falls after 10 or 11 one-second steps, depending on which side of a step the time
  // bound is checked.
  EXPECT_LE(seconds, 11);
  EXPECT_TRUE(client.seen.requests.empty());
}

TEST(HttpConnection, AnIdleKeptAliveSocketClosesAfterAMinute) {
  FakeClock clock;
  Client client;
  send_all(client.fd, "GET /a HTTP/1.1\r\n\r\n");
  // The answered socket stays open as kept-alive and idle.
  EXPECT_EQ(httptest::whole_answers(answers(client.fd, 1)), 1);
  for (int i = 0; i < 59; i++) {
    clock.advance_seconds(1);
    httptest::turns(2);
  }
  char b;
  // After 59 idle seconds the socket is still open: recv fails for lack of data rather than
  // returning 0.
  EXPECT_NE(recv(client.fd, &b, 1, MSG_DONTWAIT), 0);
  // Two more seconds take the idle time past a minute.
  clock.advance_seconds(2);
  EXPECT_TRUE(server_closed(client.fd));
}

TEST(HttpConnection, StatusLinesCarryTheStandardReason) {
  const std::pair<int, const char*> cases[] = {
      {201, "HTTP/1.1 201 Created"},
      {204, "HTTP/1.1 204 No Content"},
      {411, "HTTP/1.1 411 Length Required"},
      {413, "HTTP/1.1 413 Content Too Large"},
      {503, "HTTP/1.1 503 Service Unavailable"},
  };
  Client client;
  // One client serves every case: each status answer leaves the socket kept alive for the next
  // request.
  for (const auto& [code, line] : cases) {
    EXPECT_EQ(status_line(client.ask("GET /status?code=" + std::to_string(code) + " HTTP/1.1\r\n\r\n")), line);
  }
}

TEST(HttpConnection, TheInvalidRequestAnswerWrapsOnlyAPlainCallbackName) {
  struct Case {
    const char* query;
    const char* status;
    const char* body;
  };
  const Case cases[] = {
      {"callback=cb", "HTTP/1.1 200 OK", "cb('invalid request')"},
      {"callback=jQuery_1.$x", "HTTP/1.1 200 OK", "jQuery_1.$x('invalid request')"},
      {"callback=%3Cscript%3Ealert(1)%3C/script%3E", "HTTP/1.1 400 Bad Request", "\r\ninvalid request"},
      {"callback=a%20b", "HTTP/1.1 400 Bad Request", "\r\ninvalid request"},
      {"callback=", "HTTP/1.1 400 Bad Request", "\r\ninvalid request"},
  };
  // 65 characters, one more than the longest name the last request would let through.
  std::string long_name(65, 'a');
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string got = client.ask(std::string("GET /invalid?") + c.query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(got), c.status);
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.body);
    // Only the wrapped answer is 200 and carries the script content type and nosniff; the plain
    // invalid answer carries neither.
    bool script = std::string(c.status).find("200") != std::string::npos;
    EXPECT_EQ(got.find("Content-Type: application/javascript") != std::string::npos, script);
    EXPECT_EQ(got.find("X-Content-Type-Options: nosniff") != std::string::npos, script);
  }
  EXPECT_EQ(status_line(client.ask("GET /invalid?callback=" + long_name + " HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
}

TEST(HttpConnection, AOneShotAnswerClosesItsConnectionAndAnErrorCarriesNoBody) {
  struct Case {
    const char* query;
    const char* head;
    const char* body;
  };
  const Case cases[] = {
      {"code=200",
       "HTTP/1.1 200 OK\r\nX-After: status\r\nContent-Length: 10\r\nContent-Type: text/html; charset=UTF-8\r\n"
       "Cache-Control: no-cache\r\n",
       "whole body"},
      {"code=202", "HTTP/1.1 202 Accepted\r\n", "whole body"},
      {"code=299&reason=Fine", "HTTP/1.1 299 Fine\r\n", "whole body"},
      {"code=404", "HTTP/1.1 404 Not Found\r\nX-After: status\r\nContent-Length: 0\r\n", ""},
      {"code=503", "HTTP/1.1 503 Service Unavailable\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Client client;
    bool closed = false;
    // A request after it on the same socket is never read.
    std::string got =
        client.ask(std::string("GET /response?") + c.query + " HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", 2, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.compare(0, strlen(c.head), c.head), 0) << got;
    EXPECT_NE(got.find("X-After: cache\r\nConnection: close\r\n\r\n"), std::string::npos) << got;
    // For 404 and 503 the body is empty even though set_body was called.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(client.seen.requests.size(), 1u);
  }
  // A code without a standard reason needs one.
  HttpResponse response;
  // 299 has no standard reason, so setting it without one fails; 403 takes "Forbidden".
  EXPECT_FALSE(response.set_status(299, nullptr));
  EXPECT_TRUE(response.set_status(403, nullptr));
  EXPECT_EQ(response.reason(), "Forbidden");
}
