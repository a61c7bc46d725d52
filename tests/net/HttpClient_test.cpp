// The HTTP client against scripted servers on loopback: one table row per
// server behaviour (bodies, redirects, failures), then the paths that need
// more than one server, a file, a fake clock or the resolver.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "net/BandwidthChannel.h"
#include "net/DnsResolver.h"
#include "net/HttpClientConnection.h"
#include "net/URLRequest.h"
#include "tests/net/http_client_support.h"

using namespace httpsrv;
using nettest::run_until;

namespace {

// Compresses text in one deflate call. Window bits of 31 (15 plus 16) ask zlib for a gzip wrapper.
// The buffer is deflateBound plus 32 bytes, enough for Z_FINISH to finish in that one call, and it
// is cut back to total_out afterwards.
std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds a chunked body. Each piece is preceded by its size in hex and CRLF and followed by CRLF,
// then a zero-size chunk ends it. For example, "hel" becomes "3\r\nhel\r\n".
std::string chunked(const std::vector<std::string>& pieces) {
  std::string out;
  char size[32];
  for (const std::string& p : pieces) {
    snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

TEST(HttpClient, ServerBehaviours) {
  const std::string zipped = gzip("a body that was compressed");
  // 6 MiB of one byte compresses to little, but inflating it is expected to pass the client's
  // bound, so the case expects "can't unzip".
  const std::string huge = gzip(std::string(6 << 20, 'z'));  // inflates past the bound
  // Two of these chunks together, 6 MiB, are expected to pass the client's body bound.
  const std::string mib3(3 << 20, 'm');
  const struct {
    const char* name;
    std::vector<std::string> answers;  // per request; the last repeats
    const char* path;
    const char* body;   // null: no body
    const char* error;  // null: none; "*": any text
    // 0, or kErrConnAborted when the server closes early.
    int32_t code;
    // How many requests the server should see, with every followed redirect and retry counted.
    size_t requests;
  } cases[] = {
      {"Content-Length", {answer("200 OK", "Content-Type: text/plain\r\n", "hello")}, "/", "hello", nullptr, 0, 1},
      {"until the server closes", {"HTTP/1.1 200 OK\r\n\r\nto the end"}, "/", "to the end", nullptr, 0, 1},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"hel", "lo ", "chunks"})},
       "/",
       "hello chunks",
       nullptr,
       0,
       1},
      {"chunked gzip",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
        chunked({zipped.substr(0, 7), zipped.substr(7)})},
       "/",
       "a body that was compressed",
       nullptr,
       0,
       1},
      {"gzip past the bound",
       {answer("200 OK", "Content-Encoding: gzip\r\n", huge)},
       "/",
       nullptr,
       "can't unzip",
       0,
       1},
      {"not found", {answer("404 Not Found", "", "gone")}, "/", "gone", "HTTP Error 404", 0, 1},
      {"bad status line", {"HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n"}, "/", nullptr, "invalid http reply", 0, 1},
      {"status without a code", {"HTTP/1.1 OK\r\n\r\n"}, "/", nullptr, "invalid http reply", 0, 1},
      {"status below 100", {"HTTP/1.1 000 Nothing\r\n\r\n"}, "/", nullptr, "invalid http reply", 0, 1},
      {"another transfer encoding",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"},
       "/",
       nullptr,
       "invalid transfer encoding",
       0,
       1},
      {"huge Content-Length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nx"},
       "/",
       nullptr,
       "invalid http reply",
       0,
       1},
      {"Content-Length that is no number",
       {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nx"},
       "/",
       nullptr,
       "invalid http reply",
       0,
       1},
      {"huge chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nabc"},
       "/",
       nullptr,
       "invalid http reply",
       0,
       1},
      {"chunk size that overflows",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000005\r\nabc"},
       "/",
       nullptr,
       "invalid http reply",
       0,
       1},
      {"chunk size that is not hexadecimal",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc"},
       "/",
       nullptr,
       "invalid http reply",
       0,
       1},
      {"chunks past the bound together",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({mib3, mib3})},
       "/",
       nullptr,
       "invalid http reply",
       0,
       1},
      {"closed in the middle",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       "/",
       nullptr,
       "*",
       kErrConnAborted,
       1},
      {"closed without an answer", {""}, "/", nullptr, "*", kErrConnAborted, 1},
      {"301 to a path",
       {answer("301 Moved", "Location: /next?x=1\r\n", ""), answer("200 OK", "", "moved")},
       "/",
       "moved",
       nullptr,
       0,
       2},
      {"302 to a URL",
       {answer("302 Found", "Location: http://127.0.0.1:PORT/b\r\n", ""), answer("200 OK", "", "found")},
       "/",
       "found",
       nullptr,
       0,
       2},
      {"307 twice",
       {answer("307 Again", "Location: /two\r\n", ""), answer("307 Again", "Location: /three\r\n", ""),
        answer("200 OK", "", "third")},
       "/",
       "third",
       nullptr,
       0,
       3},
      {"one redirect too many",
       {answer("302 Found", "Location: /loop\r\n", "")},
       "/",
       nullptr,
       "Too many redirects (/loop)",
       0,
       3},
      {"303 is not followed",
       {answer("303 See Other", "Location: /other\r\n", "see")},
       "/",
       "see",
       "HTTP Error 303",
       0,
       1},
      {"control byte in a Location",
       {answer("302 Found", "Location: /next\rX-Injected: 1\r\n", ""), answer("200 OK", "", "moved")},
       "/",
       nullptr,
       "invalid http reply",
       0,
       1},
      {"redirect that does not parse",
       {answer("302 Found", "Location: elsewhere\r\n", "")},
       "/",
       nullptr,
       "Invalid redirect (elsewhere)",
       0,
       1},
      {"Retry-After 1 once",
       {answer("503 Busy", "Retry-After: 1\r\n", ""), answer("200 OK", "", "later")},
       "/",
       "later",
       nullptr,
       0,
       2},
      {"Retry-After 0 is delivered",
       {answer("503 Busy", "Retry-After: 0\r\n", "busy")},
       "/",
       "busy",
       "HTTP Error 503",
       0,
       1},
      {"Retry-After that is no number",
       {answer("503 Busy", "Retry-After: soon\r\n", "busy")},
       "/",
       "busy",
       "HTTP Error 503",
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is known only once the server exists, so the answer lambda reads it through this
    // cell, which is filled in before the fetch.
    uint16_t* port_cell = new uint16_t(0);
    std::vector<std::string> answers = c.answers;
    Server server([&answers, port_cell](const std::string&, int index) {
      // index is the request's number on this server. Any request past the last answer gets the
      // last one again, which is how "one redirect too many" keeps redirecting.
      std::string a = answers[std::min<size_t>(static_cast<size_t>(index), answers.size() - 1)];
      size_t at = a.find("PORT");
      // Replaces the first "PORT" with this server's port, so an absolute Location points back to
      // the same server.
      if (at != std::string::npos) a.replace(at, 4, std::to_string(*port_cell));
      return a;
    });
    *port_cell = server.port;
    Outcome o = fetch(url_of(server, c.path));
    // Each fetch reports exactly once, whether it failed or not.
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.has_body, c.body != nullptr);
    if (c.body) {
      EXPECT_EQ(o.body, c.body);
    }
    if (!c.error) {
      EXPECT_FALSE(o.has_error) << o.error;
    } else if (std::string(c.error) == "*") {
      EXPECT_FALSE(o.error.empty());
    } else {
      EXPECT_EQ(o.error, c.error);
    }
    EXPECT_EQ(o.code, c.code);
    // "307 twice" makes 3 requests. "one redirect too many" also stops after 3 requests, leaving
    // its third Location unfollowed, while a 303, a bad Location and a Retry-After of 0 or text
    // each stop after 1.
    EXPECT_EQ(server.count(), c.requests);
    delete port_cell;
  }
}

