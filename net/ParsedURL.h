// A URL split into the parts the HTTP client needs (scheme, host, port,
// path, query pairs, user information, a cookie) and rebuilt from them. The
// reader cuts the text at a few characters rather than following a grammar;
// it is tolerant, but a text it cannot place a host and port in is invalid.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/templates.h"

class ParsedURL {
 public:
  // An empty or null text gives an invalid record. A given cookie is kept
  // as if the URL had carried it.
  explicit ParsedURL(const char* text, const char* cookie = nullptr);

  // The value of the first query pair with that name (URL-decoded on
  // request); false when there is none.
  bool get_param(const char* name, qstring* out, bool decode) const;
  // Sets the first pair with that name, or appends one; with `hex` the value
  // goes in as upper-case hexadecimal. An empty name does nothing.
  void set_param(const char* name, const char* value, bool hex);
  // A new path (with its own query, which replaces the earlier pairs).
  void SetPath(const char* text);
  void SetCookie(const char* text);
  // Base64 of "user:password".
  void SetCredentials(const char* text);

  // The whole URL: scheme, "://", the user information and host (with the
  // port when it was written), the path and the query pairs.
  qstring BuildURL() const;
  // The request target: the path with its query pairs, or the whole URL
  // when it has no path (an absolute target).
  qstring GetResource() const;
  // What a log may show of a URL: BuildURL without the user information
  // (and never the cookie); a text that does not parse as it is.
  static qstring LogText(const char* text);

  qstring url;                 // the text that was read
  qstring base;                // up to and including the path's first byte when there is a query
  qstring path;                // from the authority's first "/" (query included), cookie cut off
  qstring path_only;           // the path without its query
  qstring scheme;              // lower case
  qstring host;                // lower case for http and https; an IPv6 literal keeps its brackets
  qstring credentials;         // Base64 of the user information
  qstring authority;           // the text between "//" and the path, when credentials exist
  qstring cookie;              // the text after a ":cookie:" marker of the path
  qstring port_text;           // the port in decimal
  char query_separator = '0';  // "?" or "#", "0" without a query
  uint16_t port = 80;          // written, else 443 for https and 80 for the rest
  bool explicit_port = false;
  bool https = false;
  bool valid = false;
  bool has_cookie = false;
  bool has_credentials = false;
  std::vector<std::pair<qstring, qstring>> query;  // as written (not decoded)

 private:
  void Parse(const char* text);
  void ParseQuery();
  void AppendQuery(qstring* out) const;
};
