// The client's side of the HTTP client tests: a request opened with the
// test's options, its outcome recorded (and, streamed, the order of its
// callbacks), and the loop turned until it has come.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/URLRequest.h"
#include "tests/net/http_test_server.h"
#include "tests/net/net_support.h"

namespace httpsrv {

struct Outcome {
  int calls = 0;
  bool has_error = false;
  std::string error;
  bool has_body = false;
  std::string body;
  int32_t code = -1;
  HTTPResponseInfo info;
  std::string events;  // streaming: the order of the callbacks
};

inline void on_response(void* user, const char* error, uint8_t* body, size_t length, int32_t code,
                        const HTTPResponseInfo& info) {
  auto* o = static_cast<Outcome*>(user);
  o->calls++;
  o->has_error = error != nullptr;
  o->error = error ? error : "";
  o->has_body = body != nullptr;
  o->body.assign(reinterpret_cast<const char*>(body), body ? length : 0);
  o->code = code;
  o->info = info;
  o->events += "R(" + std::to_string(length) + (error ? ",error" : "") + ")";
  free(body);
}

inline void on_data(void* user, const uint8_t* bytes, size_t length) {
  auto* o = static_cast<Outcome*>(user);
  o->events += bytes ? "D(" + std::string(reinterpret_cast<const char*>(bytes), length) + ")" : "D(end)";
}

// Opens the URL and turns the loop until the outcome has come, then a few
// turns more (nothing may follow it).
inline Outcome fetch(const std::string& url, const DownloadURLData* request = nullptr, bool buffered = true,
                     int64_t limit_ms = 8000) {
  Outcome o;
  DownloadURLStruct* r = DownloadURLData::create(request);
  {
    NetworkLock lock;
    EXPECT_NE(open_url_connection(url.c_str(), &o, on_response, r, buffered, false, false), nullptr);
  }
  r->release();
  EXPECT_TRUE(nettest::run_until([&] { return buffered ? o.calls > 0 : o.events.find("D(end)") != std::string::npos; },
                                 limit_ms));
  nettest::run_turns(5);
  return o;
}

inline std::string url_of(const Server& s, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

inline bool has_header(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

}  // namespace httpsrv