TEST(HttpClient, TheRequestHeadCarriesTheTargetsParts) {
  Server server([](const std::string&, int) { return answer("200 OK", "", "ok"); });
  DownloadURLData r;
  r.user_agent = "Tester";
  r.if_modified_since = "Sun, 13 Dec 2026 10:00:00 GMT";
  // The user part of the URL becomes Basic authorization, the space in the path is
  // percent-encoded, and the text after ":cookie:" is sent as a Cookie header instead of being
  // part of the query.
  Outcome o = fetch("http://u:pw@127.0.0.1:" + std::to_string(server.port) + "/a b?q=1:cookie:c=1", &r);
  ASSERT_EQ(server.count(), 1u);
  const std::string req = server.requests()[0];
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /a%20b?q=1 HTTP/1.1");
  EXPECT_TRUE(has_header(req, "Host: 127.0.0.1:" + std::to_string(server.port)));
  EXPECT_TRUE(has_header(req, "User-Agent: Tester(33751047)"));
  EXPECT_TRUE(has_header(req, "Accept-Encoding: gzip"));
  // The credentials from the URL's user part, in Basic form.
  EXPECT_TRUE(has_header(req, "Authorization: Basic dTpwdw=="));
  EXPECT_TRUE(has_header(req, "Cookie: c=1"));
  EXPECT_TRUE(has_header(req, "If-Modified-Since: Sun, 13 Dec 2026 10:00:00 GMT"));
  EXPECT_TRUE(has_header(req, "Connection: Close"));

  DownloadURLData post;
  // An 8-byte body with a NUL inside it. The explicit length makes sure all 8 bytes go out, and
  // having a body turns the request into a POST.
  post.body.append(reinterpret_cast<const uint8_t*>("raw\0body"), 8);
  fetch(url_of(server, "/up"), &post);
  ASSERT_EQ(server.count(), 2u);
  const std::string up = server.requests()[1];
  EXPECT_EQ(up.substr(0, up.find("\r\n")), "POST /up HTTP/1.1");
  EXPECT_TRUE(has_header(up, "Content-Type: application/octet-stream"));
  // Everything after the head is the body, byte for byte, NUL included.
  EXPECT_EQ(up.substr(up.find("\r\n\r\n") + 4), std::string("raw\0body", 8));
}

