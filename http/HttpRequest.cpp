// Parsing of a request's line, headers, query and multipart form (see
// HttpRequest.h).
#include "http/HttpRequest.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "foundation/codecs.h"
#include "foundation/qvlog.h"
#include "http/WebUIGuid.h"

namespace {

constexpr const char* kMethodNames[] = {"GET", "HEAD", "OPTIONS", "DELETE", "POST", "PUT", "PATCH"};
constexpr uint32_t kHttpDebugMask = 0x20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_blank(*p)) p++;
  return p;
}

// The header name matches as a prefix, letter case ignored; *value is set
// behind it.
bool header_is(const char* line, const char* end, const char* name, const char** value) {
  size_t n = strlen(name);
  if (static_cast<size_t>(end - line) < n || strncasecmp(line, name, n) != 0) return false;
  *value = line + n;
  return true;
}

qstring trimmed(const char* p, const char* end) {
  p = skip_blanks(p, end);
  while (end > p && is_blank(end[-1])) end--;
  return qstring(p, static_cast<size_t>(end - p));
}

// A decimal number of at most 18 digits (nothing else) into *out.
bool parse_decimal(const char* p, const char* end, uint64_t* out) {
  if (p == end || end - p > 18) return false;
  uint64_t v = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  *out = v;
  return true;
}

void add_query(HttpRequest& r, const char* query) {
  const char* p = query;
  while (*p) {
    const char* amp = strchr(p, '&');
    const char* end = amp ? amp : p + strlen(p);
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    if (eq) {
      qstring value(eq + 1, static_cast<size_t>(end - eq - 1));
      url_decode_string(value);
      r.params.emplace_back(qstring(p, static_cast<size_t>(eq - p)), value);
    }
    if (!amp) break;
    p = amp + 1;
  }
}

bool parse_range(HttpRequest& r, const char* p, const char* end) {
  p = skip_blanks(p, end);
  if (end - p < 6 || strncmp(p, "bytes=", 6) != 0) return false;
  p += 6;
  const char* dash = static_cast<const char*>(memchr(p, '-', static_cast<size_t>(end - p)));
  if (!dash) return false;
  uint64_t start = 0, last = 0;
  int64_t s = -1;
  if (dash != p) {
    if (!parse_decimal(p, dash, &start)) return false;
    s = static_cast<int64_t>(start);
  }
  int64_t e = -1;
  const char* tail = skip_blanks(dash + 1, end);
  const char* stop = end;
  while (stop > tail && is_blank(stop[-1])) stop--;
  if (tail < stop) {
    if (!parse_decimal(tail, stop, &last)) return false;
    e = static_cast<int64_t>(last) + 1;
    if (e < s) e = s;
  }
  // "bytes=-" names no byte: it is kept open at both ends.
  r.range_start = s;
  r.range_end = e;
  r.has_range = true;
  return true;
}

// The session cookie of a "Cookie:" line; false when the line names one that
// is no session name.
bool parse_cookie(HttpRequest& r, const char* p, const char* end) {
  std::string line(p, end);
  // The session is the cookie named "GUID" alone. The cookies of a host are
  // shared by all its ports, so another program on this machine may set one
  // whose name merely ends in it ("APPGUID="): read as ours, its value would
  // name no session, and every request of that browser would start a new one.
  size_t at = 0;
  for (;; at += 5) {
    at = line.find("GUID=", at);
    if (at == std::string::npos) return true;
    size_t name = at;
    while (name > 0 && is_blank(line[name - 1])) name--;
    if (name == 0 || line[name - 1] == ';') break;
  }
  WebUIGuid guid;
  if (!guid.parse(line.c_str() + at + 5)) return false;
  r.session_guid = guid.c_str();
  r.stay_signed_in = line.find("stay_signed_in=true") != std::string::npos;
  return true;
}

// RFC 9110's token characters, which alone make a header's name.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A line of the head is a name of token characters, a colon and its value.
// Anything else ("Transfer-Encoding :", a folded line) is refused: another
// reader of the same bytes (a proxy) could take it for the header this
// server ignores, and the two would no longer agree where the body ends.
bool is_header_line(const char* line, const char* end) {
  const char* p = line;
  while (p < end && is_token_char(*p)) p++;
  return p > line && p < end && *p == ':';
}

