// URL reading and rebuilding: a table of texts and the parts they give,
// the query helpers, and paths replaced by a redirect.
#include "net/ParsedURL.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Flattens the parsed query into "name=value;" in order, so a case can compare all pairs as one
// string. An empty query gives "".
std::string pairs(const ParsedURL& u) {
  std::string out;
  for (const auto& [n, v] : u.query) out += std::string(n.c_str()) + "=" + v.c_str() + ";";
  return out;
}

}  // namespace

TEST(ParsedURL, Table) {
  const struct {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    uint16_t port;
    // Whether the text itself named the port. Without it, the port is 80 for http and any other
    // scheme, including ftp, and 443 for https.
    bool explicit_port;
    const char* path_only;
    const char* query;     // "name=value;" per pair
    const char* resource;  // GetResource
  } cases[] = {
      {"HTTP://Ex.AMPLE.test/A?x=1&y=2", true, "http", "ex.ample.test", 80, false, "/A", "x=1;y=2;", "/A?x=1&y=2"},
      {"https://host.test:8443/p", true, "https", "host.test", 8443, true, "/p", "", "/p"},
      {"https://host.test/", true, "https", "host.test", 443, false, "/", "", "/"},
      // A piece without "=" ends the query.
      {"http://h.test/q?k=v&flag&z=1", true, "http", "h.test", 80, false, "/q", "k=v;", "/q?k=v"},
      {"http://h.test/p#frag=1", true, "http", "h.test", 80, false, "/p", "frag=1;", "/p#frag=1"},
      // A ":" in the query is no port.
      {"http://h.test/t?at=12:30", true, "http", "h.test", 80, false, "/t", "at=12:30;", "/t?at=12:30"},
      // One-byte hosts keep their port.
      {"http://a:81/x", true, "http", "a", 81, true, "/x", "", "/x"},
      {"http://b:8080", true, "http", "b", 8080, true, "", "", "http://b:8080"},
      // Without a path the whole URL is the target.
      {"http://h.test", true, "http", "h.test", 80, false, "", "", "http://h.test"},
      {"http://[::1]:8080/v6", true, "http", "[::1]", 8080, true, "/v6", "", "/v6"},
      {"http://[::1]/v6", true, "http", "[::1]", 80, false, "/v6", "", "/v6"},
      {"ftp://Files.test/x", true, "ftp", "Files.test", 80, false, "/x", "", "/x"},
      {"http:h.test/x", false, "", "", 0, false, "", "", ""},
      {"no scheme here", false, "", "", 0, false, "", "", ""},
      {"http://h.test:0/x", false, "", "", 0, false, "", "", ""},
      {"http://h.test:65536/x", false, "", "", 0, false, "", "", ""},
      {"http://h.test:8o/x", false, "", "", 0, false, "", "", ""},
      {"http://h.test:/x", false, "", "", 0, false, "", "", ""},
      {"http:///x", false, "", "", 0, false, "", "", ""},
      {"http://[::1/x", false, "", "", 0, false, "", "", ""},
      {"", false, "", "", 0, false, "", "", ""},
  };
  // Each valid case is checked field by field and then read again from its own rebuilt text.
  // Invalid cases only have to report valid as false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedURL u(c.text);
    ASSERT_EQ(u.valid, c.valid);
    // Fields of an invalid parse are not part of the contract, so they go unchecked.
    if (!c.valid) continue;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.port_text, std::to_string(c.port).c_str());
    EXPECT_EQ(u.explicit_port, c.explicit_port);
    // The https flag follows the lowercased scheme alone, so "HTTPS" would count as well.
    EXPECT_EQ(u.https, std::string(c.scheme) == "https");
    EXPECT_EQ(u.path_only, c.path_only);
    EXPECT_EQ(pairs(u), c.query);
    EXPECT_EQ(u.GetResource(), c.resource);
    // Rebuilt and read again, the URL gives the same parts.
    ParsedURL again(u.BuildURL().c_str());
    // The rebuilt text must parse. On failure it is printed so the broken form can be seen.
    ASSERT_TRUE(again.valid) << u.BuildURL().c_str();
    EXPECT_EQ(again.host, u.host);
    EXPECT_EQ(again.port, u.port);
    EXPECT_EQ(again.path_only, u.path_only);
    EXPECT_EQ(pairs(again), pairs(u));
  }
}