TEST(HttpClient, ARedirectToAnotherServerCarriesNoCredentialsNorCookies) {
  Server second([](const std::string&, int) { return answer("200 OK", "", "landed"); });
  const std::string second_url = url_of(second, "/land");
  // Keeps its own state per request: /same redirects to /back on this server, /back answers, and
  // anything else sets a cookie and redirects to the second server.
  Server first([&](const std::string& request, int) {
    if (request.find("GET /same") == 0) return answer("302 Found", "Location: " + std::string("/back") + "\r\n", "");
    if (request.find("GET /back") == 0) return answer("200 OK", "", "kept");
    return answer("302 Found", "Set-Cookie: s=secret\r\nLocation: " + second_url + "\r\n", "");
  });
  const std::string base = "http://u:pw@127.0.0.1:" + std::to_string(first.port);
  // The URL carries credentials and a cookie; the first server must see the credentials, and the
  // second must get neither of them nor the cookie it was sent.
  Outcome o = fetch(base + "/start:cookie:c=1");
  EXPECT_EQ(o.body, "landed");
  ASSERT_EQ(first.count(), 1u);
  EXPECT_TRUE(has_header(first.requests()[0], "Authorization: Basic dTpwdw=="));
  ASSERT_EQ(second.count(), 1u);
  const std::string landed = second.requests()[0];
  EXPECT_EQ(landed.find("Authorization"), std::string::npos);
  EXPECT_EQ(landed.find("Cookie"), std::string::npos);
  EXPECT_EQ(landed.find("secret"), std::string::npos);

  // On the same server they stay.
  o = fetch(base + "/same:cookie:c=1");
  EXPECT_EQ(o.body, "kept");
  // The /same fetch adds two requests, /same and /back, to the one before: 1 + 2 = 3. The request
  // for /back, at index 2, keeps both the authorization and the cookie.
  ASSERT_EQ(first.count(), 3u);
  EXPECT_TRUE(has_header(first.requests()[2], "Authorization: Basic dTpwdw=="));
  EXPECT_TRUE(has_header(first.requests()[2], "Cookie: c=1"));
}