bool parse_authorization(HttpRequest& r, const char* p, const char* end) {
  p = skip_blanks(p, end);
  if (end - p < 5 || strncmp(p, "Basic", 5) != 0) return false;
  p = skip_blanks(p + 5, end);
  if (p == end) return false;
  r.has_authorization = true;
  r.user.clear();
  r.password.clear();
  size_t n = static_cast<size_t>(end - p);
  std::string decoded(n, '\0');
  int got = base64_decode(reinterpret_cast<uint8_t*>(decoded.data()), decoded.size(), p, n);
  if (got <= 0) return true;
  decoded.resize(static_cast<size_t>(got));
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return true;
  r.user = qstring(decoded.data(), colon);
  r.password = qstring(decoded.data() + colon + 1, decoded.size() - colon - 1);
  // The decoded credentials are a secret: the copy goes.
  explicit_bzero(decoded.data(), decoded.size());
  return true;
}

}  // namespace

const char* http_method_name(HttpMethod method) {
  if (method < kHttpGet || method > kHttpPatch) return "";
  return kMethodNames[method];
}

bool HttpRequest::parse_request_line(const char* line, size_t length) {
  *this = HttpRequest();
  const char* end = line + length;
  const char* sp1 = static_cast<const char*>(memchr(line, ' ', length));
  if (!sp1) return false;
  const char* sp2 = static_cast<const char*>(memchr(sp1 + 1, ' ', static_cast<size_t>(end - sp1 - 1)));
  if (!sp2) return false;
  qstring name(line, static_cast<size_t>(sp1 - line));
  for (int i = kHttpGet; i <= kHttpPatch; i++)
    if (name == kMethodNames[i]) method = static_cast<HttpMethod>(i);
  if (method == kHttpNoMethod) return false;
  // The two versions this server speaks; "HTTP/1.7" is none of them.
  std::string_view version(sp2 + 1, static_cast<size_t>(end - sp2 - 1));
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (version == "HTTP/1.0") close = true;
  // A NUL would cut the target short of what the client sent, and no
  // control character belongs in one.
  for (const char* t = sp1 + 1; t < sp2; t++)
    if (static_cast<unsigned char>(*t) < 0x20 || *t == 0x7F) return false;
  target = qstring(sp1 + 1, static_cast<size_t>(sp2 - sp1 - 1));
  const char* q = strchr(target.c_str(), '?');
  if (q) add_query(*this, q + 1);
  if (const char* seq = get_param("x_qv_seq")) sequence = seq;
  if (const char* enc = get_param("encbody")) body = enc;
  return true;
}