// base keeps the text's original case. With a query it ends at the "/" before "A"; without one it
// is the whole text.
TEST(ParsedURL, BaseIsTheTextUpToThePathWhenThereIsAQuery) {
  EXPECT_EQ(ParsedURL("HTTP://Ex.test/A?x=1").base, "HTTP://Ex.test/");
  EXPECT_EQ(ParsedURL("http://ex.test/A").base, "http://ex.test/A");
}

TEST(ParsedURL, CredentialsAndCookies) {
  // Credentials are cut from the authority before host and port are read.
  ParsedURL u("http://u:pw@Host.test:81/p?a=b");
  ASSERT_TRUE(u.valid);
  EXPECT_TRUE(u.has_credentials);
  EXPECT_EQ(u.credentials, "dTpwdw==");  // Base64 of "u:pw"
  // authority and BuildURL keep the text as written, while host is lowercased.
  EXPECT_EQ(u.authority, "u:pw@Host.test:81");
  EXPECT_EQ(u.host, "host.test");
  EXPECT_EQ(u.port, 81);
  EXPECT_EQ(u.BuildURL(), "http://u:pw@Host.test:81/p?a=b");
  // A log sees neither the password nor a cookie.
  EXPECT_EQ(ParsedURL::LogText("http://u:pw@Host.test:81/p?a=b"), "http://host.test:81/p?a=b");
  // Without a path, LogText adds no trailing "/".
  EXPECT_EQ(ParsedURL::LogText("https://u:pw@h.test"), "https://h.test");
  // The ":cookie:" part and everything after it are dropped from the log text.
  EXPECT_EQ(ParsedURL::LogText("http://h.test/x:cookie:k=v"), "http://h.test/x");

  // The cookie marker is matched without regard to case, and the path stops in front of it.
  ParsedURL c("http://h.test/x:COOKIE:abc=1");
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.path, "/x");
  EXPECT_TRUE(c.has_cookie);
  EXPECT_EQ(c.cookie, "abc=1");

  // A second constructor argument supplies the cookie directly, without any marker in the text.
  ParsedURL given("http://h.test/x", "k=v");
  EXPECT_TRUE(given.has_cookie);
  EXPECT_EQ(given.cookie, "k=v");
}

TEST(ParsedURL, QueryHelpersAndANewPath) {
  ParsedURL u("http://h.test/p?name=a%20b+c&x=1");
  qstring v;
  // With false the stored text comes back raw. With true, "%20" and "+" both become spaces:
  // "a%20b+c" gives "a b c".
  ASSERT_TRUE(u.get_param("name", &v, false));
  EXPECT_EQ(v, "a%20b+c");
  ASSERT_TRUE(u.get_param("name", &v, true));
  EXPECT_EQ(v, "a b c");
  EXPECT_FALSE(u.get_param("missing", &v, false));

  // An existing name is replaced where it stands, so x stays second, and a new name is appended.
  // With true the value is written as hex of its bytes: 0x01, 0xAB gives "01AB".
  u.set_param("x", "2", false);
  u.set_param("bin", "\x01\xAB", true);
  // A pair with an empty name is not added.
  u.set_param("", "ignored", false);
  EXPECT_EQ(u.GetResource(), "/p?name=a%20b+c&x=2&bin=01AB");

  // A redirect's path replaces the earlier query.
  u.SetPath("/next?y=3");
  // SetPath splits its text at "?" into path_only and a new query, dropping name, x and bin.
  EXPECT_EQ(u.path_only, "/next");
  EXPECT_EQ(pairs(u), "y=3;");
  EXPECT_EQ(u.GetResource(), "/next?y=3");
  // A path without "?" leaves no query at all, and BuildURL leaves out the default port.
  u.SetPath("/plain");
  EXPECT_EQ(u.GetResource(), "/plain");
  EXPECT_EQ(u.BuildURL(), "http://h.test/plain");
}