TEST(HttpClient, AnInvalidUrlFailsWithAText) {
  // Text that is no URL, port 0, the ftp scheme and empty text all fail with the same text, one
  // call and no body.
  for (const char* url : {"not a url", "http://host:0/", "ftp://files.test/x", ""}) {
    SCOPED_TRACE(url);
    Outcome o = fetch(url);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, "invalid URL");
    EXPECT_FALSE(o.has_body);
  }
}

TEST(HttpClient, StreamedAnswersGoToTheDataCallbackInOrder) {
  Server server([](const std::string&, int) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"one", "two"});
  });
  DownloadURLData r;
  // With a data callback set, the answer is streamed, and events records every callback in order.
  r.data = on_data;
  Outcome o = fetch(url_of(server), &r, false);
  // Connected, then the head, then the bytes and their end; no gzip asked.
  std::string events = o.events;
  EXPECT_EQ(events.substr(0, 8), "R(0)R(0)");
  EXPECT_EQ(events.substr(events.size() - 6), "D(end)");
  std::string data;
  // Joins the text inside every D(...) in order, so D(one)D(two)D(end) gives "onetwoend".
  for (size_t at = 0; (at = events.find("D(", at)) != std::string::npos; at += 2)
    data += events.substr(at + 2, events.find(')', at) - at - 2);
  EXPECT_EQ(data, "onetwoend");
  EXPECT_TRUE(has_header(server.requests()[0], "Accept-Encoding:"));

  // A streamed answer cut short ends the data and also reports the failure,
  // so that it does not read as a complete body.
  Server cut([](const std::string&, int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); });
  Outcome broken = fetch(url_of(cut), &r, false);
  // Waits for the third call, which is the error report that follows D(end).
  ASSERT_TRUE(run_until([&] { return broken.calls == 3; }));
  const std::string tail = "D(abc)D(end)R(0,error)";
  ASSERT_GE(broken.events.size(), tail.size());
  EXPECT_EQ(broken.events.substr(broken.events.size() - tail.size()), tail);
  EXPECT_EQ(broken.code, kErrConnAborted);
}

TEST(HttpClient, AnAbortedRequestReportsNothingAndLetsGoOfItsChannels) {
  // The server holds the connection without answering, so the request is still open when it is
  // aborted.
  Server server([](const std::string&, int) { return httpsrv::kHold; });
  Outcome o;
  URLConnection* handle;
  // Six channels, one more than a connection takes.
  BandwidthChannel channels[6];
  {
    NetworkLock lock;
    handle = open_url_connection(url_of(server).c_str(), &o, on_response, nullptr, true, false, false);
    // Five channels at most, each once, counted in while attached.
    EXPECT_TRUE(handle->AddBandwidthChannel(&channels[0], false));
    EXPECT_FALSE(handle->AddBandwidthChannel(&channels[0], false));
    for (int i = 1; i < 5; i++) EXPECT_TRUE(handle->AddBandwidthChannel(&channels[i], i == 4));
    EXPECT_FALSE(handle->AddBandwidthChannel(&channels[5], false));
    for (int i = 0; i < 5; i++) EXPECT_EQ(channels[i].ref_count.load(), 1);
    EXPECT_EQ(channels[5].ref_count.load(), 0);
  }
  ASSERT_TRUE(run_until([&] { return server.count() == 1; }));
  {
    NetworkLock lock;
    // Abort brings every channel's count back to zero. Twenty loop turns later there has still
    // been no callback.
    handle->Abort();
    for (const BandwidthChannel& c : channels) EXPECT_EQ(c.ref_count.load(), 0);
  }
  nettest::run_turns(20);
  EXPECT_EQ(o.calls, 0);

  // A request served from a file has no socket to limit.
  {
    NetworkLock lock;
    // A file URL has no socket, so adding a channel fails. The request is not aborted and goes on
    // to report, here for a missing file.
    URLConnection* file =
        open_url_connection("file:///tmp/qv_no_such_file_here", &o, on_response, nullptr, true, false, false);
    EXPECT_FALSE(file->AddBandwidthChannel(&channels[0], false));
  }
  // Runs until the file request reports, so that nothing is left pending when the test ends.
  ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
}

