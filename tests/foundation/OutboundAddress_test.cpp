// Which configured base addresses of outside services may be used: https
// anywhere, plain http only to this machine unless allowed, nothing else;
// and the host read from the address, past user information and ports.
#include "foundation/OutboundAddress.h"

#include <gtest/gtest.h>

#include "foundation/FoundationSettings.h"

namespace {

TEST(OutboundAddress, UseRule) {
  const struct {
    const char* base;
    const char* host;
    bool allowed;           // plain http not allowed
    bool allowed_if_plain;  // with "allow_plain_http"
  } cases[] = {
      {"https://stats.example", "stats.example", true, true},
      {"HTTPS://stats.example:8443/base", "stats.example", true, true},
      {"http://stats.example", "stats.example", false, true},
      {"http://127.0.0.1:8080/up", "127.0.0.1", true, true},
      {"http://127.1.2.3", "127.1.2.3", true, true},
      {"http://localhost:80", "localhost", true, true},
      {"http://[::1]:9000/x", "::1", true, true},
      {"http://[fe80::1]:9000", "fe80::1", false, true},
      {"http://upd:s3cret@127.0.0.1:81", "127.0.0.1", true, true},
      {"http://127.0.0.1@evil.example/", "evil.example", false, true},
      {"http://evil.example/?h=127.0.0.1", "evil.example", false, true},
      {"http://128.0.0.1", "128.0.0.1", false, true},
      {"ftp://127.0.0.1/", "127.0.0.1", false, false},
      {"127.0.0.1:80", "", false, false},
      {"https://", "", false, false},
      {"http://[::1", "", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(std::string(outbound_base_host(c.base).c_str()), c.host);
    foundation_settings::set_allow_plain_http(false);
    EXPECT_EQ(outbound_base_allowed(c.base), c.allowed);
    foundation_settings::set_allow_plain_http(true);
    EXPECT_EQ(outbound_base_allowed(c.base), c.allowed_if_plain);
  }
  foundation_settings::set_allow_plain_http(false);
  EXPECT_FALSE(outbound_base_allowed(nullptr));
}

}  // namespace
