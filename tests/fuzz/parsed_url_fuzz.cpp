// URL texts as configuration, redirects and callers give them: what parses
// is rebuilt and read again to the same parts, and the request target of a
// valid URL is never empty.
// fuzz-max-len: 2048
// fuzz-runs: 400000
#include <cstdint>
#include <string>

#include "net/ParsedURL.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParsedURL u(text.c_str());
  if (!u.valid) return 0;
  CHECK(u.port != 0 && !u.host.empty());
  CHECK(!u.GetResource().empty());
  const qstring built = u.BuildURL();
  ParsedURL again(built.c_str());
  CHECK(again.valid);
  CHECK(again.scheme == u.scheme && again.host == u.host && again.port == u.port);
  CHECK(again.explicit_port == u.explicit_port || u.has_credentials);
  CHECK(again.path_only == u.path_only && again.query_separator == u.query_separator);
  CHECK(again.query == u.query);
  CHECK(again.has_credentials == u.has_credentials && again.credentials == u.credentials);
  CHECK(again.BuildURL() == built);
  return 0;
}