TEST(HttpClient, AnOutputFileTakesTheBody) {
  char dir[] = "/tmp/qv_http_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/out.bin";
  std::string big(300000, 'b');
  // Changes every seventh byte, so a shifted or cut-short copy would not match.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  Server server([&](const std::string& request, int) {
    if (request.find("GET /chunked") == 0)
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"c1", "c2"});
    if (request.find("GET /zip") == 0) return answer("200 OK", "Content-Encoding: gzip\r\n", gzip("unzipped"));
    if (request.find("GET /missing") == 0) return answer("404 Not Found", "", "nope");
    return answer("200 OK", "", big);
  });
  const struct {
    const char* path;
    const char* file;  // the output file's path
    std::string content;
    const char* error;
    int32_t code;
  } cases[] = {
      {"/big", "out.bin", big, nullptr, 0},
      {"/chunked", "out.bin", "c1c2", nullptr, 0},
      {"/zip", "out.bin", "unzipped", nullptr, 0},
      {"/missing", "404.bin", "", "HTTP Error 404", 0},
      {"/big", "no/such/dir", "", "can't open file", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.file);
    DownloadURLData r;
    // Relative names go into the temporary directory. "no/such/dir" is under a directory that does
    // not exist, so the open fails with ENOENT.
    r.output_path = c.file[0] == '/' ? c.file : (std::string(dir) + "/" + c.file).c_str();
    // Removes any file left over, so the checks below see only what this fetch wrote.
    unlink(r.output_path.c_str());
    Outcome o = fetch(url_of(server, c.path), &r);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, c.error ? c.error : "");
    EXPECT_EQ(o.code, c.code);
    if (!c.error) {
      FILE* f = fopen(r.output_path.c_str(), "rb");
      ASSERT_TRUE(f);
      std::string got;
      char b[65536];
      size_t n;
      while ((n = fread(b, 1, sizeof b, f)) > 0) got.append(b, n);
      fclose(f);
      EXPECT_EQ(got, c.content);
    } else if (c.code == 0) {
      EXPECT_EQ(o.body, "nope");  // not a 200: the body stays in memory
      EXPECT_NE(access(r.output_path.c_str(), F_OK), 0);
    }
  }

  // A write that fails (the file size limit of a child process) ends the
  // request with the system's error.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the child, the file size limit is 1000 bytes and SIGXFSZ is ignored, so the 300000-byte
  // body's write fails with EFBIG instead of killing the process. The exit status carries the
  // result back, because a failed assertion in the child would not reach the parent.
  if (child == 0) {
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    DownloadURLData r;
    r.output_path = path.c_str();
    Outcome o = fetch(url_of(server, "/big"), &r);
    _exit(o.calls == 1 && o.code == EFBIG && o.error == "unable to write to file" ? 0 : 1);
  }
  int status = 0;
  // Exit status 0 means the child's checks held.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(HttpClient, NoDataForTheIdleTimeEndsTheRequest) {
  Server server([](const std::string&, int) { return httpsrv::kHold; });
  // Made before the loop starts, so time moves only when the test advances it.
  FakeClock clock;
  DownloadURLData r;
  r.idle_timeout = 3;
  Outcome o;
  // The test's own reference is released once the connection has been opened with it.
  DownloadURLStruct* shared = DownloadURLData::create(&r);
  {
    NetworkLock lock;
    open_url_connection(url_of(server).c_str(), &o, on_response, shared, true, false, false);
  }
  shared->release();
  NetworkLoopClock loop;
  network_loop_clock_start(&loop);
  // Connected and asked first, in real time; then seconds pass.
  for (int i = 0; i < 2000 && server.count() == 0; i++) {
    network_loop_turn(&loop, 1);
    usleep(500);
  }
  ASSERT_EQ(server.count(), 1u);
  // Each step moves fake time one second and gives the loop five turns. With idle_timeout 3, there
  // must be no report during the first two seconds, and one timed-out report is expected within
  // ten.
  for (int second = 0; second < 10 && o.calls == 0; second++) {
    clock.advance_ms(1000);
    for (int i = 0; i < 5; i++) network_loop_turn(&loop, 0);
    if (second < 2) {
      EXPECT_EQ(o.calls, 0) << second;
    }
  }
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.code, kErrTimedOut);
  EXPECT_FALSE(o.error.empty());
}