bool HttpRequest::parse_header(const char* line, size_t length, const char* peer) {
  const char* end = line + length;
  if (!is_header_line(line, end)) {
    log_debug(kHttpDebugMask, "HTTP: IP %s: malformed header line", peer);
    return false;
  }
  const char* v = nullptr;
  if (header_is(line, end, "Authorization:", &v)) {
    if (parse_authorization(*this, v, end)) return true;
    return false;
  }
  if (header_is(line, end, "Content-Length:", &v)) {
    uint64_t n = 0;
    qstring text = trimmed(v, end);
    if (!parse_decimal(text.c_str(), text.c_str() + text.size(), &n) || (has_content_length && n != content_length)) {
      bad_content_length = true;
      return true;
    }
    has_content_length = true;
    content_length = n;
    return true;
  }
  if (header_is(line, end, "Transfer-Encoding:", &v)) {
    has_transfer_encoding = true;
    return true;
  }
  if (header_is(line, end, "Content-Type:", &v)) {
    const char* p = skip_blanks(v, end);
    const char* t = p;
    while (t < end && *t != ' ' && *t != ';') t++;
    content_type = qstring(p, static_cast<size_t>(t - p));
    std::string rest(v, end);
    size_t b = rest.find("boundary=");
    if (b != std::string::npos) {
      size_t stop = rest.find(';', b);
      std::string value = rest.substr(b + 9, stop == std::string::npos ? std::string::npos : stop - b - 9);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      boundary = value.c_str();
    }
    return true;
  }
  if (header_is(line, end, "Connection:", &v)) {
    qstring value = trimmed(v, end);
    if (strcasecmp(value.c_str(), "keep-alive") == 0) close = false;
    if (strcasecmp(value.c_str(), "close") == 0) close = true;
    return true;
  }
  if (header_is(line, end, "Host:", &v)) {
    host = trimmed(v, end);
    return true;
  }
  if (header_is(line, end, "If-None-Match:", &v)) {
    qstring value = trimmed(v, end);
    if_none_match = value.size() > 18 ? qstring(value.c_str(), 18) : value;
    return true;
  }
  if (header_is(line, end, "Accept-Encoding:", &v)) {
    accept_encoding = trimmed(v, end);
    return true;
  }
  if (header_is(line, end, "Accept:", &v)) {
    accept = trimmed(v, end);
    return true;
  }
  if (header_is(line, end, "User-Agent:", &v)) {
    user_agent = trimmed(v, end);
    return true;
  }
  if (header_is(line, end, "X-Requested-With:", &v)) {
    requested_with = trimmed(v, end);
    return true;
  }
  if (header_is(line, end, "Range:", &v)) {
    if (parse_range(*this, v, end)) return true;
    log_debug(kHttpDebugMask, "HTTP: IP %s: Bad Range value", peer);
    return false;
  }
  if (header_is(line, end, "Cookie:", &v)) {
    // A session cookie that is no session name (another program on this
    // host may set one) counts as none: the request goes on without a
    // session rather than being refused.
    if (!parse_cookie(*this, v, end))
      log_debug(kHttpDebugMask, "HTTP: IP %s: can't accept cookie - incorrect format", peer);
    return true;
  }
  if (header_is(line, end, "x-raptor-rid:", &v)) {
    // Copied into the answer's head: only visible characters, so the
    // client cannot split the head.
    for (const char* p = line; p < end; p++)
      if (static_cast<unsigned char>(*p) < 0x20 && *p != '\t') return true;
    echo_headers.append(line, length);
    echo_headers += "\r\n";
    return true;
  }
  if (header_is(line, end, "x-qv-seq:", &v)) {
    const char* p = v;
    while (p < end && (*p < '0' || *p > '9')) p++;
    if (p < end) sequence = qstring(p, static_cast<size_t>(end - p));
    return true;
  }
  return true;
}

void HttpRequest::parse_multipart() {
  if (boundary.empty()) return;
  std::string open = "--" + std::string(boundary.c_str());
  std::string last = open + "--";
  size_t pos = 0;
  bool in_headers = false;
  bool started = false;
  qstring name;
  size_t data_start = std::string::npos;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    size_t line_end = eol == std::string::npos ? body.size() : eol;
    size_t next = eol == std::string::npos ? body.size() : eol + 2;
    std::string_view line(body.data() + pos, line_end - pos);
    if (in_headers) {
      if (line.empty()) {
        in_headers = false;
        data_start = next;
      } else if (line.size() > 20 && strncasecmp(line.data(), "Content-Disposition", 19) == 0) {
        std::string items(line);
        size_t i = 0;
        while (i < items.size()) {
          size_t semi = items.find(';', i);
          std::string item = items.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
          i = semi == std::string::npos ? items.size() : semi + 1;
          size_t k = item.find_first_not_of(' ');
          if (k == std::string::npos) continue;
          item = item.substr(k);
          size_t eq = item.find('=');
          if (eq == std::string::npos || item.compare(0, eq, "name") != 0) continue;
          std::string value = item.substr(eq + 1);
          if (!value.empty() && value.front() == '"') value.erase(0, 1);
          if (!value.empty() && value.back() == '"') value.pop_back();
          name = value.c_str();
        }
      }
    } else if (line == open || line == last) {
      if (started && !name.empty() && data_start != std::string::npos && pos >= data_start + 2) {
        HttpFormPart part;
        part.name = name;
        part.offset = data_start;
        part.length = pos - 2 - data_start;
        parts.push_back(part);
        params.emplace_back(name, qstring(body.data() + part.offset, part.length));
      }
      started = true;
      name.clear();
      data_start = std::string::npos;
      if (line == last) break;
      in_headers = true;
    }
    pos = next;
  }
}

const char* HttpRequest::get_param(const char* name, size_t index) const {
  for (const auto& p : params)
    if (p.first == name && index-- == 0) return p.second.c_str();
  return nullptr;
}

qstring HttpRequest::path() const {
  const char* q = strchr(target.c_str(), '?');
  return q ? qstring(target.c_str(), static_cast<size_t>(q - target.c_str())) : target;
}
