// URL reading and rebuilding (see ParsedURL.h).
#include "net/ParsedURL.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/codecs.h"
#include "foundation/strfmt.h"

namespace {

constexpr const char kCookieMarker[] = ":cookie:";
// The length without the terminating NUL.
constexpr size_t kCookieMarkerLength = sizeof kCookieMarker - 1;

qstring lower(const char* p, size_t n) {
  qstring s(p, n);
  // Each byte goes to tolower as an unsigned char, as a negative char value is outside what
  // tolower accepts.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The position of the marker in [from, end), ignoring case, or end.
size_t find_nocase(const char* text, size_t from, size_t end, const char* marker, size_t length) {
  // i + length <= end keeps every compare inside the range; a range shorter than the marker
  // returns end.
  for (size_t i = from; i + length <= end; i++)
    if (strncasecmp(text + i, marker, length) == 0) return i;
  return end;
}

// A port text: 1 to 5 decimal digits of a value from 0 to 65535; -1 otherwise.
int32_t read_port(const char* p, size_t n) {
  // Longer texts are refused before the sum is formed, so v stays at most 99999 and 65536 to 99999
  // are refused afterwards.
  if (n == 0 || n > 5) return -1;
  int32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v > 65535 ? -1 : v;
}

}  // namespace

ParsedURL::ParsedURL(const char* text, const char* cookie_text) {
  // The cookie is kept even when the text is empty and the record stays invalid.
  if (cookie_text) SetCookie(cookie_text);
  if (!text || !*text) return;
  Parse(text);
}

void ParsedURL::Parse(const char* text) {
  url = text;
  const size_t end = url.size();
  const char* s = url.c_str();
  const char* colon = strchr(s, ':');
  // Without a ":" only url is set and the record stays invalid.
  if (!colon) return;
  scheme = lower(s, static_cast<size_t>(colon - s));
  https = scheme == "https";
  port = https ? 443 : 80;
  if (strncmp(colon + 1, "//", 2) != 0) return;
  const size_t a = static_cast<size_t>(colon - s) + 3;

  // The authority runs from "//" to the first "/" (or the end): the search
  // starts at its first byte, so a one-byte host keeps its port.
  const char* slash = strchr(s + a, '/');
  const size_t p = slash ? static_cast<size_t>(slash - s) : end;
  if (p < end) {
    size_t marker = find_nocase(s, p, end, kCookieMarker, kCookieMarkerLength);
    if (marker < end) {
      path.assign(s + p, marker - p);
      SetCookie(s + marker + kCookieMarkerLength);
    } else {
      path.assign(s + p, end - p);
    }
  }

  size_t host_start = a;
  // An "@" is looked for only inside the authority; all before it is the user information, and
  // authority keeps the whole text up to the path, host and port included.
  const void* at = memchr(s + a, '@', p - a);
  if (at) {
    size_t t = static_cast<size_t>(static_cast<const char*>(at) - s);
    char* b64 = base64_encode(s + a, t - a, nullptr, false, false);
    // A failed encoding leaves credentials empty, but has_credentials is still set.
    credentials = b64 ? b64 : "";
    free(b64);
    authority.assign(s + a, p - a);
    has_credentials = true;
    host_start = t + 1;
  }

  // The port: scanning back from the path, a ":" before any "/", "@" or "]".
  size_t port_colon = p;
  // Stopping at "]" keeps the colons of an IPv6 literal out: "[::1]:8080" finds the colon after
  // "]", while "[::1]" has no port.
  for (size_t i = p; i > host_start; i--) {
    char c = s[i - 1];
    if (c == '/' || c == '@' || c == ']') break;
    if (c == ':') {
      port_colon = i - 1;
      break;
    }
  }
  if (port_colon < p) {
    int32_t v = read_port(s + port_colon + 1, p - port_colon - 1);
    // "h:" gives -1 and "h:0" gives 0; both leave the record invalid.
    if (v <= 0) return;  // a port of 0 or one that is no port
    port = static_cast<uint16_t>(v);
    explicit_port = true;
  }
  // Written for the default port as well.
  port_text = string_fmt("%u", port);

  // The host: an IPv6 literal up to its "]", else up to the first ":".
  size_t host_end = port_colon;
  // A bracketed host must be followed by the port colon or the path, so "[::1]x" is invalid.
  if (s[host_start] == '[') {
    const void* close = memchr(s + host_start, ']', p - host_start);
    if (!close) return;
    host_end = static_cast<size_t>(static_cast<const char*>(close) - s) + 1;
    if (host_end != port_colon && host_end != p) return;
  } else if (const void* c = memchr(s + host_start, ':', port_colon - host_start)) {
    // Without brackets the host ends at its first colon: "a:b:80" has host "a" and port 80.
    host_end = static_cast<size_t>(static_cast<const char*>(c) - s);
  }
  if (host_end <= host_start) return;
  host.assign(s + host_start, host_end - host_start);
  if (scheme == "http" || https) host = lower(host.c_str(), host.size());

  base = url;
  if (p < end) base.assign(s, p + 1);
  valid = true;
  ParseQuery();
  // ParseQuery found no query, so base becomes the whole text.
  if (query_separator == '0') base = url;
}

void ParsedURL::ParseQuery() {
  query.clear();
  path_only.clear();
  query_separator = '0';
  if (path.empty()) return;
  // "?" is preferred; "#" counts only when the path has no "?".
  size_t sep = path.find('?');
  if (sep == qstring::npos) sep = path.find('#');
  if (sep == qstring::npos) {
    path_only = path;
    return;
  }
  query_separator = path[sep];
  path_only.assign(path.c_str(), sep);
  size_t pos = sep + 1;
  // Pairs are taken until a piece has no "=" of its own: "?a=1&b&c=2" keeps only a, and duplicate
  // names are all kept.
  while (pos <= path.size()) {
    size_t amp = path.find('&', pos);
    if (amp == qstring::npos) amp = path.size();
    size_t eq = path.find('=', pos);
    if (eq == qstring::npos || eq > amp) break;  // a piece without "=" ends the query
    query.emplace_back(qstring(path.c_str() + pos, eq - pos), qstring(path.c_str() + eq + 1, amp - eq - 1));
    pos = amp + 1;
  }
}

bool ParsedURL::get_param(const char* name, qstring* out, bool decode) const {
  for (const auto& [n, v] : query) {
    if (n != name) continue;
    *out = v;
    // Only the copy is decoded; the stored value stays as written.
    if (decode) url_decode_string(*out);
    return true;
  }
  return false;
}

void ParsedURL::set_param(const char* name, const char* value, bool hex) {
  if (!name || !*name) return;
  qstring v = value ? value : "";
  if (hex) v = hex_encode(v.data(), v.size());
  for (auto& [n, old] : query)
    if (n == name) {
      old = v;
      return;
    }
  query.emplace_back(qstring(name), v);
  // The first pair set on a URL without a query brings a "?" with it, so AppendQuery writes it.
  if (query_separator == '0') query_separator = '?';
}

void ParsedURL::SetPath(const char* text) {
  path = text ? text : "";
  ParseQuery();
}

void ParsedURL::SetCookie(const char* text) {
  cookie = text ? text : "";
  has_cookie = true;
}

void ParsedURL::SetCredentials(const char* text) {
  credentials = text ? text : "";
  has_credentials = true;
}

void ParsedURL::AppendQuery(qstring* out) const {
  // Without a separator nothing is written; a separator with no pairs writes only itself.
  if (query_separator == '0') return;
  *out += query_separator;
  for (size_t i = 0; i < query.size(); i++) {
    if (i) *out += '&';
    *out += query[i].first;
    *out += '=';
    *out += query[i].second;
  }
}

qstring ParsedURL::BuildURL() const {
  qstring out = scheme;
  out += "://";
  // With user information the authority is written as read, host and port included.
  if (has_credentials && !authority.empty()) {
    out += authority;
  } else {
    out += host;
    if (explicit_port) {
      out += ':';
      out += port_text;
    }
  }
  out += path_only;
  AppendQuery(&out);
  return out;
}

qstring ParsedURL::GetResource() const {
  // A path always holds at least its "/", so an empty path_only means the URL had no path.
  if (path_only.empty()) return url;
  qstring out = path_only;
  AppendQuery(&out);
  return out;
}

qstring ParsedURL::LogText(const char* text) {
  ParsedURL u(text);
  if (!u.valid) return qstring(text ? text : "");
  // Only the user information is dropped; BuildURL never writes the cookie.
  u.has_credentials = false;
  return u.BuildURL();
}