TEST(HttpClient, FileUrlsAreReadOnTheNextTurn) {
  char path[] = "/tmp/qv_fileurl_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "local", 5), 5);
  close(fd);
  // The scheme matches in any case. A missing file and the bare root path both read as HTTP Error
  // 404.
  const struct {
    std::string url;
    const char* body;
    const char* error;
  } cases[] = {
      {std::string("file://") + path, "local", nullptr},
      {"FILE:///tmp/qv_no_such_file_here", nullptr, "HTTP Error 404"},
      {"file:///", nullptr, "HTTP Error 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome o;
    {
      NetworkLock lock;
      open_url_connection(c.url.c_str(), &o, on_response, nullptr, true, false, false);
      EXPECT_EQ(o.calls, 0);  // never in the caller's call
    }
    ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
    EXPECT_EQ(o.has_body, c.body != nullptr);
    if (c.body) {
      EXPECT_EQ(o.body, c.body);
    }
    EXPECT_EQ(o.error, c.error ? c.error : "");
  }
  unlink(path);
}

namespace {

// A response handler that counts its calls and keeps the last body, error text and status.
class Recorder : public IHTTPResponseHandler {
 public:
  void OnHTTPResponse(const Vector<uint8_t>& body, const qstring& error, const HTTPResponseInfo& info) override {
    calls++;
    this->body.assign(reinterpret_cast<const char*>(body.begin()), static_cast<size_t>(body.size()));
    this->error = error.c_str();
    status = info.status;
  }
  int calls = 0;
  std::string body, error;
  int status = 0;
};

}  // namespace

TEST(HttpClient, JsonRequestsAndHandlers) {
  Server server([](const std::string&, int) { return answer("200 OK", "Content-Type: application/json\r\n", "{}"); });
  auto handler = std::make_shared<Recorder>();
  // A POST with an empty body: no Content-Length header and nothing after the head.
  ASSERT_NE(SendJsonRequest(url_of(server, "/api?x=1").c_str(), handler, "", JsonMethod::kPost), nullptr);
  ASSERT_TRUE(run_until([&] { return handler->calls > 0; }));
  EXPECT_EQ(handler->body, "{}");
  EXPECT_EQ(handler->status, 200);
  const std::string req = server.requests()[0];
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST /api?x=1 HTTP/1.1");
  EXPECT_TRUE(has_header(req, "Host: 127.0.0.1:" + std::to_string(server.port)));
  EXPECT_TRUE(has_header(req, "Connection: close"));
  EXPECT_NE(req.find("\r\nUser-Agent: "), std::string::npos);
  EXPECT_EQ(req.find("Content-Length"), std::string::npos);
  // The head ends with one empty line and nothing follows.
  EXPECT_EQ(req.find("\r\n\r\n"), req.size() - 4);

  auto with_body = std::make_shared<Recorder>();
  // With a body, Content-Length is 7, the length of {"a":1}, and the body ends the request.
  SendJsonRequest(url_of(server).c_str(), with_body, "{\"a\":1}", JsonMethod::kDelete);
  ASSERT_TRUE(run_until([&] { return with_body->calls > 0; }));
  const std::string del = server.requests()[1];
  EXPECT_EQ(del.substr(0, del.find("\r\n")), "DELETE / HTTP/1.1");
  EXPECT_TRUE(has_header(del, "Content-Length: 7"));
  EXPECT_EQ(del.substr(del.size() - 7), "{\"a\":1}");

  // Text that is no URL gives nullptr, and nothing is sent.
  EXPECT_EQ(SendJsonRequest("no url", with_body, "", JsonMethod::kGet), nullptr);

  // A handler that is gone is not called; a failure reaches one with a text.
  auto gone = std::make_shared<Recorder>();
  {
    NetworkLock lock;
    // The only strong reference is dropped right after this. The server still gets the request,
    // and after 20 more turns the Recorder is gone, so the connection neither kept it alive nor
    // called it.
    OpenURLForHandler(url_of(server).c_str(), gone, nullptr, true, false, false);
  }
  std::weak_ptr<Recorder> watch = gone;
  gone.reset();
  size_t before = server.count();
  ASSERT_TRUE(run_until([&] { return server.count() > before; }));
  nettest::run_turns(20);
  EXPECT_TRUE(watch.expired());

  auto refused = std::make_shared<Recorder>();
  {
    NetworkLock lock;
    // TLS asked for a plain URL: nothing goes out.
    EXPECT_EQ(OpenURLForHandler(url_of(server).c_str(), refused, nullptr, true, false, true), nullptr);
    // Nothing is expected to listen on port 1 of loopback, so the handler gets a failure that
    // carries a text.
    OpenURLForHandler("http://127.0.0.1:1/", refused, nullptr, true, false, false);
  }
  ASSERT_TRUE(run_until([&] { return refused->calls > 0; }));
  EXPECT_FALSE(refused->error.empty());
}

namespace {

// "localhost" as a hosts file with both loopback addresses gives it.
int32_t both_loopbacks(const char* host, uint16_t port, bool ipv4_only, SockAddr* out, int max, int* count) {
  *count = 0;
  // Any other host, or room for fewer than two addresses, fails with 2.
  if (std::string(host) != "localhost" || max < 2) return 2;
  bool numeric = false;
  if (!ipv4_only) {
    out[(*count)++] = SockAddr::parse("::1", &numeric);
    // The parsed address carries no port, so it is set by hand.
    out[*count - 1].port = port;
  }
  out[(*count)++] = SockAddr::from_ip4(0x7F000001, port);
  return 0;
}

}  // namespace

TEST(HttpClient, LocalhostReachesAServerOnEitherLoopbackAddress) {
  dns_set_lookup(both_loopbacks);
  // Marks IPv6 as installed, so each lookup offers ::1 ahead of 127.0.0.1.
  dns_set_ipv6_installed(1);
  dns_clear_cache();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1 only" : "127.0.0.1 only");
    Server server([](const std::string&, int) { return answer("200 OK", "", "here"); }, v6);
    ASSERT_NE(server.port, 0);
    // Fresh answers each time, so that the first pick is not remembered.
    for (int i = 0; i < 3; i++) {
      dns_clear_cache();
      Outcome o = fetch("http://localhost:" + std::to_string(server.port) + "/");
      EXPECT_EQ(o.body, "here");
      EXPECT_FALSE(o.has_error) << o.error;
    }
  }
  // Puts back the defaults, so later tests use the system's lookup and a cache with nothing from
  // this test.
  dns_set_ipv6_installed(-1);
  dns_set_lookup(nullptr);
  dns_clear_cache();
}
