// The desktop window's "qvsyncui" URIs come from the page, which may be fed
// anything by a link: the mapping must take any bytes, and every path it
// gives stays inside the interface's files (relative, no "..", no NUL, no
// empty component) and has a content type. The input is the URI.
// fuzz-max-len: 4096
// fuzz-runs: 400000
#include <cstdint>
#include <cstring>
#include <string>

#include "http/UiSchemeRequest.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string uri(reinterpret_cast<const char*>(data), size);
  qstring relative;
  if (!UiSchemeRelativePath(uri.c_str(), &relative)) {
    CHECK(relative.empty());
    return 0;
  }
  std::string path(relative.c_str(), relative.size());
  CHECK(!path.empty() && path[0] != '/' && path.back() != '/');
  CHECK(path.find('\0') == std::string::npos);
  CHECK(strlen(relative.c_str()) == relative.size());
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    CHECK(!part.empty() && part != "." && part != "..");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  CHECK(UiSchemeContentType(relative.c_str()) != nullptr);
  return 0;
}
