// One request of the web port as the server reads it: the request line, the
// headers it acts on, the parameters of the query string and of a multipart
// form, the body. The parsing works on single lines, so that the connection
// can bound what it reads before any of it lands here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/templates.h"

// Methods in the order the routers index them.
enum HttpMethod : int8_t {
  kHttpNoMethod = -1,
  kHttpGet = 0,
  kHttpHead = 1,
  kHttpOptions = 2,
  kHttpDelete = 3,
  kHttpPost = 4,
  kHttpPut = 5,
  kHttpPatch = 6,
};

// One field of a multipart form: its bytes lie in the request's body.
struct HttpFormPart {
  qstring name;
  size_t offset = 0;
  size_t length = 0;
};

struct HttpRequest {
  HttpMethod method = kHttpNoMethod;
  qstring target;  // path and query as received
  std::vector<std::pair<qstring, qstring>> params;

  // Basic credentials; the header itself is kept only to know it was there.
  bool has_authorization = false;
  qstring user;
  qstring password;

  qstring content_type;  // media type alone
  qstring boundary;      // multipart boundary, empty when none
  bool has_content_length = false;
  bool bad_content_length = false;
  uint64_t content_length = 0;
  bool has_transfer_encoding = false;
  std::string body;  // raw body, or the "encbody" parameter's text
  std::vector<HttpFormPart> parts;

  qstring host;
  qstring if_none_match;  // at most 18 characters
  qstring accept;
  qstring accept_encoding;
  qstring user_agent;
  qstring requested_with;
  qstring sequence;  // "x_qv_seq" parameter or "x-qv-seq" header

  bool has_range = false;
  int64_t range_start = -1;  // -1: open
  int64_t range_end = -1;    // exclusive; -1: open

  qstring session_guid;  // the cookie's "GUID=" value, empty when none
  bool stay_signed_in = false;
  qstring echo_headers;  // header lines copied into every response head

  bool close = false;  // the connection closes after the answer

  // Reads "METHOD target HTTP/1.x" into a fresh request (every field of a
  // previous one is dropped). False for an unknown method, a version other
  // than HTTP/1.0 and HTTP/1.1, a control character (NUL included) in the
  // target or a line without two spaces.
  bool parse_request_line(const char* line, size_t length);
  // One header line; false when it is refused (a name that is not a token
  // right before its colon, a bad Authorization or Range value). A session
  // cookie that is no session name counts as none. `peer` names the client
  // in the debug lines.
  bool parse_header(const char* line, size_t length, const char* peer);
  // Splits a multipart body at the boundary into form parts and parameters.
  void parse_multipart();

  // A parameter's value: the `index`-th occurrence of the name; null when
  // there is none.
  const char* get_param(const char* name, size_t index = 0) const;
  // The target up to its "?".
  qstring path() const;
  bool has_body_method() const { return method == kHttpPost || method == kHttpPut || method == kHttpPatch; }
};

// The method's name ("GET" ...), "" for none.
const char* http_method_name(HttpMethod method);
