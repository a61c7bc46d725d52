// Gathering a developer-API request's parameters: a JSON object or a
// urlencoded form body, multipart fields, then the query, which beats a
// body parameter of the same name unless the query repeats the name.
#include "http/ApiParams.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "http/HttpRequest.h"

namespace {

// The Content-Type header is only added when a type is given. The body is set before
// parse_multipart so the multipart fields are taken from it.
HttpRequest make_request(const std::string& line, const std::string& content_type, const std::string& body) {
  HttpRequest r;
  EXPECT_TRUE(r.parse_request_line(line.data(), line.size()));
  if (!content_type.empty()) {
    std::string header = "Content-Type: " + content_type;
    EXPECT_TRUE(r.parse_header(header.data(), header.size(), "test"));
  }
  r.body = body;
  r.parse_multipart();
  return r;
}

// The params are collected into a fresh BencEntity and serialized; the expected strings list keys
// in sorted order, since the output is compared as text.
std::string json_of(const HttpRequest& r) {
  BencEntity params;
  api_collect_params(r, params);
  return params.to_json_string().c_str();
}

TEST(ApiParams, BodiesAndQueryInTheirOrder) {
  // Boundary XyZ with two fields, "path" and "nul". The five-byte std::string keeps the embedded
  // NUL that a plain literal would cut off.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/from/form\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"nul\"\r\n\r\n" +
      std::string("ab\0cd", 5) + "\r\n--XyZ--\r\n";
  struct Case {
    const char* what;
    std::string line;
    std::string type;
    std::string body;
    std::string params;
  };
  // JSON members keep their types (true, 3, lists) while query and form values stay strings, e.g.
  // ?t=1 gives "t": "1". Bodies that are not objects or do not parse add nothing.
  const Case cases[] = {
      {"a JSON object", "POST /api/v2/folders HTTP/1.1", "application/json",
       "{\"path\": \"/a\", \"force\": true, \"n\": 3, \"list\": [1, 2]}",
       "{ \"force\": true, \"list\": [ 1, 2 ], \"n\": 3, \"path\": \"/a\" }"},
      {"the query beats a JSON member", "POST /api/v2/folders?path=/q HTTP/1.1", "application/json",
       "{\"path\": \"/a\", \"x\": 1}", "{ \"path\": \"/q\", \"x\": 1 }"},
      {"a name repeated in the query is left out", "POST /api/v2/folders?path=/q&path=/r HTTP/1.1", "application/json",
       "{\"path\": \"/a\"}", "{ \"path\": \"/a\" }"},
      {"JSON whose top level is a list", "POST /api/v2/folders?t=1 HTTP/1.1", "application/json",
       "[{\"path\": \"/a\"}]", "{ \"t\": \"1\" }"},
      {"JSON whose top level is a text", "PUT /api/v2/client HTTP/1.1", "application/json", "\"path\"", "{  }"},
      {"JSON that does not parse", "PATCH /api/v2/client HTTP/1.1", "application/json", "{\"secret\": \"AB", "{  }"},
      {"a urlencoded form, a repeated name as a list", "POST /api/v2/folders HTTP/1.1",
       "application/x-www-form-urlencoded", "path=%2Fa%20b&x=1&x=2", "{ \"path\": \"/a b\", \"x\": [ \"1\", \"2\" ] }"},
      {"the content type's letter case", "POST /api/v2/folders HTTP/1.1", "Application/JSON", "{\"a\": 1}",
       "{ \"a\": 1 }"},
      {"another content type: the body is not read", "POST /api/v2/folders?a=1 HTTP/1.1", "text/plain",
       "{\"path\": \"/a\"}", "{ \"a\": \"1\" }"},
      {"a GET's body is not read", "GET /api/v2/folders?a=1 HTTP/1.1", "application/json", "{\"path\": \"/a\"}",
       "{ \"a\": \"1\" }"},
      {"multipart fields, up to a NUL, beaten by the query", "POST /api/v2/folders?nul=q HTTP/1.1",
       "multipart/form-data; boundary=XyZ", multipart, "{ \"nul\": \"q\", \"path\": \"/from/form\" }"},
  };
  // SCOPED_TRACE names the failing case, since all cases share one expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_of(make_request(c.line, c.type, c.body)), c.params);
  }
  // A multipart field's bytes end at their first NUL.
  EXPECT_EQ(json_of(make_request("POST /api/v2/x HTTP/1.1", "multipart/form-data; boundary=XyZ", multipart)),
            "{ \"nul\": \"ab\", \"path\": \"/from/form\" }");
}

}  // namespace
